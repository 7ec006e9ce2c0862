/*
 * Exercises route creation, lookup and deletion against the real kernel inside a network namespace
 * joined to a second one by a veth pair. Results are checked both through GetIpForwardTable4 and
 * through the ip command. The tests are skipped when the fixture reports a reason real devices
 * cannot be used.
 */
#include "internal/platform/ip_routes.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "internal/platform/ip_helper.h"
#include "tests/wireguard/netns_fixture.h"

namespace qn::platform {
namespace {

using qn::testing::NetNs;
using qn::testing::RunIn;

ip::Prefix prefix(const char* text) { return *ip::Prefix::Parse(text); }
ip::Addr ipAddr(const char* text) { return *ip::Addr::Parse(text); }

// Returns 0 when the alias is missing or the table read fails. A listed interface never has LUID
// 0, since its type bits are at least kIfTypeOther.
std::uint64_t luidOf(const std::string& alias) {
  auto table = GetInterfaceTable();
  if (!table) return 0;
  for (const auto& r : *table) {
    if (r.Alias == alias) return r.Luid;
  }
  return 0;
}

// The defaulted operator== compares all four fields, so a route with another metric or next hop
// does not count.
bool inTable(const IpForwardRow& want) {
  auto table = GetIpForwardTable4();
  EXPECT_TRUE(table.ok());
  return table.ok() && std::find(table->begin(), table->end(), want) != table->end();
}

class IpRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = qn::testing::RealDeviceUnavailableReason(); !why.empty()) GTEST_SKIP() << why;
    a_ = std::make_unique<NetNs>(qn::testing::UniqueName("qnrta"));
    b_ = std::make_unique<NetNs>(qn::testing::UniqueName("qnrtb"));
    ASSERT_TRUE(a_->Ok() && b_->Ok());
    ASSERT_TRUE(qn::testing::LinkVeth(*a_, "172.30.9.1/24", *b_, "172.30.9.2/24", "qnrt"));
    link_ = qn::testing::UniqueName("qnrta");
  }
  std::unique_ptr<NetNs> a_, b_;
  std::string link_;
};

TEST_F(IpRoutesTest, AddsFindsAndDeletesRealRoutes) {
  ASSERT_TRUE(qn::testing::RunInNetns(a_->Name(), [&] {
    std::uint64_t luid = luidOf(link_);
    ASSERT_NE(luid, 0u);
    IpForwardRow route{prefix("10.20.0.0/16"), ipAddr("172.30.9.2"), luid, 400};
    ASSERT_TRUE(CreateIpForwardEntry4(route).ok());
    EXPECT_TRUE(inTable(route));
    auto shown = RunIn(a_->Name(), {"ip", "route", "show", "10.20.0.0/16"});
    // Confirms the kernel holds the route as static with priority 400 on the expected device.
    EXPECT_NE(shown.out.find("via 172.30.9.2 dev " + link_ + " proto static metric 400"), std::string::npos)
        << shown.out;

    // Adding the same destination, next hop, metric and interface again must be refused.
    auto again = CreateIpForwardEntry4(route);
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().kind(), ErrorKind::kAlreadyExists) << again.error().Text();

    ASSERT_TRUE(DeleteIpForwardEntry4(route).ok());
    EXPECT_FALSE(inTable(route));
    auto gone = DeleteIpForwardEntry4(route);
    ASSERT_FALSE(gone.ok());
    EXPECT_EQ(gone.error().kind(), ErrorKind::kNotFound) << gone.error().Text();

    IpForwardRow stale = route;
    // Raises the index part of the LUID by one. The test expects changeRoute's interface check to
    // reject it with kNotFound.
    stale.interfaceLuid = luid + (1ull << 24);
    auto noInterface = CreateIpForwardEntry4(stale);
    ASSERT_FALSE(noInterface.ok());
    EXPECT_EQ(noInterface.error().kind(), ErrorKind::kNotFound) << noInterface.error().Text();
  }));
}

TEST_F(IpRoutesTest, ANewRouteGoesBeforeItsEqualsAndAdaptersAreListed) {
  ASSERT_TRUE(qn::testing::RunInNetns(a_->Name(), [&] {
    std::uint64_t luid = luidOf(link_);
    ASSERT_EQ(RunIn(a_->Name(), {"ip", "address", "add", "172.30.10.1/24", "dev", link_}).exitCode, 0);
    IpForwardRow first{prefix("0.0.0.0/0"), ipAddr("172.30.9.2"), luid, 0};
    IpForwardRow second{prefix("0.0.0.0/0"), ipAddr("172.30.10.2"), luid, 0};
    ASSERT_TRUE(CreateIpForwardEntry4(first).ok());
    ASSERT_TRUE(CreateIpForwardEntry4(second).ok());
    // Both default routes have metric 0. If route get picks the second, a new route went in front
    // of its equal, and deleting it brings back the first.
    auto got = RunIn(a_->Name(), {"ip", "route", "get", "192.0.2.1"});
    EXPECT_NE(got.out.find("via 172.30.10.2"), std::string::npos) << got.out;
    ASSERT_TRUE(DeleteIpForwardEntry4(second).ok());
    got = RunIn(a_->Name(), {"ip", "route", "get", "192.0.2.1"});
    EXPECT_NE(got.out.find("via 172.30.9.2"), std::string::npos) << got.out;

    auto adapters = GetAdapters4();
    ASSERT_TRUE(adapters.ok());
    auto lo = std::find_if(adapters->begin(), adapters->end(), [&](const auto& r) { return r.luid == luidOf("lo"); });
    auto veth = std::find_if(adapters->begin(), adapters->end(), [&](const auto& r) { return r.luid == luid; });
    ASSERT_NE(lo, adapters->end());
    ASSERT_NE(veth, adapters->end());
    EXPECT_EQ(lo->ifType, kIfTypeSoftwareLoopback);
    EXPECT_EQ(veth->operStatus, kIfOperStatusUp);
    // The veth has an IPv4 conf folder under /proc, so GetAdapters4 marks IPv4 as enabled.
    EXPECT_NE(veth->flags & kAdapterFlagIpv4Enabled, 0u);
  }));
}

}  // namespace
}  // namespace qn::platform
