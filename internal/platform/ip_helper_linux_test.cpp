/*
 * Checks against the live host that loopback appears in both listings with the fields this build
 * must produce. It also checks that loopback's LUID and GUID stay the same across separate reads
 * of the table.
 */
#include "internal/platform/ip_helper.h"

#include <algorithm>

#include <gtest/gtest.h>

namespace qn::platform {
namespace {

// Every machine (and every network namespace) has the loopback interface.
TEST(IpHelperTest, TableHasLoopbackWithStableLuidAndGuid) {
  auto table = GetInterfaceTable();
  ASSERT_TRUE(table.ok()) << table.error().message();
  auto lo = std::find_if(table->begin(), table->end(), [](const auto& r) { return r.Alias == "lo"; });
  ASSERT_NE(lo, table->end());
  EXPECT_EQ(lo->Type, kIfTypeSoftwareLoopback);
  EXPECT_EQ(lo->Luid >> 48, kIfTypeSoftwareLoopback);
  // Bits 24-47 of the LUID hold the index, as readRow builds it.
  EXPECT_EQ((lo->Luid >> 24) & 0xFFFFFF, lo->Index);
  EXPECT_TRUE(lo->PhysicalAddress.empty());
  EXPECT_GT(lo->Mtu, 0u);
  // LUIDs differ between interfaces.
  for (const auto& r : *table) {
    if (&r != &*lo) {
      EXPECT_NE(r.Luid, lo->Luid) << r.Alias;
    }
  }
  // A second, independent read must give the same LUID, since LUIDs are rebuilt from type and
  // index on each call.
  auto again = GetInterfaceTable();
  ASSERT_TRUE(again.ok());
  auto lo2 = std::find_if(again->begin(), again->end(), [](const auto& r) { return r.Alias == "lo"; });
  ASSERT_NE(lo2, again->end());
  EXPECT_EQ(lo2->Luid, lo->Luid);

  auto g1 = InterfaceLuidToGuid(lo->Luid);
  auto g2 = InterfaceLuidToGuid(lo->Luid);
  ASSERT_TRUE(g1.ok() && g2.ok());
  EXPECT_EQ(*g1, *g2);
  // Type bits of 0xFFFF are not a value ianaType produces, so no row can carry this LUID.
  auto unknown = InterfaceLuidToGuid(0xFFFF000000000000ull);
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().kind(), ErrorKind::kNotFound);
}

TEST(IpHelperTest, ListHasLoopbackWithItsAddress) {
  auto list = ListNetInterfaces();
  ASSERT_TRUE(list.ok()) << list.error().message();
  ASSERT_TRUE(std::is_sorted(list->begin(), list->end(), [](const auto& a, const auto& b) { return a.Index < b.Index; }));
  auto lo = std::find_if(list->begin(), list->end(), [](const auto& i) { return i.Name == "lo"; });
  ASSERT_NE(lo, list->end());
  EXPECT_TRUE(lo->Flags & kIfFlagLoopback);
  EXPECT_TRUE(lo->Flags & kIfFlagUp);
  EXPECT_TRUE(lo->HardwareAddr.empty());
  ASSERT_TRUE(lo->Addrs.ok());
  // The prefix length comes from counting the bits of loopback's netmask.
  EXPECT_NE(std::find(lo->Addrs->begin(), lo->Addrs->end(), "127.0.0.1/8"), lo->Addrs->end());
}

}  // namespace
}  // namespace qn::platform
