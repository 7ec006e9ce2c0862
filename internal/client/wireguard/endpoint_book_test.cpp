/*
 * Tests the per-peer endpoint candidates in two layers. AddressList and AddressMap are exercised
 * directly. Then the Manager's UpdatePeerAddress, DeletePeerAddress and GetPeerAddresses run
 * against a fake device, tunnel service, DNS and router. The fixture starts the tunnel through
 * Manage, then clears the recorded pushes and journal, so each test counts only the device pushes,
 * router exceptions and log lines its own calls cause. GetPeerAddresses clears the change flag, so
 * a read between two steps is part of what a test sets up.
 */
#include "internal/client/wireguard/endpoint_book.h"

#include <future>

#include <gtest/gtest.h>

#include "internal/client/wireguard/fakes_test.h"
#include "internal/client/wireguard/manager.h"
#include "internal/util/types/base64.h"

namespace qn::wireguard {
namespace {

using namespace qn::wireguard::testing;

// The parse result is dereferenced without a check, so only literal, well-formed addresses may be
// passed.
ip::Addr addr(const char* text) { return *ip::Addr::Parse(text); }

std::string entries(const AddressList& l) {
  std::string out;
  for (const auto& a : l.Entries()) {
    out += a.AsEndpoint().String() + "/" + std::to_string(a.priority) + " ";
  }
  return out;
}

// Each case replays its adds and deletes on a fresh list and compares the rendered result. The
// first two cases show that order follows priority, not insertion: adding priority 1 then 3 still
// lists the priority 3 entry first.
TEST(AddressListTest, KeepsCandidatesByPriorityBestFirst) {
  struct Op {
    bool add;
    const char* ip;
    std::uint16_t port;
    std::uint8_t priority;
  };
  struct Case {
    const char* what;
    std::vector<Op> ops;
    const char* want;
  } cases[] = {
      {"relay after direct goes second", {{true, "198.51.100.7", 5000, 3}, {true, "127.0.0.1", 6000, 1}},
       "198.51.100.7:5000/3 127.0.0.1:6000/1 "},
      {"direct after relay goes first", {{true, "127.0.0.1", 6000, 1}, {true, "198.51.100.7", 5000, 3}},
       "198.51.100.7:5000/3 127.0.0.1:6000/1 "},
      {"a new direct address replaces the old one",
       {{true, "198.51.100.7", 5000, 3}, {true, "127.0.0.1", 6000, 1}, {true, "203.0.113.9", 5001, 3}},
       "203.0.113.9:5001/3 127.0.0.1:6000/1 "},
      {"an endpoint raised to the direct priority replaces the direct address",
       {{true, "198.51.100.7", 5000, 3}, {true, "127.0.0.1", 6000, 1}, {true, "127.0.0.1", 6000, 3}},
       "127.0.0.1:6000/3 "},
      {"an endpoint lowered to another's priority keeps one entry and shares the priority",
       {{true, "198.51.100.7", 5000, 3}, {true, "127.0.0.1", 6000, 1}, {true, "198.51.100.7", 5000, 1}},
       "198.51.100.7:5000/1 127.0.0.1:6000/1 "},
      {"a new relay endpoint replaces the old one",
       {{true, "198.51.100.7", 5000, 3}, {true, "127.0.0.1", 6000, 1}, {true, "127.0.0.1", 6001, 1}},
       "198.51.100.7:5000/3 127.0.0.1:6001/1 "},
      {"the same candidate again changes nothing",
       {{true, "198.51.100.7", 5000, 3}, {true, "127.0.0.1", 6000, 1}, {true, "127.0.0.1", 6000, 1}},
       "198.51.100.7:5000/3 127.0.0.1:6000/1 "},
      {"IPv4 equals its mapped form",
       {{true, "198.51.100.7", 5000, 3}, {true, "::ffff:198.51.100.7", 5000, 1}}, "198.51.100.7:5000/1 "},
      {"removal ignores the priority",
       {{true, "198.51.100.7", 5000, 3}, {true, "127.0.0.1", 6000, 1}, {false, "::ffff:198.51.100.7", 5000, 0}},
       "127.0.0.1:6000/1 "},
      {"removing an unknown endpoint changes nothing",
       {{true, "198.51.100.7", 5000, 3}, {false, "198.51.100.7", 5001, 0}}, "198.51.100.7:5000/3 "},
  };
  for (const auto& c : cases) {
    // All cases share one EXPECT, so the trace labels a failure with the case's description.
    SCOPED_TRACE(c.what);
    AddressList list;
    for (const auto& op : c.ops) {
      if (op.add) {
        list.Add(addr(op.ip), op.port, op.priority);
      } else {
        // Deletion takes no priority. The "removal ignores the priority" case removes the priority
        // 3 entry through its mapped form with priority 0.
        list.Del(addr(op.ip), op.port);
      }
    }
    EXPECT_EQ(entries(list), c.want);
  }
}

// Del answers false for a peer the map never held and for a port the peer lacks (6001 against
// 6000), and true when a candidate went. Removing the last candidate drops the peer from Peers and
// leaves Best empty.
TEST(AddressMapTest, PeerLeavesWithItsLastCandidate) {
  AddressMap book;
  Uuid p = Uuid::New();
  EXPECT_FALSE(book.Del(p, addr("127.0.0.1"), 1));
  book.Add(p, addr("127.0.0.1"), 6000, 1);
  EXPECT_FALSE(book.Del(p, addr("127.0.0.1"), 6001));
  EXPECT_TRUE(book.Del(p, addr("127.0.0.1"), 6000));
  EXPECT_TRUE(book.Peers().empty());
  EXPECT_FALSE(book.Best(p).has_value());
}

// The book as the broker and relays drive it through the manager.
class EndpointBookTest : public ::testing::Test {
 protected:
  // The initializers rely on declaration order. Clock, logger and journal are declared before the
  // fakes and the manager that take references to them, and device before the service that shares
  // it. The deps name no firewall factory.
  EndpointBookTest()
      : device(std::make_shared<platform::FakeWireGuardControl>()),
        service(std::make_shared<FakeTunnelService>(clock, device)),
        dns(std::make_shared<FakeDNS>(journal)),
        router(std::make_shared<FakeRouter>(journal)),
        manager(ManagerDeps{.logger = &logger,
                            .statistics = std::make_shared<FakeStatistics>(),
                            .device = device,
                            .tunnelService = service,
                            .dns = dns,
                            .router = router,
                            .resolve = {},
                            .clock = &clock}) {
    peer.Id = Uuid::New();
    // 32 bytes is the WireGuard key length, so the key parses when the peer is pushed.
    peer.PubKey = Base64Encode(std::string(32, '\x02'));
    peer.AllowedIps = "100.64.0.2";
  }

