#include "internal/client/firewall/firewall.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "internal/client/firewall/firewall_cases.h"
#include "tests/support/recording_logger.h"

namespace qn::firewall {
namespace {

namespace fs = std::filesystem;
using platform::FwpDecision;
using platform::kIpProtocolIcmp;
using platform::kIpProtocolTcp;
using platform::kIpProtocolUdp;
using qn::testing::RecordingLogger;

// The model engine, with every filter added and deleted journaled by name.
class JournalingEngine : public platform::FilterEngine {
 public:
  // The model's session is wrapped so that this firewall's filter calls pass through Session and
  // get journaled; an error from the model is handed straight back.
  Result<std::unique_ptr<platform::FwpSession>> Open(const platform::FwpSessionSettings& settings) override {
    auto inner = model_->Open(settings);
    if (!inner) return inner.error();
    return std::unique_ptr<platform::FwpSession>(std::make_unique<Session>(std::move(*inner), *this));
  }
  platform::FwpObjects Objects() const override { return model_->Objects(); }
  Result<FwpDecision> EvaluateInbound(const platform::InboundPacket& p) const override {
    return model_->EvaluateInbound(p);
  }
  // Entries read "add <name>" or "delete <name>" in call order; a test clears it just before the
  // step whose order it checks.
  std::vector<std::string> journal;

 private:
  class Session : public platform::FwpSession {
   public:
    Session(std::unique_ptr<platform::FwpSession> inner, JournalingEngine& e) : inner_(std::move(inner)), e_(e) {}
    Status AddProvider(const platform::FwpProvider& p) override { return inner_->AddProvider(p); }
    Status AddSubLayer(const platform::FwpSubLayer& s) override { return inner_->AddSubLayer(s); }
    // The add is journaled before it is forwarded, so an add that the model refuses still appears
    // in the journal.
    Result<std::uint64_t> AddFilter(const platform::FwpFilter& f) override {
      e_.journal.push_back("add " + f.name);
      // DeleteFilterByKey is given only the key, so the name is kept here to journal deletes by
      // name.
      names_[f.key] = f.name;
      return inner_->AddFilter(f);
    }
    Status DeleteFilterByKey(const Uuid& key) override {
      // A key this session never added is journaled with an empty name, since operator[] inserts
      // one.
      e_.journal.push_back("delete " + names_[key]);
      return inner_->DeleteFilterByKey(key);
    }
    void Close() override { inner_->Close(); }

   private:
    std::unique_ptr<platform::FwpSession> inner_;
    JournalingEngine& e_;
    std::map<Uuid, std::string> names_;
  };
  // Each JournalingEngine owns its own model, so no filters carry over from one test to the next.
  std::shared_ptr<platform::FilterEngine> model_ = platform::NewFilterEngineModel();
};

class FirewallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // One folder per process; anything left there by an earlier run with the same process id is
    // removed first.
    dir_ = fs::temp_directory_path() / ("qn-firewall-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "bin");
    fs::create_symlink(QN_NETSH_STANDIN, dir_ / "bin" / "netsh.exe");
    // PATH and the two variables must be set before New, because New already runs netsh for the
    // program rule, which the first test reads back; oldPath_ lets TearDown and the search-path
    // test put PATH back.
    oldPath_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", ((dir_ / "bin").string() + ":" + oldPath_).c_str(), 1);
    ::setenv("QN_NETSH_LOG", (dir_ / "netsh.log").c_str(), 1);
    ::setenv("QN_NETSH_FAIL", (dir_ / "fail").c_str(), 1);
    // The lambda reads luid_ on every call, so a test that changes luid_ makes the firewall see a
    // new adapter on its next ApplyServices.
    fw_ = New({.logger = &logger_,
               .deviceName = "qntunnel",
               .engine = engine_,
               .getLuid = [this](std::string_view) -> Result<std::uint64_t> { return luid_; },
               .programPath = "/opt/quenloft/qnManagerService",
               .clock = &clock_});
    // New gives no firewall when the filtering-platform session cannot be set up; every test below
    // needs one.
    ASSERT_TRUE(fw_);
  }
  void TearDown() override {
    fw_.reset();
    ::setenv("PATH", oldPath_.c_str(), 1);
    ::unsetenv("QN_NETSH_LOG");
    ::unsetenv("QN_NETSH_FAIL");
    ::unsetenv("SystemRoot");
    fs::remove_all(dir_);
  }

