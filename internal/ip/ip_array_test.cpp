/*
 * Checks IpArray keys and ByIp ordering on parsed addresses. It covers the hex text of each key
 * and that IPv4 text and its ::ffff: form land on one key in hashed and ordered maps. It also
 * checks that sorting follows the 16-byte form.
 */
#include "internal/ip/ip_array.h"

#include <algorithm>
#include <map>
#include <unordered_set>
#include <vector>

#include <gtest/gtest.h>

namespace qn::ip {
namespace {

// An unparsable text fails the test but still returns the absent address, so the case runs on.
Addr parse(const char* s) {
  auto a = Addr::Parse(s);
  EXPECT_TRUE(a.has_value()) << s;
  return a.value_or(Addr());
}

TEST(IpArrayTest, TextAndKeyForms) {
  struct Case {
    const char* addr;
    const char* hex;
  } cases[] = {
      {"192.168.1.10", "00000000000000000000ffffc0a8010a"},
      {"::ffff:192.168.1.10", "00000000000000000000ffffc0a8010a"},
      {"2001:db8::5", "20010db8000000000000000000000005"},
      {"fe80::1%eth0", "fe800000000000000000000000000001"},
      {"::", "00000000000000000000000000000000"},
  };
  std::unordered_set<IpArray> seen;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    auto k = IpArray::From(parse(c.addr));
    EXPECT_EQ(k.String(), c.hex);
    seen.insert(k);
  }
  // IPv4 and its mapped form are one key.
  EXPECT_EQ(seen.size(), 4u);
  std::map<IpArray, int> m;
  m[IpArray::From(parse("10.0.0.1"))] = 1;
  m[IpArray::From(parse("::ffff:10.0.0.1"))] = 2;
  EXPECT_EQ(m.size(), 1u);
}

TEST(ByIpTest, SortsByTheSixteenByteForm) {
  struct Rec {
    Addr IP;
  };
  std::vector<Rec> list;
  for (const char* s : {"2001:db8::5", "10.0.0.2", "::1", "192.168.1.10", "10.0.0.1", "fe80::1", "1.2.3.4"}) {
    list.push_back({parse(s)});
  }
  std::sort(list.begin(), list.end(), ByIp{});
  std::vector<std::string> got;
  for (auto& r : list) got.push_back(r.IP.String());
  // "::1" has zero bytes where IPv4-mapped addresses have 0xffff, so it sorts first.
  EXPECT_EQ(got, (std::vector<std::string>{"::1", "1.2.3.4", "10.0.0.1", "10.0.0.2", "192.168.1.10", "2001:db8::5",
                                           "fe80::1"}));
}

}  // namespace
}  // namespace qn::ip