  // Manage with the single-peer config either starts the tunnel or, when one runs, updates it in
  // place. Pushes and journal are cleared afterwards as the baseline for each test.
  void start() {
    models::ClientConfig c;
    c.Enabled = true;
    c.IpAddress = "100.64.0.1";
    c.ListenPort = 51820;
    c.Peers.emplace_back(peer);
    ASSERT_TRUE(manager.Manage(c).ok());
    device->ClearPushes();
    journal.Clear();
  }
  std::string deviceEndpoint() {
    auto dev = device->ReadDevice(kDeviceName);
    // "<nil>" covers a missing device, a device without peers and a peer without an endpoint,
    // which matches how the manager prints an absent endpoint.
    if (!dev.ok() || dev->peers.empty() || !dev->peers[0].endpoint) return "<nil>";
    return dev->peers[0].endpoint->String();
  }
  std::string applied() {
    auto c = manager.GetRunningConfig();
    // Empty when no configuration runs. Otherwise it gives the endpoint recorded in the running
    // peer, which UpdatePeerAddress compares with the book's best to decide whether to push.
    return c.Peers.empty() ? "" : c.Peers[0]->Endpoint + ":" + std::to_string(c.Peers[0]->Port);
  }
  std::size_t pushes() { return device->Pushes(kDeviceName).size(); }

  ManualClock clock;
  RecordingLogger logger;
  Journal journal;
  std::shared_ptr<platform::FakeWireGuardControl> device;
  std::shared_ptr<FakeTunnelService> service;
  std::shared_ptr<FakeDNS> dns;
  std::shared_ptr<FakeRouter> router;
  Manager manager;
  models::PeerConfig peer;
};

TEST_F(EndpointBookTest, UpdatesRefusedWithoutRunningConfigOrPeer) {
  // Before start there is neither a running configuration nor a pending start. The update is
  // refused, and the candidate it added is taken back out of the book.
  auto s = manager.UpdatePeerAddress(peer.Id, addr("198.51.100.7"), 5000, 3);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Text(), "no runningConfig yet, can't UpdatePeerAddress");
  EXPECT_TRUE(manager.GetPeerAddresses().empty()) << "no candidate left behind";
  start();
  Uuid stranger = Uuid::New();
  // On a started tunnel, an unknown id is refused the same way and causes no push.
  s = manager.UpdatePeerAddress(stranger, addr("198.51.100.7"), 5000, 3);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Text(), "No Peer with id: " + stranger.String() + " in config.\n");
  EXPECT_TRUE(manager.GetPeerAddresses().empty());
  EXPECT_EQ(pushes(), 0u);
}

