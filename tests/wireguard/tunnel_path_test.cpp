// The tunnel on its real path: the manager writes the configuration file, the service
// manager starts qnTunnelService, wireguard-go makes "qntunnel", and traffic crosses it
// between two hosts in network namespaces of this test.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "internal/models/config.h"
#include "internal/util/json/codec.h"
#include "internal/util/types/base64.h"
#include "tests/wireguard/netns_fixture.h"

namespace qn {
namespace {

namespace fs = std::filesystem;
using qn::testing::NetNs;
using qn::testing::RunIn;

// The directory of the running test binary, where qnTunnelService and tunnel_host are looked for.
fs::path binFolder() { return fs::read_symlink("/proc/self/exe").parent_path(); }

// One stand-in machine with a tunnel_host process inside its namespace.
class Host : public qn::testing::HostProcess {
 public:
  using HostProcess::HostProcess;
  bool Launch() { return HostProcess::Launch((binFolder() / "tunnel_host").string()); }
  // Sends the configuration as one-line JSON after "manage" and returns the host's reply, which is
  // "ok" on success.
  std::string Manage(const models::ClientConfig& c) { return Ask("manage " + *json::Marshal(c)); }
};

// Byte 0 is 0x5a and the last byte is i, so peerUuid(1) and peerUuid(2) differ; values of i above
// 255 wrap.
Uuid peerUuid(int i) {
  std::array<std::uint8_t, 16> b{};
  b[0] = 0x5a;
  b[15] = static_cast<std::uint8_t>(i);
  return Uuid(b);
}

// Every host gets a /24 netmask, MTU 1380 and port 51820; the hosts share the port but live in
// different namespaces.
models::ClientConfig tunnelConfig(const std::string& address, std::vector<models::PeerConfig> peers) {
  models::ClientConfig c;
  c.Enabled = true;
  c.IpAddress = address;
  c.Netmask = 24;
  c.MTU = 1380;
  c.ListenPort = 51820;
  for (auto& p : peers) c.Peers.emplace_back(std::move(p));
  return c;
}

models::PeerConfig tunnelPeer(int i, const std::string& pubkey, const std::string& allowed) {
  models::PeerConfig p;
  p.Id = peerUuid(i);
  p.PubKey = pubkey;
  p.Hostname = "host" + std::to_string(i);
  p.AllowedIps = allowed;
  return p;
}

// Peer lines of a dump: public key -> "endpoint allowed-ips", or with the keep-alive after
// them.
std::map<std::string, std::string> dumpPeers(const std::string& dump, std::string* device,
                                             bool withKeepalive = false) {
  std::map<std::string, std::string> peers;
  std::istringstream lines(dump);
  std::string line;
  // The first dump line is the device's: private key, public key, listen port, fwmark. Each later
  // line is a peer: key, preshared key, endpoint, allowed IPs, handshake, rx, tx, keep-alive.
  if (std::getline(lines, line) && device) *device = line;
  while (std::getline(lines, line)) {
    std::vector<std::string> f;
    std::istringstream fields(line);
    for (std::string x; std::getline(fields, x, '\t');) f.push_back(x);
    if (f.size() < 8) continue;
    peers[f[0]] = f[2] + " " + f[3] + (withKeepalive ? " " + f[7] : "");
  }
  return peers;
}

// A datagram from A's tunnel address reaches B's through the tunnel.
class Traffic {
 public:
  // Both tunnel addresses must already exist in the namespaces, so Traffic is built only after
  // Manage; A's port is left to the kernel and B's is fixed at 47001.
  Traffic(const std::string& nsA, const std::string& nsB)
      : from_(qn::testing::UdpSocketIn(nsA, "100.64.77.1", 0)),
        to_(qn::testing::UdpSocketIn(nsB, "100.64.77.2", 47001)) {}
  ~Traffic() {
    if (from_ >= 0) ::close(from_);
    if (to_ >= 0) ::close(to_);
  }
  bool Flows(int tries = 60) {
    return from_ >= 0 && to_ >= 0 && qn::testing::DatagramArrives(from_, to_, "100.64.77.2", 47001, tries);
  }

