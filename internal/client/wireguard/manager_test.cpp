/*
 * Tests the tunnel manager against fakes of the device, tunnel service, DNS, router, firewall and
 * statistics store, with a manual clock that the tests move on to drive start retries and monitor
 * passes. A fixture builds a manager over these fakes. Helpers derive each peer's key, identifier
 * and address from one small integer, so a pushed key's first byte names its peer. The cases cover
 * start retries and cancellation, which changes are pushed in place or restart the service, how
 * bad peers and refused pushes leave the running configuration, endpoint updates that must not
 * wait for a failing start, the monitor's logging and the client view.
 */
#include "internal/client/wireguard/manager.h"
#include "internal/client/wireguard/client_manager.h"

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "internal/client/wireguard/fakes_test.h"
#include "internal/util/types/base64.h"

namespace qn::wireguard {
namespace {

using namespace std::chrono_literals;
using namespace qn::wireguard::testing;

// Thirty-two bytes that all equal i, base64 encoded, so key(2) is a 44-character key text whose
// decoded bytes are all 2.
std::string key(int i) {
  std::string raw(32, static_cast<char>(i));
  return Base64Encode(raw);
}
// The raw form of key(i): every byte is i, which is why the tests can tell a pushed or device peer
// by publicKey[0] alone.
platform::WgKey keyBytes(int i) {
  platform::WgKey k;
  k.fill(static_cast<std::uint8_t>(i));
  return k;
}
// Only the last of the 16 bytes is i, so peerId(2) prints as the canonical text ending in
// 000000000002 that the client view test expects.
Uuid peerId(int i) {
  std::array<std::uint8_t, 16> b{};
  b[15] = static_cast<std::uint8_t>(i);
  return Uuid(b);
}
// With no allowed IPs given, peer i gets the single address 100.64.0.i, which reaches the device
// as 100.64.0.i/32.
models::PeerConfig peer(int i, std::string allowed = "") {
  models::PeerConfig p;
  p.Id = peerId(i);
  p.PubKey = key(i);
  p.Hostname = "host" + std::to_string(i);
  p.AllowedIps = allowed.empty() ? "100.64.0." + std::to_string(i) : allowed;
  return p;
}
// Every configuration is enabled, with MTU 1380, netmask 10 and listen port 51820; cases change
// these fields to get an in-place push or a service restart.
models::ClientConfig config(std::vector<models::PeerConfig> peers, std::string address = "100.64.0.1") {
  models::ClientConfig c;
  c.Enabled = true;
  c.IpAddress = std::move(address);
  c.Netmask = 10;
  c.MTU = 1380;
  c.ListenPort = 51820;
  for (auto& p : peers) c.Peers.emplace_back(std::move(p));
  return c;
}
// The parse result is dereferenced directly, so only literal addresses that parse are passed here.
ip::Addr ipAddr(const char* text) { return *ip::Addr::Parse(text); }

class ManagerTest : public ::testing::Test {
 protected:
  // The tunnel service gets the same manual clock and fake device, so its start attempts are timed
  // on the test clock and share the device the manager pushes to.
  ManagerTest()
      : device(std::make_shared<platform::FakeWireGuardControl>()),
        service(std::make_shared<FakeTunnelService>(clock, device)),
        dns(std::make_shared<FakeDNS>(journal)),
        router(std::make_shared<FakeRouter>(journal)),
        statistics(std::make_shared<FakeStatistics>()) {
    // One IPv4 and one IPv6 address; the resolver below returns this list for every host name, and
    // the exception test replaces it to see which family is used.
    resolved = {ipAddr("192.0.2.10"), ipAddr("2001:db8::1")};
    manager = std::make_unique<Manager>(ManagerDeps{
        .logger = &logger,
        .statistics = statistics,
        .device = device,
        .tunnelService = service,
        .dns = dns,
        .router = router,
        .newFirewall = [this]() -> std::shared_ptr<Firewall> {
          // Read when the factory is called, so a test can change firewallAvailable or
          // firewallFailure before the manager makes its firewall.
          if (!firewallAvailable) return nullptr;
          return std::make_shared<FakeFirewall>(journal, &firewallFailure);
        },
        .resolve = [this](const std::string&) -> Result<std::vector<ip::Addr>> { return resolved; },
        .clock = &clock,
    });
  }

  // Only the pushes recorded for the adapter name; tests clear them before the step they inspect.
  std::vector<platform::WgDeviceConfig> pushes() const { return device->Pushes(kDeviceName); }

  // A new manager on the current fakes (or another view of the device), without firewall or
  // resolver.
  void newManager(std::shared_ptr<platform::WireGuardControl> view = nullptr) {
    // Leaves newFirewall unset and passes an empty resolver, so a manager made here makes no
    // firewall.
    manager = std::make_unique<Manager>(ManagerDeps{.logger = &logger,
                                                    .statistics = statistics,
                                                    .device = view ? view : device,
                                                    .tunnelService = service,
                                                    .dns = dns,
                                                    .router = router,
                                                    .resolve = {},
                                                    .clock = &clock});
  }

  // A new manager on a new fake device and tunnel service, sharing the other fakes.
  void freshManager() {
    // New fakes reset the service's start count, written files and attempt times, so each case
    // counts from zero; the clock, journal and logger stay.
    device = std::make_shared<platform::FakeWireGuardControl>();
    service = std::make_shared<FakeTunnelService>(clock, device);
    newManager();
  }

  // Runs Manage on a task and moves the clock on to each retry while it runs.
  Status manageWithRetries(const models::ClientConfig& c) {
    // Set by the task after Manage returns; the loop polls it because the main thread has to keep
    // moving the clock for the retries to happen at all.
    std::atomic<bool> done{false};
    auto result = std::async(std::launch::async, [&] {
      auto s = manager->Manage(c);
      done = true;
      return s;
    });
    while (!done) {
      // Waits up to 20 ms for a pending timer; with none, the start is inside an attempt or
      // already done, so the loop checks done again.
      if (!clock.WaitForTimers(1, 20ms)) continue;
      // A waiting start sleeps until the next multiple of 3 seconds after its first attempt;
      // measure from that attempt, which may itself have moved the clock before we looked.
      auto attempts = service->AttemptTimes();
      if (attempts.empty()) continue;
      auto elapsed = clock.Now() - attempts.front();
      // Rounds up to the next multiple of 3 s after the first attempt: an elapsed 3.6 s gives (1 +
      // 1) × 3 s = 6 s, so the clock moves 2.4 s, and an elapsed 0 s moves it 3 s.
      auto target = (elapsed / 3s + 1) * 3s;
      clock.Advance(target - elapsed);
    }
    return result.get();
  }

