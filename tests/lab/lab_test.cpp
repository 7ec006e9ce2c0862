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

// The endpoint the tunnel's dump shows for the peer with that key.
std::string dumpEndpoint(const std::string& dump, const std::string& key) {
  std::istringstream lines(dump);
  std::string line;
  std::getline(lines, line);
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string peerKey, presharedKey, endpoint;
    std::getline(fields, peerKey, '\t');
    std::getline(fields, presharedKey, '\t');
    std::getline(fields, endpoint, '\t');
    if (peerKey == key) return endpoint;
  }
  return "";
}

// One answer through the tunnel; the limit allows for a switch of path under way.
bool pings(Host& from, const Host& to) {
  return from.Run({"ping", "-c", "1", "-w", "60", to.TunnelAddress()}).exitCode == 0;
}

// What the relays carried from a host between two readings.
Carried since(const Carried& before, const Carried& now) {
  Carried out;
  for (std::size_t i = 0; i < now.tls.size(); ++i) {
    out.tls.push_back(now.tls[i] - before.tls[i]);
    out.udp.push_back(now.udp[i] - before.udp[i]);
  }
  return out;
}

std::size_t sum(const std::vector<std::size_t>& v) {
  std::size_t n = 0;
  for (auto x : v) n += x;
  return n;
}

// Waits until the relay has an open connection and every open one shows the condition.
bool everyOpenConnection(const testing::FakeRelay& relay, bool (*shows)(const testing::FakeRelay::ConnView&)) {
  return relay.WaitUntil(
      [shows](const auto& conns) {
        bool any = false;
        for (const auto& c : conns) {
          if (!c.open) continue;
          if (!shows(c)) return false;
          any = true;
        }
        return any;
      },
      std::chrono::minutes(2));
}

class LabTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = UnavailableReason(); !why.empty()) GTEST_SKIP() << why;
  }

  void bringUp(Nat natA, Nat natB, const std::function<void(Options&)>& tweak = {},
               const std::function<void(Lab&)>& beforeStart = {}) {
    Options options{.natA = natA,
                    .natB = natB,
                    .programs = binFolder(),
                    .narrate = [](std::string_view line) { std::cerr << line << "\n"; }};
    if (tweak) tweak(options);
    auto made = Lab::Create(options);
    ASSERT_TRUE(made.ok()) << made.error().Text();
    lab_ = std::move(*made);
    if (beforeStart) {
      ASSERT_NO_FATAL_FAILURE(beforeStart(*lab_));
    }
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

  // Waits until self's desktop view, connected, shows other at an endpoint accept takes.
  std::optional<ipc::Information> waitPath(Host& self, const Host& other,
                                           const std::function<bool(const std::string&)>& accept) {
    return self.Info().WaitFor([&](const ipc::Information& i) {
      std::string endpoint = PeerEndpoint(i, other.ClientId());
      return ShowsConnected(i) && !endpoint.empty() && accept(endpoint);
    });
  }

  // Waits until the newest record, connected, shows other at an endpoint accept takes: the
  // desktop program's view as it stands, not an older record that a later one replaced (a
  // relayed path from before the broker tried the direct one, or a direct path whose end the
  // next report of changed endpoints, up to 3 seconds on, brings).
  std::optional<ipc::Information> waitShownPath(Host& self, const Host& other,
                                                const std::function<bool(const std::string&)>& accept) {
    return self.Info().WaitForLatest([&](const ipc::Information& i) {
      std::string endpoint = PeerEndpoint(i, other.ClientId());
      return ShowsConnected(i) && !endpoint.empty() && accept(endpoint);
    });
  }

  // Both hosts show each other at a local relay endpoint, the one their tunnels use.
  void expectRelayed() {
    for (auto [self, other] : {std::pair{&lab_->A(), &lab_->B()}, std::pair{&lab_->B(), &lab_->A()}}) {
      SCOPED_TRACE(self->Label());
      auto shown = waitShownPath(*self, *other, [](const std::string& e) { return IsRelayed(e); });
      ASSERT_TRUE(shown) << "the desktop program never saw a relayed path to the peer";
      EXPECT_EQ(dumpEndpoint(self->WgDump(), ownKey(other->WgDump())), PeerEndpoint(*shown, other->ClientId()))
          << self->WgDump();
    }
  }

  // The pair's identifiers for the broker.
  std::pair<Uuid, Uuid> pairIds() { return {*Uuid::Parse(lab_->A().ClientId()), *Uuid::Parse(lab_->B().ClientId())}; }

  std::unique_ptr<Lab> lab_;
};

