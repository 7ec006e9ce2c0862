/*
 * Tests that the logging wrappers report failures through the debug line writer without echoing
 * the input, that GetStructFromBody enforces its size limit, and that a decoded struct encodes
 * back to the same text.
 */
#include "internal/util/json/json.h"

#include <sstream>

#include <gtest/gtest.h>

namespace qn::json {
namespace {

struct Token {
  std::string Access;
  int Expires = 0;
  static constexpr auto JsonFields() {
    return std::tuple{F("access_token", &Token::Access, kSecret), F("expires_in", &Token::Expires)};
  }
};

class LoggedJsonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every log line goes into lines_ for the duration of the test; TearDown puts the previous
    // writer back so later tests log as before.
    previous_ = debug::SetLineWriter([this](std::string_view line) { lines_.emplace_back(line); });
  }
  void TearDown() override { debug::SetLineWriter(previous_); }
  std::vector<std::string> lines_;
  debug::LineWriter previous_;
};

TEST_F(LoggedJsonTest, FailuresAreLoggedWithoutTheInput) {
  Token t;
  // Fails because expires_in holds a string; the log line must name the field but carry neither
  // value.
  EXPECT_FALSE(GetStructFromJson(R"({"access_token":"eyJsecret","expires_in":"soon"})", t).ok());
  // Cut off mid-object, so this failure is a syntax error whose log line reports a byte position.
  std::istringstream body(R"({"access_token": "eyJsecret", )");
  EXPECT_FALSE(GetStructFromBody(body, t).ok());
  ASSERT_EQ(lines_.size(), 2u);
  for (const auto& l : lines_) {
    EXPECT_EQ(l.find("eyJsecret"), std::string::npos) << l;
    EXPECT_EQ(l.find("soon"), std::string::npos) << l;
  }
  EXPECT_NE(lines_[0].find("expires_in"), std::string::npos);
  EXPECT_NE(lines_[1].find("byte"), std::string::npos);
}

TEST_F(LoggedJsonTest, BodyLimitAndSuccess) {
  Token t;
  // 100 spaces plus 16 bytes of JSON make 116 bytes, over the 50-byte limit, so ReadBody fails
  // before any parsing.
  std::istringstream big(std::string(100, ' ') + R"({"expires_in":5})");
  EXPECT_FALSE(GetStructFromBody(big, t, 50).ok());
  std::istringstream ok(R"({"access_token":"a","expires_in":1800})");
  ASSERT_TRUE(GetStructFromBody(ok, t).ok());
  EXPECT_EQ(t.Expires, 1800);
  // Encoding is compact and keeps the key order of JsonFields.
  EXPECT_EQ(StructToBytes(t), R"({"access_token":"a","expires_in":1800})");
}

}  // namespace
}  // namespace qn::json
