/*
 * Checks the two loggers against a capturing line writer: SetUp swaps in a writer that collects
 * each output line into lines_, and TearDown puts the previous writer back. The simple logger is
 * checked for level filtering, caller location prefixes, secret masking and response body dumps,
 * and the quiet wrapper for passing on only errors.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/client/util/quite_logger.h"
#include "internal/client/util/simple_logger.h"
#include "internal/util/debug/log.h"
#include "tests/support/nested_json.h"

namespace qn::clientutil {
namespace {

using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;

struct Token {
  std::string Name;
  std::string Value;
  static constexpr auto JsonFields() {
    // Value is marked json::kSecret, so object dumps print it masked as "***", which
    // SimpleLoggerLinesNameTheCaller expects.
    return std::tuple{json::F("Name", &Token::Name), json::F("Value", &Token::Value, json::kSecret)};
  }
};

class LoggersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // SetLineWriter hands back the writer it replaced; keeping it lets TearDown restore output for
    // later tests.
    prev_ = debug::SetLineWriter([this](std::string_view l) {
      // Drop the date: the tests look at what follows it.
      lines_.emplace_back(l.substr(20));
    });
  }
  void TearDown() override { debug::SetLineWriter(prev_); }
  // Builds the location prefix the logger writes for a call made at that line of this file;
  // TestBody is the function gtest runs a test body in.
  static std::string at(int line) { return fmt::format("{}: {} (TestBody)", __FILE__, line); }

  std::vector<std::string> lines_;
  debug::LineWriter prev_;
};

TEST_F(LoggersTest, SimpleLoggerFiltersByLevel) {
  struct Case {
    std::uint32_t level;
    bool debug, info;
  } cases[] = {{2, false, false}, {4, false, true}, {5, true, true}, {6, true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level);
    lines_.clear();
    simpleLogger log(c.level);
    log.Debug("d {}", 1);
    log.DebugObject(Token{"t", "v"});
    log.DebugResponseBody({"/v1.0/x", 200, "text/plain", "body", ""});
    log.Info("i {}", 2);
    log.Error("e {}", 3);
    // Debug, DebugObject and DebugResponseBody give four lines, since a response body dump is two
    // lines. So level 4 expects 0+1+1 = 2 lines, and level 5 expects 4+1+1 = 6.
    std::size_t want = (c.debug ? 4 : 0) + (c.info ? 1 : 0) + 1;
    EXPECT_EQ(lines_.size(), want);
    EXPECT_THAT(lines_.back(), EndsWith(": e 3\n"));
  }
}

TEST_F(LoggersTest, SimpleLoggerLinesNameTheCaller) {
  simpleLogger log;
  // The line of the Info call; the next two calls sit on the following lines, hence line + 1 and
  // line + 2 below.
  int line = __LINE__ + 1;
  log.Info("peer {}", "p1");
  log.Error("done\n");  // the added newline leaves an empty line
  log.DebugObject(Token{"refresh", "eyJ-secret"});
  EXPECT_THAT(lines_, ElementsAre(at(line) + ": peer p1\n", at(line + 1) + ": done\n\n",
                                  at(line + 2) + ": {\n  \"Name\": \"refresh\",\n  \"Value\": \"***\"\n}\n"));
}

TEST_F(LoggersTest, ResponseBodyLines) {
  struct Case {
    const char* name;
    interfaces::ResponseView response;
    std::string second;  // the line after "request: ..."
  } cases[] = {
      {"read failure", {"/a?b=1", 200, "application/json", "", "unexpected EOF"}, "unexpected EOF"},
      {"empty", {"/a?b=1", 200, "application/json", "", ""}, "response body is empty"},
      {"json with secrets masked",
       {"/a?b=1", 200, "application/json",
        R"({"access_token":"at","refresh_token":"","nested":[{"Key":"PEM"}],"n":1})", ""},
       R"(response body: {"access_token":"***","refresh_token":"","nested":[{"Key":"***"}],"n":1})"},
      {"broken json does not echo the body",
       {"/a?b=1", 200, "application/json", R"({"access_token":"at-secret")", ""},
       "Unmarshalling body failed: "},
      {"other content type", {"/a?b=1", 200, "text/plain; charset=utf-8", "plain text", ""},
       "plain text"},
      {"json nested past the bound",
       {"/a?b=1", 200, "application/json", qn::testing::NestedObjects(qn::testing::kStackBreakingDepth), ""},
       "Unmarshalling body failed: json: nested deeper than 64 levels"},
  };
  simpleLogger log;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    lines_.clear();
    log.DebugResponseBody(c.response);
    // Every case must give exactly a request line and a body line; ASSERT stops before indexing a
    // short vector.
    ASSERT_EQ(lines_.size(), 2u);
    EXPECT_THAT(lines_[0], EndsWith(": request: /a?b=1 status code: 200 OK\n"));
    EXPECT_THAT(lines_[1], HasSubstr("(TestBody): " + c.second));
    // Only the broken JSON case holds "at-secret"; this shows a failed parse reports the error
    // without the raw body.
    EXPECT_THAT(lines_[1], ::testing::Not(HasSubstr("at-secret")));
  }
  lines_.clear();
  // An empty content type and body still give a status line; the reason text follows the numeric
  // code.
  log.DebugResponseBody({"/x", 424, "", "", ""});
  EXPECT_THAT(lines_[0], EndsWith("status code: 424 Failed Dependency\n"));
}

TEST_F(LoggersTest, QuiteLoggerPassesOnlyErrors) {
  // At level 6 the inner logger would print every call, so any missing line below was dropped by
  // the quiet wrapper.
  simpleLogger inner(6);
  quite_logger quiet(&inner);
  int line = __LINE__ + 1;
  quiet.Error("posture {} failed", "wsc");
  quiet.Info("i");
  quiet.Debug("d");
  quiet.DebugObject(Token{"a", "b"});
  quiet.DebugResponseBody({"/x", 200, "", "b", ""});
  EXPECT_THAT(lines_, ElementsAre(at(line) + ": posture wsc failed\n"));

  // With no inner logger, Error writes nothing and lines_ keeps only the one earlier line.
  quite_logger alone;
  alone.Error("nobody hears this");
  EXPECT_EQ(lines_.size(), 1u);
}

}  // namespace
}  // namespace qn::clientutil