  // The netsh command lines run since the last call, arguments joined by blanks.
  std::vector<std::string> netshRuns() {
    std::vector<std::string> out;
    std::ifstream in(dir_ / "netsh.log");
    for (std::string line; std::getline(in, line);) {
      std::string joined;
      std::istringstream args(line);
      for (std::string a; std::getline(args, a, '\t');) joined += (joined.empty() ? "" : " ") + a;
      out.push_back(joined);
    }
    // Removing the log means the next call returns only the runs made after this one.
    fs::remove(dir_ / "netsh.log");
    return out;
  }

  FwpDecision decide(std::uint8_t protocol, const std::string& from, std::uint16_t port, std::uint64_t luid = kLuid) {
    // The address must parse; the default LUID is the tunnel adapter's, and a test passes another
    // to ask about other adapters.
    auto d = engine_->EvaluateInbound({protocol, *ip::Addr::Parse(from), port, luid});
    EXPECT_TRUE(d.ok());
    // A failed evaluation is recorded by the expectation and then answered as permit, which makes
    // every case that wants block fail too.
    return d.ok() ? *d : FwpDecision::kPermit;
  }

  int filtersNamed(const std::string& name) {
    int n = 0;
    // The comparison adds one per filter whose name matches exactly.
    for (const auto& f : engine_->Objects().filters) n += f.name == name;
    return n;
  }

  std::size_t errorsStartingWith(const std::string& text) const {
    std::size_t n = 0;
    for (const auto& l : logger_.Lines("error")) n += l.starts_with(text);
    return n;
  }

  fs::path dir_;
  std::string oldPath_;
  ManualClock clock_;
  RecordingLogger logger_;
  std::shared_ptr<JournalingEngine> engine_ = std::make_shared<JournalingEngine>();
  std::uint64_t luid_ = kLuid;
  std::shared_ptr<Firewall> fw_;
};

TEST_F(FirewallTest, PoliciesDecideWhichPeersReachWhichLocalPorts) {
  // These two runs come from New itself: the program rule is deleted before it is added, so reruns
  // never leave two copies.
  EXPECT_EQ(netshRuns(), (std::vector<std::string>{
                             "advfirewall firewall delete rule name=Quenloft-Service dir=in",
                             "advfirewall firewall add rule name=Quenloft-Service dir=in action=allow edge=yes "
                             "program=/opt/quenloft/qnManagerService protocol=udp profile=any enable=yes",
                         }));
  fw_->AllowUDPPort(kBrokerPort);
  auto c = policyTableConfig();
  ASSERT_TRUE(fw_->ApplyServices(c).ok());
  // The first configuration with policies runs only the add of the address rule, with no delete
  // before it.
  EXPECT_EQ(netshRuns(), (std::vector<std::string>{"advfirewall firewall add rule name=Quenloft-Incoming dir=in "
                                                   "action=allow localip=100.64.0.2/32 profile=any enable=yes"}));
  for (const auto& k : policyTableCases()) {
    SCOPED_TRACE(k.what);
    EXPECT_EQ(decide(k.protocol, k.from, k.port), k.want);
  }
  // Every filter is tied to the tunnel adapter's LUID, so the same packet on another adapter meets
  // none of them and passes.
  EXPECT_EQ(decide(kIpProtocolTcp, peerAddress(4), 22, kLuid + 1), FwpDecision::kPermit) << "other adapters";

  // The same configuration again: nothing doubles and netsh is not run.
  ASSERT_TRUE(fw_->ApplyServices(c).ok());
  // Applying an identical configuration runs no netsh, and each name still counts one filter, so
  // the replacement filters did not stack on the old ones.
  EXPECT_TRUE(netshRuns().empty());
  EXPECT_EQ(filtersNamed("Quenloft block All"), 1);
  EXPECT_EQ(filtersNamed("Quenloft allow UDP PortRange 41641"), 1);
  EXPECT_EQ(filtersNamed("Quenloft local connection"), 1);

  // A policy that goes takes its filters along.
  c.Policies.erase(c.Policies.begin());
  // With the first policy gone, peer 1 is left in no policy and its port 22 falls to the block
  // filter.
  ASSERT_TRUE(fw_->ApplyServices(c).ok());
  EXPECT_EQ(decide(kIpProtocolTcp, peerAddress(1), 22), FwpDecision::kBlock);
  EXPECT_EQ(filtersNamed("Quenloft allow TCP PortRange 22"), 0);
}

TEST_F(FirewallTest, PeerAddressWithAHostPrefixGetsItsPermitAndAnyOtherPrefixIsNamedAndLeftOut) {
  // Peer 1 lists its address with /32, peer 2 only that, peer 3 only network prefixes, and peer 4
  // keeps the bare address that peer() gives.
  auto c = config(4, {policy(1, {1, 2, 3, 4}, {{"22", "tcp"}})});
  c.Peers[0]->AllowedIps = peerAddress(1) + "/32,10.9.1.0/24";
  c.Peers[1]->AllowedIps = peerAddress(2) + "/32";
  c.Peers[2]->AllowedIps = "100.64.1.0/24,10.9.3.0/24";
  ASSERT_TRUE(fw_->ApplyServices(c).ok());
  struct Case {
    std::string from;
    FwpDecision want;
  } cases[] = {
      {peerAddress(1), FwpDecision::kPermit},
      {peerAddress(2), FwpDecision::kPermit},
      {peerAddress(3), FwpDecision::kBlock},
      {"100.64.1.0", FwpDecision::kBlock},
      {peerAddress(4), FwpDecision::kPermit},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.from);
    EXPECT_EQ(decide(kIpProtocolTcp, k.from, 22), k.want);
  }
  EXPECT_TRUE(logger_.Has("error", "Address 100.64.1.0/24 couldn't be parsed: peer " + id(3).String() +
                                       ": tunnel address \"100.64.1.0/24\" is not an address"))
      << logger_.All();
  EXPECT_EQ(logger_.Lines("error").size(), 1u) << logger_.All();
}

