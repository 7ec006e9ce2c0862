// Scenarios of the whole system in the lab: two installed agents behind NAT routers, the
// fake control plane on the lab's internet, and what the desktop program sees on each
// host's info pipe throughout.
#include <sstream>

#include <gtest/gtest.h>

#include "tests/lab/lab.h"

namespace qn::lab {
namespace {

namespace fs = std::filesystem;

fs::path binFolder() { return fs::read_symlink("/proc/self/exe").parent_path(); }

// The tunnel's own public key: the second field of the dump's first line.
std::string ownKey(const std::string& dump) {
  std::istringstream in(dump);
  std::string privateKey, publicKey;
  in >> privateKey >> publicKey;
  return publicKey;
}

bool showsStatus(const ipc::Information& info, interfaces::StatusType status) {
  return info.Status && info.Status->Status == status;
}

class LabTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = UnavailableReason(); !why.empty()) GTEST_SKIP() << why;
  }

  void bringUp(Nat natA, Nat natB) {
    auto made = Lab::Create({.natA = natA,
                             .natB = natB,
                             .programs = binFolder(),
                             .narrate = [](std::string_view line) { std::cerr << line << "\n"; }});
    ASSERT_TRUE(made.ok()) << made.error().Text();
    lab_ = std::move(*made);
    auto started = lab_->StartAgents();
    ASSERT_TRUE(started.ok()) << started.error().Text();
    for (Host* h : lab_->Hosts()) {
      SCOPED_TRACE(h->Label());
      ASSERT_TRUE(h->Info().WaitFor(ShowsConnected)) << "host never showed itself connected";
    }
  }

  void TearDown() override {
    if (lab_ && HasFailure()) {
      for (Host* h : lab_->Hosts()) std::cerr << h->Logs() << "--- wg " << h->Label() << "\n" << h->WgDump();
    }
    lab_.reset();
  }

  // Waits until each host's tunnel lists the other's current key as its peer.
  void expectTunnelsKnowEachOther() {
    for (auto [self, other] : {std::pair{&lab_->A(), &lab_->B()}, std::pair{&lab_->B(), &lab_->A()}}) {
      SCOPED_TRACE(self->Label());
      std::string key = ownKey(other->WgDump());
      ASSERT_FALSE(key.empty()) << "host " << other->Label() << " has no tunnel";
      auto shown = self->Info().WaitFor([&](const ipc::Information& i) {
        if (!i.Config) return false;
        for (const auto& p : i.Config->Peers) {
          if (p && p->Id.String() == other->ClientId() && p->PubKey == key) return true;
        }
        return false;
      });
      ASSERT_TRUE(shown) << "no configuration with the peer's key " << key;
      EXPECT_NE(self->WgDump().find(key), std::string::npos) << self->WgDump();
    }
  }

  std::unique_ptr<Lab> lab_;
};

TEST_F(LabTest, ConeNatsReachADirectPathByHolePunching) {
  ASSERT_NO_FATAL_FAILURE(bringUp(Nat::kCone, Nat::kCone));
  for (auto [self, other] : {std::pair{&lab_->A(), &lab_->B()}, std::pair{&lab_->B(), &lab_->A()}}) {
    SCOPED_TRACE(self->Label());
    auto shown = self->Info().WaitFor([&](const ipc::Information& i) { return !PeerEndpoint(i, other->ClientId()).empty(); });
    ASSERT_TRUE(shown) << "the desktop program never saw a path to the peer";
    // A cone NAT keeps the port, so the peer is reached at its router's address.
    EXPECT_EQ(PeerEndpoint(*shown, other->ClientId()), other->PublicAddress() + ":51820");
  }
  // One answer ends the wait; the first handshake may need a retry until both NATs hold
  // their mappings.
  auto ping = lab_->A().Run({"ping", "-c", "1", "-w", "60", lab_->B().TunnelAddress()});
  EXPECT_EQ(ping.exitCode, 0) << ping.out;
}

