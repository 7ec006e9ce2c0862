// Two devices in network namespaces of this test, behind a router namespace where the fake
// broker lives: each classifies its NAT, holds its persistent broker connection and posts its
// peers; the broker pairs them, each tunnel gets the other's endpoint through its endpoint
// book, WireGuard traffic crosses, and each ping server answers the other side's pings.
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
#include "tests/fakes/broker/fake_broker.h"
#include "tests/wireguard/netns_fixture.h"

namespace qn {
namespace {

namespace fs = std::filesystem;
using qn::testing::HostProcess;
using qn::testing::RunIn;

// The fake broker binds here, and its server certificate names this IP.
constexpr const char* kBrokerAddress = "10.81.1.254";

using qn::testing::DumpEndpoints;
using qn::testing::PeerConfigFor;
using qn::testing::TestBinFolder;
using Side = qn::testing::PeerSide;

// Builds the lab: a router namespace with forwarding on, and two hosts each linked to it by a veth
// pair with a default route through it. The fake broker runs inside the router, and each side runs
// one peer_host with its certificate, key and CA in its root folder.
class PeerLab : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test is skipped, not failed, where namespaces or the real tunnel device aren't
    // available.
    if (auto why = qn::testing::RealDeviceUnavailableReason(); !why.empty()) GTEST_SKIP() << why;
    if (!fs::exists(TestBinFolder() / "peer_host") || !fs::exists(TestBinFolder() / "qnTunnelService")) {
      GTEST_SKIP() << "needs peer_host and qnTunnelService beside the test";
    }
    base_ = fs::temp_directory_path() / qn::testing::UniqueName("qnlab");
    fs::remove_all(base_);
    router_ = std::make_unique<qn::testing::NetNs>(qn::testing::UniqueName("qnlr"));
    ASSERT_TRUE(router_->Ok());
    // Forwarding lets the router pass packets between the two LANs.
    ASSERT_EQ(RunIn(router_->Name(), {"sysctl", "-qw", "net.ipv4.ip_forward=1"}).exitCode, 0);
    for (Side* s : {&a_, &b_}) {
      s->host = std::make_unique<HostProcess>(s->stem, base_);
      ASSERT_TRUE(s->host->Ok());
      ASSERT_TRUE(qn::testing::LinkVeth(s->host->Net(), std::string(s->lanAddress) + "/24", *router_,
                                        std::string(s->router) + "/24", std::string("q") + s->stem));
      ASSERT_EQ(RunIn(s->host->Ns(), {"ip", "route", "add", "default", "via", s->router}).exitCode, 0);
    }

    const auto& pki = qn::testing::SharedTestPki();
    auto serverCert = qn::testing::IssueServerCertificate(pki, std::string("IP:") + kBrokerAddress);
    // Created inside the router namespace so that its sockets bind there. Probes answer from both
    // router addresses, one on each LAN.
    ASSERT_TRUE(qn::testing::InNetns(router_->Name(), [&] {
      broker_ = std::make_unique<qn::testing::FakeBroker>(
          pki, qn::testing::FakeBrokerOptions{.bindAddress = kBrokerAddress,
                                              .serverCertPem = serverCert.certPem,
                                              .serverKeyPem = serverCert.keyPem,
                                              .probeAddresses = {a_.router, b_.router}});
    }));
    for (Side* s : {&a_, &b_}) {
      auto cert = qn::testing::IssueClientCertificate(pki, std::string("lab ") + s->stem);
      // The broker maps a connection to its device id by the certificate subject.
      broker_->AddDevice(cert.subject, s->id);
      std::ofstream(s->host->Root() / "client.pem") << cert.certPem;
      std::ofstream(s->host->Root() / "client.key") << cert.keyPem;
      std::ofstream(s->host->Root() / "ca.pem") << pki.caCertPem;
      ASSERT_TRUE(s->host->Launch((TestBinFolder() / "peer_host").string()));
      std::string key = s->host->Ask("pubkey");
      // The reply is ok, a space and a 44-character base64 WireGuard key, which makes 47
      // characters.
      ASSERT_EQ(key.size(), 47u) << key;
      s->publicKey = key.substr(3);
    }
  }