TEST_F(FirewallTest, AddressesGoFiftyToAFilterAndNewFiltersComeBeforeOldOnesGo) {
  std::vector<int> peers;
  for (int i = 1; i <= 120; ++i) peers.push_back(i);
  auto c = config(120, {policy(1, peers, {{"443", "tcp"}, {"53", "udp"}})});
  ASSERT_TRUE(fw_->ApplyServices(c).ok());
  // 120 addresses at 50 per filter make 50 + 50 + 20, so three filters for each of the two
  // services.
  EXPECT_EQ(filtersNamed("Quenloft allow TCP PortRange 443") + filtersNamed("Quenloft allow UDP PortRange 53"), 6);
  std::vector<std::size_t> sizes;
  for (const auto& f : engine_->Objects().filters) {
    // Each permit filter carries three conditions besides its addresses, so subtracting three
    // leaves the addresses in that filter.
    if (f.name == "Quenloft allow TCP PortRange 443") sizes.push_back(f.conditions.size() - 3);
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{50, 50, 20}));
  EXPECT_EQ(decide(kIpProtocolTcp, peerAddress(120), 443), FwpDecision::kPermit);

  engine_->journal.clear();
  ASSERT_TRUE(fw_->ApplyServices(c).ok());
  // Reapplying makes six new filters and removes the six old ones, all six adds before any delete,
  // so the peers are never left under the block filter alone while the filters are swapped.
  ASSERT_EQ(engine_->journal.size(), 12u);
  for (std::size_t i = 0; i < 12; ++i) {
    // Four characters cover "add " and seven cover "delete ".
    EXPECT_EQ(engine_->journal[i].substr(0, i < 6 ? 4 : 7), i < 6 ? "add " : "delete ") << engine_->journal[i];
  }
}