  ManualClock clock;
  RecordingLogger logger;
  Journal journal;
  std::shared_ptr<platform::FakeWireGuardControl> device;
  std::shared_ptr<FakeTunnelService> service;
  std::shared_ptr<FakeDNS> dns;
  std::shared_ptr<FakeRouter> router;
  std::shared_ptr<FakeStatistics> statistics;
  bool firewallAvailable = true;
  std::string firewallFailure;  // what the firewall's ApplyServices fails with, when not empty
  std::vector<ip::Addr> resolved;
  std::unique_ptr<Manager> manager;
  std::vector<std::future<void>> probes;  // gone before the manager they call

  // Whether call, on a task of its own, ends within a limit that only a hang exceeds.
  bool endsMeanwhile(std::function<void()> call) {
    // Kept in probes rather than dropped, since the destructor of a std::async future waits for
    // its task; a hanging call then makes this return false after 60 s instead of blocking here.
    probes.push_back(std::async(std::launch::async, std::move(call)));
    return probes.back().wait_for(60s) == std::future_status::ready;
  }
};

// Retry pacing: attempt k starts no earlier than 3 s × (k − 1) after the first, and at once when
// an earlier attempt already ran past that slot.
TEST_F(ManagerTest, StartRetriesNoEarlierThanThreeSecondsPerAttempt) {
  // In the 3.6 s case the 3 s slot has passed, so the second attempt starts at 3.6 s and the third
  // waits for 6 s; in the slow case the attempt begun at 3 s ends at 7 s, past the 6 s slot, so
  // the third starts at 7 s.
  struct Case {
    const char* what;
    std::vector<Duration> attemptLengths;  // failing attempts; the next one succeeds
    std::vector<Duration> expectedStarts;  // since the first attempt
  } cases[] = {
      {"quick failures wait for their slot", {0s, 0s, 0s}, {0s, 3s, 6s, 9s}},
      {"an attempt that waited 3.6 s is followed at once", {3600ms, 0s}, {0s, 3600ms, 6s}},
      {"a slow later attempt", {0s, 4s}, {0s, 3s, 7s}},
      {"first attempt succeeds", {}, {0s}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    freshManager();
    // n counts attempts from 1; attempts past the failing list succeed, and each failing one first
    // moves the clock by its length to stand for a slow attempt.
    service->attempt = [&](int n, const Scope&) -> Status {
      if (n > static_cast<int>(c.attemptLengths.size())) return Ok();
      clock.Advance(c.attemptLengths[static_cast<std::size_t>(n - 1)]);
      return Error("tunnel did not come online");
    };
    // Goes through the retry driver so the clock reaches each slot; Manage returns once an attempt
    // succeeds.
    ASSERT_TRUE(manageWithRetries(config({peer(2)})).ok());
    auto times = service->AttemptTimes();
    ASSERT_EQ(times.size(), c.expectedStarts.size());
    for (std::size_t i = 0; i < times.size(); ++i) {
      EXPECT_EQ(times[i] - times[0], c.expectedStarts[i]) << "attempt " << i + 1;
    }
    // One error line per failing attempt; the logger is cleared at the end of each case so the
    // counts do not add up across cases.
    EXPECT_EQ(logger.Lines("error").size(), c.attemptLengths.size()) << "each failed attempt is logged";
    EXPECT_TRUE(manager->IsTunnelRunning());
    logger.Clear();
  }
}

// Shutdown while a start keeps failing has to cancel the start rather than wait for it, in both
// places a start can wait.
TEST_F(ManagerTest, ShutdownEndsAFailingStartAndNothingIsPushed) {
  struct Case {
    const char* what;
    bool blockInsideAttempt;
  } cases[] = {{"between attempts", false}, {"inside an attempt's wait", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    journal.Clear();
    freshManager();
    // In the blocking case the attempt sleeps on its scope for an hour, so only a cancellation of
    // that scope can end it in time.
    service->attempt = [&](int, const Scope& scope) -> Status {
      if (c.blockInsideAttempt) SleepWithContext(scope, 1h);
      return Error("tunnel did not come online");
    };
    auto manage = std::async(std::launch::async, [&] { return manager->Manage(config({peer(2)})); });
    // Returns once the start has a timer pending on the manual clock, so Shutdown comes while the
    // start waits rather than before it begins.
    ASSERT_TRUE(clock.WaitForTimers(1));
    // Shutdown needs the main lock that the start holds: it must cancel the start first.
    manager->Shutdown();
    auto result = manage.get();
    ASSERT_FALSE(result.ok());
    // The start reports the cancellation, not the last attempt's failure.
    EXPECT_EQ(result.error().kind(), ErrorKind::kCancelled);
    EXPECT_TRUE(pushes().empty());
    EXPECT_EQ(journal.Count("ApplyRouting"), 0);
    // Routing was never applied, yet it is cleared once as part of the shutdown.
    EXPECT_EQ(journal.Count("ClearRouting"), 1);
    EXPECT_FALSE(manager->IsTunnelRunning());
    EXPECT_EQ(manager->GetRunningConfig().IpAddress, "");
    // A start after the end of the lifetime does not begin again.
    auto again = manager->StartInterface(config({peer(2)}));
    EXPECT_FALSE(again.ok());
    EXPECT_EQ(service->AttemptTimes().size(), c.blockInsideAttempt ? 1u : 1u);
  }
}

// A first configuration writes one configuration file, starts the service once and pushes the
// whole device state in one push.
TEST_F(ManagerTest, FirstStartWritesFileStartsServicePushesAndConfiguresHost) {
  ASSERT_TRUE(manager->Manage(config({peer(2), peer(3, "100.64.0.3,10.8.0.0/16")})).ok());
  ASSERT_EQ(service->Files().size(), 1u);
  EXPECT_EQ(service->Files()[0].IpAddress, "100.64.0.1");
  auto p = pushes();
  ASSERT_EQ(p.size(), 1u);
  ASSERT_TRUE(p[0].privateKey.has_value());
  // The pushed private key's public half has to be the key the manager reports, so both come from
  // the one generated key.
  EXPECT_EQ(wgtools::Key(*p[0].privateKey).PublicKey()->String(), manager->GetPublicKey());
  EXPECT_EQ(p[0].listenPort, 51820);
  ASSERT_EQ(p[0].peers.size(), 2u);
  // The second entry is peer 3 with two allowed ranges; it carries a 5 s keepalive and replaces
  // the device's allowed IPs for that peer instead of adding to them.
  EXPECT_EQ(p[0].peers[1].keepalive, 5s);
  EXPECT_TRUE(p[0].peers[1].replaceAllowedIps);
  ASSERT_EQ(p[0].peers[1].allowedIps.size(), 2u);
  EXPECT_EQ(p[0].peers[1].allowedIps[1].String(), "10.8.0.0/16");
  // The firewall's services come before the push (AllowWGPort opens it), once.
  EXPECT_EQ(journal.Calls(),
            (std::vector<std::string>{"ApplyServices 100.64.0.1", "AllowWGPort 51820", "ApplyRouting 100.64.0.1",
                                      "ConfigureDNS 100.64.0.1"}));
  EXPECT_TRUE(manager->IsTunnelRunning());
  EXPECT_EQ(manager->GetRunningConfig().Peers.size(), 2u);

  // The lifetime's end clears the firewall and closes it.
  journal.Clear();
  // The lifetime ends with the firewall: its services are cleared and then it is closed, as the
  // last two journal entries.
  manager->Shutdown();
  auto calls = journal.Calls();
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[calls.size() - 2], "ClearServices");
  EXPECT_EQ(calls.back(), "Firewall closed");
}

// Applies the same configuration five times against a firewall whose ApplyServices always fails;
// each Manage still succeeds and the failure is logged once, not five times.
TEST_F(ManagerTest, AFirewallFailureThatStaysIsLoggedOnceWhileEachConfigurationMeetsIt) {
  firewallFailure = "exit status 1";
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(manager->Manage(config({peer(2)})).ok()) << i;
  EXPECT_EQ(logger.Lines("error"), std::vector<std::string>{"exit status 1"}) << logger.All();
  firewallFailure.clear();
  // Ninety seconds later the firewall works again; the recovery line counts the five failures and
  // the 90 s, written 1m30s.
  clock.Advance(90s);
  ASSERT_TRUE(manager->Manage(config({peer(2)})).ok());
  EXPECT_EQ(logger.Lines("error"),
            (std::vector<std::string>{"exit status 1", "works again after 5 failures in 1m30s: exit status 1"}))
      << logger.All();
}

// Listen port, peers and host name go to the running device; address, MTU and netmask need a new
// service start with a new configuration file.
TEST_F(ManagerTest, ChangesApplyInPlaceOrRestartTheService) {
  struct Case {
    const char* what;
    std::function<void(models::ClientConfig&)> change;
    bool restart;
  } cases[] = {
      {"listen port", [](auto& c) { c.ListenPort = 40000; }, false},
      {"peers", [](auto& c) { c.Peers.emplace_back(peer(4)); }, false},
      {"host name", [](auto& c) { c.Hostname = "other"; }, false},
      {"address", [](auto& c) { c.IpAddress = "100.64.0.9"; }, true},
      {"MTU", [](auto& c) { c.MTU = 1280; }, true},
      {"netmask", [](auto& c) { c.Netmask = 16; }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    freshManager();
    auto first = config({peer(2), peer(3)});
    ASSERT_TRUE(manager->Manage(first).ok());
    auto next = first;
    c.change(next);
    ASSERT_TRUE(manager->Manage(next).ok());
    // A restart shows as a second start and a second written file; an in-place change keeps both
    // counts at one.
    EXPECT_EQ(service->Starts(), c.restart ? 2 : 1);
    EXPECT_EQ(service->Files().size(), c.restart ? 2u : 1u);
    auto p = pushes();
    // Either way the second configuration is pushed exactly once, so the device holds two pushes.
    ASSERT_EQ(p.size(), 2u);
    // The port goes to a new device and when it changes; a device that took it keeps it.
    if (c.restart || next.ListenPort != first.ListenPort) {
      EXPECT_EQ(p[1].listenPort, next.ListenPort);
    } else {
      EXPECT_FALSE(p[1].listenPort.has_value());
    }
    // After a restart the device is new and gets every peer again.
    if (c.restart) {
      EXPECT_EQ(p[1].peers.size(), next.Peers.size());
    }
    EXPECT_EQ(manager->GetRunningConfig(), next) << "the running configuration is the new one";
  }
}

// Each case runs two configurations and inspects only the last push, splitting its entries into
// adds and removals by their remove flag.
TEST_F(ManagerTest, PushCarriesOnlyWhatChanged) {
  struct Case {
    const char* what;
    std::vector<models::PeerConfig> running, next;
    std::vector<int> added;    // keys pushed as add-or-change, in order
    std::vector<int> removed;  // keys pushed for removal
  } cases[] = {
      {"same peers: the key only", {peer(2), peer(3)}, {peer(2), peer(3)}, {}, {}},
      {"same peers in another order: nothing per peer", {peer(2), peer(3)}, {peer(3), peer(2)}, {}, {}},
      {"a new peer", {peer(2)}, {peer(2), peer(3)}, {3}, {}},
      {"a dropped peer", {peer(2), peer(3)}, {peer(3)}, {}, {2}},
      {"allowed IPs changed", {peer(2)}, {peer(2, "100.64.0.2,10.1.0.0/24")}, {2}, {}},
      {"a key changed",
       {peer(2)},
       {[] {
         auto p = peer(2);
         p.PubKey = key(9);
         return p;
       }()},
       {9},
       {2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Pushes are cleared but the fake device and service stay; only the last push of the case is
    // examined.
    device->ClearPushes();
    newManager();
    ASSERT_TRUE(manager->Manage(config(c.running)).ok());
    ASSERT_TRUE(manager->Manage(config(c.next)).ok());
    auto p = pushes();
    ASSERT_FALSE(p.empty());
    std::vector<int> added, removed;
    // publicKey[0] is the peer number because every byte of keyBytes(i) is i; a changed key thus
    // shows as 9 added and 2 removed.
    for (const auto& e : p.back().peers) (e.remove ? removed : added).push_back(e.publicKey[0]);
    EXPECT_EQ(added, c.added);
    EXPECT_EQ(removed, c.removed);
    // Every push carries the private key, also one with no peer entries.
    EXPECT_TRUE(p.back().privateKey.has_value());
  }
}

// A configuration whose peers stay as they are sends the device its key and nothing else
// (the device took the port at the start), reads nothing, and still becomes the running
// configuration, also in the fields that the peer comparison leaves out.
TEST_F(ManagerTest, AConfigurationThatKeepsThePeersSendsTheKeyAloneAndReadsNothing) {
  // The listen port case is the only one expected to send the port; the other cases change fields
  // that no push carries.
  struct Case {
    const char* what;
    std::function<void(models::ClientConfig&)> change;
    bool portPushed;
  } cases[] = {
      {"the same configuration", [](auto&) {}, false},
      {"the host name and a policy", [](auto& c) {
         c.Hostname = "other";
         c.Policies.emplace_back(models::PolicyConfig{.Id = peerId(9)});
       }, false},
      {"fields the peer comparison leaves out", [](auto& c) {
         c.Peers[1]->IsAsset = true;
         c.Peers[1]->NatType = 3;
         c.Peers[0]->Updated = true;
       }, false},
      {"the listen port", [](auto& c) { c.ListenPort = 40000; }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    freshManager();
    // ProbedDevice forwards to the fake device and counts reads, so the case can assert that
    // Manage never read the device.
    auto probed = std::make_shared<ProbedDevice>(device);
    newManager(probed);
    auto first = config({peer(2), peer(3), peer(4)});
    ASSERT_TRUE(manager->Manage(first).ok());
    // Gives peer 3 an endpoint in the book before the change; the running configuration has to
    // keep it.
    ASSERT_TRUE(manager->UpdatePeerAddress(peerId(3), ipAddr("192.0.2.7"), 5000, 3).ok());
    device->ClearPushes();
    auto next = first;
    c.change(next);
    // The same configuration again: the port the device took is not sent a second time.
    for (bool again : {false, true}) {
      SCOPED_TRACE(again ? "the same configuration again" : "the changed configuration");
      ASSERT_TRUE(manager->Manage(next).ok());
      auto p = pushes();
      // Pushes were cleared before the loop, so the first pass leaves one and the repeat two.
      ASSERT_EQ(p.size(), again ? 2u : 1u);
      EXPECT_TRUE(p.back().privateKey.has_value());
      EXPECT_TRUE(p.back().peers.empty());
      EXPECT_EQ(p.back().listenPort.has_value(), c.portPushed && !again);
    }
    // Whether the peers stayed is decided from what the manager holds, without reading the device.
    EXPECT_EQ(probed->reads.load(), 0);
    auto want = next;
    // Peers[1] is peer 3: the running configuration shows its book endpoint over the new
    // configuration's empty one.
    want.Peers[1]->Endpoint = "192.0.2.7";
    want.Peers[1]->Port = 5000;
    EXPECT_EQ(manager->GetRunningConfig(), want);
    auto dev = device->ReadDevice(kDeviceName);
    ASSERT_TRUE(dev.ok());
    // The device still holds the port it took, whether that came from the start or from the later
    // push.
    EXPECT_EQ(dev->listenPort, next.ListenPort);
  }
}

// One changed peer among many: exactly its entry goes to the device, the others keep their
// applied endpoints, and the running configuration is the new one.
TEST_F(ManagerTest, OneChangedPeerSendsExactlyThatPeer) {
  // With 40 peers numbered 2 to 41, Peers[15] is peer 17 and Peers[16] is peer 18.
  constexpr int kPeers = 40;
  struct Case {
    const char* what;
    std::function<void(models::PeerConfig&)> change;
  } cases[] = {
      {"allowed IPs", [](auto& p) { p.AllowedIps += ",10.7.0.0/24"; }},
      {"host name", [](auto& p) { p.Hostname = "renamed"; }},
      {"identifier", [](auto& p) { p.Id = peerId(200); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    freshManager();
    std::vector<models::PeerConfig> peers;
    for (int i = 2; i < 2 + kPeers; ++i) peers.push_back(peer(i));
    auto first = config(peers);
    ASSERT_TRUE(manager->Manage(first).ok());
    // Endpoints for the changed peer (17) and a neighbour (18).
    ASSERT_TRUE(manager->UpdatePeerAddress(peerId(17), ipAddr("192.0.2.17"), 5017, 3).ok());
    ASSERT_TRUE(manager->UpdatePeerAddress(peerId(18), ipAddr("192.0.2.18"), 5018, 3).ok());
    device->ClearPushes();
    auto next = first;
    c.change(*next.Peers[15]);
    ASSERT_TRUE(manager->Manage(next).ok());
    auto p = pushes();
    ASSERT_EQ(p.size(), 1u);
    // One push with one entry: the 39 unchanged peers are not sent.
    ASSERT_EQ(p[0].peers.size(), 1u);
    EXPECT_EQ(p[0].peers[0].publicKey, keyBytes(17));
    EXPECT_FALSE(p[0].peers[0].remove);
    // The book's endpoint rides on the entry of a peer whose identifier stayed.
    bool sameId = next.Peers[15]->Id == peerId(17);
    ASSERT_EQ(p[0].peers[0].endpoint.has_value(), sameId);
    auto want = next;
    if (sameId) {
      want.Peers[15]->Endpoint = "192.0.2.17";
      want.Peers[15]->Port = 5017;
    }
    want.Peers[16]->Endpoint = "192.0.2.18";
    want.Peers[16]->Port = 5018;
    EXPECT_EQ(manager->GetRunningConfig(), want);
    // Endpoint updates find the peer under the identifier it has now.
    EXPECT_TRUE(manager->UpdatePeerAddress(next.Peers[15]->Id, ipAddr("192.0.2.99"), 5099, 3).ok());
    EXPECT_EQ(manager->UpdatePeerAddress(peerId(17), ipAddr("192.0.2.98"), 5098, 3).ok(), sameId);
  }
}

// Where a key is given twice, a new peer of a changed list is compared with the last running
// peer of that key, not with the one at its own place: the first one is sent again.
TEST_F(ManagerTest, AKeyTwiceComparesWithItsLastRunningPeer) {
  auto twin = peer(3, "100.64.0.30");
  twin.PubKey = key(2);
  auto c = config({peer(2), twin, peer(4)});
  ASSERT_TRUE(manager->Manage(c).ok());
  device->ClearPushes();
  // The same list again sends no peer entries, only a push with the key.
  ASSERT_TRUE(manager->Manage(c).ok());
  ASSERT_EQ(pushes().size(), 1u);
  EXPECT_TRUE(pushes()[0].peers.empty()) << "an unchanged list sends no peer";
  // Changing peer 4 makes the list differ; the first peer of key 2 then compares unequal with the
  // twin, the last running peer of that key, and is sent again, while the twin is not.
  c.Peers[2]->AllowedIps = "100.64.0.4,10.7.0.0/24";
  ASSERT_TRUE(manager->Manage(c).ok());
  auto p = pushes();
  ASSERT_EQ(p.size(), 2u);
  std::vector<std::string> sent;
  for (const auto& e : p[1].peers) {
    std::string ips;
    for (const auto& a : e.allowedIps) ips += " " + a.String();
    sent.push_back(std::to_string(e.publicKey[0]) + ips);
  }
  EXPECT_EQ(sent, (std::vector<std::string>{"2 100.64.0.2/32", "4 100.64.0.4/32 10.7.0.0/24"}));
}

// A push that the device refuses leaves the running configuration as it was, and the next
// configuration carries again what the refused one did, the port included.
TEST_F(ManagerTest, ARefusedPushOfOneChangedPeerIsCarriedAgain) {
  // The refused push would change peer 3's allowed IPs and the host name.
  auto first = config({peer(2), peer(3)});
  ASSERT_TRUE(manager->Manage(first).ok());
  auto next = first;
  next.Peers[1]->AllowedIps = "100.64.0.3,10.7.0.0/24";
  next.Hostname = "renamed";
  // Armed after the first Manage, so only the push of next is refused.
  device->FailNextConfigure(kDeviceName, 0, Error("device refused"));
  device->ClearPushes();
  EXPECT_FALSE(manager->Manage(next).ok());
  // The running configuration stays the first one, so the retry compares against it again and
  // sends peer 3 again.
  EXPECT_EQ(manager->GetRunningConfig(), first);
  ASSERT_TRUE(manager->Manage(next).ok());
  auto p = pushes();
  ASSERT_EQ(p.size(), 2u);
  // The port goes out again too, although next did not change it.
  EXPECT_EQ(p[1].listenPort, next.ListenPort);
  ASSERT_EQ(p[1].peers.size(), 1u);
  EXPECT_EQ(p[1].peers[0].publicKey, keyBytes(3));
  EXPECT_EQ(manager->GetRunningConfig(), next);
}

// Each case puts one bad peer between peers 2 and 3; the bad peer is logged and left out, and the
// other two are pushed in order.
TEST_F(ManagerTest, BadPeerIsSkippedAndTheRestApplied) {
  // A key has to decode to 32 bytes; an allowed-IPs list with a space after a comma, or an IPv4
  // prefix longer than 32, is rejected as a whole.
  struct Case {
    const char* what;
    models::PeerConfig bad;
    const char* logged;
  } cases[] = {
      {"key not base64", [] { auto p = peer(5); p.PubKey = "not a key"; return p; }(), "Skipping peer"},
      {"key of 31 bytes", [] { auto p = peer(5); p.PubKey = Base64Encode(std::string(31, 'k')); return p; }(),
       "Skipping peer"},
      {"blank after comma", peer(5, "100.64.0.5, 10.0.0.0/8"), "invalid CIDR address"},
      {"prefix out of range", peer(5, "100.64.0.5/33"), "invalid CIDR address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    device->ClearPushes();
    logger.Clear();
    newManager();
    // Manage succeeds overall although one peer was skipped.
    ASSERT_TRUE(manager->Manage(config({peer(2), c.bad, peer(3)})).ok());
    auto p = pushes();
    ASSERT_EQ(p.size(), 1u);
    ASSERT_EQ(p[0].peers.size(), 2u);
    EXPECT_EQ(p[0].peers[0].publicKey, keyBytes(2));
    EXPECT_EQ(p[0].peers[1].publicKey, keyBytes(3));
    EXPECT_TRUE(logger.Has("error", c.logged));
  }
}

TEST_F(ManagerTest, RunningConfigurationHoldsWhatTheDeviceHoldsAfterABadPeer) {
  // A space after the comma, which the manager rejects, while the fixed list at the end has none.
  auto badIps = peer(3, "100.64.0.3, 10.0.0.0/8");
  auto badKey = [] {
    auto p = peer(5);
    p.PubKey = "not a key";
    return p;
  }();
  struct Case {
    const char* what;
    std::vector<models::PeerConfig> running, next;
    std::vector<std::string> expected;  // the running peers' allowed IPs, in order
  } cases[] = {
      {"a running peer changed badly keeps its entry", {peer(2), peer(3)}, {peer(2), badIps},
       {"100.64.0.2", "100.64.0.3"}},
      {"a new peer with bad allowed IPs is not running", {peer(2)}, {peer(2), badIps}, {"100.64.0.2"}},
      {"a new peer with a bad key is not running", {peer(2)}, {badKey, peer(2)}, {"100.64.0.2"}},
  };
  // Device peers as "number ips" strings, sorted so the comparison does not depend on the order
  // the device keeps them in.
  auto deviceIps = [&] {
    std::vector<std::string> out;
    auto dev = device->ReadDevice(kDeviceName);
    if (!dev.ok()) return out;
    for (const auto& p : dev->peers) {
      std::string ips;
      for (const auto& a : p.allowedIps) ips += (ips.empty() ? "" : ",") + a.String();
      out.push_back(std::to_string(p.publicKey[0]) + " " + ips);
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  // A null running peer shows as <null>, so an empty slot left for a rejected peer would fail the
  // comparison.
  auto runningIps = [&] {
    std::vector<std::string> out;
    for (const auto& p : manager->GetRunningConfig().Peers) out.push_back(p ? p->AllowedIps : "<null>");
    return out;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    freshManager();
    ASSERT_TRUE(manager->Manage(config(c.running)).ok());
    auto before = deviceIps();
    ASSERT_TRUE(manager->Manage(config(c.next)).ok());
    // A rejected peer never reaches the device: it holds what the first configuration put there.
    EXPECT_EQ(deviceIps(), before) << "the bad entry reached the device";
    // In the first case peer 3 keeps its old entry, as the device still holds it; in the other two
    // the bad new peer is left out of the running list.
    EXPECT_EQ(runningIps(), c.expected);
    // The same configuration again is tried again, and what runs still matches the device.
    ASSERT_TRUE(manager->Manage(config(c.next)).ok());
    EXPECT_EQ(deviceIps(), before);
    EXPECT_EQ(runningIps(), c.expected);
    // An endpoint update goes to what the device holds.
    EXPECT_TRUE(manager->UpdatePeerAddress(peerId(2), ipAddr("192.0.2.7"), 5000, 3).ok());
    EXPECT_FALSE(manager->UpdatePeerAddress(peerId(5), ipAddr("192.0.2.8"), 5000, 3).ok());
    // A mended configuration reaches the device.
    auto mended = c.next;
    for (auto& p : mended) {
      // Mends peer 3 with the space removed and gives peer 5 a valid key.
      if (p.Id == peerId(3)) p.AllowedIps = "100.64.0.3,10.0.0.0/8";
      if (p.Id == peerId(5)) p.PubKey = key(5);
    }
    ASSERT_TRUE(manager->Manage(config(mended)).ok());
    std::vector<std::string> want;
    for (const auto& p : mended) want.push_back(p.AllowedIps);
    EXPECT_EQ(runningIps(), want);
    // Every mended peer is now on the device, one entry each.
    EXPECT_EQ(deviceIps().size(), mended.size());
  }
}

// A start whose service keeps failing holds the tunnel lock, yet endpoint updates and removals
// return meanwhile and are kept for the push that follows.
TEST_F(ManagerTest, EndpointUpdatesDuringAFailingStartReturnAndRideOnThePush) {
  std::atomic<bool> serviceUp{false};
  service->attempt = [&](int, const Scope&) -> Status {
    return serviceUp ? Ok() : Error("tunnel did not come online");
  };
  // Each status starts opposite to what its call should give, so a call that never ran fails the
  // checks.
  Status relayed = Error("not called"), direct = Error("not called"), unknown = Ok();
  auto manage = std::async(std::launch::async, [&] { return manager->Manage(config({peer(2), peer(3)})); });
  // Whatever fails below, the start ends and the calls that waited for it return before what
  // they write goes.
  struct EndStart {
    Manager& m;
    std::vector<std::future<void>>& calls;
    ~EndStart() {
      m.Shutdown();
      for (auto& c : calls) c.wait();
    }
  } endStart{*manager, probes};
  // Two attempts failed: the start waits for its third.
  ASSERT_TRUE(clock.WaitForTimersCreated(1));
  clock.Advance(3s);
  ASSERT_TRUE(clock.WaitForTimersCreated(2));
  ASSERT_EQ(service->AttemptTimes().size(), 2u);

  ASSERT_TRUE(endsMeanwhile([&] { relayed = manager->UpdatePeerAddress(peerId(2), ipAddr("127.0.0.1"), 41820, 1); }))
      << "an endpoint update waited for the start";
  // Peer 3 gets a direct endpoint, which the next call removes again, so the book ends with peer
  // 2's endpoint alone.
  ASSERT_TRUE(endsMeanwhile([&] { direct = manager->UpdatePeerAddress(peerId(3), ipAddr("192.0.2.9"), 7000, 3); }));
  ASSERT_TRUE(endsMeanwhile([&] { manager->DeletePeerAddress(peerId(3), ipAddr("192.0.2.9"), 7000); }))
      << "an endpoint removal waited for the start";
  // Peer 9 is in no configuration, not even the one being started, so its update is refused with
  // kNotFound.
  ASSERT_TRUE(endsMeanwhile([&] { unknown = manager->UpdatePeerAddress(peerId(9), ipAddr("192.0.2.1"), 1, 3); }));
  EXPECT_TRUE(relayed.ok()) << relayed.error().Text();
  EXPECT_TRUE(direct.ok()) << direct.error().Text();
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().kind(), ErrorKind::kNotFound);
  EXPECT_TRUE(pushes().empty()) << "nothing goes to a device that is not up";
  // The direct endpoint's address becomes an exception once, although nothing was pushed.
  EXPECT_EQ(journal.Count("AddException 192.0.2.9"), 1);
  EXPECT_EQ(manager->GetPeerAddresses().size(), 1u);

  // With the service now coming up, the retry 3 s later succeeds and its push carries the book's
  // endpoints.
  serviceUp = true;
  clock.Advance(3s);
  ASSERT_TRUE(manage.get().ok());
  auto p = pushes();
  ASSERT_EQ(p.size(), 1u);
  ASSERT_EQ(p[0].peers.size(), 2u);
  // Peer 2's relay endpoint rides on the first push; peer 3's was removed, so its entry has none.
  ASSERT_TRUE(p[0].peers[0].endpoint.has_value());
  EXPECT_EQ(p[0].peers[0].endpoint->port, 41820);
  EXPECT_FALSE(p[0].peers[1].endpoint.has_value());
  auto running = manager->GetRunningConfig();
  EXPECT_EQ(running.Peers[0]->Endpoint, "127.0.0.1");
  EXPECT_EQ(running.Peers[0]->Port, 41820);
  // The applied endpoint is the best one: sending it again pushes nothing.
  ASSERT_TRUE(manager->UpdatePeerAddress(peerId(2), ipAddr("127.0.0.1"), 41820, 1).ok());
  EXPECT_EQ(pushes().size(), 1u);
}

TEST_F(ManagerTest, AllowedIpsAreNormalisedToNetworks) {
  ASSERT_TRUE(manager->Manage(config({peer(2, "10.0.0.5,10.0.0.5/24,fd00::7/64")})).ok());
  auto p = pushes();
  ASSERT_EQ(p.size(), 1u);
  ASSERT_EQ(p[0].peers.size(), 1u);
  std::vector<std::string> got;
  for (const auto& a : p[0].peers[0].allowedIps) got.push_back(a.String());
  EXPECT_EQ(got, (std::vector<std::string>{"10.0.0.5/32", "10.0.0.0/24", "fd00::/64"}));
}

TEST_F(ManagerTest, DisabledConfigurationStopsTheTunnel) {
  // Disabled before any start: the service has nothing to stop.
  ASSERT_TRUE(manager->Manage([] { auto c = config({}); c.Enabled = false; return c; }()).ok());
  EXPECT_EQ(service->Stops(), 0) << "nothing to stop before a start";
  ASSERT_TRUE(manager->Manage(config({peer(2)})).ok());
  journal.Clear();
  // Disabling a running tunnel stops the service once, empties the running configuration and
  // clears DNS and then the firewall's services.
  ASSERT_TRUE(manager->Manage([] { auto c = config({}); c.Enabled = false; return c; }()).ok());
  EXPECT_EQ(service->Stops(), 1);
  EXPECT_FALSE(manager->IsTunnelRunning());
  EXPECT_EQ(manager->GetRunningConfig(), models::ClientConfig{});
  EXPECT_EQ(journal.Calls(), (std::vector<std::string>{"ClearDNS", "ClearServices"}));
}

// A service found running at the first start is stopped once and started again, not taken over.
TEST_F(ManagerTest, ServiceLeftRunningIsRestartedAtFirstStart) {
  service->SetRunning();
  ASSERT_TRUE(manager->Manage(config({peer(2)})).ok());
  EXPECT_EQ(service->Stops(), 1);
  EXPECT_EQ(service->Starts(), 1);
}

// The refused push carries a new peer and a new port; the running configuration keeps its single
// peer and the refusal is logged.
TEST_F(ManagerTest, FailedPushKeepsTheOldConfiguration) {
  ASSERT_TRUE(manager->Manage(config({peer(2)})).ok());
  device->FailNextConfigure(kDeviceName, 0, Error("device refused"));
  auto next = config({peer(2), peer(3)});
  next.ListenPort = 40000;
  EXPECT_FALSE(manager->Manage(next).ok());
  EXPECT_EQ(manager->GetRunningConfig().Peers.size(), 1u);
  EXPECT_TRUE(logger.Has("error", "device refused"));
}

// Without a running configuration the queries give empty results: statistics are asked with an
// empty key map, and a monitor pass returns.
TEST_F(ManagerTest, QueriesWithoutRunningConfiguration) {
  EXPECT_EQ(manager->GetRunningConfig(), models::ClientConfig{});
  ASSERT_TRUE(manager->GetTunnelStatistics().ok());
  EXPECT_TRUE(statistics->asked.back().empty());
  manager->Monitor();
  ASSERT_TRUE(manager->Manage(config({peer(2)})).ok());
  ASSERT_TRUE(manager->GetTunnelStatistics().ok());
  // Statistics are asked with each running peer's key text mapped to its identifier.
  EXPECT_EQ(statistics->asked.back(), (std::map<std::string, Uuid>{{key(2), peerId(2)}}));
  // Forty-four characters: the base64 text of a 32-byte key.
  EXPECT_EQ(manager->GetPublicKey().size(), 44u);
}

TEST_F(ManagerTest, ExceptionUriAddsIpv4AddressesOnly) {
  // The resolver gives an IPv4 and an IPv6 address; only the IPv4 one becomes an exception.
  ASSERT_TRUE(manager->AddExceptionUri("broker.example:443").ok());
  EXPECT_EQ(journal.Calls(), (std::vector<std::string>{"AddException 192.0.2.10"}));
  journal.Clear();
  resolved = {ipAddr("2001:db8::1")};
  // An IPv6-only host adds nothing, and the call still succeeds.
  ASSERT_TRUE(manager->AddExceptionUri("relay.example:443").ok());
  EXPECT_TRUE(journal.Calls().empty());
}

TEST_F(ManagerTest, MonitorLogsAFindingWhenItAppears) {
  ASSERT_TRUE(manager->Manage(config({peer(2), peer(3)})).ok());
  // Only peer 2 gets a book endpoint, so peer 3 is reported without an address from the first pass
  // on.
  ASSERT_TRUE(manager->UpdatePeerAddress(peerId(2), ipAddr("192.0.2.7"), 5000, 3).ok());
  std::string p2 = peerId(2).String() + " (" + key(2) + ") ";
  std::string p3 = peerId(3).String() + " (" + key(3) + ") ";
  std::string noAddress3 = "monitor: no peer address for peer " + peerId(3).String() + " found";
  // Peer 2's byte counter: each pass with traffic raises it by 10 in both directions, and a value
  // that stayed reads as no traffic since the last pass.
  std::int64_t rx = 100;
  // changed counts peers whose findings differ from the last pass: both peers in the second pass,
  // none in the third.
  struct Pass {
    const char* what;
    Duration later;
    bool traffic2;         // peer 2 sent and received since the last pass
    Duration handshake2;   // age of peer 2's last handshake
    int changed;           // peers whose findings changed
    std::vector<std::string> lines;  // the info lines besides the summary, in the device's order
  } passes[] = {
      {"first pass: only what needs no earlier sample", 0s, true, 0s, 1, {noAddress3}},
      {"both quiet",
       60s,
       false,
       60s,
       2,
       {"monitor: " + p2 + "did not receive traffic", "monitor: " + p2 + "did not send traffic",
        "monitor: " + p3 + "lost connection", "monitor: " + p3 + "did not receive traffic",
        "monitor: " + p3 + "did not send traffic"}},
      {"nothing changed: the summary alone", 60s, false, 120s, 0, {}},
      {"peer 2 moves again", 60s, true, 10s, 1, {"monitor: " + p2 + "back to normal"}},
      {"peer 2 without handshake for too long", 60s, true, 181s, 1, {"monitor: " + p2 + "lost connection"}},
  };
  // Handshake ages of 60 s and 120 s give peer 2 no lost connection while 181 s does, so the limit
  // lies between 120 s and 181 s.
  for (const auto& pass : passes) {
    SCOPED_TRACE(pass.what);
    clock.Advance(pass.later);
    if (pass.traffic2) rx += 10;
    // Only peer 2's counters and handshake are set; peer 3 never has a handshake or traffic.
    device->SetPeerCounters(kDeviceName, keyBytes(2), rx, rx, clock.WallNow() - pass.handshake2);
    logger.Clear();
    manager->Monitor();
    auto lines = logger.Lines("info");
    ASSERT_FALSE(lines.empty());
    // The summary is the last info line and starts with the peer count and the number of changed
    // peers.
    EXPECT_EQ(lines.back().rfind("monitor: 2 peers, " + std::to_string(pass.changed) + " changed;", 0), 0u)
        << lines.back();
    lines.pop_back();
    EXPECT_EQ(lines, pass.lines);
  }

  // The device roams peer 2 away from the endpoint of the book: said once, and again only when
  // the endpoint found changes.
  auto roam = [&](const char* addr) {
    platform::WgPeerConfig p;
    p.publicKey = keyBytes(2);
    p.endpoint = platform::WgEndpoint{ipAddr(addr), 6000};
    ASSERT_TRUE(device->ConfigureDevice(kDeviceName, platform::WgDeviceConfig{.peers = {p}}).ok());
  };
  std::string mismatch =
      "monitor: peer " + peerId(2).String() + " endpoint mismatch: expected 192.0.2.7:5000 but found ";
  struct Roam {
    const char* to;
    std::vector<std::string> lines;
  } roams[] = {
      {"198.51.100.1", {mismatch + "198.51.100.1:6000"}},
      {"198.51.100.1", {}},
      {"198.51.100.2", {mismatch + "198.51.100.2:6000"}},
  };
  // Each roam pass has fresh traffic and a fresh handshake, so the mismatch is the only finding
  // that can change; the same found endpoint twice is said once.
  for (const auto& r : roams) {
    SCOPED_TRACE(r.to);
    clock.Advance(60s);
    rx += 10;
    device->SetPeerCounters(kDeviceName, keyBytes(2), rx, rx, clock.WallNow());
    roam(r.to);
    logger.Clear();
    manager->Monitor();
    auto lines = logger.Lines("info");
    ASSERT_FALSE(lines.empty());
    lines.pop_back();
    EXPECT_EQ(lines, r.lines);
  }
}

// The first passes of a lifetime find something about every peer (no address yet, then no
// traffic yet): what one pass says stays bounded, and the summary counts the rest.
TEST_F(ManagerTest, MonitorPassSaysAtMostTheBoundAndCountsTheRest) {
  // Sixty peers give up to 180 findings in one pass against a bound of 20 lines.
  constexpr int kPeers = 60;
  constexpr std::size_t kBound = Manager::kMonitorLinesPerPass;
  std::vector<models::PeerConfig> peers;
  for (int i = 2; i < 2 + kPeers; ++i) peers.push_back(peer(i));
  ASSERT_TRUE(manager->Manage(config(peers)).ok());
  auto onDevice = device->ReadDevice(kDeviceName);
  ASSERT_TRUE(onDevice.ok());
  ASSERT_EQ(onDevice->peers.size(), static_cast<std::size_t>(kPeers));
  std::map<std::string, int> byKey;
  for (int i = 2; i < 2 + kPeers; ++i) byKey[key(i)] = i;
  // What the first lines of a pass are: the device's order, each peer's findings in turn.
  auto firstLines = [&](const std::vector<std::function<std::string(int)>>& forms) {
    std::vector<std::string> out;
    for (const auto& p : onDevice->peers) {
      for (const auto& form : forms) {
        // byKey turns the device key back into the peer number through its base64 text.
        if (out.size() < kBound) out.push_back(form(byKey[Base64Encode(p.publicKey.data(), p.publicKey.size())]));
      }
    }
    return out;
  };
  auto named = [](int i) { return peerId(i).String() + " (" + key(i) + ") "; };
  struct Pass {
    const char* what;
    std::function<void()> before;
    std::vector<std::function<std::string(int)>> forms;  // the line of each finding that appears, per peer
  } passes[] = {
      {"first pass: no peer has an address",
       [] {},
       {[](int i) { return "monitor: no peer address for peer " + peerId(i).String() + " found"; }}},
      {"second pass: no peer has traffic or a handshake",
       [&] { clock.Advance(60s); },
       {[&](int i) { return "monitor: " + named(i) + "lost connection"; },
        [&](int i) { return "monitor: " + named(i) + "did not receive traffic"; },
        [&](int i) { return "monitor: " + named(i) + "did not send traffic"; }}},
      {"third pass: nothing new", [&] { clock.Advance(60s); }, {}},
      {"fourth pass: every peer is back to normal",
       [&] {
         clock.Advance(60s);
         for (int i = 2; i < 2 + kPeers; ++i) {
           ASSERT_TRUE(manager->UpdatePeerAddress(peerId(i), ipAddr("192.0.2.7"), 5000 + i, 3).ok());
           device->SetPeerCounters(kDeviceName, keyBytes(i), 10, 10, clock.WallNow());
         }
       },
       {[&](int i) { return "monitor: " + named(i) + "back to normal"; }}},
  };
  // In the fourth pass every peer gets an endpoint and fresh counters, so every finding clears and
  // each peer is back to normal.
  for (auto& pass : passes) {
    SCOPED_TRACE(pass.what);
    pass.before();
    logger.Clear();
    manager->Monitor();
    auto lines = logger.Lines("info");
    ASSERT_FALSE(lines.empty());
    // The second pass has three findings for each of 60 peers: 180 said, 20 logged, 160 counted as
    // not logged; the third pass has none and counts 0.
    std::size_t said = pass.forms.size() * kPeers;
    std::size_t notLogged = said > kBound ? said - kBound : 0;
    // At most the bound plus the summary line.
    EXPECT_LE(lines.size(), kBound + 1);
    EXPECT_EQ(lines.back().rfind("monitor: " + std::to_string(kPeers) + " peers, ", 0), 0u) << lines.back();
    std::string count = "; " + std::to_string(notLogged) + " lines not logged";
    EXPECT_TRUE(lines.back().ends_with(count)) << lines.back() << " should end with " << count;
    lines.pop_back();
    EXPECT_EQ(lines, firstLines(pass.forms));
  }
}

// Monitor and statistics read outside the main lock, so endpoint updates can go through during a
// slow read.
TEST_F(ManagerTest, MonitorAndStatisticsReadTheDeviceWithoutTheMainLock) {
  auto probed = std::make_shared<ProbedDevice>(device);
  newManager(probed);
  ASSERT_TRUE(manager->Manage(config({peer(2)})).ok());

  // An endpoint update checks what the device answered to its one-peer set: no read.
  ASSERT_TRUE(manager->UpdatePeerAddress(peerId(2), ipAddr("192.0.2.7"), 5000, 3).ok());
  EXPECT_EQ(probed->reads.load(), 0);

  // While the monitor reads the device, an endpoint update goes through.
  bool updated = false;
  // Runs inside the monitor's device read; the nested update ends within the limit only when the
  // monitor does not hold the main lock across that read.
  probed->duringRead = [&] {
    updated = endsMeanwhile([&] { (void)manager->UpdatePeerAddress(peerId(2), ipAddr("192.0.2.8"), 5000, 3); });
  };
  manager->Monitor();
  EXPECT_EQ(probed->reads.load(), 1);
  EXPECT_TRUE(updated) << "the monitor held the main lock across the read";
  probed->duringRead = {};

  // So does the statistics store's read.
  bool asked = false;
  // The same check for the statistics store's read, with DidPeerAddressesChange as the call that
  // needs the main lock.
  statistics->duringRead = [&] { asked = endsMeanwhile([&] { (void)manager->DidPeerAddressesChange(); }); };
  ASSERT_TRUE(manager->GetTunnelStatistics().ok());
  EXPECT_TRUE(asked) << "the statistics were read under the main lock";
}

}  // namespace
}  // namespace qn::wireguard

namespace qn::wireguard {
namespace {

TEST_F(ManagerTest, ClientViewNamesPeersByCanonicalTextAndUpdatesTheSameBook) {
  // Moves the fixture's manager into the shared pointer that ForClient takes; the fixture's unique
  // pointer is left empty.
  std::shared_ptr<Manager> shared(manager.release());
  auto view = ForClient(shared);
  ASSERT_TRUE(view->Manage(config({peer(2), peer(3)})).ok());
  // The view's updater is the manager itself, so endpoint updates through it write to the same
  // book.
  EXPECT_EQ(view->Updater().get(), static_cast<interfaces::ConfigUpdater*>(shared.get()));
  ASSERT_TRUE(view->Updater()->UpdatePeerAddress(peerId(2), ipAddr("192.0.2.7"), 5000, 1).ok());
  EXPECT_TRUE(view->DidPeerAddressesChange());
  auto peers = view->GetPeerAddresses();
  // Peer 2 is keyed by the canonical text of peerId(2), with its endpoint as given.
  EXPECT_EQ(peers, (interfaces::PeerAddressMap{
                       {"00000000-0000-0000-0000-000000000002", interfaces::UdpEndpoint{ipAddr("192.0.2.7"), 5000}}}));
  // Reading the addresses just before cleared the changed flag.
  EXPECT_FALSE(view->DidPeerAddressesChange());
  EXPECT_EQ(view->GetRunningConfig().Peers.size(), 2u);
  // Shutting down through the view stops the manager it wraps.
  view->Shutdown();
  EXPECT_FALSE(shared->IsTunnelRunning());
}

}  // namespace
}  // namespace qn::wireguard