 private:
  int from_, to_;
};

class TunnelPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why = qn::testing::RealDeviceUnavailableReason();
    if (!why.empty()) GTEST_SKIP() << why;
    if (!fs::exists(binFolder() / "qnTunnelService") || !fs::exists(binFolder() / "tunnel_host")) {
      GTEST_SKIP() << "needs qnTunnelService and tunnel_host beside the test";
    }
    base_ = fs::temp_directory_path() / qn::testing::UniqueName("qnpath");
    fs::remove_all(base_);
    // Both hosts share base_, each with its own subfolder (qnpa, qnpb).
    a_ = std::make_unique<Host>("qnpa", base_);
    b_ = std::make_unique<Host>("qnpb", base_);
    ASSERT_TRUE(a_->Ok() && b_->Ok());
    // The ends are later used as qnva<pid> and qnvb<pid>.
    ASSERT_TRUE(qn::testing::LinkVeth(a_->Net(), "172.31.77.1/24", b_->Net(), "172.31.77.2/24"));
    ASSERT_TRUE(a_->Launch() && b_->Launch());
  }
  void TearDown() override {
    // Destroying a Host stops its program before its namespace is deleted.
    a_.reset();
    b_.reset();
    std::error_code ec;
    fs::remove_all(base_, ec);
  }
  fs::path base_;
  std::unique_ptr<Host> a_, b_;
};

TEST_F(TunnelPathTest, TwoHostsTalkThroughTheTunnel) {
  // substr(3) drops "ok "; a 32-byte key in base64 is 44 characters.
  std::string keyA = a_->Ask("pubkey").substr(3), keyB = b_->Ask("pubkey").substr(3);
  ASSERT_EQ(keyA.size(), 44u);
  ASSERT_EQ(keyB.size(), 44u);

  // Up: each host has the other as its peer, at the address its book was given.
  ASSERT_EQ(a_->Manage(tunnelConfig("100.64.77.1", {tunnelPeer(2, keyB, "100.64.77.2,10.77.2.0/24")})), "ok");
  ASSERT_EQ(b_->Manage(tunnelConfig("100.64.77.2", {tunnelPeer(1, keyA, "100.64.77.1")})), "ok");
  EXPECT_TRUE(fs::exists(a_->Install() / "qntunnel.conf"));
  // Fields: peer id, direct IP, port, priority.
  ASSERT_EQ(a_->Ask("endpoint " + peerUuid(2).String() + " 172.31.77.2 51820 3"), "ok");
  ASSERT_EQ(b_->Ask("endpoint " + peerUuid(1).String() + " 172.31.77.1 51820 3"), "ok");

  std::string device;
  auto peers = dumpPeers(a_->WgDump(), &device);
  // The device line is private key, tab, public key, tab, port…, so what follows the first tab
  // begins with A's public key.
  std::string pubA = device.substr(device.find('\t') + 1);
  EXPECT_EQ(pubA.substr(0, pubA.find('\t')), keyA) << device;
  EXPECT_NE(device.find("\t51820\t"), std::string::npos) << device;
  ASSERT_EQ(peers.size(), 1u);
  EXPECT_EQ(peers[keyB], "172.31.77.2:51820 100.64.77.2/32,10.77.2.0/24");
  auto addr = RunIn(a_->Ns(), {"ip", "-o", "address", "show", "dev", "qntunnel"});
  EXPECT_NE(addr.out.find("inet 100.64.77.1/24"), std::string::npos) << addr.out;
  Traffic traffic(a_->Ns(), b_->Ns());
  EXPECT_TRUE(traffic.Flows()) << "A: " << a_->WgDump() << "\nB: " << b_->WgDump();

  // A new direct address moves the traffic: the old one is gone afterwards.
  ASSERT_EQ(RunIn(b_->Ns(), {"ip", "address", "add", "172.31.78.2/24", "dev", "qnvb" + std::to_string(::getpid())}).exitCode, 0);
  ASSERT_EQ(RunIn(a_->Ns(), {"ip", "address", "add", "172.31.78.1/24", "dev", "qnva" + std::to_string(::getpid())}).exitCode, 0);
  ASSERT_EQ(a_->Ask("endpoint " + peerUuid(2).String() + " 172.31.78.2 51820 3"), "ok");
  EXPECT_EQ(dumpPeers(a_->WgDump(), nullptr)[keyB], "172.31.78.2:51820 100.64.77.2/32,10.77.2.0/24");
  ASSERT_EQ(RunIn(b_->Ns(), {"ip", "address", "del", "172.31.77.2/24", "dev", "qnvb" + std::to_string(::getpid())}).exitCode, 0);
  EXPECT_TRUE(traffic.Flows()) << "A: " << a_->WgDump() << "\nB: " << b_->WgDump();

  // A configuration without the peer takes it off the device.
  ASSERT_EQ(a_->Manage(tunnelConfig("100.64.77.1", {})), "ok");
  EXPECT_TRUE(dumpPeers(a_->WgDump(), nullptr).empty());
  // One try, about 2 s of waiting.
  EXPECT_FALSE(traffic.Flows(1));

  // Stopping takes the device away.
  EXPECT_EQ(a_->Ask("shutdown"), "ok");
  // Keeps Stop from sending shutdown a second time.
  a_->MarkStopped();
  EXPECT_NE(RunIn(a_->Ns(), {"ip", "link", "show", "dev", "qntunnel"}).exitCode, 0);
}

