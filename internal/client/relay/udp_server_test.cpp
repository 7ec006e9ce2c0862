// Local endpoints: their ports, who may write to them, and the end of an endpoint.
#include "internal/client/relay/fixture_test.h"

namespace qn::relay::testing {
namespace {

// This is the only peer in the configuration, so the update and delete calls checked below refer
// to its one endpoint.
const Uuid kServerPeer = *Uuid::Parse("13572468-aaaa-4bbb-8ccc-dddddddddddd");

class UdpServerTest : public RelayTest {
 protected:
  // The configuration is given before the multiplexer starts and names kServerPeer alone, so one
  // endpoint is expected.
  void Start(Environment env) {
    relay_ = &NewRelay({.echo = true});
    dev_ = &NewDevice();
    dev_->Make({relay_->Host()}, std::move(env));
    dev_->mux->UseConfig(session_, configWith({kServerPeer}));
    dev_->mux->Start(session_, [] {}, Cert());
  }
  // Binds a loopback port as another program would, and the socket holds the port until it is
  // destroyed. A failed bind fails the test and yields null.
  std::unique_ptr<platform::UdpSocket> Occupy(std::uint16_t port) {
    auto s = platform::ListenUDP(platform::IpFamily::kV4, kLoopback, port);
    EXPECT_TRUE(s.ok());
    return s.ok() ? std::move(*s) : nullptr;
  }

  // Cancelling this child scope is how a test ends the session.
  Scope session_ = Scope().Child();
  FakeRelay* relay_ = nullptr;
  Device* dev_ = nullptr;
};

TEST_F(UdpServerTest, PortTakenByAnotherProgramIsSkipped) {
  // With the first port held elsewhere, the endpoint lands on the next one, and the failed bind is
  // logged with its address.
  auto taken = Occupy(kFirstEndpointPort);
  Start(Env());
  EXPECT_TRUE(dev_->calls->WaitFor(dev_->UpdateCall(kServerPeer, kFirstEndpointPort + 1)));
  EXPECT_TRUE(dev_->logger.Has(fmt::format("listen udp4 127.0.0.1:{}", kFirstEndpointPort)));
}

TEST_F(UdpServerTest, NoFreePortIsAnErrorAndNoEndpointIsMade) {
  Environment env = Env();
  // A range of two ports, both held below, leaves startUdpServer nothing to bind.
  env.lastPort = kFirstEndpointPort + 1;
  auto first = Occupy(kFirstEndpointPort);
  auto second = Occupy(kFirstEndpointPort + 1);
  Start(env);
  EXPECT_TRUE(dev_->logger.WaitFor(fmt::format("Creating UDP Server for client with internal id 1 failed: no free local port from {} to {}",
                                               kFirstEndpointPort, kFirstEndpointPort + 1)));
  // The receive loop ended and with it the connection; none of it reached the tunnel.
  EXPECT_TRUE(relay_->WaitUntil([](const auto& v) { return !v[0].open; }));
  for (const auto& call : dev_->calls->Calls()) EXPECT_EQ(call.find("UpdatePeerAddress"), std::string::npos) << call;
}

TEST_F(UdpServerTest, OnlyWireGuardsPortIsHeard) {
  Start(Env());
  ASSERT_TRUE(dev_->calls->WaitFor(dev_->UpdateCall(kServerPeer, kFirstEndpointPort)));
  // This is a port other than WireGuard's. Both datagrams below come from it, yet only one warning
  // appears, since reportSource logs each distinct port once.
  auto intruder = Occupy(51999);
  ASSERT_TRUE(intruder);
  platform::UdpAddr endpoint{kLoopback, kFirstEndpointPort};
  ASSERT_TRUE(intruder->WriteTo(bytesOf("injected"), endpoint).ok());
  ASSERT_TRUE(intruder->WriteTo(bytesOf("injected again"), endpoint).ok());
  EXPECT_TRUE(dev_->logger.WaitFor("Unexpected wireguard sender port: 51999, expected: 51820"));

  dev_->WgSend("from wireguard", kFirstEndpointPort);
  ASSERT_TRUE(dev_->WgReceive());
  // From now on the system drops the others' datagrams before the endpoint sees them.
  ASSERT_TRUE(intruder->WriteTo(bytesOf("injected later"), endpoint).ok());
  dev_->WgSend("from wireguard again", kFirstEndpointPort);
  ASSERT_TRUE(dev_->WgReceive());
  // Neither injected datagram reached the relay: only WireGuard's two were forwarded, in order.
  EXPECT_EQ(relay_->Connections()[0].uplinks, (std::vector<std::string>{"from wireguard", "from wireguard again"}));
  EXPECT_EQ(dev_->logger.Count("Unexpected wireguard sender port"), 1u);
}

TEST_F(UdpServerTest, SessionEndClosesTheEndpointAndWithdrawsIt) {
  Start(Env());
  ASSERT_TRUE(dev_->calls->WaitFor(dev_->UpdateCall(kServerPeer, kFirstEndpointPort)));
  // Cancelling the session reaches the endpoint through the scope given to run, whose end closes
  // the socket.
  session_.Cancel();
  EXPECT_TRUE(dev_->calls->WaitFor(dev_->DeleteCall(kServerPeer, kFirstEndpointPort)));
  EXPECT_TRUE(dev_->logger.WaitFor(fmt::format("Closing UDP server on port {}", kFirstEndpointPort)));
  // The port is free for whoever binds it next.
  EXPECT_TRUE(Eventually([&] { return platform::ListenUDP(platform::IpFamily::kV4, kLoopback, kFirstEndpointPort).ok(); }));
}

}  // namespace
}  // namespace qn::relay::testing