  void TearDown() override {
    for (Side* s : {&a_, &b_}) {
      // On failure, each side's WireGuard dump goes to stderr before that host stops.
      if (HasFailure() && s->host) std::cerr << "--- " << s->stem << "\n" << s->host->WgDump();
      s->host.reset();
    }
    broker_.reset();
    router_.reset();
    std::error_code ec;
    fs::remove_all(base_, ec);
  }

  // Each side holds its stem, LAN address, router address and tunnel address.
  Side a_{"lpa", "10.81.1.1", "10.81.1.254", "100.64.88.1"};
  Side b_{"lpb", "10.81.2.1", "10.81.2.254", "100.64.88.2"};
  fs::path base_;
  std::unique_ptr<qn::testing::NetNs> router_;
  std::unique_ptr<qn::testing::FakeBroker> broker_;
};

TEST_F(PeerLab, DevicesLearnEachOthersEndpointThroughTheBrokerAndTrafficCrosses) {
  // Each side in turn connects to the broker, classifies, installs its config, starts peering and
  // posts its peers.
  for (auto [self, other] : {std::pair{&a_, &b_}, std::pair{&b_, &a_}}) {
    SCOPED_TRACE(self->stem);
    HostProcess& h = *self->host;
    fs::path root = h.Root();
    ASSERT_EQ(h.Ask(fmt::format("broker {} {} {} {}", broker_->Host(), (root / "client.pem").string(),
                                (root / "client.key").string(), (root / "ca.pem").string())),
              "ok");
    // Seen from its own address by both probe sockets: no translation.
    ASSERT_EQ(h.Ask("classify 0"), "ok 51820 1");
    // Each side's config names the other side as its peer.
    std::string config = *json::Marshal(PeerConfigFor(*self, *other));
    ASSERT_EQ(h.Ask("manage " + config), "ok");
    ASSERT_EQ(h.Ask("peering"), "ok");
    ASSERT_EQ(h.Ask("update " + config), "ok");
  }

  for (auto [self, other] : {std::pair{&a_, &b_}, std::pair{&b_, &a_}}) {
    SCOPED_TRACE(self->stem);
    // Waits on the broker for the pairing of self with other; every step of the exchange must have
    // been seen.
    auto outcome = broker_->WaitForPairing(self->id, other->id);
    ASSERT_TRUE(outcome && outcome->done);
    EXPECT_TRUE(outcome->setPeer);
    EXPECT_TRUE(outcome->listenPing);
    EXPECT_TRUE(outcome->testPong) << "no test pong came back through the tunnel";
    EXPECT_TRUE(outcome->pingSent);
    // The broker's address for the peer is the tunnel's endpoint for it.
    EXPECT_EQ(DumpEndpoints(self->host->WgDump())[other->publicKey], std::string(other->lanAddress) + ":51820");
  }

  // One UDP socket on the first side's tunnel address with any port, and one on the second side's
  // at 47001. A datagram arriving between them shows that traffic crosses the tunnel.
  int from = qn::testing::UdpSocketIn(a_.host->Ns(), a_.tunnel, 0);
  int to = qn::testing::UdpSocketIn(b_.host->Ns(), b_.tunnel, 47001);
  ASSERT_GE(from, 0);
  ASSERT_GE(to, 0);
  EXPECT_TRUE(qn::testing::DatagramArrives(from, to, b_.tunnel, 47001));
  ::close(from);
  ::close(to);

  // Ten pings each way, answered by the other side's ping server.
  for (auto [self, other] : {std::pair{&a_, &b_}, std::pair{&b_, &a_}}) {
    // Blocks inside peer_host until ping results for the other side exist.
    std::string result = self->host->Ask("jitter " + other->id.String());
    ASSERT_EQ(result.rfind("ok ", 0), 0u) << result;
    std::istringstream values(result.substr(3));
    // loss starts at 100, so a reply that doesn't parse fails the check below.
    std::uint64_t average = 0, jitter = 0, loss = 100;
    values >> average >> jitter >> loss;
    EXPECT_LT(loss, 100u) << result;
    EXPECT_GT(average, 0u) << result;
  }
}

}  // namespace
}  // namespace qn