TEST_F(FirewallTest, ServicesThatCannotBecomeFiltersAreLoggedAndSkipped) {
  struct Case {
    models::LocalServiceConfig service;
    const char* name;   // the filter made, or nullptr
    const char* error;  // the line logged, or nullptr
  } cases[] = {
      {{"22", "TCP"}, nullptr, "protocol: TCP not supported yet."},
      {{"1000:2000", "tcp"}, "Quenloft allow TCP PortRange {1000 2000}", nullptr},
      {{"1:2:3", "tcp"}, nullptr, "port range not properly formatted"},
      {{"", "udp"}, nullptr, "invalid syntax"},
      {{"70000", "udp"}, nullptr, "value out of range"},
      {{"2000:1000", "udp"}, nullptr, "range"},
      {{"1:2:3", "icmp"}, "Quenloft allow ICMP", nullptr},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.service.Protocol + " " + k.service.PortRange);
    logger_.Clear();
    // The 7/tcp service beside each case shows that one bad service is skipped without stopping
    // the rest of the policy.
    ASSERT_TRUE(fw_->ApplyServices(config(2, {policy(1, {1}, {k.service, {"7", "tcp"}})})).ok());
    EXPECT_EQ(filtersNamed("Quenloft allow TCP PortRange 7"), 1) << "the other service still gets its filter";
    if (k.name) {
      EXPECT_EQ(filtersNamed(k.name), 1);
    }
    if (k.error) {
      EXPECT_TRUE(logger_.Has("error", k.error)) << k.error;
    } else {
      // The message is streamed only when the expectation fails, which is exactly when at least
      // one error line exists for index 0 to read.
      EXPECT_TRUE(logger_.Lines("error").empty()) << logger_.Lines("error")[0];
    }
  }
}

TEST_F(FirewallTest, WithoutPoliciesNothingIsBlockedAndTheAddressRuleIsMadeAgain) {
  fw_->AllowUDPPort(41641);
  ASSERT_TRUE(fw_->ApplyServices(config(3, {policy(1, {1}, {{"22", "tcp"}})})).ok());
  // Discards the runs of the first apply, so only those of the policy-less configuration are
  // compared.
  netshRuns();
  ASSERT_TRUE(fw_->ApplyServices(config(3, {})).ok());
  EXPECT_EQ(filtersNamed("Quenloft block All"), 0);
  // Without policies there is no block filter, so peer 3 reaches port 22 on the tunnel adapter.
  EXPECT_EQ(engine_->Objects().filters.size(), 2u) << "the UDP port and the local connection";
  EXPECT_EQ(decide(kIpProtocolTcp, peerAddress(3), 22), FwpDecision::kPermit);
  // A configuration without policies deletes and adds the address rule again, unlike a repeat of
  // one with policies.
  EXPECT_EQ(netshRuns(), (std::vector<std::string>{
                             "advfirewall firewall delete rule name=Quenloft-Incoming dir=in",
                             "advfirewall firewall add rule name=Quenloft-Incoming dir=in action=allow "
                             "localip=100.64.0.2/32 profile=any enable=yes",
                         }));
}

TEST_F(FirewallTest, UdpPortsAreCountedAndOutliveAClear) {
  fw_->AllowUDPPort(5000);
  // The second allow adds no second filter; it only raises the count for port 5000.
  fw_->AllowUDPPort(5000);
  EXPECT_EQ(filtersNamed("Quenloft allow UDP PortRange 5000"), 1);
  ASSERT_TRUE(fw_->ApplyServices(config(3, {policy(1, {1}, {{"22", "tcp"}})})).ok());
  EXPECT_EQ(decide(kIpProtocolUdp, peerAddress(3), 5000), FwpDecision::kPermit);

  // ClearServices removes every filter, the UDP port's too, and deletes the address rule, yet
  // keeps the port count.
  fw_->ClearServices();
  EXPECT_EQ(filtersNamed("Quenloft allow UDP PortRange 5000"), 0);
  EXPECT_TRUE(engine_->Objects().filters.empty());
  EXPECT_EQ(netshRuns().back(), "advfirewall firewall delete rule name=Quenloft-Incoming dir=in");
  // The next apply puts the port 5000 filter back from the count kept across the clear.
  ASSERT_TRUE(fw_->ApplyServices(config(3, {policy(1, {1}, {{"22", "tcp"}})})).ok());
  EXPECT_EQ(filtersNamed("Quenloft allow UDP PortRange 5000"), 1);

  // One user's close leaves the port open for the other.
  fw_->ClearUDPPort(5000);
  EXPECT_EQ(decide(kIpProtocolUdp, peerAddress(3), 5000), FwpDecision::kPermit);
  fw_->ClearUDPPort(5000);
  EXPECT_EQ(decide(kIpProtocolUdp, peerAddress(3), 5000), FwpDecision::kBlock);
  // Clears past zero and of a port never allowed change nothing and must not bring the filter
  // back.
  fw_->ClearUDPPort(5000);
  fw_->ClearUDPPort(6000);
  EXPECT_EQ(filtersNamed("Quenloft allow UDP PortRange 5000"), 0);
}

