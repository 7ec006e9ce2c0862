// Text forms of the value types that records carry.
#include <gtest/gtest.h>

#include "internal/ip/addr.h"
#include "internal/util/types/base64.h"
#include "internal/util/types/time.h"

namespace qn {
namespace {

// Each case parses and writes back in UTC: offsets fold into the clock time and fractions keep
// only significant digits, so ".500" returns as ".5".
TEST(TimeTest, Rfc3339RoundTripsWithMinimalFraction) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
      {"2024-05-17T09:03:07Z", "2024-05-17T09:03:07Z"},
      {"2024-05-17T09:03:07.500Z", "2024-05-17T09:03:07.5Z"},
      {"2024-05-17T09:03:07.123456789Z", "2024-05-17T09:03:07.123456789Z"},
      {"2024-05-17T11:03:07+02:00", "2024-05-17T09:03:07Z"},
      {"2024-01-01T00:30:00-01:00", "2024-01-01T01:30:00Z"},
      {"1969-12-31T23:59:59.9Z", "1969-12-31T23:59:59.9Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto t = Time::ParseRfc3339(c.in);
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(t->Rfc3339(), c.out);
  }
  EXPECT_TRUE(Time().IsZero());
  EXPECT_EQ(Time().Rfc3339(), "0001-01-01T00:00:00Z");
  // Both ends of the range round-trip, including an offset that pushes the earliest time an hour
  // later.
  EXPECT_EQ(Time::ParseRfc3339("0001-01-01T00:00:00-01:00")->Rfc3339(), "0001-01-01T01:00:00Z");
  EXPECT_EQ(Time::ParseRfc3339("9999-12-31T23:59:59.999999999Z")->Rfc3339(), "9999-12-31T23:59:59.999999999Z");
  // Outside the years 1 to 9999 in UTC: written back, these would not read again.
  for (const char* bad : {"0000-06-01T00:00:00Z", "0001-01-01T00:00:00+00:01", "0000-01-01T00:00:00+23:59",
                          "9999-12-31T23:59:59-00:01"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(Time::ParseRfc3339(bad).has_value());
  }
  // Rejected: no date, no time or zone, month 13, a day February lacks, an empty or ten-digit
  // fraction, and an offset without its colon.
  for (const char* bad : {"", "2024-05-17", "2024-05-17T09:03:07", "2024-13-01T00:00:00Z", "2024-02-30T00:00:00Z",
                          "2024-05-17T09:03:07.Z", "2024-05-17T09:03:07.1234567890Z", "2024-05-17T09:03:07+0200"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(Time::ParseRfc3339(bad).has_value());
  }
}

TEST(TimeTest, Rfc1123WithZoneAbbreviation) {
  auto t = Time::ParseRfc1123("Tue, 10 Sep 2024 14:05:09 UTC");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->Rfc3339(), "2024-09-10T14:05:09Z");
  EXPECT_FALSE(Time::ParseRfc1123("").has_value());
  EXPECT_FALSE(Time::ParseRfc1123("10 Sep 2024").has_value());
}

TEST(Base64Test, StandardWithPaddingStrict) {
  struct Case {
    std::string raw;
    const char* text;
  } cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {std::string("\xff\xfe\x00", 3), "//4A"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Base64Encode(c.raw), c.text);
    auto d = Base64Decode(c.text);
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(std::string(d->begin(), d->end()), c.raw);
  }
  // Rejected: length not a multiple of 4, '=' in a data position, nonzero leftover bits, a
  // character outside the alphabet, and the URL-safe alphabet.
  for (const char* bad : {"Zg", "Zg=", "Z===", "Zh==", "Zm9v!A==", "-_8A"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(Base64Decode(bad).has_value());
  }
}

// Output drops leading zeros, compresses the first longest zero run but never a lone zero group,
// and shows a v4-mapped address dotted unless it has a zone.
TEST(IpAddrTest, TextForms) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"192.168.1.10", "192.168.1.10"},
      {"2001:db8::5", "2001:db8::5"},
      {"2001:0db8:0000:0000:0000:0000:0000:0005", "2001:db8::5"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},
      {"::", "::"},
      {"::1", "::1"},
      {"fe80::1%eth0", "fe80::1%eth0"},
      {"::ffff:10.0.0.1", "10.0.0.1"},
      {"::ffff:0a00:0001", "10.0.0.1"},
      {"::ffff:10.0.0.1%eth0", "::ffff:10.0.0.1%eth0"},
      {"1::", "1::"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto a = ip::Addr::Parse(c.in);
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->String(), c.out);
  }
  // Rejected include bad dotted forms, an octet with a leading zero, a second "::", a five-digit
  // group, nine groups, a prefix length, and zones that are empty or hold a newline or control
  // character.
  for (const char* bad : {"", "1.2.3", "1.2.3.256", "01.2.3.4", "1.2.3.4.5", ":::", "1::2::3", "12345::", "fe80::1%",
                          "1:2:3:4:5:6:7:8:9", "1.2.3.4/24", "fe80::1%eth0\nallowed_ip=0.0.0.0/0", "fe80::1%\x7f"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ip::Addr::Parse(bad).has_value());
  }
  auto mapped = ip::Addr::Parse("::ffff:10.0.0.1");
  EXPECT_EQ(mapped->Unmap().String(), "10.0.0.1");
  // A V4-built address has the same 16-byte form as the v4-mapped one.
  EXPECT_EQ(ip::Addr::V4(10, 0, 0, 1).As16(), mapped->As16());
  EXPECT_EQ(ip::Addr().String(), "");
}

TEST(IpPrefixTest, MaskAndContains) {
  auto p = ip::Prefix::Parse("192.168.1.77/24");
  ASSERT_TRUE(p.has_value());
  // Masked clears host bits, and Contains compares only the first 24 bits.
  EXPECT_EQ(p->Masked().String(), "192.168.1.0/24");
  EXPECT_TRUE(p->Contains(*ip::Addr::Parse("192.168.1.200")));
  EXPECT_FALSE(p->Contains(*ip::Addr::Parse("192.168.2.1")));
  // 24 one bits over a 32-bit address give four bytes, the last of them zero.
  EXPECT_EQ(ip::MaskBytes(24, 32), std::string("\xff\xff\xff\x00", 4));
  EXPECT_FALSE(ip::Prefix::Parse("10.0.0.1/33").has_value());
  EXPECT_FALSE(ip::Prefix::Parse("10.0.0.1").has_value());
  EXPECT_EQ(ip::Prefix::Parse("2001:db8::1/64")->Masked().String(), "2001:db8::/64");
}

}  // namespace
}  // namespace qn