TEST_F(LabTest, ControlPlaneOutageEndsInRecoveryWithoutAProcessRestart) {
  ASSERT_NO_FATAL_FAILURE(bringUp(Nat::kCone, Nat::kCone));
  ASSERT_NO_FATAL_FAILURE(expectTunnelsKnowEachOther());
  std::map<std::string, int> managers;
  for (Host* h : lab_->Hosts()) managers[h->Label()] = h->ManagerPid();

  ASSERT_TRUE(lab_->SetControlPlaneReachable(false).ok());
  for (Host* h : lab_->Hosts()) {
    SCOPED_TRACE(h->Label());
    // Six failed heartbeats end the session; the tokens cannot be refreshed, so the lifetime
    // ends and takes the tunnel down.
    auto down = h->Info().WaitFor([](const auto& i) { return showsStatus(i, interfaces::StatusType::Disconnected); });
    ASSERT_TRUE(down) << "no disconnected status during the outage";
    EXPECT_FALSE(down->Config) << "a disconnected record still shows a configuration";
  }

  ASSERT_TRUE(lab_->SetControlPlaneReachable(true).ok());
  for (Host* h : lab_->Hosts()) {
    SCOPED_TRACE(h->Label());
    ASSERT_TRUE(h->Info().WaitFor(ShowsConnected)) << "not connected again after the outage";
    EXPECT_EQ(h->ManagerPid(), managers[h->Label()]) << "the manager process was restarted";
  }
  // Each lifetime makes a fresh key pair: the control plane hands each agent the other's new
  // key and both tunnels take it.
  expectTunnelsKnowEachOther();
}

TEST_F(LabTest, ConfigurationChangesApplyInPlaceOrRestartTheTunnel) {
  ASSERT_NO_FATAL_FAILURE(bringUp(Nat::kCone, Nat::kCone));
  Host& a = lab_->A();
  struct Case {
    const char* name;
    std::function<void(models::ClientConfig&)> change;
    std::function<bool(const models::ClientConfig&)> applied;
    bool restartsTunnel;
    std::vector<std::string> show;  // a command inside the host whose output shows the change
    std::string expected;
  } cases[] = {
      {"a peer's allowed networks grow",
       [](auto& c) { c.Peers[0]->AllowedIps += ",100.70.0.0/16"; },
       [](const auto& c) { return c.Peers[0] && c.Peers[0]->AllowedIps.find("100.70.0.0/16") != std::string::npos; },
       false, {"wg", "show", "qntunnel", "allowed-ips"}, "100.70.0.0/16"},
      {"the MTU changes", [](auto& c) { c.MTU = 1280; }, [](const auto& c) { return c.MTU == 1280; }, true,
       {"ip", "link", "show", "qntunnel"}, "mtu 1280"},
      {"the tunnel address changes", [](auto& c) { c.IpAddress = "100.64.0.11"; },
       [](const auto& c) { return c.IpAddress == "100.64.0.11"; }, true, {"ip", "-4", "addr", "show", "qntunnel"},
       "100.64.0.11/10"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int tunnelBefore = a.TunnelPid();
    ASSERT_GT(tunnelBefore, 0);
    lab_->ChangeConfig(a, c.change);
    auto shown = a.Info().WaitFor([&](const ipc::Information& i) { return ShowsConnected(i) && c.applied(*i.Config); });
    ASSERT_TRUE(shown) << "the desktop program never saw the new configuration";
    EXPECT_NE(a.Run(c.show).out.find(c.expected), std::string::npos) << a.Run(c.show).out;
    if (c.restartsTunnel) {
      EXPECT_NE(a.TunnelPid(), tunnelBefore) << "the tunnel was not restarted";
    } else {
      EXPECT_EQ(a.TunnelPid(), tunnelBefore) << "the tunnel was restarted for a change it can take in place";
    }
  }
}

}  // namespace
}  // namespace qn::lab
