// The UDP relay channel against the fake relay: the token exchange, data and pings over the
// channel, its faults, and the fall-back to TLS.
#include "internal/client/relay/fixture_test.h"

namespace qn::relay::testing {
namespace {

const Uuid kChannelPeer = *Uuid::Parse("0a0b0c0d-1e1f-4a2b-8c3d-4e5f60718293");

class UdpRelayTest : public RelayTest {
 protected:
  void Start(Clock* clock = nullptr, bool offerUdp = true) {
    relay_ = &NewRelay({.echo = true, .offerUdp = offerUdp});
    dev_ = &NewDevice();
    dev_->Make({relay_->Host()}, Env(clock));
    session_ = clock ? Scope::Root(*clock).Child() : Scope().Child();
    dev_->mux->UseConfig(session_, configWith({kChannelPeer}));
    dev_->mux->Start(session_, [] {}, Cert());
    ASSERT_TRUE(dev_->calls->WaitFor(dev_->UpdateCall(kChannelPeer, kFirstEndpointPort)));
  }
  bool ChannelUp() {
    return relay_->WaitUntil([](const auto& v) { return v.back().channelUp; }) &&
           dev_->statuses->WaitFor(relay_->Host(), [](const api::RelayStatus& s) { return s.UdpRelay; }) &&
           Eventually([&] { return dev_->mux->relay(0).udpState() == kUdpConnected; });
  }
  bool ChannelEnded(int closedNotices = 1) {
    return relay_->WaitUntil([&](const auto& v) { return v.back().udpClosed == closedNotices; }) &&
           dev_->statuses->WaitFor(relay_->Host(), [](const api::RelayStatus& s) { return !s.UdpRelay; });
  }
  // Where the next datagram to the peer went: "udp" or "tls".
  std::string PathOfRoundTrip(const std::string& datagram) {
    auto before = relay_->Connections().back();
    dev_->WgSend(datagram, kFirstEndpointPort);
    auto back = dev_->WgReceive();
    if (!back || back->first != datagram) return "lost";
    auto after = relay_->Connections().back();
    if (after.udpUplinkCount > before.udpUplinkCount) return "udp";
    if (after.uplinkCount > before.uplinkCount) return "tls";
    return "?";
  }

