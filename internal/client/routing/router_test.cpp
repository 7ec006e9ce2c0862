/*
 * Tests drive the router through a Platform built on an in-memory forward table and check the
 * exact add and delete calls it journals and the lines it logs. A second fixture runs the same
 * router against a real tunnel device inside a network namespace and reads the routes back with
 * ip. A last test compares ServiceHostExceptions with the build's address list. Every RouterTest
 * starts from a LAN default route, its subnet route, three interfaces and one builtin exception,
 * and each expected journal line follows from that table.
 */
#include "internal/client/routing/router.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "internal/platform/tunnel_service_library.h"
#include "internal/settings/settings.h"
#include "internal/util/types/base64.h"
#include "tests/support/recording_logger.h"
#include "tests/wireguard/netns_fixture.h"

namespace qn::routing {
namespace {

using platform::IpForwardRow;
using qn::testing::RecordingLogger;

// text() prints LUIDs with {:x}, so kTunnelLuid shows in journals as 35000009000000, without
// leading zeros.
constexpr std::uint64_t kTunnelLuid = 0x0035000009000000;
constexpr std::uint64_t kLanLuid = 0x0006000002000000;
constexpr std::uint64_t kWifiLuid = 0x0047000003000000;

// Both helpers dereference the parse result unchecked, so they are given only literals that parse.
ip::Addr addr(const char* t) { return *ip::Addr::Parse(t); }
ip::Prefix prefix(const char* t) { return *ip::Prefix::Parse(t); }

// One PeerConfig per string, with the string as the peer's comma-separated AllowedIps; the cases
// below show the first entry taken as the peer's tunnel address (the next hop) and the rest as
// networks to route.
models::ClientConfig withPeers(std::vector<std::string> allowed) {
  models::ClientConfig c;
  c.Enabled = true;
  c.IpAddress = "100.64.0.2";
  for (auto& a : allowed) {
    models::PeerConfig p;
    p.AllowedIps = a;
    c.Peers.emplace_back(p);
  }
  return c;
}

// Every expected journal line has this shape; destinations print as prefixes, so a single
// exception address shows as /32.
std::string text(const IpForwardRow& r) {
  return fmt::format("{} via {} luid {:x} metric {}", r.destination.String(), r.nextHop.String(), r.interfaceLuid,
                     r.metric);
}

// The IP helper as a table in memory; every add and delete is journaled.
struct FakeHost {
  // Rows are matched by whole-row equality, so the same destination with another next hop, LUID or
  // metric counts as a different route.
  std::vector<IpForwardRow> table;
  // The last number in each row is the adapter's own metric; the exit-node test's tie comment adds
  // it to a route's metric (LAN 25, second adapter 35).
  std::vector<platform::IpAdapterRow> adapters{
      {kLanLuid, platform::kIfTypeEthernet, platform::kIfOperStatusUp, platform::kAdapterFlagIpv4Enabled, 25},
      {kWifiLuid, 71, platform::kIfOperStatusUp, platform::kAdapterFlagIpv4Enabled, 35},
      {kTunnelLuid, platform::kIfTypePropVirtual, platform::kIfOperStatusUp, platform::kAdapterFlagIpv4Enabled, 5},
  };
  std::vector<platform::NetInterface> interfaces;
  // Tests change this to mimic a restarted adapter; getLuid hands back whatever it holds at the
  // time of the call.
  std::uint64_t tunnelLuid = kTunnelLuid;
  std::vector<std::string> journal;

