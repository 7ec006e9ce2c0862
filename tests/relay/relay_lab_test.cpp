// Two devices in network namespaces of this test, each linked to a router namespace that
// forwards nothing, so the only way between them is the fake relay on the router: each runs
// its tunnel manager on the real path and the relay multiplexer; the relay pairs them, each
// tunnel takes its local relay endpoint as the other's endpoint, and WireGuard traffic
// crosses over TLS and then over the UDP relay channel.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/models/config.h"
#include "internal/util/json/codec.h"
#include "tests/broker/peer_side.h"
#include "tests/fakes/relay/fake_relay.h"
#include "tests/wireguard/netns_fixture.h"

namespace qn {
namespace {

namespace fs = std::filesystem;
using qn::testing::HostProcess;
using qn::testing::RunIn;

using qn::testing::DumpEndpoints;
using qn::testing::PeerConfigFor;
using qn::testing::TestBinFolder;
using Side = qn::testing::PeerSide;

class RelayLab : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = qn::testing::RealDeviceUnavailableReason(); !why.empty()) GTEST_SKIP() << why;
    if (!fs::exists(TestBinFolder() / "peer_host") || !fs::exists(TestBinFolder() / "qnTunnelService")) {
      GTEST_SKIP() << "needs peer_host and qnTunnelService beside the test";
    }
    base_ = fs::temp_directory_path() / qn::testing::UniqueName("qnrlab");
    fs::remove_all(base_);
    router_ = std::make_unique<qn::testing::NetNs>(qn::testing::UniqueName("qnrr"));
    ASSERT_TRUE(router_->Ok());
    ASSERT_EQ(RunIn(router_->Name(), {"sysctl", "-qw", "net.ipv4.ip_forward=0"}).exitCode, 0);
    for (Side* s : {&a_, &b_}) {
      s->host = std::make_unique<HostProcess>(s->stem, base_);
      ASSERT_TRUE(s->host->Ok());
      ASSERT_TRUE(qn::testing::LinkVeth(s->host->Net(), std::string(s->lanAddress) + "/24", *router_,
                                        std::string(s->router) + "/24", std::string("q") + s->stem));
    }

    const auto& pki = qn::testing::SharedTestPki();
    auto serverCert = qn::testing::IssueServerCertificate(pki, fmt::format("IP:{},IP:{}", a_.router, b_.router));
    ASSERT_TRUE(qn::testing::InNetns(router_->Name(), [&] {
      relay_ = std::make_unique<qn::testing::FakeRelay>(
          pki, qn::testing::FakeRelayOptions{.tls = {.bindAddress = "0.0.0.0",
                                                     .serverCertPem = serverCert.certPem,
                                                     .serverKeyPem = serverCert.keyPem}});
    }));
    for (Side* s : {&a_, &b_}) {
      auto cert = qn::testing::IssueClientCertificate(pki, std::string("relay lab ") + s->stem);
      relay_->AddDevice(cert.subject, s->id);
      std::ofstream(s->host->Root() / "client.pem") << cert.certPem;
      std::ofstream(s->host->Root() / "client.key") << cert.keyPem;
      std::ofstream(s->host->Root() / "ca.pem") << pki.caCertPem;
      ASSERT_TRUE(s->host->Launch((TestBinFolder() / "peer_host").string()));
      std::string key = s->host->Ask("pubkey");
      ASSERT_EQ(key.size(), 47u) << key;
      s->publicKey = key.substr(3);
    }
  }

  void TearDown() override {
    for (Side* s : {&a_, &b_}) {
      if (HasFailure() && s->host) std::cerr << "--- " << s->stem << "\n" << s->host->WgDump();
      s->host.reset();
    }
    relay_.reset();
    router_.reset();
    std::error_code ec;
    fs::remove_all(base_, ec);
  }

  // A datagram from A's tunnel address reaches B's through both tunnels.
  bool Crosses() {
    int from = qn::testing::UdpSocketIn(a_.host->Ns(), a_.tunnel, 0);
    int to = qn::testing::UdpSocketIn(b_.host->Ns(), b_.tunnel, 47001);
    bool arrived = from >= 0 && to >= 0 && qn::testing::DatagramArrives(from, to, b_.tunnel, 47001);
    if (from >= 0) ::close(from);
    if (to >= 0) ::close(to);
    return arrived;
  }

  // What the relay has carried for both devices, over TLS and over the channel.
  std::pair<std::size_t, std::size_t> Carried() {
    std::size_t tls = 0, udp = 0;
    for (const auto& c : relay_->Connections()) {
      tls += c.uplinkCount;
      udp += c.udpUplinkCount;
    }
    return {tls, udp};
  }

  Side a_{"rla", "10.82.1.1", "10.82.1.254", "100.64.89.1"};
  Side b_{"rlb", "10.82.2.1", "10.82.2.254", "100.64.89.2"};
  fs::path base_;
  std::unique_ptr<qn::testing::NetNs> router_;
  std::unique_ptr<qn::testing::FakeRelay> relay_;
};