TEST_F(LabTest, ConeNatsReachADirectPathByHolePunching) {
  ASSERT_NO_FATAL_FAILURE(bringUp(Nat::kCone, Nat::kCone));
  for (auto [self, other] : {std::pair{&lab_->A(), &lab_->B()}, std::pair{&lab_->B(), &lab_->A()}}) {
    SCOPED_TRACE(self->Label());
    // The relay endpoint may come first, while the broker still tests the direct path.
    auto shown = waitPath(*self, *other, [](const std::string& e) { return !IsRelayed(e); });
    ASSERT_TRUE(shown) << "the desktop program never saw a direct path to the peer";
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

TEST_F(LabTest, SymmetricNatsGoOverTheRelayFirstOnTlsThenOnItsUdpChannel) {
  ASSERT_NO_FATAL_FAILURE(bringUp(Nat::kSymmetric, Nat::kSymmetric, [](Options& o) { o.relayOffersUdp = false; }));
  // The broker's test pings find no direct path and it clears the pair.
  auto [a, b] = pairIds();
  auto verdict = lab_->Broker().WaitForTests(a, b, 1);
  ASSERT_TRUE(verdict);
  EXPECT_FALSE(verdict->direct);
  ASSERT_NO_FATAL_FAILURE(expectRelayed());

  Carried before[] = {lab_->CarriedFrom(lab_->A()), lab_->CarriedFrom(lab_->B())};
  ASSERT_TRUE(pings(lab_->A(), lab_->B()));
  for (int h = 0; h < 2; ++h) {
    SCOPED_TRACE(lab_->Hosts()[static_cast<std::size_t>(h)]->Label());
    Carried got = since(before[h], lab_->CarriedFrom(*lab_->Hosts()[static_cast<std::size_t>(h)]));
    EXPECT_GT(sum(got.tls), 0u) << "the ping did not cross a relay over TLS";
    EXPECT_EQ(sum(lab_->CarriedFrom(*lab_->Hosts()[static_cast<std::size_t>(h)]).udp), 0u);
  }

  // Offered the channel, every connection takes it and the traffic moves there.
  lab_->OfferUdpEverywhere();
  for (std::size_t r = 0; r < lab_->RelayCount(); ++r) {
    SCOPED_TRACE(r);
    ASSERT_TRUE(everyOpenConnection(lab_->Relay(r), [](const auto& c) { return c.channelUp; }))
        << "not every relay connection took the UDP channel";
  }
  for (int h = 0; h < 2; ++h) before[h] = lab_->CarriedFrom(*lab_->Hosts()[static_cast<std::size_t>(h)]);
  ASSERT_TRUE(pings(lab_->A(), lab_->B()));
  for (int h = 0; h < 2; ++h) {
    Host& host = *lab_->Hosts()[static_cast<std::size_t>(h)];
    SCOPED_TRACE(host.Label());
    EXPECT_GT(sum(since(before[h], lab_->CarriedFrom(host)).udp), 0u) << "the ping did not cross the UDP channel";
    EXPECT_TRUE(waitShownPath(host, h == 0 ? lab_->B() : lab_->A(), [](const std::string& e) { return IsRelayed(e); }))
        << "the desktop program does not show the relayed path";
  }
}

TEST_F(LabTest, WithUdpBlockedTheRelayCarriesOverTlsAndTheOtherRelayTakesOver) {
  ASSERT_NO_FATAL_FAILURE(bringUp(Nat::kUdpBlocked, Nat::kUdpBlocked));
  ASSERT_NO_FATAL_FAILURE(expectRelayed());
  // Each connection was offered the channel; no token reached a relay and each attempt ended.
  for (std::size_t r = 0; r < lab_->RelayCount(); ++r) {
    SCOPED_TRACE(r);
    ASSERT_TRUE(everyOpenConnection(lab_->Relay(r), [](const auto& c) { return c.udpClosed > 0; }))
        << "a channel attempt never ended";
    for (const auto& c : lab_->Relay(r).Connections()) {
      EXPECT_FALSE(c.channelUp);
      EXPECT_EQ(c.tokensSeen, 0);
    }
  }

  Carried before[] = {lab_->CarriedFrom(lab_->A()), lab_->CarriedFrom(lab_->B())};
  ASSERT_TRUE(pings(lab_->A(), lab_->B()));
  Carried got[] = {since(before[0], lab_->CarriedFrom(lab_->A())), since(before[1], lab_->CarriedFrom(lab_->B()))};
  for (const auto& g : got) {
    EXPECT_GT(sum(g.tls), 0u);
    EXPECT_EQ(sum(g.udp), 0u);
  }
  // The relay that carried host a's ping goes away; the other one carries both ways.
  std::size_t carrier = got[0].Total(0) >= got[0].Total(1) ? 0 : 1;
  std::size_t other = 1 - carrier;
  lab_->StopRelay(carrier);
  before[0] = lab_->CarriedFrom(lab_->A());
  before[1] = lab_->CarriedFrom(lab_->B());
  ASSERT_TRUE(pings(lab_->A(), lab_->B())) << "no answer after relay " << carrier << " stopped";
  for (int h = 0; h < 2; ++h) {
    Host& host = *lab_->Hosts()[static_cast<std::size_t>(h)];
    SCOPED_TRACE(host.Label());
    EXPECT_GT(since(before[h], lab_->CarriedFrom(host)).tls[other], 0u) << "the other relay did not take over";
    EXPECT_TRUE(waitShownPath(host, h == 0 ? lab_->B() : lab_->A(), [](const std::string& e) { return IsRelayed(e); }))
        << "the desktop program does not show the relayed path";
  }
}

TEST_F(LabTest, ADirectPathReplacesTheRelayWhenItOpensAndTheRelayTakesOverWhenItBreaks) {
  // Cone NATs, but the internet drops UDP between the two routers until the test lets it through.
  ASSERT_NO_FATAL_FAILURE(bringUp(Nat::kCone, Nat::kCone, {}, [](Lab& lab) { ASSERT_TRUE(lab.SetDirectUdp(false).ok()); }));
  auto [a, b] = pairIds();
  struct Step {
    const char* name;
    bool pass;
    bool direct;
  } steps[] = {
      {"UDP between the routers dropped from the start", false, false},
      {"UDP between the routers let through", true, true},
      {"UDP between the routers dropped again", false, false},
  };
  bool first = true;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    if (!first) {
      ASSERT_TRUE(lab_->SetDirectUdp(step.pass).ok());
    }
    first = false;
    ASSERT_TRUE(lab_->Broker().WaitForPath(a, b, step.direct)) << "the broker's tests never decided the path";
    for (auto [self, other] : {std::pair{&lab_->A(), &lab_->B()}, std::pair{&lab_->B(), &lab_->A()}}) {
      SCOPED_TRACE(self->Label());
      auto shown = waitPath(*self, *other, [&](const std::string& e) { return IsRelayed(e) != step.direct; });
      ASSERT_TRUE(shown) << "the desktop program never saw the new path";
      if (step.direct) {
        EXPECT_EQ(PeerEndpoint(*shown, other->ClientId()), other->PublicAddress() + ":51820");
      }
    }
    Carried before = lab_->CarriedFrom(lab_->A());
    ASSERT_TRUE(pings(lab_->A(), lab_->B()));
    std::size_t relayed = sum(since(before, lab_->CarriedFrom(lab_->A())).tls) +
                          sum(since(before, lab_->CarriedFrom(lab_->A())).udp);
    if (step.direct) {
      EXPECT_EQ(relayed, 0u) << "the relay carried traffic while the direct path was in use";
    } else {
      EXPECT_GT(relayed, 0u) << "the ping did not cross the relay";
    }
  }
}

}  // namespace
}  // namespace qn::lab