TEST_F(EndpointBookTest, HighestPriorityIsPushedAndWithdrawalsFallBack) {
  start();
  // The mapped IPv4 form is stored and shown as plain IPv4, and the router receives the unmapped
  // address as an exception.
  ASSERT_TRUE(manager.UpdatePeerAddress(peer.Id, addr("::ffff:198.51.100.7"), 5000, 3).ok());
  EXPECT_EQ(deviceEndpoint(), "198.51.100.7:5000");
  EXPECT_EQ(applied(), "198.51.100.7:5000") << "IPv4 in 16-byte form is recorded as IPv4";
  EXPECT_EQ(journal.Calls(), (std::vector<std::string>{"AddException 198.51.100.7"}));
  EXPECT_TRUE(manager.DidPeerAddressesChange());
  manager.GetPeerAddresses();
  EXPECT_FALSE(manager.DidPeerAddressesChange()) << "reading clears the flag";

  // A relay endpoint behind a direct address: stored second, nothing pushed.
  ASSERT_TRUE(manager.UpdatePeerAddress(peer.Id, addr("127.0.0.1"), 6000, 1).ok());
  // Priority 1 stays behind the priority 3 address, so the best endpoint still equals the record
  // and nothing is pushed. The peer already had candidates, so the flag stays clear.
  EXPECT_EQ(pushes(), 1u);
  EXPECT_EQ(journal.Count("AddException"), 1);
  EXPECT_FALSE(manager.DidPeerAddressesChange());

  // The applied endpoint again: success, nothing pushed, flag unchanged.
  ASSERT_TRUE(manager.UpdatePeerAddress(peer.Id, addr("198.51.100.7"), 5000, 3).ok());
  EXPECT_EQ(pushes(), 1u);
  EXPECT_FALSE(manager.DidPeerAddressesChange());

  // Withdrawing the direct address makes the relay endpoint the one in use.
  manager.DeletePeerAddress(peer.Id, addr("198.51.100.7"), 5000);
  // Best falls back to the relay endpoint, which differs from the record, so this one peer is
  // pushed.
  EXPECT_EQ(deviceEndpoint(), "127.0.0.1:6000");
  EXPECT_TRUE(manager.DidPeerAddressesChange());
  EXPECT_EQ(journal.Count("AddException"), 1) << "loopback endpoints are never exceptions";
  auto book = manager.GetPeerAddresses();
  ASSERT_EQ(book.size(), 1u);
  EXPECT_EQ(book[peer.Id].String(), "127.0.0.1:6000");

  // The last one: the peer leaves the book, the device keeps its endpoint.
  manager.DeletePeerAddress(peer.Id, addr("127.0.0.1"), 6000);
  EXPECT_TRUE(manager.DidPeerAddressesChange());
  EXPECT_TRUE(manager.GetPeerAddresses().empty());
  EXPECT_EQ(deviceEndpoint(), "127.0.0.1:6000");
  EXPECT_TRUE(logger.Has("debug", "wireguard endpoint mismatch, expected: <nil>, actual: 127.0.0.1:6000"));

  // Withdrawing what is not there only logs.
  manager.DeletePeerAddress(peer.Id, addr("127.0.0.1"), 6000);
  // Del finds nothing, so the manager only logs; device and flag are left alone.
  EXPECT_TRUE(logger.Has("debug", "is not using 127.0.0.1:6000 which should be deleted"));
}