TEST_F(RelayLab, TunnelsReachEachOtherOnlyThroughTheRelayOverTlsAndThenTheUdpChannel) {
  for (auto [self, other] : {std::pair{&a_, &b_}, std::pair{&b_, &a_}}) {
    SCOPED_TRACE(self->stem);
    HostProcess& h = *self->host;
    fs::path root = h.Root();
    std::string config = *json::Marshal(PeerConfigFor(*self, *other));
    ASSERT_EQ(h.Ask("manage " + config), "ok");
    std::string host = relay_->Host();
    ASSERT_EQ(h.Ask(fmt::format("relay {}:{} {} {} {} {}", self->router, host.substr(host.rfind(':') + 1),
                                (root / "client.pem").string(), (root / "client.key").string(),
                                (root / "ca.pem").string(), config)),
              "ok");
  }
  // Both devices registered each other on the relay.
  ASSERT_TRUE(relay_->WaitUntil([](const auto& conns) {
    int paired = 0;
    for (const auto& c : conns) paired += c.open && c.ids.size() == 1;
    return paired == 2;
  }));
  // No path but the relay: the router forwards nothing.
  {
    int from = qn::testing::UdpSocketIn(a_.host->Ns(), a_.lanAddress, 0);
    int to = qn::testing::UdpSocketIn(b_.host->Ns(), b_.lanAddress, 47002);
    ASSERT_GE(from, 0);
    ASSERT_GE(to, 0);
    EXPECT_FALSE(qn::testing::DatagramArrives(from, to, b_.lanAddress, 47002, 1));
    ::close(from);
    ::close(to);
  }

  ASSERT_TRUE(Crosses()) << "no datagram crossed over the relay's TLS connections";
  for (auto [self, other] : {std::pair{&a_, &b_}, std::pair{&b_, &a_}}) {
    EXPECT_EQ(DumpEndpoints(self->host->WgDump())[other->publicKey], "127.0.0.1:41820") << self->stem;
  }
  auto overTls = Carried();
  EXPECT_GT(overTls.first, 0u);
  EXPECT_EQ(overTls.second, 0u);

  // The relay offers both connections its UDP channel; the traffic moves there.
  auto conns = relay_->Connections();
  for (int c = 0; c < static_cast<int>(conns.size()); ++c) {
    if (conns[static_cast<std::size_t>(c)].open) relay_->OfferUdp(c);
  }
  ASSERT_TRUE(relay_->WaitUntil([](const auto& all) {
    int up = 0;
    for (const auto& c : all) up += c.open && c.channelUp;
    return up == 2;
  }));
  ASSERT_TRUE(Crosses()) << "no datagram crossed over the UDP relay channel";
  EXPECT_GT(Carried().second, 0u);
}

}  // namespace
}  // namespace qn