// A large overlay on the real path: every peer of the configuration reaches the device
// through the manager and reads back as it was pushed, and one endpoint moves among them.
TEST(TunnelScaleTest, TwentyThousandPeersReadBackAsPushed) {
  std::string why = qn::testing::RealDeviceUnavailableReason();
  if (!why.empty()) GTEST_SKIP() << why;
  if (!fs::exists(binFolder() / "qnTunnelService") || !fs::exists(binFolder() / "tunnel_host")) {
    GTEST_SKIP() << "needs qnTunnelService and tunnel_host beside the test";
  }
  auto base = fs::temp_directory_path() / qn::testing::UniqueName("qnscale");
  fs::remove_all(base);
  {
    Host host("qnps", base);
    ASSERT_TRUE(host.Ok());
    ASSERT_TRUE(host.Launch());

    constexpr int kPeers = 20000;
    std::vector<models::PeerConfig> peers;
    std::map<std::string, std::string> want;  // key -> allowed IPs as `wg show` writes them
    for (int i = 0; i < kPeers; ++i) {
      std::string raw(32, '\0');
      // The first four bytes hold i+1 little-endian and the last byte is 0x5a, giving 20000
      // distinct keys.
      for (int b = 0; b < 4; ++b) raw[static_cast<std::size_t>(b)] = static_cast<char>((i + 1) >> (8 * b));
      raw[31] = '\x5a';
      std::string key = Base64Encode(raw);
      std::string address = "100.65." + std::to_string(i / 256) + "." + std::to_string(i % 256) + "/32";
      std::string allowed = address;
      if (i % 10 == 0) allowed += ",10." + std::to_string(16 + i / 2560) + "." + std::to_string(i / 10 % 256) + ".0/24";
      models::PeerConfig p;
      p.Id = Uuid::New();
      p.PubKey = key;
      p.Hostname = "host" + std::to_string(i);
      p.AllowedIps = allowed;
      peers.push_back(p);
      want[key] = allowed;
    }
    // Copied before the push so that its id and key can be found afterwards.
    auto moved = peers[12345];
    ASSERT_EQ(host.Manage(tunnelConfig("100.64.77.1", peers)), "ok");
    ASSERT_EQ(host.Ask("endpoint " + moved.Id.String() + " 172.31.79.9 51820 3"), "ok");

    auto got = dumpPeers(host.WgDump(), nullptr, true);
    ASSERT_EQ(got.size(), want.size());
    std::size_t wrong = 0;
    for (const auto& [key, allowed] : want) {
      std::string endpoint = key == moved.PubKey ? "172.31.79.9:51820" : "(none)";
      // Every peer should read back with keep-alive 5 and no endpoint, except the moved one; only
      // the first three mismatches are reported.
      if (got[key] != endpoint + " " + allowed + " 5" && ++wrong <= 3) {
        ADD_FAILURE() << key << ": " << got[key] << " instead of " << endpoint << " " << allowed << " 5";
      }
    }
    EXPECT_EQ(wrong, 0u);
  }
  // Removed after the scope, once Host's destructor has stopped the program and deleted the
  // namespace.
  std::error_code ec;
  fs::remove_all(base, ec);
}

}  // namespace
}  // namespace qn
