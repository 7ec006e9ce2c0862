// One relay connection against the fake relay: the upgrade, registration, data both ways,
// the frames of the receive loop, reconnects and their schedule, pings and the relay status.
#include "internal/client/relay/fixture_test.h"

namespace qn::relay::testing {
namespace {

const Uuid kPeer = *Uuid::Parse("7d3c2a10-5b4e-4f60-8a71-92b3c4d5e6f7");

class RelayClientTest : public RelayTest {
 protected:
  // An echo relay, a device using it, the peer configured and registered: its endpoint is up.
  void StartEcho(FakeRelayOptions options = {}) {
    options.echo = true;
    relay_ = &NewRelay(options);
    dev_ = &NewDevice();
    dev_->Make({relay_->Host()}, Env());
    dev_->mux->UseConfig(session_, configWith({kPeer}));
    dev_->mux->Start(session_, [this] { session_.Cancel(); }, Cert());
    ASSERT_TRUE(dev_->calls->WaitFor(dev_->UpdateCall(kPeer, kFirstEndpointPort)));
  }
  // A datagram from WireGuard to the peer's endpoint comes back from it, echoed by the relay.
  void ExpectRoundTrip(const std::string& datagram) {
    dev_->WgSend(datagram, kFirstEndpointPort);
    auto back = dev_->WgReceive();
    ASSERT_TRUE(back);
    EXPECT_EQ(back->first, datagram);
    EXPECT_EQ(back->second, kFirstEndpointPort);
  }

