/*
 * Table test for IsDnsName. Accepted names include a final dot, underscore labels and a
 * 63-character label. Rejected ones have empty labels, hyphen ends, a 64-character label or an
 * over-long name, or contain a space, a quote, a newline, a NUL or a tab.
 */
#include "internal/ip/dns_name.h"

#include <string>

#include <gtest/gtest.h>

namespace qn::ip {
namespace {

TEST(DnsNameTest, AcceptsHostNamesOnly) {
  std::string longLabel(63, 'a');
  std::string tooLongName;
  // Four 63-character labels with dots make 256 characters; with "com" the name is 259, over 253.
  for (int i = 0; i < 4; ++i) tooLongName += longLabel + ".";
  struct Case {
    std::string name;
    bool ok;
  } cases[] = {
      {"printer", true},
      {"files.corp.example", true},
      {"files.corp.example.", true},
      {"_sip._tcp.corp", true},
      {"a-b.c9", true},
      {longLabel + ".example", true},
      {"", false},
      {".", false},
      {"a..b", false},
      {".corp", false},
      {"-a.example", false},
      {"a-.example", false},
      {longLabel + "a.example", false},
      {tooLongName + "com", false},
      {"bad name", false},
      {"o'brien", false},
      {"a\nb", false},
      {std::string("a\0b", 3), false},
      {"10.0.0.1\tevil", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsDnsName(c.name), c.ok);
  }
}

}  // namespace
}  // namespace qn::ip