  Platform platform() {
    return Platform{
        .getLuid = [this](std::string_view alias) -> Result<std::uint64_t> {
          // Only the alias "qntunnel" resolves, so a router built with any other device name gets
          // an error from its LUID lookup.
          if (alias != "qntunnel") return Error("no interface with name " + std::string(alias) + " found");
          return tunnelLuid;
        },
        .forwardTable = [this]() -> Result<std::vector<IpForwardRow>> { return table; },
        .adapters = [this]() -> Result<std::vector<platform::IpAdapterRow>> { return adapters; },
        .addRoute = [this](const IpForwardRow& r) -> Status {
          journal.push_back("add " + text(r));
          // An identical row fails with kAlreadyExists; the unchanged-configuration test needs
          // this to show the router leaving such a route alone as not its own.
          if (std::find(table.begin(), table.end(), r) != table.end()) {
            return Error("the object already exists", ErrorKind::kAlreadyExists);
          }
          // Inserted at the front, so the latest add sits at table.begin(); the restart test
          // erases exactly that row.
          table.insert(table.begin(), r);
          return Ok();
        },
        .deleteRoute = [this](const IpForwardRow& r) -> Status {
          journal.push_back("delete " + text(r));
          auto it = std::find(table.begin(), table.end(), r);
          // A missing row reports kNotFound; the restart test expects the router to try this
          // delete on its stale route and still log no error.
          if (it == table.end()) return Error("element not found", ErrorKind::kNotFound);
          table.erase(it);
          return Ok();
        },
        .interfaces = [this]() -> Result<std::vector<platform::NetInterface>> { return interfaces; },
    };
  }
};

class RouterTest : public ::testing::Test {
 protected:
  RouterTest() {
    host.table = {{prefix("0.0.0.0/0"), addr("192.168.1.1"), kLanLuid, 10},
                  {prefix("192.168.1.0/24"), addr("0.0.0.0"), kLanLuid, 256}};
    host.interfaces = {{.Index = 2, .Name = "lan", .Flags = platform::kIfFlagUp | platform::kIfFlagRunning,
                        .Addrs = std::vector<std::string>{"192.168.1.20/24"}},
                       {.Index = 9, .Name = "qntunnel", .Flags = platform::kIfFlagUp | platform::kIfFlagRunning,
                        .Addrs = std::vector<std::string>{"100.64.0.2/10"}},
                       {.Index = 4, .Name = "down", .Flags = platform::kIfFlagUp,
                        .Addrs = std::vector<std::string>{"10.99.0.1/16"}}};
    router = New({.logger = &logger,
                  .deviceName = "qntunnel",
                  .builtinExceptions = {addr("198.51.100.10")},
                  .platform = host.platform()});
  }
  // Hands back the journal and empties it, so each expectation sees only the calls made since the
  // previous take.
  std::vector<std::string> takeJournal() { return std::exchange(host.journal, {}); }