  Scope session_ = Scope().Child();
  FakeRelay* relay_ = nullptr;
  Device* dev_ = nullptr;
};

TEST_F(RelayClientTest, UpgradeAnnouncesTheConfiguredPeerAndDatagramsCrossBothWays) {
  StartEcho();
  auto views = relay_->Connections();
  ASSERT_EQ(views.size(), 1u);
  const auto& head = views[0].head;
  EXPECT_EQ(head.rfind("POST / HTTP/1.1\r\nHost: " + relay_->Host() + "\r\n", 0), 0u) << head;
  EXPECT_NE(head.find("Upgrade: websocket\r\n"), std::string::npos) << head;
  EXPECT_EQ(views[0].body, R"({"capabilities":["udp-relay"]})");
  EXPECT_EQ(views[0].subject, qn::testing::SharedTestPki().clientName);
  EXPECT_EQ(views[0].announced, std::vector<Uuid>{kPeer});
  EXPECT_TRUE(dev_->statuses->WaitFor(relay_->Host(), [](const api::RelayStatus& s) { return s.State == "success"; }));

  for (std::size_t size : {1u, 148u, 1420u, 65000u}) {
    SCOPED_TRACE(size);
    ExpectRoundTrip(std::string(size, static_cast<char>('a' + size % 26)));
  }
  auto after = relay_->Connections();
  EXPECT_EQ(after[0].uplinkCount, 4u);
  EXPECT_EQ(after[0].uplinks.back().size(), 65000u);
}

TEST_F(RelayClientTest, ReceiveLoopHandlesEachFrameAsItsTableSays) {
  struct Case {
    const char* name;
    std::string frame;
    std::string line;     // logged after the frame
    bool reconnects;      // the frame ends the connection
  } cases[] = {
      {"data shorter than an id and a byte", RelayFrame(1, Be16(1)), "Data message of 0 length received, nothing to be done",
       false},
      {"data for an id without endpoint", RelayFrame(1, Be16(77) + "x"),
       "Data Message received without waiting UDP server for internal client id: 77", false},
      {"removal of an id no peer has", RelayFrame(3, Be16(999)), "RemovePeer received", false},
      {"a frame type the client ignores", RelayFrame(9, std::string(40, 'z')) + RelayFrame(3, Be16(998)),
       "RemovePeer received", false},
      {"a length above the relay's limit", RelayFrame(1, std::string(65528, 'x')),
       "Message with unexpected length received", true},
      {"a registration of 17 bytes", RelayFrame(2, std::string(17, 'r')), "Message received with unexpected length",
       true},
  };
  StartEcho();
  std::size_t connections = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t before = dev_->logger.Count(c.line);
    relay_->SendRaw(static_cast<int>(connections - 1), c.frame);
    EXPECT_TRUE(dev_->logger.WaitFor(c.line, before + 1));
    if (c.reconnects) {
      // The next attempt begins no sooner than 5 seconds after the last one began.
      ++connections;
      ASSERT_TRUE(relay_->WaitUntil([&](const auto& v) { return v.size() == connections && v.back().ids.size() == 1; }));
      ASSERT_TRUE(dev_->calls->WaitFor(dev_->UpdateCall(kPeer, kFirstEndpointPort), connections));
    }
    // The endpoint carries on either way.
    ExpectRoundTrip("still here");
  }
}

TEST_F(RelayClientTest, RelayRemovingThePeerClosesItsEndpointAndFreesThePort) {
  StartEcho();
  ExpectRoundTrip("one");
  std::uint16_t id = relay_->Connections()[0].ids.at(kPeer);
  relay_->SendRaw(0, RelayFrame(3, Be16(id)));
  ASSERT_TRUE(dev_->calls->WaitFor(dev_->DeleteCall(kPeer, kFirstEndpointPort)));
  EXPECT_EQ(dev_->mux->store().get(kPeer), nullptr);
  // The relay's data for the removed id has no endpoint any more.
  relay_->SendRaw(0, RelayFrame(1, Be16(id) + "late"));
  EXPECT_TRUE(dev_->logger.WaitFor(fmt::format("without waiting UDP server for internal client id: {}", id)));
  // The port is free again: the next registration gets it.
  relay_->SendRaw(0, RelayFrame(2, Uuid16(kPeer) + Be16(id)));
  EXPECT_TRUE(dev_->calls->WaitFor(dev_->UpdateCall(kPeer, kFirstEndpointPort), 2));
  ExpectRoundTrip("two");
}

TEST_F(RelayClientTest, PacketCountReportsAndClearsTheEndpointCounters) {
  StartEcho();
  ExpectRoundTrip("a");
  ExpectRoundTrip("b");
  relay_->SendRaw(0, RelayFrame(4, ""));
  EXPECT_TRUE(dev_->logger.WaitFor(fmt::format("PacketCount {}: send: 2, received: 2", kPeer.String())));
  ExpectRoundTrip("c");
  relay_->SendRaw(0, RelayFrame(4, ""));
  EXPECT_TRUE(dev_->logger.WaitFor(fmt::format("PacketCount {}: send: 1, received: 1", kPeer.String())));
}

TEST_F(RelayClientTest, TunnelRefusingTheEndpointLeavesThePeerUnregistered) {
  relay_ = &NewRelay({.echo = true});
  dev_ = &NewDevice();
  dev_->Make({relay_->Host()}, Env());
  dev_->updater->refuseAddresses = true;
  dev_->mux->UseConfig(session_, configWith({kPeer}));
  dev_->mux->Start(session_, [] {}, Cert());
  ASSERT_TRUE(dev_->calls->WaitFor(dev_->UpdateCall(kPeer, kFirstEndpointPort)));
  EXPECT_TRUE(dev_->logger.WaitFor("No Peer with id: " + kPeer.String()));
  EXPECT_TRUE(dev_->calls->WaitFor(dev_->DeleteCall(kPeer, kFirstEndpointPort)));
  EXPECT_EQ(dev_->mux->store().get(kPeer), nullptr);
  std::uint16_t id = relay_->Connections()[0].ids.at(kPeer);
  relay_->SendRaw(0, RelayFrame(1, Be16(id) + "x"));
  EXPECT_TRUE(dev_->logger.WaitFor(fmt::format("without waiting UDP server for internal client id: {}", id)));
}

TEST_F(RelayClientTest, RefusedUpgradeReportsTheIssuerAndIsRetriedAfterFiveSeconds) {
  relay_ = &NewRelay({.echo = true});
  relay_->SetUpgradeStatus(403);
  dev_ = &NewDevice();
  dev_->Make({relay_->Host()}, Env());
  auto start = std::chrono::steady_clock::now();
  dev_->mux->Start(session_, [] {}, Cert());
  EXPECT_TRUE(dev_->logger.WaitFor("unexpected HTTP: Status: 403"));
  EXPECT_TRUE(dev_->statuses->WaitFor(relay_->Host(), [](const api::RelayStatus& s) {
    return s.State == "failed" && s.CertificateIssuer == qn::testing::SharedTestPki().caName;
  }));
  relay_->SetUpgradeStatus(101);
  ASSERT_TRUE(relay_->WaitUntil([](const auto& v) { return v.size() == 2 && v[1].open; }));
  EXPECT_GE(std::chrono::steady_clock::now() - start, kReconnectPeriod);
  // A refusal is no dial failure: the multiplexer's back-off was not involved.
  EXPECT_FALSE(dev_->logger.Has("Connection to relay 0 failed"));
  EXPECT_TRUE(dev_->statuses->WaitFor(relay_->Host(), [](const api::RelayStatus& s) { return s.State == "success"; }));
}

TEST_F(RelayClientTest, UnreachableRelayGoesToTheGrowingWait) {
  // Nothing listens on the port of a relay that was stopped.
  relay_ = &NewRelay();
  std::string host = relay_->Host();
  relay_->Stop();
  dev_ = &NewDevice();
  dev_->Make({host}, Env());
  dev_->mux->Start(session_, [] {}, Cert());
  EXPECT_TRUE(dev_->logger.WaitFor("Connection to relay 0 failed, retry after wait", 3));
  auto status = dev_->statuses->Latest(host);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->State, "failed");
  EXPECT_NE(status->ErrorMessage.find("connect"), std::string::npos) << status->ErrorMessage;
  EXPECT_EQ(status->CertificateIssuer, "");
}