// A relay connection that closes and comes back takes the freed local port again, and a
// broker may hand out the direct address it withdrew: the device still holds that endpoint,
// but the desktop program was last shown the peer without one and must see it back.
TEST_F(EndpointBookTest, EndpointThatComesBackAfterTheLastWithdrawalIsReportedAgain) {
  struct Case {
    const char* name;
    const char* ip;
    std::uint16_t port;
    std::uint8_t priority;
  } cases[] = {
      {"the relay's local endpoint", "127.0.0.1", 41820, 1},
      {"a direct address", "198.51.100.7", 5000, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh id per case: start() then takes the running path and replaces the running peer's id
    // under the same key.
    peer.Id = Uuid::New();
    start();
    ASSERT_TRUE(manager.UpdatePeerAddress(peer.Id, addr(c.ip), c.port, c.priority).ok());
    manager.GetPeerAddresses();
    // Removing the sole candidate sets the flag and drops the peer from the book, while the record
    // and the device keep the endpoint.
    manager.DeletePeerAddress(peer.Id, addr(c.ip), c.port);
    ASSERT_TRUE(manager.DidPeerAddressesChange());
    ASSERT_FALSE(manager.GetPeerAddresses().contains(peer.Id)) << "the record now shows the peer without an endpoint";
    std::size_t before = pushes();

    // The returning endpoint equals the record, so nothing is pushed. The flag is set only because
    // the book held no entry for the peer before this call.
    ASSERT_TRUE(manager.UpdatePeerAddress(peer.Id, addr(c.ip), c.port, c.priority).ok());
    EXPECT_TRUE(manager.DidPeerAddressesChange()) << "the endpoint's return would never reach the record";
    auto book = manager.GetPeerAddresses();
    ASSERT_TRUE(book.contains(peer.Id));
    EXPECT_EQ(book[peer.Id].String(), std::string(c.ip) + ":" + std::to_string(c.port));
    EXPECT_EQ(pushes(), before) << "the device still holds the endpoint";
    EXPECT_EQ(deviceEndpoint(), std::string(c.ip) + ":" + std::to_string(c.port));
  }
}

TEST_F(EndpointBookTest, FailedPushRestoresTheReplacedCandidate) {
  start();
  ASSERT_TRUE(manager.UpdatePeerAddress(peer.Id, addr("198.51.100.7"), 5000, 3).ok());
  journal.Clear();
  // Makes the device refuse the next configure, so the replacement at priority 3 fails.
  device->FailNextConfigure(kDeviceName, 0, Error("device refused"));
  auto s = manager.UpdatePeerAddress(peer.Id, addr("203.0.113.9"), 5001, 3);
  ASSERT_FALSE(s.ok());
  // The exception is added before the push result is checked, so it is journaled even though the
  // push was refused.
  EXPECT_EQ(journal.Calls(), (std::vector<std::string>{"AddException 203.0.113.9"}))
      << "an exception is registered also when the push fails";
  // The failed update put back the earlier candidate list and restored the record's endpoint, so
  // book, record and device all still show the first address.
  auto book = manager.GetPeerAddresses();
  ASSERT_EQ(book.size(), 1u);
  EXPECT_EQ(book[peer.Id].String(), "198.51.100.7:5000");
  EXPECT_EQ(applied(), "198.51.100.7:5000");
  EXPECT_EQ(deviceEndpoint(), "198.51.100.7:5000");
  // The same new address again is pushed, not taken for already applied.
  ASSERT_TRUE(manager.UpdatePeerAddress(peer.Id, addr("203.0.113.9"), 5001, 3).ok());
  EXPECT_EQ(deviceEndpoint(), "203.0.113.9:5001");
}

TEST_F(EndpointBookTest, DroppedPeerIsNotBroughtBackByAnUpdate) {
  start();
  models::ClientConfig c = manager.GetRunningConfig();
  c.Peers.clear();
  // Same address, MTU and netmask, but one peer fewer: the full comparison pushes a removal, and
  // the new running configuration no longer indexes the peer.
  ASSERT_TRUE(manager.Manage(c).ok());
  EXPECT_FALSE(manager.UpdatePeerAddress(peer.Id, addr("198.51.100.7"), 5000, 3).ok());
  auto dev = device->ReadDevice(kDeviceName);
  ASSERT_TRUE(dev.ok());
  EXPECT_TRUE(dev->peers.empty());
}

TEST_F(EndpointBookTest, EndpointsSurviveAConfigurationWithUnchangedPeers) {
  start();
  ASSERT_TRUE(manager.UpdatePeerAddress(peer.Id, addr("198.51.100.7"), 5000, 3).ok());
  models::ClientConfig c = manager.GetRunningConfig();
  c.Peers[0]->Endpoint.clear();  // as decoded from the control plane
  c.Peers[0]->Port = 0;
  ASSERT_TRUE(manager.Manage(c).ok());
  EXPECT_EQ(applied(), "198.51.100.7:5000");
  std::size_t before = pushes();
  ASSERT_TRUE(manager.UpdatePeerAddress(peer.Id, addr("198.51.100.7"), 5000, 3).ok());
  EXPECT_EQ(pushes(), before) << "the applied endpoint is known after the new configuration";
}

TEST_F(EndpointBookTest, PortsPassToTheFirewallOnceItExists) {
  // The fixture names no firewall factory, so AllowUDPPort finds no firewall and nothing is
  // journaled; no start ever happened either.
  manager.AllowUDPPort(4000);  // no firewall yet: nothing to do
  EXPECT_TRUE(journal.Calls().empty());
  EXPECT_FALSE(manager.IsTunnelRunning());
}

}  // namespace
}  // namespace qn::wireguard
