// Several relays at once: which one carries a peer's datagrams, the choice of the fastest, the
// failover when a relay closes, the configuration's peers, pauses and the end of a session
// whose relays never answer.
#include "internal/client/relay/fixture_test.h"

#include <future>

#include "internal/client/wireguard/fakes_test.h"
#include "internal/util/types/base64.h"

namespace qn::relay::testing {
namespace {

using namespace std::chrono_literals;

// Fixed peer ids, so expected log lines, registrations and announcements can name them.
const Uuid kP = *Uuid::Parse("11111111-2222-4333-8444-555555555555");
const Uuid kQ = *Uuid::Parse("66666666-7777-4888-9999-aaaaaaaaaaaa");
const Uuid kR = *Uuid::Parse("bbbbbbbb-cccc-4ddd-aeee-ffffffffffff");

// Each case starts from two missed rounds. A usable metric resets the count to 0, and a round
// without one raises it to 3, still short of kMissedRoundsLimit, which is why endSession stays
// false throughout. 29999ms is under kMaxMetric and counts, while 30s does not.
TEST(RelayChoice, EachRoundPicksTheSmallestUsableRoundTrip) {
  struct Case {
    const char* name;
    std::vector<Duration> metrics;
    std::optional<int> best;
  } cases[] = {
      {"the faster of two", {20ms, 12ms}, 1},
      {"the first among equals", {12ms, 12ms}, 0},
      {"thirty seconds or more counts as none", {30s, 40s, 10ms}, 2},
      {"just under thirty seconds counts", {29999ms}, 0},
      {"zero is unknown", {0ns, 5ms}, 1},
      {"no relay at all", {}, std::nullopt},
      {"no usable metric", {0ns, 30s}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int missed = 2;
    auto round = PlanRelayRound(c.metrics, missed);
    EXPECT_EQ(round.best, c.best);
    EXPECT_FALSE(round.endSession);
    EXPECT_EQ(missed, c.best ? 0 : 3);
  }
}

// The first three rounds count 1 to 3, the fourth has a round trip and resets the count, and only
// the eighth round, the fourth empty one after that, reaches 4. The limit is on rounds in a row,
// not in total.
TEST(RelayChoice, TheFourthRoundInARowWithoutRoundTripEndsTheSession) {
  int missed = 0;
  std::vector<bool> ends;
  for (auto metrics : std::vector<std::vector<Duration>>{{0ns}, {0ns}, {0ns}, {3ms}, {0ns}, {0ns}, {0ns}, {0ns}}) {
    ends.push_back(PlanRelayRound(metrics, missed).endSession);
  }
  EXPECT_EQ(ends, (std::vector<bool>{false, false, false, false, false, false, false, true}));
}

// 12ms prints as 12.000000 and loses its whole fraction; 850us is 850000 ns and falls in the
// microsecond branch.
TEST(RelayChoice, DurationsReadAsTheLogShowsThem) {
  struct Case {
    Duration d;
    const char* text;
  } cases[] = {{0ns, "0s"}, {850ns, "850ns"}, {850us, "850µs"}, {12ms, "12ms"}, {12500us, "12.5ms"}, {1500ms, "1.5s"}};
  for (const auto& c : cases) EXPECT_EQ(DurationText(c.d), c.text);
}

class MultiplexerTest : public RelayTest {
 protected:
  // A device on the given relays with the peers configured, started.
  Device& StartDevice(const std::vector<FakeRelay*>& relays, const std::vector<Uuid>& peers,
                      Clock* clock = nullptr) {
    std::vector<std::string> hosts;
    for (auto* r : relays) hosts.push_back(r->Host());
    Device& d = NewDevice();
    d.Make(hosts, Env(clock));
    // With a clock the session is rooted on it, so the choice loop's sleeps wait for ManualClock
    // advances.
    session_ = clock ? Scope::Root(*clock).Child() : Scope().Child();
    d.mux->UseConfig(session_, configWith(peers));
    // The cancel callback runs on the choice task, hence the atomic ended_.
    d.mux->Start(session_, [this] { ended_ = true; }, Cert());
    return d;
  }
  // The log line for a change of the peer's sender. Tests count it before acting and then wait for
  // one more.
  static std::string SendingVia(const Uuid& peer, int relay) {
    return fmt::format("Peer {} is sending via relay {}", peer.String(), relay);
  }
  bool WaitRegistered(Device& d, const Uuid& peer, std::set<int> relays) {
    return Eventually([&] { return d.mux->relaysOf(peer) == relays; });
  }
  // The relay (index into relays_) that carried WireGuard's next datagram to the peer.
  int CarrierOf(Device& d, std::uint16_t endpointPort, const std::string& datagram) {
    std::vector<std::size_t> before;
    for (auto& r : relays_) before.push_back(r->Connections().empty() ? 0 : r->Connections().back().uplinkCount);
    d.WgSend(datagram, endpointPort);
    auto back = d.WgReceive();
    if (!back || back->first != datagram) return -1;
    for (std::size_t i = 0; i < relays_.size(); ++i) {
      auto views = relays_[i]->Connections();
      if (!views.empty() && views.back().uplinkCount > before[i]) return static_cast<int>(i);
    }
    return -1;
  }

  // A device whose multiplexer calls a real tunnel manager, on a fake adapter.
  Device& StartDeviceWithTunnel(FakeRelay& relay, const std::vector<Uuid>& peers,
                                std::shared_ptr<wireguard::Manager> tunnel) {
    Device& d = NewDevice();
    // The tunnel is set before Make, so the multiplexer is built with it.
    d.tunnel = std::move(tunnel);
    d.Make({relay.Host()}, Env());
    session_ = Scope().Child();
    d.mux->UseConfig(session_, configWith(peers));
    d.mux->Start(session_, [this] { ended_ = true; }, Cert());
    return d;
  }

  // Outlives the devices, whose tasks use it until TearDown.
  ManualClock clock_;
  Scope session_;
  std::atomic<bool> ended_{false};
};

// Closing relay 0 makes relay 1 the used one and moves the peer there; the count taken before
// closing makes the wait require one new log line. When relay 0 reconnects and registers the peer
// again, registerClient leaves the peer where it is, because relay 0 is neither used nor the
// peer's only relay.
TEST_F(MultiplexerTest, UsedRelayClosingHandsItsPeersToAnotherRelayThatHasThem) {
  auto& a = NewRelay({.echo = true});
  auto& b = NewRelay({.echo = true});
  Device& d = StartDevice({&a, &b}, {kP});
  ASSERT_TRUE(WaitRegistered(d, kP, {0, 1}));
  // Relay 0 is the used one: it carries the peer whichever registered it first.
  ASSERT_TRUE(Eventually([&] { return d.mux->store().get(kP)->sender() == &d.mux->relay(0); }));
  EXPECT_EQ(CarrierOf(d, kFirstEndpointPort, "via the used relay"), 0);

  std::size_t switches = d.logger.Count(SendingVia(kP, 1));
  a.CloseAll();
  ASSERT_TRUE(d.logger.WaitFor(SendingVia(kP, 1), switches + 1));
  EXPECT_TRUE(d.logger.Has("Switch relay to 1"));
  EXPECT_EQ(d.mux->usedRelay(), 1);
  EXPECT_EQ(CarrierOf(d, kFirstEndpointPort, "after the failover"), 1);
  // The relay that came back registers the peer again, but the peer stays on the used relay.
  ASSERT_TRUE(WaitRegistered(d, kP, {0, 1}));
  EXPECT_EQ(CarrierOf(d, kFirstEndpointPort, "after the return"), 1);
}

// Closing relay 0 makes unregister call chooseRelay for 1 and then 2, so both switches are logged
// and the highest remaining index carries the peer.
TEST_F(MultiplexerTest, OfThreeRelaysTheLastOtherOneIsUsedWhenTheUsedOneCloses) {
  auto& a = NewRelay({.echo = true});
  auto& b = NewRelay({.echo = true});
  auto& c = NewRelay({.echo = true});
  Device& d = StartDevice({&a, &b, &c}, {kP});
  ASSERT_TRUE(WaitRegistered(d, kP, {0, 1, 2}));
  std::size_t switches = d.logger.Count(SendingVia(kP, 2));
  a.CloseAll();
  ASSERT_TRUE(d.logger.WaitFor(SendingVia(kP, 2), switches + 1));
  EXPECT_TRUE(d.logger.Has("Switch relay to 1"));
  EXPECT_TRUE(d.logger.Has("Switch relay to 2"));
  EXPECT_EQ(d.mux->usedRelay(), 2);
  EXPECT_EQ(CarrierOf(d, kFirstEndpointPort, "through the last"), 2);
}

// Relay 0 refuses the registration, so relay 1, the only relay that has the peer, becomes its
// sender while relay 0 stays the used relay. The raw frame then has the device register the peer
// on relay 0, which as the used relay takes over.
TEST_F(MultiplexerTest, PeerSendsThroughTheOnlyRelayThatHasItUntilTheUsedRelayRegistersIt) {
  auto& a = NewRelay({.echo = true});
  auto& b = NewRelay({.echo = true});
  a.SetRefuseRegistration(true);
  Device& d = StartDevice({&a, &b}, {kP});
  ASSERT_TRUE(WaitRegistered(d, kP, {1}));
  EXPECT_EQ(d.mux->usedRelay(), 0);
  EXPECT_EQ(CarrierOf(d, kFirstEndpointPort, "only relay 1 has it"), 1);
  ASSERT_TRUE(a.WaitUntil([](const auto& v) { return v.size() == 1 && v[0].announced.size() == 1; }));
  a.SendRaw(0, RelayFrame(2, Uuid16(kP) + Be16(5)));
  ASSERT_TRUE(d.logger.WaitFor(SendingVia(kP, 0)));
  EXPECT_EQ(CarrierOf(d, kFirstEndpointPort, "the used relay has it now"), 0);
}

// Both relays hold their pongs, so each round trip is the clock time advanced before that relay's
// pongs are released.
TEST_F(MultiplexerTest, FastestRelayIsChosenAtTheNextRound) {
  ManualClock& clock = clock_;
  auto& a = NewRelay({.echo = true});
  auto& b = NewRelay({.echo = true});
  a.SetHoldPongs(true);
  b.SetHoldPongs(true);
  Device& d = StartDevice({&a, &b}, {kP}, &clock);
  ASSERT_TRUE(WaitRegistered(d, kP, {0, 1}));
  // The relay choice and each connection's ping loop are asleep.
  ASSERT_TRUE(clock.WaitForTimers(3, kHang));
  clock.Advance(kPingInterval);
  ASSERT_TRUE(a.WaitUntil([](const auto& v) { return v[0].pings == 1; }));
  ASSERT_TRUE(b.WaitUntil([](const auto& v) { return v[0].pings == 1; }));
  // A ping's time is taken after its frame is written, so the relay may see it first: the
  // clock moves on only once both loops have taken it and sleep again, each beside its pong
  // deadline, or a round trip would be measured from a later time.
  ASSERT_TRUE(clock.WaitForTimers(5, kHang));
  // Relay 1 answers after 12 ms, relay 0 after 20 ms.
  clock.Advance(12ms);
  b.ReleasePongs(0);
  // The clock moves again only after the device has logged this line once more, so relay 0's
  // release comes 8 ms later, at 20 ms in all.
  ASSERT_TRUE(d.logger.WaitFor("RemovePeer received", 1));
  clock.Advance(8ms);
  a.ReleasePongs(0);
  ASSERT_TRUE(d.logger.WaitFor("RemovePeer received", 2));
  std::size_t switches = d.logger.Count(SendingVia(kP, 1));
  // The clock has moved kPingInterval plus 20 ms since the choice loop slept, so this lands
  // exactly on kChoiceInterval. Metrics of 20 ms and 12 ms give best 1, which differs from the
  // used 0, so relay 1 takes over.
  clock.Advance(kChoiceInterval - kPingInterval - 20ms);
  ASSERT_TRUE(d.logger.WaitFor(SendingVia(kP, 1), switches + 1));
  EXPECT_TRUE(d.logger.Has("Switch relay to 1"));
  EXPECT_TRUE(d.logger.Has("Relay 0 has metric 20ms"));
  EXPECT_TRUE(d.logger.Has("Relay 1 has metric 12ms"));
  // Reported pings are in microseconds: 20 ms reads 20000.
  EXPECT_EQ(d.statuses->Latest(a.Host())->RelayPing, 20000u);
  EXPECT_EQ(d.statuses->Latest(b.Host())->RelayPing, 12000u);
  EXPECT_EQ(CarrierOf(d, kFirstEndpointPort, "through the faster"), 1);
  EXPECT_FALSE(ended_);
}

// With no relays every round's metric list is empty. Each pass waits for the choice loop to sleep,
// checks the session still runs and then wakes the loop. The fourth wake reaches
// kMissedRoundsLimit and the loop cancels the session.
TEST_F(MultiplexerTest, SessionEndsAfterFourRoundsWithoutAnyRoundTrip) {
  ManualClock& clock = clock_;
  Device& d = StartDevice({}, {kP}, &clock);
  for (int round = 1; round <= kMissedRoundsLimit; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(clock.WaitForTimers(1, kHang));
    EXPECT_FALSE(ended_);
    clock.Advance(kChoiceInterval);
  }
  EXPECT_TRUE(d.logger.WaitFor("No relay answered a ping for 4 rounds"));
  EXPECT_TRUE(Eventually([&] { return ended_.load(); }));
}

TEST_F(MultiplexerTest, ConfigurationThatDropsAPeerClosesItsEndpointAndFreesItsPort) {
  auto& a = NewRelay({.echo = true});
  Device& d = StartDevice({&a}, {kP});
  ASSERT_TRUE(WaitRegistered(d, kP, {0}));
  d.mux->UseConfig(session_, configWith({kP, kQ}));
  ASSERT_TRUE(WaitRegistered(d, kQ, {0}));
  std::uint16_t portOfP = d.mux->store().get(kP)->port();
  std::uint16_t portOfQ = d.mux->store().get(kQ)->port();

  // kP is dropped, so its endpoint is deleted with its port. kR, the only new peer, gets that
  // freed port, and kQ keeps its own.
  d.mux->UseConfig(session_, configWith({kQ, kR}));
  EXPECT_TRUE(d.calls->WaitFor(d.DeleteCall(kP, portOfP)));
  EXPECT_EQ(d.mux->store().get(kP), nullptr);
  ASSERT_TRUE(WaitRegistered(d, kR, {0}));
  EXPECT_EQ(d.mux->store().get(kR)->port(), portOfP);
  EXPECT_EQ(d.mux->store().get(kQ)->port(), portOfQ);
  // Peers that have an endpoint are not announced again; nothing is sent for the one gone.
  EXPECT_EQ(a.Connections()[0].announced, (std::vector<Uuid>{kP, kQ, kR}));
}

// Relay 0 refuses, so kQ is announced but gets no endpoint. When the connection closes, kP loses
// its only relay and its endpoint is deleted. The second connection announces both peers in some
// order, registration is allowed again, and kQ's endpoint then carries through relay 0.
TEST_F(MultiplexerTest, ReconnectAnnouncesEveryPeerTheRelayShouldCarry) {
  auto& a = NewRelay({.echo = true});
  Device& d = StartDevice({&a}, {kP});
  ASSERT_TRUE(WaitRegistered(d, kP, {0}));
  // A peer the relay does not register (its device is away) is announced once.
  a.SetRefuseRegistration(true);
  d.mux->UseConfig(session_, configWith({kP, kQ}));
  ASSERT_TRUE(a.WaitUntil([](const auto& v) { return v[0].announced.size() == 2; }));

  a.SetRefuseRegistration(false);
  a.CloseAll();
  EXPECT_TRUE(d.calls->WaitFor(d.DeleteCall(kP, kFirstEndpointPort)));
  ASSERT_TRUE(a.WaitUntil([](const auto& v) { return v.size() == 2 && v[1].announced.size() == 2; }));
  auto second = a.Connections()[1].announced;
  EXPECT_EQ(std::set<Uuid>(second.begin(), second.end()), (std::set<Uuid>{kP, kQ}));
  ASSERT_TRUE(WaitRegistered(d, kP, {0}));
  ASSERT_TRUE(WaitRegistered(d, kQ, {0}));
  EXPECT_EQ(CarrierOf(d, d.mux->store().get(kQ)->port(), "to the peer that was away"), 0);
}

// In both cases a datagram from WireGuard still reaches the relay while the peer is paused, and
// the log then counts one datagram sent and one received for the peer. After unpausing, the echo
// comes back. Each case cancels its session and clears devices and relays, so the next case starts
// again on relay 0 and the first endpoint port.
TEST_F(MultiplexerTest, PausedEndpointDropsRelayedDatagramsButStillSends) {
  struct Case {
    const char* name;
    bool pauseBeforeTheEndpoint;
  } cases[] = {{"paused while it runs", false}, {"paused before the relay registered the peer", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto& a = NewRelay({.echo = true});
    Device& d = NewDevice();
    d.Make({a.Host()}, Env());
    session_ = Scope().Child();
    if (c.pauseBeforeTheEndpoint) d.mux->PauseClient(kP.String());
    d.mux->UseConfig(session_, configWith({kP}));
    d.mux->Start(session_, [] {}, Cert());
    ASSERT_TRUE(d.calls->WaitFor(d.UpdateCall(kP, kFirstEndpointPort)));
    if (!c.pauseBeforeTheEndpoint) d.mux->PauseClient(kP.String());

    d.WgSend("dropped on the way back", kFirstEndpointPort);
    ASSERT_TRUE(a.WaitUntil([](const auto& v) { return v[0].uplinkCount == 1; }));
    a.SendRaw(0, RelayFrame(4, ""));
    EXPECT_TRUE(d.logger.WaitFor(fmt::format("PacketCount {}: send: 1, received: 1", kP.String())));

    d.mux->UnpauseClient(kP.String());
    d.WgSend("comes back", kFirstEndpointPort);
    auto back = d.WgReceive();
    ASSERT_TRUE(back);
    EXPECT_EQ(back->first, "comes back");
    session_.Cancel();
    devices_.clear();
    relays_.clear();
  }
}

// The relay pairs the devices by their certificate subjects. B's own port range makes its first
// endpoint 43000, while A's is kFirstEndpointPort, and the WireGuard ports differ too. A datagram
// sent through A's endpoint for B reaches B's WireGuard from B's endpoint for A, and the same
// holds back. Resetting B's multiplexer runs its destructor and closes its connection.
TEST_F(MultiplexerTest, TwoDevicesPairedByTheRelayReachEachOther) {
  const auto& pki = qn::testing::SharedTestPki();
  auto& relay = NewRelay();
  Uuid idA = Uuid::New(), idB = Uuid::New();
  auto certA = qn::testing::IssueClientCertificate(pki, "relay device a");
  auto certB = qn::testing::IssueClientCertificate(pki, "relay device b");
  relay.AddDevice(certA.subject, idA);
  relay.AddDevice(certB.subject, idB);
  Device& a = NewDevice();
  Device& b = NewDevice();
  Environment envB = Env();
  envB.firstPort = 43000;
  envB.lastPort = 43099;
  a.Make({relay.Host()}, Env(), 51820);
  b.Make({relay.Host()}, envB, 51821);
  session_ = Scope().Child();
  a.mux->UseConfig(session_, configWith({idB}));
  b.mux->UseConfig(session_, configWith({idA}));
  a.mux->Start(session_, [] {}, {certA.certPem, certA.keyPem});
  b.mux->Start(session_, [] {}, {certB.certPem, certB.keyPem});
  ASSERT_TRUE(a.calls->WaitFor(a.UpdateCall(idB, kFirstEndpointPort)));
  ASSERT_TRUE(b.calls->WaitFor(b.UpdateCall(idA, 43000)));

  a.WgSend("from a", kFirstEndpointPort);
  auto atB = b.WgReceive();
  ASSERT_TRUE(atB);
  EXPECT_EQ(atB->first, "from a");
  EXPECT_EQ(atB->second, 43000);
  b.WgSend("from b", 43000);
  auto atA = a.WgReceive();
  ASSERT_TRUE(atA);
  EXPECT_EQ(atA->first, "from b");
  EXPECT_EQ(atA->second, kFirstEndpointPort);

  // B goes away: the relay removes it from A, whose endpoint goes with it.
  b.mux.reset();
  EXPECT_TRUE(a.calls->WaitFor(a.DeleteCall(idB, kFirstEndpointPort)));
}

// The tunnel manager's start keeps failing and retrying on clock_. The test checks that the
// multiplexer's endpoint updates and removals do not wait for that start, and that no device
// configuration is pushed meanwhile.
TEST_F(MultiplexerTest, ATunnelStartThatKeepsFailingHoldsUpNoRelayTask) {
  namespace wg = wireguard;
  // The tunnel manager on a fake adapter whose service never comes up: its start retries
  // until it is cancelled.
  wg::testing::RecordingLogger tunnelLog;
  wg::testing::Journal journal;
  auto adapter = std::make_shared<platform::FakeWireGuardControl>();
  auto service = std::make_shared<wg::testing::FakeTunnelService>(clock_, adapter);
  service->attempt = [](int, const Scope&) -> Status { return Error("tunnel did not come online"); };
  auto tunnel = std::make_shared<wg::Manager>(wg::ManagerDeps{.logger = &tunnelLog,
                                                              .statistics = std::make_shared<wg::testing::FakeStatistics>(),
                                                              .device = adapter,
                                                              .tunnelService = service,
                                                              .dns = std::make_shared<wg::testing::FakeDNS>(journal),
                                                              .router = std::make_shared<wg::testing::FakeRouter>(journal),
                                                              .resolve = {},
                                                              .clock = &clock_});
  models::ClientConfig tunnelConfig = configWith({kP});
  tunnelConfig.Enabled = true;
  tunnelConfig.IpAddress = "100.64.0.1";
  tunnelConfig.Peers[0]->PubKey = Base64Encode(std::string(32, 'p'));
  tunnelConfig.Peers[0]->AllowedIps = "100.64.0.2";
  auto start = std::async(std::launch::async, [&] { return tunnel->Manage(tunnelConfig); });
  std::future<void> removal;
  // Whatever fails below: the start is cancelled, so that what waited for it returns, before
  // the devices go.
  struct EndStart {
    wg::Manager& tunnel;
    std::future<void>& removal;
    std::vector<std::unique_ptr<Device>>& devices;
    // Runs before the futures are destroyed, since it is declared after them. A std::async
    // future's destructor waits for its task, so the start must be shut down first or a failed
    // assertion would hang the test.
    ~EndStart() {
      tunnel.Shutdown();
      if (removal.valid()) removal.wait();
      devices.clear();
    }
  } endStart{*tunnel, removal, devices_};
  // One created timer means the first attempt has failed and the retry sleeps on clock_, which
  // this test never advances.
  ASSERT_TRUE(clock_.WaitForTimersCreated(1)) << "the first attempt did not fail";

  auto& a = NewRelay({.echo = true});
  Device& d = StartDeviceWithTunnel(a, {kP}, tunnel);
  ASSERT_TRUE(WaitRegistered(d, kP, {0})) << "the relay's endpoint update waited for the start";
  auto book = tunnel->GetPeerAddresses();
  ASSERT_EQ(book.size(), 1u);
  EXPECT_EQ(book.begin()->second.port, kFirstEndpointPort);

  // The configuration drops the peer: its endpoint goes, under the multiplexer's lock.
  removal = std::async(std::launch::async, [&] { d.mux->UseConfig(session_, configWith({})); });
  ASSERT_EQ(removal.wait_for(kHang), std::future_status::ready) << "the endpoint removal waited for the start";
  EXPECT_TRUE(tunnel->GetPeerAddresses().empty());
  // And the relay tasks go on: the peer is back with the next configuration.
  d.mux->UseConfig(session_, configWith({kP}));
  ASSERT_TRUE(WaitRegistered(d, kP, {0}));
  EXPECT_EQ(start.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "the start is still retrying";
  EXPECT_TRUE(adapter->Pushes(wg::kDeviceName).empty());

  // Shutdown cancels the retrying start, so Manage returns a cancellation error.
  tunnel->Shutdown();
  auto result = start.get();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().kind(), ErrorKind::kCancelled);
}

}  // namespace
}  // namespace qn::relay::testing