  ManualClock clock_;
  Scope session_;
  FakeRelay* relay_ = nullptr;
  Device* dev_ = nullptr;
};

TEST_F(UdpRelayTest, OfferedChannelCarriesTheDataWhileTheConnectionStays) {
  Start();
  ASSERT_TRUE(ChannelUp());
  EXPECT_EQ(relay_->Connections().back().tokensSeen, 1);
  for (std::size_t size : {1u, 1420u, 60000u}) {
    SCOPED_TRACE(size);
    EXPECT_EQ(PathOfRoundTrip(std::string(size, 'u')), "udp");
  }
  EXPECT_EQ(relay_->Connections().size(), 1u);
}

// Datagrams WireGuard sends back to back reach the relay together; each still arrives as a
// frame of its own (a datagram of its own on the channel) and comes back whole and in order.
TEST_F(UdpRelayTest, BurstFromWireGuardCrossesFrameByFrameInOrder) {
  struct Case {
    const char* name;
    bool channel;
  } cases[] = {{"over TLS", false}, {"over the channel", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Start(nullptr, c.channel);
    if (c.channel) {
      ASSERT_TRUE(ChannelUp());
    }
    auto before = relay_->Connections().back();
    std::vector<std::string> sent;
    for (int i = 0; i < 32; ++i) {
      std::size_t size = i == 10 ? 9000 : std::vector<std::size_t>{1, 100, 1420}[i % 3];
      sent.push_back(std::string(size, static_cast<char>('a' + i % 26)) + std::to_string(i));
      dev_->WgSend(sent.back(), kFirstEndpointPort);
    }
    for (const auto& want : sent) {
      auto back = dev_->WgReceive();
      ASSERT_TRUE(back);
      EXPECT_EQ(back->first, want);
    }
    auto after = relay_->Connections().back();
    EXPECT_EQ(c.channel ? after.udpUplinkCount - before.udpUplinkCount : after.uplinkCount - before.uplinkCount, 32u);
    session_.Cancel();
    devices_.clear();
    relays_.clear();
  }
}

TEST_F(UdpRelayTest, HandshakeReplyIsJudgedByItsWholeSize) {
  struct Case {
    std::size_t size;
    bool accepted;
  } cases[] = {{15, false}, {16, true}, {17, false}, {1400, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    Start(nullptr, false);
    relay_->SetHandshakeReply(std::string(c.size, 'h'));
    relay_->OfferUdp(0);
    if (c.accepted) {
      EXPECT_TRUE(ChannelUp());
      EXPECT_EQ(PathOfRoundTrip("over the channel"), "udp");
    } else {
      EXPECT_TRUE(dev_->logger.WaitFor(fmt::format("Unexpected message length from relay udp: {}", c.size)));
      EXPECT_TRUE(ChannelEnded(1));
      EXPECT_EQ(PathOfRoundTrip("over tls"), "tls");
    }
    session_.Cancel();
    devices_.clear();
    relays_.clear();
  }
}

TEST_F(UdpRelayTest, UnansweredTokenEndsTheAttemptAfterFiveSeconds) {
  relay_ = &NewRelay({.echo = true});
  dev_ = &NewDevice();
  dev_->Make({relay_->Host()}, Env(&clock_));
  session_ = Scope::Root(clock_).Child();
  dev_->mux->UseConfig(session_, configWith({kChannelPeer}));
  dev_->mux->Start(session_, [] {}, Cert());
  ASSERT_TRUE(dev_->calls->WaitFor(dev_->UpdateCall(kChannelPeer, kFirstEndpointPort)));
  // Asleep: the relay choice and the ping loop.
  ASSERT_TRUE(clock_.WaitForTimers(2, kHang));
  relay_->SetDropChannel(true);
  relay_->OfferUdp(0);
  ASSERT_TRUE(relay_->WaitUntil([](const auto& v) { return v[0].tokensSeen == 1; }));
  // The handshake's deadline joins them.
  ASSERT_TRUE(clock_.WaitForTimers(3, kHang));
  EXPECT_EQ(dev_->mux->relay(0).udpState(), kUdpConnecting);
  clock_.Advance(kHandshakeLimit);
  EXPECT_TRUE(ChannelEnded(1));
  EXPECT_TRUE(dev_->logger.Has("no answer to the token within 5s"));
  EXPECT_EQ(dev_->mux->relay(0).udpState(), kUdpIdle);
  EXPECT_EQ(PathOfRoundTrip("still over tls"), "tls");
}

TEST_F(UdpRelayTest, MissedPongEndsTheChannelAndTheRelayIsMeasuredOverTlsAgain) {
  Start(&clock_);
  ASSERT_TRUE(ChannelUp());
  // Asleep: the relay choice and the ping loops of the connection and of the channel.
  ASSERT_TRUE(clock_.WaitForTimers(3, kHang));
  relay_->SetDropChannel(true);
  relay_->SetHoldPongs(true);
  clock_.Advance(kPingInterval);
  ASSERT_TRUE(relay_->WaitUntil([](const auto& v) { return v[0].pings == 1; }));
  // Both ping loops have armed their pong deadlines and sleep again (beside the relay
  // choice) before the clock moves on to the deadline.
  ASSERT_TRUE(clock_.WaitForTimers(5, kHang));
  // The TLS pong comes back at once; the channel's never does.
  relay_->ReleasePongs(0);
  ASSERT_TRUE(dev_->logger.WaitFor("RemovePeer received"));
  EXPECT_EQ(dev_->mux->relay(0).udpState(), kUdpConnected);
  clock_.Advance(kPongLimit);
  EXPECT_TRUE(ChannelEnded(1));
  EXPECT_TRUE(dev_->logger.Has("no pong within 5s"));
  relay_->SetDropChannel(false);
  EXPECT_EQ(PathOfRoundTrip("over tls again"), "tls");
  EXPECT_EQ(relay_->Connections().size(), 1u);
  // The relay's metric is the TLS round trip (zero on this clock, since the pong came at once).
  EXPECT_EQ(dev_->mux->relay(0).metric(), Duration::zero());
}

TEST_F(UdpRelayTest, RelayClosingTheConnectionEndsTheChannelAndTheNextConnectionGetsANewOne) {
  Start();
  ASSERT_TRUE(ChannelUp());
  relay_->CloseAll();
  ASSERT_TRUE(relay_->WaitUntil([](const auto& v) { return v.size() == 2 && v[1].channelUp; }));
  ASSERT_TRUE(dev_->calls->WaitFor(dev_->UpdateCall(kChannelPeer, kFirstEndpointPort), 2));
  // The relay sees the new channel up before the client has taken it into use.
  ASSERT_TRUE(dev_->logger.WaitFor("Udp Relay connected", 2));
  ASSERT_TRUE(Eventually([&] { return dev_->mux->relay(0).udpState() == kUdpConnected; }));
  // The new connection's ids reach the peer's local endpoint last; a reply that comes back
  // before then has no endpoint to go to (a slow machine under ThreadSanitizer got there).
  ASSERT_TRUE(dev_->logger.WaitFor("is sending via relay 0", 2));
  EXPECT_EQ(PathOfRoundTrip("over the new channel"), "udp");
}

}  // namespace
}  // namespace qn::relay::testing