TEST_F(FirewallTest, TunnelAddressRuleFollowsTheAddressAndOnlyAddressesReachNetsh) {
  ASSERT_TRUE(fw_->ApplyServices(config(1, {policy(1, {1}, {{"22", "tcp"}})})).ok());
  netshRuns();
  // A new address deletes the address rule and adds it with the new /32, and the own-address
  // filter moves with it.
  ASSERT_TRUE(fw_->ApplyServices(config(1, {policy(1, {1}, {{"22", "tcp"}})}, "100.64.0.9")).ok());
  EXPECT_EQ(netshRuns(), (std::vector<std::string>{
                             "advfirewall firewall delete rule name=Quenloft-Incoming dir=in",
                             "advfirewall firewall add rule name=Quenloft-Incoming dir=in action=allow "
                             "localip=100.64.0.9/32 profile=any enable=yes",
                         }));
  EXPECT_EQ(filtersNamed("Quenloft local connection"), 1);
  EXPECT_EQ(decide(kIpProtocolTcp, "100.64.0.9", 80), FwpDecision::kPermit);
  EXPECT_EQ(decide(kIpProtocolTcp, kOwnAddress, 80), FwpDecision::kBlock);

  // The first string carries a space and an extra netsh word, the second is IPv6, the third a
  // netsh keyword; each is rejected before netsh is run, and ApplyServices reports the error.
  for (const char* bad : {"100.64.0.9 dir=out", "fd00::1", "localip=any"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(fw_->ApplyServices(config(1, {policy(1, {1}, {{"22", "tcp"}})}, bad)).ok());
    EXPECT_TRUE(netshRuns().empty());
  }
}

TEST_F(FirewallTest, NetshFailuresAreReportedWithTheProgramsOutput) {
  std::ofstream(dir_ / "fail") << "";
  auto s = fw_->ApplyServices(config(1, {policy(1, {1}, {{"22", "tcp"}})}));
  EXPECT_FALSE(s.ok());
  EXPECT_TRUE(logger_.Has("error", "No rules match the specified criteria.")) << logger_.Lines("error").size();
  // The block filter is in force even when the Windows Firewall could not be told.
  EXPECT_EQ(filtersNamed("Quenloft block All"), 1);
}

TEST_F(FirewallTest, NetshFailuresAlikeAreLoggedOnceThenCountedUntilNetshWorksAgain) {
  std::ofstream(dir_ / "fail") << "";
  logger_.Clear();
  // Without policies every configuration removes and adds the address rule: both fail.
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(fw_->ApplyServices(config(1, {})).ok()) << i;
  // The logged line carries the exit status followed by the program's output as written, trailing
  // newlines included.
  const std::string failed = "exit status 1: No rules match the specified criteria.\n\n";
  // Ten failed runs over five applies give only these three error lines.
  EXPECT_EQ(logger_.Lines("error"), (std::vector<std::string>{failed, "exit status 1", failed})) << logger_.All();

  // Five minutes on, one summary per failure that repeats.
  clock_.Advance(std::chrono::minutes(5));
  EXPECT_FALSE(fw_->ApplyServices(config(1, {})).ok());
  // The first apply after five minutes logs one summary for each of the three lines, each counting
  // five more occurrences, making six error lines in all.
  EXPECT_EQ(errorsStartingWith("repeated 5 more times in 5m0s: exit status 1"), 3u) << logger_.All();
  EXPECT_EQ(logger_.Lines("error").size(), 6u) << logger_.All();

  fs::remove(dir_ / "fail");
  logger_.Clear();
  EXPECT_TRUE(fw_->ApplyServices(config(1, {})).ok());
  // When netsh succeeds again, each of the three reports six failures over the same five minutes.
  EXPECT_EQ(logger_.Lines("error"), (std::vector<std::string>{"works again after 6 failures in 5m0s: " + failed,
                                                               "works again after 6 failures in 5m0s: exit status 1",
                                                               "works again after 6 failures in 5m0s: " + failed}))
      << logger_.All();
}

TEST_F(FirewallTest, NetshMissingFromTheSearchPathIsLoggedOnceAndTheSystemFolderIsUsed) {
  fs::create_directories(dir_ / "windows" / "system32");
  fs::create_symlink(QN_NETSH_STANDIN, dir_ / "windows" / "system32" / "netsh.exe");
  ::setenv("SystemRoot", (dir_ / "windows").c_str(), 1);
  ::setenv("PATH", oldPath_.c_str(), 1);
  logger_.Clear();
  // Clears the log of the runs made by New, so the count below covers only the five applies.
  netshRuns();
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(fw_->ApplyServices(config(1, {})).ok()) << i;
  // Each apply without policies runs netsh twice, a delete and an add, so ten runs prove the
  // system folder copy was used every time.
  EXPECT_EQ(netshRuns().size(), 10u);
  EXPECT_EQ(errorsStartingWith("Failed looking up netsh path: "), 1u) << logger_.All();
  EXPECT_EQ(logger_.Lines("error").size(), 1u) << logger_.All();
  EXPECT_EQ(logger_.Lines("info").size(), 1u) << logger_.All();
  EXPECT_TRUE(logger_.Has("info", "PATH: " + oldPath_ + ", Working dir: ")) << logger_.All();

  ::setenv("PATH", ((dir_ / "bin").string() + ":" + oldPath_).c_str(), 1);
  EXPECT_TRUE(fw_->ApplyServices(config(1, {})).ok());
  // The clock was not advanced, so the ten failed lookups span 0s.
  EXPECT_EQ(errorsStartingWith("works again after 10 failures in 0s: Failed looking up netsh path: "), 1u)
      << logger_.All();
}

TEST_F(FirewallTest, ANewAdapterGetsEveryFilterAgainAndTheSessionEndsWithTheFirewall) {
  fw_->AllowUDPPort(5000);
  auto c = config(2, {policy(1, {1}, {{"22", "tcp"}})});
  ASSERT_TRUE(fw_->ApplyServices(c).ok());
  // A different LUID stands for the adapter being recreated.
  luid_ = kLuid + (1ull << 24);
  ASSERT_TRUE(fw_->ApplyServices(c).ok());
  // Peer 2 is in no policy, so it is blocked on the new adapter.
  EXPECT_EQ(decide(kIpProtocolTcp, peerAddress(2), 22, luid_), FwpDecision::kBlock);
  EXPECT_EQ(decide(kIpProtocolTcp, peerAddress(1), 22, luid_), FwpDecision::kPermit);
  // The UDP port and the own-address permit were remade for the new adapter along with the policy
  // filters.
  EXPECT_EQ(decide(kIpProtocolUdp, peerAddress(2), 5000, luid_), FwpDecision::kPermit);
  EXPECT_EQ(decide(kIpProtocolTcp, kOwnAddress, 80, luid_), FwpDecision::kPermit);
  for (const auto& f : engine_->Objects().filters) {
    // No filter is left on the old adapter: every filter's first condition names the new LUID.
    EXPECT_EQ(f.conditions[0], platform::FwpCondition::LocalInterface(luid_)) << f.name;
  }

  // Destroying the firewall closes its session, which removes its filters, sub-layer and provider
  // together.
  fw_.reset();
  auto left = engine_->Objects();
  EXPECT_TRUE(left.filters.empty());
  EXPECT_TRUE(left.providers.empty());
  EXPECT_TRUE(left.subLayers.empty());
}

TEST_F(FirewallTest, NoFirewallWhenTheAdapterCannotBeFound) {
  auto engine = platform::NewFilterEngineModel();
  // A separate model engine, so the fixture's own firewall and filters do not mix into what is
  // checked here.
  auto none = New({.logger = &logger_,
                   .deviceName = "qntunnel",
                   .engine = engine,
                   .getLuid = [](std::string_view) -> Result<std::uint64_t> {
                     return Error("no interface with name qntunnel found", ErrorKind::kNotFound);
                   },
                   .programPath = "/x"});
  // When the adapter's LUID cannot be found, New gives no firewall and logs the lookup's error
  // text.
  EXPECT_FALSE(none);
  EXPECT_TRUE(logger_.Has("error", "no interface with name qntunnel found"));
  auto left = engine->Objects();
  // No provider or sub-layer is left behind in the engine after the failed setup.
  EXPECT_TRUE(left.providers.empty() && left.subLayers.empty());
}

}  // namespace
}  // namespace qn::firewall