TEST_F(RelayClientTest, UnansweredPingEndsTheConnectionAndANewOneFollows) {
  ManualClock clock;
  relay_ = &NewRelay({.echo = true});
  relay_->SetHoldPongs(true);
  dev_ = &NewDevice();
  dev_->Make({relay_->Host()}, Env(&clock));
  session_ = Scope::Root(clock).Child();
  dev_->mux->UseConfig(session_, configWith({kPeer}));
  dev_->mux->Start(session_, [] {}, Cert());
  ASSERT_TRUE(dev_->calls->WaitFor(dev_->UpdateCall(kPeer, kFirstEndpointPort)));
  // Asleep: the relay choice and the ping loop.
  ASSERT_TRUE(clock.WaitForTimers(2, kHang));
  clock.Advance(kPingInterval);
  ASSERT_TRUE(relay_->WaitUntil([](const auto& v) { return v[0].pings == 1; }));
  // Data frames meanwhile do not count as an answer.
  ExpectRoundTrip("no pong");
  ASSERT_TRUE(clock.WaitForTimers(3, kHang));
  clock.Advance(kPongLimit);
  EXPECT_TRUE(dev_->logger.WaitFor("i/o timeout (no pong within 5s)"));
  // Twenty seconds after the attempt began, the next one begins at once.
  ASSERT_TRUE(relay_->WaitUntil([](const auto& v) { return v.size() == 2 && v[1].ids.size() == 1; }));
  session_.Cancel();
  devices_.clear();
}

TEST_F(RelayClientTest, StalledRelayEndsTheConnectionAtTheWriteDeadlineAndDropsWhatDoesNotFit) {
  relay_ = &NewRelay({.echo = true});
  dev_ = &NewDevice();
  Environment env = Env();
  env.writeTimeout = std::chrono::seconds(1);
  dev_->Make({relay_->Host()}, env);
  dev_->mux->UseConfig(session_, configWith({kPeer}));
  dev_->mux->Start(session_, [] {}, Cert());
  ASSERT_TRUE(dev_->calls->WaitFor(dev_->UpdateCall(kPeer, kFirstEndpointPort)));
  relay_->SetStall(true);
  // As long as it takes to fill the socket buffers of both ends and the writer's queue.
  std::string datagram(1400, 's');
  auto until = std::chrono::steady_clock::now() + kHang;
  while (!dev_->logger.Has("i/o timeout") && std::chrono::steady_clock::now() < until) {
    dev_->WgSend(datagram, kFirstEndpointPort);
  }
  EXPECT_TRUE(dev_->logger.Has("i/o timeout"));
  EXPECT_FALSE(dev_->logger.Has("no pong"));
  EXPECT_TRUE(dev_->logger.WaitFor("datagrams in time, dropped"));
  relay_->SetStall(false);
  ASSERT_TRUE(relay_->WaitUntil([](const auto& v) { return v.size() == 2 && v[1].ids.size() == 1; }));
  // The relay has registered the peer again; the endpoint is back once the tunnel has it.
  ASSERT_TRUE(dev_->calls->WaitFor(dev_->UpdateCall(kPeer, kFirstEndpointPort), 2));
  dev_->WgSend("after the stall", kFirstEndpointPort);
  // Echoes of what the relay read just as it stalled may still wait for WireGuard.
  auto back = dev_->WgReceive();
  while (back && back->first == datagram) back = dev_->WgReceive();
  ASSERT_TRUE(back);
  EXPECT_EQ(back->first, "after the stall");
}

TEST(RelayBackoff, GrowsBySecondsUpToTen) {
  std::vector<long> waits;
  Duration w = kFirstRetryWait;
  for (int i = 0; i < 12; ++i) {
    waits.push_back(std::chrono::duration_cast<std::chrono::seconds>(w).count());
    w = backoffProgression(w);
  }
  EXPECT_EQ(waits, (std::vector<long>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 10, 10}));
}

}  // namespace
}  // namespace qn::relay::testing