  RecordingLogger logger;
  FakeHost host;
  std::shared_ptr<Router> router;
};

TEST_F(RouterTest, PeerNetworksBecomeRoutesThroughThePeer) {
  struct Case {
    const char* allowed;
    std::vector<std::string> adds;
    const char* logged;  // a line that must be there, at any level
  } cases[] = {
      {"100.64.0.7", {}, nullptr},
      {"100.64.0.7,10.20.0.0/16", {"add 10.20.0.0/16 via 100.64.0.7 luid 35000009000000 metric 400"}, nullptr},
      {"100.64.0.7,10.20.0.0", {}, nullptr},
      {"100.64.0.7,10.20.0.0/33", {}, "mask for network 10.20.0.0/33 out of range needs to be between 0 and 32"},
      {"100.64.0.7,10.20.0.0/-1", {}, "mask for network 10.20.0.0/-1 out of range needs to be between 0 and 32"},
      {"100.64.0.7,10.20.0.0/16/1", {}, "network 10.20.0.0/16/1 is not in CIDR format"},
      {"100.64.0.7,fd00::/8", {}, "not an IPv4 address"},
      {"peer,10.20.0.0/16", {}, "Can't parse gateway IP: peer 00000000-0000-0000-0000-000000000000: tunnel address \"peer\""},
      {"100.64.0.7/32,10.20.0.0/16", {"add 10.20.0.0/16 via 100.64.0.7 luid 35000009000000 metric 400"}, nullptr},
      {"100.64.0.0/24,10.20.0.0/16", {}, "tunnel address \"100.64.0.0/24\" is not an address"},
      {"fd00::7,10.20.0.0/16", {}, "Can't parse gateway IP: fd00::7"},
      {"100.64.0.7,192.168.1.0/25", {}, "We already have an interface in the network: 192.168.1.0/25, thus no routing needed"},
      {"100.64.0.7,100.64.0.0/10", {}, "We already have an interface in the network: 100.64.0.0/10"},
      {"100.64.0.7,10.99.0.0/16", {"add 10.99.0.0/16 via 100.64.0.7 luid 35000009000000 metric 400"}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.allowed);
    ASSERT_TRUE(router->ClearRouting().ok());
    takeJournal();
    logger.Clear();
    ASSERT_TRUE(router->ApplyRouting(withPeers({c.allowed})).ok());
    EXPECT_EQ(takeJournal(), c.adds);
    if (c.logged) {
      // The message may be logged as error or as info; only the substring at either level is
      // checked.
      EXPECT_TRUE(logger.Has("error", c.logged) || logger.Has("info", c.logged)) << c.logged;
    }
  }
}

TEST_F(RouterTest, ExitNodeKeepsExceptionsOnTheCheapestPhysicalDefaultRoute) {
  // 35 + 0 on the second adapter ties 25 + 10 on the first: the later row wins.
  host.table.push_back({prefix("0.0.0.0/0"), addr("10.0.0.1"), kWifiLuid, 0});
  // With no exit node yet the exception is only stored. The exit-node apply then adds the builtin
  // and the learned exception on the second adapter's route (total 35 + 0, tied with 25 + 10 and
  // chosen as the later row), and only after them the tunnel default at kExitNodeMetric.
  router->AddException(addr("203.0.113.5"));
  EXPECT_TRUE(takeJournal().empty()) << "no exit node yet: only remembered";
  ASSERT_TRUE(router->ApplyRouting(withPeers({"100.64.0.7,0.0.0.0/0"})).ok());
  EXPECT_EQ(takeJournal(), (std::vector<std::string>{
                               "add 198.51.100.10/32 via 10.0.0.1 luid 47000003000000 metric 0",
                               "add 203.0.113.5/32 via 10.0.0.1 luid 47000003000000 metric 0",
                               "add 0.0.0.0/0 via 100.64.0.7 luid 35000009000000 metric 0",
                           }));

  // While the exit node is in force a new address gets its route at once; a known one nothing.
  router->AddException(addr("203.0.113.6"));
  // The repeat adds nothing and the IPv6 address is refused with an error log, so exactly one add
  // is journaled.
  router->AddException(addr("203.0.113.6"));
  router->AddException(addr("2001:db8::1"));
  EXPECT_EQ(takeJournal(), (std::vector<std::string>{"add 203.0.113.6/32 via 10.0.0.1 luid 47000003000000 metric 0"}));
  EXPECT_TRUE(logger.Has("error", "only IPv4 addresses bypass the exit node"));

  // Without the exit node the default route leaves before the exceptions do.
  ASSERT_TRUE(router->ApplyRouting(withPeers({"100.64.0.7"})).ok());
  auto journal = takeJournal();
  ASSERT_EQ(journal.size(), 4u);
  EXPECT_EQ(journal[0], "delete 0.0.0.0/0 via 100.64.0.7 luid 35000009000000 metric 0");
  EXPECT_EQ(std::count_if(journal.begin(), journal.end(), [](const auto& j) { return j.starts_with("delete 20"); }), 2);
}

// With an empty table there is no physical default route to put exceptions on, so none is added,
// yet the tunnel default still goes in.
TEST_F(RouterTest, ExitNodeWithoutPhysicalDefaultRouteStillRoutesIntoTheTunnel) {
  host.table.clear();
  ASSERT_TRUE(router->ApplyRouting(withPeers({"100.64.0.7,0.0.0.0/0"})).ok());
  EXPECT_EQ(takeJournal(), (std::vector<std::string>{"add 0.0.0.0/0 via 100.64.0.7 luid 35000009000000 metric 0"}));
}

TEST_F(RouterTest, UnchangedConfigurationLeavesRoutesAndTheClearRemovesOnlyOwnRoutes) {
  auto config = withPeers({"100.64.0.7,10.20.0.0/16,10.21.0.0/16,0.0.0.0/0"});
  // Someone else's route of the same shape stays theirs.
  host.table.push_back({prefix("10.21.0.0/16"), addr("100.64.0.7"), kTunnelLuid, 400});
  ASSERT_TRUE(router->ApplyRouting(config).ok());
  EXPECT_EQ(takeJournal().size(), 4u);
  // Only the route that is not ours is tried again.
  ASSERT_TRUE(router->ApplyRouting(config).ok());
  EXPECT_EQ(takeJournal(), (std::vector<std::string>{"add 10.21.0.0/16 via 100.64.0.7 luid 35000009000000 metric 400"}));

  ASSERT_TRUE(router->ClearRouting().ok());
  auto journal = takeJournal();
  // Clearing removes only its own routes: the peer network, the tunnel default, then the
  // exception, which carries the LAN default route's next hop, LUID and metric 10.
  EXPECT_EQ(journal, (std::vector<std::string>{
                         "delete 10.20.0.0/16 via 100.64.0.7 luid 35000009000000 metric 400",
                         "delete 0.0.0.0/0 via 100.64.0.7 luid 35000009000000 metric 0",
                         "delete 198.51.100.10/32 via 192.168.1.1 luid 6000002000000 metric 10",
                     }));
  // The foreign row is still in the table after the clear.
  EXPECT_NE(std::find(host.table.begin(), host.table.end(),
                      IpForwardRow{prefix("10.21.0.0/16"), addr("100.64.0.7"), kTunnelLuid, 400}),
            host.table.end());
}

// After the first apply the router's route is the newest row; erasing it and raising the LUID by 1
// << 24 (0x0035000009000000 becomes 0x003500000a000000, journaled as 3500000a000000) mimics a
// recreated adapter. The second apply deletes the stale row, gets kNotFound, adds the route on the
// new LUID and logs no error.
TEST_F(RouterTest, ARestartedTunnelGetsItsRoutesOnItsNewLuid) {
  auto config = withPeers({"100.64.0.7,10.20.0.0/16"});
  ASSERT_TRUE(router->ApplyRouting(config).ok());
  // The old adapter took its routes with it.
  host.table.erase(host.table.begin());
  host.tunnelLuid = kTunnelLuid + (1ull << 24);
  takeJournal();
  ASSERT_TRUE(router->ApplyRouting(config).ok());
  EXPECT_EQ(takeJournal(), (std::vector<std::string>{
                               "delete 10.20.0.0/16 via 100.64.0.7 luid 35000009000000 metric 400",
                               "add 10.20.0.0/16 via 100.64.0.7 luid 3500000a000000 metric 400",
                           }));
  EXPECT_TRUE(logger.Lines("error").empty()) << logger.Lines("error")[0];

  host.tunnelLuid = 0;
  // getLuid rejects the name "other", and ApplyRouting returns that failure.
  auto missing = New({.logger = &logger, .deviceName = "other", .platform = host.platform()})->ApplyRouting(config);
  EXPECT_FALSE(missing.ok());
}

// The router on a real tunnel device in a network namespace, with a veth pair as its
// physical network.
class RouterHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = qn::testing::RealDeviceUnavailableReason(); !why.empty()) GTEST_SKIP() << why;
    ns_ = std::make_unique<qn::testing::NetNs>(qn::testing::UniqueName("qnrou"));
    gw_ = std::make_unique<qn::testing::NetNs>(qn::testing::UniqueName("qnrog"));
    ASSERT_TRUE(ns_->Ok() && gw_->Ok());
    ASSERT_TRUE(qn::testing::LinkVeth(*ns_, "172.30.20.2/24", *gw_, "172.30.20.1/24", "qnro"));
    ASSERT_EQ(qn::testing::RunIn(ns_->Name(), {"ip", "route", "add", "default", "via", "172.30.20.1"}).exitCode, 0);
    // A folder for this test's tunnel control sockets and device log; TearDown removes it,
    // ignoring errors.
    sockets_ = std::filesystem::temp_directory_path() / qn::testing::UniqueName("qnrouwg");
    std::filesystem::create_directories(sockets_);
  }
  void TearDown() override {
    if (ns_) qn::testing::KillProcessesIn(ns_->Name());
    std::error_code ec;
    std::filesystem::remove_all(sockets_, ec);
  }

  std::unique_ptr<platform::RunningTunnel> startTunnel() {
    platform::TunnelInterfaceConfig cfg;
    auto key = Base64Decode("yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=");
    std::copy(key->begin(), key->end(), cfg.privateKey.begin());
    cfg.addresses = {prefix("100.64.0.2/10")};
    cfg.mtu = 1380;
    auto t = platform::StartTunnel("qntunnel", cfg, {.socketFolder = sockets_.string(), .logFile = (sockets_ / "device.log").string()});
    EXPECT_TRUE(t.ok()) << (t.ok() ? "" : t.error().Text());
    return t.ok() ? std::move(*t) : nullptr;
  }
  std::string routes() { return qn::testing::RunIn(ns_->Name(), {"ip", "-4", "route", "show"}).out; }

  std::unique_ptr<qn::testing::NetNs> ns_, gw_;
  std::filesystem::path sockets_;
  RecordingLogger logger;
};

