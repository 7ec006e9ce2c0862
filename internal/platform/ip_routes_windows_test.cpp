// Only what reads the host: a route added here would be a route of the machine that runs the
// tests (under Wine, of the Linux host itself).
#include "internal/platform/ip_routes.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "internal/platform/ip_helper.h"

namespace qn::platform {
namespace {

// Finds the loopback interface in the interface table, checks the adapter list reports the same
// LUID with the loopback type, then checks every forward row is plain IPv4 with at most 32 prefix
// bits.
TEST(WindowsRoutesTest, ForwardTableAndAdaptersAreTheHostsIPv4Ones) {
  auto adapters = GetAdapters4();
  ASSERT_TRUE(adapters.ok()) << adapters.error().Text();
  auto interfaces = GetInterfaceTable();
  ASSERT_TRUE(interfaces.ok()) << interfaces.error().Text();
  auto lo = std::find_if(interfaces->begin(), interfaces->end(),
                         [](const auto& r) { return r.Type == kIfTypeSoftwareLoopback; });
  ASSERT_NE(lo, interfaces->end());
  auto loAdapter = std::find_if(adapters->begin(), adapters->end(), [&](const auto& a) { return a.luid == lo->Luid; });
  ASSERT_NE(loAdapter, adapters->end());
  EXPECT_EQ(loAdapter->ifType, kIfTypeSoftwareLoopback);

  auto table = GetIpForwardTable4();
  ASSERT_TRUE(table.ok()) << table.error().Text();
  for (const auto& row : *table) {
    SCOPED_TRACE(row.destination.String());
    EXPECT_TRUE(row.destination.addr.Is4());
    EXPECT_TRUE(row.nextHop.Is4());
    EXPECT_LE(row.destination.bits, 32);
  }
}

TEST(WindowsRoutesTest, RoutesThatAreNotThereOrNotIPv4AreRefusedWithoutATrace) {
  auto interfaces = GetInterfaceTable();
  ASSERT_TRUE(interfaces.ok()) << interfaces.error().Text();
  auto lo = std::find_if(interfaces->begin(), interfaces->end(),
                         [](const auto& r) { return r.Type == kIfTypeSoftwareLoopback; });
  ASSERT_NE(lo, interfaces->end());
  IpForwardRow absent{*ip::Prefix::Parse("192.0.2.0/24"), *ip::Addr::Parse("0.0.0.0"), lo->Luid, 4321};
  auto gone = DeleteIpForwardEntry4(absent);
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().kind(), ErrorKind::kNotFound) << gone.error().Text();

  // An IPv6 route is refused by checkIPv4 before any system call, so neither create nor delete can
  // touch the host's table.
  IpForwardRow v6{*ip::Prefix::Parse("2001:db8::/32"), *ip::Addr::Parse("::"), lo->Luid, 1};
  // Both calls run while the initializer list is built, before the loop checks either status.
  for (const auto& s : {CreateIpForwardEntry4(v6), DeleteIpForwardEntry4(v6)}) {
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().kind(), ErrorKind::kInvalidArgument) << s.error().Text();
  }
}

}  // namespace
}  // namespace qn::platform