TEST_F(RouterHostTest, AddsAndRemovesRealRoutesOnTheTunnelDevice) {
  // Everything runs inside ns_, so the router's default HostPlatform acts on that namespace's
  // routing table.
  ASSERT_TRUE(qn::testing::RunInNetns(ns_->Name(), [&] {
    auto tunnel = startTunnel();
    ASSERT_TRUE(tunnel);
    // No platform is given, so Options falls back to HostPlatform().
    auto router = New({.logger = &logger, .deviceName = "qntunnel", .builtinExceptions = {addr("198.51.100.10")}});
    router->AddException(addr("203.0.113.5"));
    ASSERT_TRUE(router->ApplyRouting(withPeers({"100.64.0.7,10.20.0.0/16", "100.64.0.8,0.0.0.0/0"})).ok());
    std::string shown = routes();
    EXPECT_NE(shown.find("10.20.0.0/16 via 100.64.0.7 dev qntunnel proto static metric 400"), std::string::npos)
        << shown;
    EXPECT_NE(shown.find("198.51.100.10 via 172.30.20.1 dev"), std::string::npos) << shown;
    EXPECT_NE(shown.find("203.0.113.5 via 172.30.20.1 dev"), std::string::npos) << shown;
    // ip route get shows the route the kernel picks: an unrelated address goes to the exit node,
    // while the exception's /32 wins over the tunnel default.
    auto chosen = qn::testing::RunIn(ns_->Name(), {"ip", "route", "get", "192.0.2.44"}).out;
    EXPECT_NE(chosen.find("via 100.64.0.8 dev qntunnel"), std::string::npos) << chosen;
    auto bypass = qn::testing::RunIn(ns_->Name(), {"ip", "route", "get", "203.0.113.5"}).out;
    EXPECT_NE(bypass.find("via 172.30.20.1"), std::string::npos) << bypass;
    EXPECT_TRUE(logger.Lines("error").empty()) << logger.Lines("error")[0];

    ASSERT_TRUE(router->ClearRouting().ok());
    shown = routes();
    EXPECT_EQ(shown.find("qntunnel proto static"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("198.51.100.10"), std::string::npos) << shown;
    // The namespace's own default route survives the clear.
    EXPECT_NE(shown.find("default via 172.30.20.1"), std::string::npos) << shown;

    // After a stop of the tunnel the next configuration finds the new adapter.
    ASSERT_TRUE(router->ApplyRouting(withPeers({"100.64.0.7,10.20.0.0/16"})).ok());
    // Stopping the tunnel takes its routes with the device, so the next apply has to find the new
    // adapter after the restart.
    tunnel->Stop();
    EXPECT_EQ(routes().find("10.20.0.0/16"), std::string::npos);
    auto again = startTunnel();
    ASSERT_TRUE(again);
    logger.Clear();
    ASSERT_TRUE(router->ApplyRouting(withPeers({"100.64.0.7,10.20.0.0/16"})).ok());
    EXPECT_NE(routes().find("10.20.0.0/16 via 100.64.0.7 dev qntunnel"), std::string::npos) << routes();
    EXPECT_TRUE(logger.Lines("error").empty()) << logger.Lines("error")[0];
    ASSERT_TRUE(router->ClearRouting().ok());
    EXPECT_EQ(routes().find("10.20.0.0/16"), std::string::npos);
  }));
}

// The service hosts are exactly the build's list. A documentation address among them is a
// placeholder: under an exit node the real hosts' traffic would then go into the tunnel.
TEST(ServiceHostExceptionsTest, TheBuildsListWithoutPlaceholders) {
  std::vector<std::string> got;
  for (const auto& a : ServiceHostExceptions()) got.push_back(a.String());
  std::vector<std::string> want(settings::kServiceHostAddresses.begin(), settings::kServiceHostAddresses.end());
  EXPECT_EQ(got, want);
  // Each service host must also lie outside all three documentation ranges.
  for (const char* documentation : {"192.0.2.0/24", "198.51.100.0/24", "203.0.113.0/24"}) {
    for (const auto& a : ServiceHostExceptions()) {
      EXPECT_FALSE(prefix(documentation).Contains(a)) << a.String() << " is a placeholder";
    }
  }
}

}  // namespace
}  // namespace qn::routing
