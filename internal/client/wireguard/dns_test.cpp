/*
 * Drives the DNS manager against a registry and a hosts file under a per-process temporary root,
 * with stubbed adapter lookups, a manual clock and a counter in place of the group-policy
 * announcement. Most tests answer each PowerShell command with an empty rule listing; the
 * split-DNS test runs a model program through the real runner instead. Timed work starts only when
 * the clock is advanced, so each test advances it and then polls with eventually until the
 * background check has logged or published. The tests read the registry and the hosts file
 * directly to confirm what ConfigureDNS and ClearDNS left behind.
 */
#include "internal/client/wireguard/dns.h"

#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "internal/client/util/net_interfaces.h"
#include "internal/util/clientos/powershell.h"
#include "tests/support/recording_logger.h"

namespace qn::wireguard {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qn::testing::RecordingLogger;

// Fixed answers of the getLuid and luidToGuid stubs; interfaceKey builds the adapter key from
// kGuid's registry text, so search-list checks read the key the manager wrote.
constexpr std::uint64_t kLuid = 0x0035000004000000;
constexpr std::array<std::uint8_t, 16> kGuid = {0x6b, 0x1e, 0x2a, 0x90, 0x11, 0x22, 0x43, 0x33,
                                                0x84, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa};

// Binary mode keeps the bytes as written, so comparisons against expected text see every newline
// exactly.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Waits for a state that another task brings about; the limit only catches a hang.
template <class Pred>
bool eventually(Pred pred) {
  // Polls every 10 ms for at most 60 s, then makes one last check, so a state reached right at the
  // limit still counts.
  for (auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

// Arguments follow the order address, excludeHosts, domains; domains is one comma-separated text,
// as in "corp.example,other.example".
models::DNSServerConfig server(std::string address, std::string domains, bool excludeHosts = false) {
  return {std::move(address), excludeHosts, std::move(domains)};
}

models::ClientConfig withServers(std::vector<models::DNSServerConfig> servers) {
  models::ClientConfig c;
  c.Enabled = true;
  c.Network = models::ClientNetworkConfig{.DNSServers = std::move(servers)};
  return c;
}

class DnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pid keeps parallel test processes apart; removing first clears anything a crashed run
    // left.
    root_ = fs::temp_directory_path() / ("qn-dns-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_);
    fs::create_directories(root_ / "etc");
    hosts_ = root_ / "etc" / "hosts";
    std::ofstream(hosts_) << "127.0.0.1 localhost\n# the user's own line\n";
    ::setenv("QN_PLATFORM_ROOT", root_.c_str(), 1);
  }
  void TearDown() override {
    // dns_ goes first because its PowerShell callback may call runner_; freeing the runner first
    // could leave a late check calling a destroyed object.
    dns_.reset();
    runner_.reset();
    ::unsetenv("QN_PLATFORM_ROOT");
    fs::remove_all(root_);
  }

  // powershell: the model program through the real runner when null.
  void make(std::function<Result<std::string>(const std::string&)> powershell = nullptr) {
    // A null callback selects the model program through the real runner, which is what the
    // split-DNS test relies on.
    if (!powershell) {
      runner_ = std::make_unique<clientos::PowerShellRunner>(clientos::PowerShellRunner::Config{.program = QN_POWERSHELL_MODEL});
      powershell = [this](const std::string& c) { return runner_->Run(c); };
    }
    dns_ = NewDNSManager({.logger = &logger_,
                          .registry = registry_,
                          .hostsFile = hosts_,
                          .powershell = std::move(powershell),
                          .publishGroupPolicyChange = [this] { ++published_; },
                          .getLuid = [](std::string_view) -> Result<std::uint64_t> { return kLuid; },
                          .luidToGuid = [](std::uint64_t) -> Result<std::array<std::uint8_t, 16>> { return kGuid; },
                          .clock = &clock_});
  }

  std::string interfaceKey() const {
    // The search list lives under the tunnel adapter's interface key, found through the GUID that
    // luidToGuid returns.
    return "SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces\\" + clientutil::GuidRegistryText(kGuid);
  }
  Result<std::string> searchList() {
    auto key = registry_.OpenKey(interfaceKey(), platform::RegistryAccess::kRead);
    if (!key) return key.error();
    return key->GetStringValue("SearchList");
  }
  // nullopt means either the rule key is missing or it has no Name value; the tests treat both as
  // "no rule".
  std::optional<std::vector<std::string>> ruleNames(std::string_view base, std::size_t n) {
    auto key = registry_.OpenKey(std::string(base) + RuleIdentifier(n), platform::RegistryAccess::kRead);
    if (!key) return std::nullopt;
    auto names = key->GetStringsValue("Name");
    return names ? std::optional(*names) : std::nullopt;
  }
  // The host lines of our section, or "no section".
  std::string section() {
    std::string text = readFile(hosts_);
    auto start = text.find("# Quenloft Tunnel Hosts\n");
    if (start == std::string::npos) return "no section";
    auto end = text.find("\n# End of Quenloft Tunnel Hosts", start);
    // 24 is the length of "# Quenloft Tunnel Hosts\n" (23 characters plus the newline), so the
    // result starts at the first host line and ends before the newline that precedes the end
    // marker.
    return text.substr(start + 24, end - start - 24);
  }

  fs::path root_, hosts_;
  // The registry is rooted at the same per-process path that SetUp builds for root_.
  platform::Registry registry_ = platform::LocalMachineAt(fs::temp_directory_path() / ("qn-dns-" + std::to_string(::getpid())));
  RecordingLogger logger_;
  ManualClock clock_;
  std::atomic<int> published_{0};
  std::unique_ptr<clientos::PowerShellRunner> runner_;
  std::shared_ptr<DNSManager> dns_;
};

// Covers domain parsing, how the rules and the search list are built, and what a clear takes back.
TEST_F(DnsTest, RulesAndSearchDomainsPerServerAndOnlyOursAreTakenBack) {
  auto key = registry_.CreateKey(interfaceKey());
  ASSERT_TRUE(key.ok());
  ASSERT_TRUE(key->SetStringValue("SearchList", "user.example").ok());
  make([](const std::string&) -> Result<std::string> { return std::string("[]"); });
  // The first server's empty domain is dropped and ".lab.example" keeps its single dot; the second
  // server repeats corp.example, so only other.example is new for it.
  auto config = withServers({server("10.0.0.53", "corp.example,,.lab.example"),
                             server("10.0.1.53", "corp.example,other.example"), server("10.0.2.53", "")});
  EXPECT_TRUE(dns_->ConfigureDNS(config).ok());

  // Each name gets a leading dot when it has none, so "corp.example" is stored as ".corp.example".
  EXPECT_EQ(ruleNames(kLocalPolicyBase, 0), (std::vector<std::string>{".corp.example", ".lab.example"}));
  // A domain already claimed by an earlier server is not written again, which leaves this rule
  // with one name.
  EXPECT_EQ(ruleNames(kLocalPolicyBase, 1), (std::vector<std::string>{".other.example"}));
  EXPECT_FALSE(ruleNames(kLocalPolicyBase, 2)) << "a server without domains writes no rule";
  auto rule = registry_.OpenKey(std::string(kLocalPolicyBase) + RuleIdentifier(1), platform::RegistryAccess::kRead);
  ASSERT_TRUE(rule.ok());
  EXPECT_EQ(rule->GetStringValue("GenericDNSServers").value_or(""), "10.0.1.53");
  EXPECT_EQ(rule->GetIntegerValue("Version").value_or(0), 2u);
  EXPECT_EQ(rule->GetIntegerValue("ConfigOptions").value_or(0), 8u);
  // The user's entry stays first; the domains follow as written, each listed once, so
  // ".lab.example" keeps its dot here.
  EXPECT_EQ(searchList().value_or(""), "user.example,corp.example,.lab.example,other.example");
  // No group-policy key exists in this registry, so nothing is announced.
  EXPECT_EQ(published_, 0) << "no group policy here";

  // The same configuration again changes nothing but the hosts section.
  auto before = readFile(hosts_);
  // An identical configuration leaves rules 0 and 1 as they are, so identifier 2 stays free.
  EXPECT_TRUE(dns_->ConfigureDNS(config).ok());
  EXPECT_EQ(readFile(hosts_), before);
  EXPECT_FALSE(ruleNames(kLocalPolicyBase, 2));

  EXPECT_TRUE(dns_->ClearDNS().ok());
  EXPECT_FALSE(ruleNames(kLocalPolicyBase, 0));
  EXPECT_FALSE(ruleNames(kLocalPolicyBase, 1));
  EXPECT_EQ(searchList().value_or(""), "user.example");
  // The clear restores the file byte for byte, including the user's trailing newline.
  EXPECT_EQ(readFile(hosts_), "127.0.0.1 localhost\n# the user's own line\n");
}

// With the group-policy key present, each server takes two identifiers, local then group policy,
// so 20 identifiers cover only 10 of the 11 servers.
TEST_F(DnsTest, GroupPolicyRulesMirrorTheLocalOnesUpToTwentyIdentifiers) {
  ASSERT_TRUE(registry_.CreateKey(kGroupPolicyKey).ok());
  make([](const std::string&) -> Result<std::string> { return std::string("[]"); });
  std::vector<models::DNSServerConfig> servers;
  for (int i = 0; i < 11; ++i) servers.push_back(server(fmt::format("10.0.{}.53", i), fmt::format("d{}.example", i)));
  EXPECT_TRUE(dns_->ConfigureDNS(withServers(servers)).ok());
  std::string gp = std::string(kGroupPolicyKey) + "\\";
  for (std::size_t i = 0; i < 10; ++i) {
    SCOPED_TRACE(i);
    auto want = std::vector<std::string>{fmt::format(".d{}.example", i)};
    // Server i uses local identifier 2i and group-policy identifier 2i+1; server 9, for example,
    // uses 18 and 19.
    EXPECT_EQ(ruleNames(kLocalPolicyBase, 2 * i), want);
    EXPECT_EQ(ruleNames(gp, 2 * i + 1), want);
  }
  // The logged count is the identifier limit, not the number of servers.
  EXPECT_TRUE(logger_.Has("error", "More dns servers configured then supported: 20"));

  // The clear that came first (the servers changed) announces the change after a second,
  // and the check again before it reads the rules.
  clock_.Advance(2s);
  EXPECT_TRUE(eventually([&] { return published_ == 2; })) << published_;
  EXPECT_TRUE(eventually([&] { return dns_->GetSplitDNSState().has_value(); }));
  EXPECT_TRUE(dns_->GetSplitDNSState()->IsGroupPolicy);

  // The eleventh server never counted as applied: the next configuration starts over.
  EXPECT_TRUE(dns_->ConfigureDNS(withServers(servers)).ok());
  // Identifier 19 holds a rule again, which shows the servers were rewritten rather than counted
  // as already in place.
  EXPECT_TRUE(ruleNames(gp, 19).has_value());
  EXPECT_TRUE(dns_->ClearDNS().ok());
  EXPECT_FALSE(ruleNames(gp, 19).has_value());
  int before = published_;
  // One second is enough for the clear's own announcement, which comes before the two-second
  // check.
  clock_.Advance(1s);
  EXPECT_TRUE(eventually([&] { return published_ > before; }));
}

// Only the 20 fixed identifiers are removed; a rule under any other identifier belongs to someone
// else and stays.
TEST_F(DnsTest, RulesLeftByAnEarlierRunAreRemovedAtStart) {
  ASSERT_TRUE(registry_.CreateKey(kGroupPolicyKey).ok());
  std::string gp = std::string(kGroupPolicyKey) + "\\";
  ASSERT_TRUE(registry_.CreateKey(std::string(kLocalPolicyBase) + RuleIdentifier(3)).ok());
  ASSERT_TRUE(registry_.CreateKey(gp + RuleIdentifier(19)).ok());
  std::string foreign = std::string(kLocalPolicyBase) + "{11111111-2222-3333-4444-555555555555}";
  ASSERT_TRUE(registry_.CreateKey(foreign).ok());
  make([](const std::string&) -> Result<std::string> { return std::string("[]"); });
  EXPECT_FALSE(registry_.OpenKey(std::string(kLocalPolicyBase) + RuleIdentifier(3), platform::RegistryAccess::kRead).ok());
  EXPECT_FALSE(registry_.OpenKey(gp + RuleIdentifier(19), platform::RegistryAccess::kRead).ok());
  EXPECT_TRUE(registry_.OpenKey(foreign, platform::RegistryAccess::kRead).ok());
  // One announcement follows because a group-policy rule was removed at start.
  EXPECT_EQ(published_, 1);
}

// The state stays empty until the check, two seconds after the last rule write, has read what
// Windows reports.
TEST_F(DnsTest, SplitDnsStateFollowsTheRulesWindowsReports) {
  make();
  auto config = withServers({server("10.0.0.53", "corp.example,lab.example")});
  EXPECT_TRUE(dns_->ConfigureDNS(config).ok());
  EXPECT_FALSE(dns_->GetSplitDNSState());
  clock_.Advance(2s);
  ASSERT_TRUE(eventually([&] { return dns_->GetSplitDNSState().has_value(); }));
  auto state = *dns_->GetSplitDNSState();
  EXPECT_EQ(state.Status, 0u);
  // Each rule in force appears as "namespace,server;", in the order they are reported.
  EXPECT_EQ(state.ActualPolicies, ".corp.example,10.0.0.53;.lab.example,10.0.0.53;");
  EXPECT_FALSE(state.IsGroupPolicy);

  // A rule that is not in force keeps the status at 1 until a check sees it.
  std::ofstream(root_ / "dns-server.json") << R"({"nrptHidden": [".other.example"]})";
  // The file written above lists .other.example as hidden, so the reported rules leave it out
  // while the configuration still asks for it.
  ASSERT_TRUE(dns_->ConfigureDNS(withServers({server("10.0.0.53", "corp.example,lab.example"),
                                              server("10.0.9.53", "other.example")}))
                  .ok());
  clock_.Advance(2s);
  // Status 1 means a configured rule is not among those reported; ActualPolicies lists only what
  // was reported.
  ASSERT_TRUE(eventually([&] { return dns_->GetSplitDNSState()->Status == 1; }));
  EXPECT_EQ(dns_->GetSplitDNSState()->ActualPolicies, ".corp.example,10.0.0.53;.lab.example,10.0.0.53;");
}

// The three calls return a valid listing, text that is not JSON, and a timeout, in that order.
TEST_F(DnsTest, UnreadableRuleListingKeepsThePreviousState) {
  std::atomic<int> calls{0};
  make([&](const std::string&) -> Result<std::string> {
    ++calls;
    if (calls == 1) return std::string(R"([{"namespace":".corp.example","nameservers":{"ipaddresstostring":"10.0.0.53"}}])");
    if (calls == 2) return std::string("not json");
    return Error("powershell command timed out after 10 s", ErrorKind::kDeadlineExceeded);
  });
  auto config = withServers({server("10.0.0.53", "corp.example")});
  for (int i = 0; i < 3; ++i) {
    // Appending i commas changes the domains text without changing the domains, so each pass
    // rewrites the rule and schedules a fresh check.
    EXPECT_TRUE(dns_->ConfigureDNS(withServers({server("10.0.0.53", "corp.example" + std::string(i, ','))})).ok());
    clock_.Advance(2s);
    ASSERT_TRUE(eventually([&] { return calls == i + 1; }));
  }
  ASSERT_TRUE(eventually([&] { return logger_.Has("error", "Couldn't retrieve NRPT policies"); }));
  EXPECT_TRUE(logger_.Has("error", "Couldn't parse NRPT policies"));
  // Neither failure replaces the state taken from the first, readable listing.
  EXPECT_EQ(dns_->GetSplitDNSState()->ActualPolicies, ".corp.example,10.0.0.53;");
}

// Five checks fail in a row and the sixth succeeds; repeated failures must not fill the log.
TEST_F(DnsTest, RuleListingThatKeepsFailingIsLoggedOnceUntilItIsReadAgain) {
  std::atomic<int> calls{0};
  std::atomic<bool> failing{true};
  make([&](const std::string&) -> Result<std::string> {
    ++calls;
    if (failing) return Error("powershell command timed out after 10 s", ErrorKind::kDeadlineExceeded);
    return std::string(R"([{"namespace":".corp.example","nameservers":{"ipaddresstostring":"10.0.0.53"}}])");
  });
  // Each configuration writes the rule again (its domains text differs), and a check follows.
  for (int i = 0; i < 6; ++i) {
    // The switch comes before the sixth configuration, so only its check reads the listing.
    if (i == 5) failing = false;
    EXPECT_TRUE(dns_->ConfigureDNS(withServers({server("10.0.0.53", "corp.example" + std::string(i, ','))})).ok());
    clock_.Advance(2s);
    ASSERT_TRUE(eventually([&] { return calls == i + 1; }));
  }
  ASSERT_TRUE(eventually([&] { return dns_->GetSplitDNSState().has_value(); }));
  const std::string failure = "Couldn't retrieve NRPT policies: powershell command timed out after 10 s";
  std::vector<std::string> listing;
  for (const auto& l : logger_.Lines("error")) {
    if (l.find("NRPT") != std::string::npos) listing.push_back(l);
  }
  // One line for the first failure and one on recovery; "5 failures in 10s" matches five checks,
  // each two seconds of clock apart.
  EXPECT_EQ(listing, (std::vector<std::string>{failure, "works again after 5 failures in 10s: " + failure}))
      << logger_.All();
}

// Only assets and host entries reach the section; bad names and bad addresses are logged and
// skipped.
TEST_F(DnsTest, HostsSectionHoldsCheckedNamesOfAssetsAndHostEntries) {
  make([](const std::string&) -> Result<std::string> { return std::string("[]"); });
  auto config = withServers({server("10.0.5.53", "corp.example", true)});
  models::PeerConfig asset;
  asset.IsAsset = true;
  asset.Hostname = "pc1.corp.example";
  // The first allowed address is the peer's tunnel address; the /16 route is not used.
  asset.AllowedIps = "100.64.0.5,10.1.0.0/16";
  models::PeerConfig notAsset = asset;
  notAsset.IsAsset = false;
  notAsset.Hostname = "pc2";
  models::PeerConfig badName = asset;
  badName.Hostname = "pc3 evil";
  config.Peers = {asset, notAsset, badName};
  models::HostConfig many;
  many.IpAddress = "10.8.0.5";
  // Twelve names on one address split into lines of five, five and two.
  for (int i = 1; i <= 12; ++i) many.DNSNames.push_back("h" + std::to_string(i));
  // dns.corp.example sits on the address of the server with excludeHosts set and is left out;
  // names with a newline or a space are dropped while ok.example stays.
  config.Hosts = {many,
                  {{"dns.corp.example"}, "10.0.5.53"},
                  {{"ok.example", "bad\nname", "127.0.0.1 injected"}, "10.8.0.6"},
                  {{"nowhere.example"}, "10.8.0.x"}};
  EXPECT_TRUE(dns_->ConfigureDNS(config).ok());
  EXPECT_EQ(section(),
            "100.64.0.5       pc1.corp.example pc1\n"
            "10.8.0.5         h1 h2 h3 h4 h5\n"
            "10.8.0.5         h6 h7 h8 h9 h10\n"
            "10.8.0.5         h11 h12\n"
            "10.8.0.6         ok.example\n");
  EXPECT_TRUE(logger_.Has("error", "pc3 evil"));
  EXPECT_TRUE(logger_.Has("error", "10.8.0.x is not an IP address"));
  // The section follows the user's lines after a blank line, and the file ends on the end marker
  // with no newline.
  EXPECT_TRUE(readFile(hosts_).starts_with("127.0.0.1 localhost\n# the user's own line\n\n# Quenloft Tunnel Hosts\n"));
  EXPECT_TRUE(readFile(hosts_).ends_with("\n# End of Quenloft Tunnel Hosts"));
}

// A /32 or /128 prefix counts as a single address; any other prefix names the peer in the error.
TEST_F(DnsTest, HostsSectionTakesAPeerAddressWithAHostPrefixAndNamesAPeerWithAnyOtherPrefix) {
  make([](const std::string&) -> Result<std::string> { return std::string("[]"); });
  auto config = withServers({server("10.0.5.53", "corp.example", true)});
  struct Peer {
    const char* hostname;
    const char* allowed;
  } peers[] = {
      {"pc1.corp.example", "100.64.0.5/32,10.1.0.0/16"},
      {"pc2", "fd00::6/128"},
      {"pc3", "100.64.0.0/24,10.1.0.0/16"},
      {"dns", "10.0.5.53/32"},  // excluded like the bare address
  };
  for (std::size_t i = 0; i < std::size(peers); ++i) {
    models::PeerConfig p;
    // The last byte is i+1, so the third peer's id ends in 03, as the expected error shows.
    p.Id = Uuid(std::array<std::uint8_t, 16>{0xab, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                             static_cast<std::uint8_t>(i + 1)});
    p.IsAsset = true;
    p.Hostname = peers[i].hostname;
    p.AllowedIps = peers[i].allowed;
    config.Peers.emplace_back(p);
  }
  EXPECT_TRUE(dns_->ConfigureDNS(config).ok());
  EXPECT_EQ(section(),
            "100.64.0.5       pc1.corp.example pc1\n"
            "fd00::6          pc2\n");
  // The error cites the allowed-address entry, prefix included, together with the peer's id.
  EXPECT_TRUE(logger_.Has("error", "hosts file: peer ab000000-0000-0000-0000-000000000003: tunnel address "
                                   "\"100.64.0.0/24\" is not an address"))
      << logger_.All();
  EXPECT_FALSE(logger_.Has("error", "is not an IP address")) << logger_.All();
}

// The traced cases show that a clear removes from the start marker through the end marker that
// follows it, together with one newline before the start; with no end marker it removes everything
// up to the end of the file.
TEST_F(DnsTest, HostsSectionIsFoundWhereverItIsAndTheRestOfTheFileStays) {
  make([](const std::string&) -> Result<std::string> { return std::string("[]"); });
  struct Case {
    const char* what;
    std::string before;
    std::string after;  // after ClearDNS
  } cases[] = {
      {"at the very start", "# Quenloft Tunnel Hosts\n1.1.1.1 old\n\n# End of Quenloft Tunnel Hosts\n10.0.0.1 mine\n",
       "\n10.0.0.1 mine\n"},
      {"between the user's lines", "a\n# Quenloft Tunnel Hosts\n1.1.1.1 old\n# End of Quenloft Tunnel Hosts\nb\n",
       "a\nb\n"},
      {"a stray end marker before the start", "# End of Quenloft Tunnel Hosts\nkeep\n# Quenloft Tunnel Hosts\n1.1.1.1 old\n\n# End of Quenloft Tunnel Hosts",
       "# End of Quenloft Tunnel Hosts\nkeep"},
      {"no end marker", "keep\n# Quenloft Tunnel Hosts\n1.1.1.1 old\n", "keep"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::ofstream(hosts_, std::ios::trunc) << c.before;
    EXPECT_TRUE(dns_->ClearDNS().ok());
    EXPECT_EQ(readFile(hosts_), c.after);
  }
  // The last case left "keep" with no section, so this clear has nothing to remove and fails.
  auto none = dns_->ClearDNS();
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Text(), "comment to mark start for truncation not found");

  // Nothing but the file itself is left in its folder: the rewrite renames a finished copy.
  std::size_t entries = 0;
  // Exactly one entry, the hosts file, shows that no temporary copy is left behind.
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(root_ / "etc")) ++entries;
  EXPECT_EQ(entries, 1u);
}

// A missing hosts file stays missing: each configuration reads it once, says where it
// looked, and does not wait for tries that cannot succeed.
TEST_F(DnsTest, MissingHostsFileFailsAtOnceNamingItsPath) {
  // Covers both paths that read the hosts file: the clear that runs when servers change, and the
  // update that follows.
  make([](const std::string&) -> Result<std::string> { return std::string("[]"); });
  // A server applied while the file is there, so that the next configuration clears first.
  ASSERT_TRUE(dns_->ConfigureDNS(withServers({server("10.0.0.53", "corp.example")})).ok());
  // The check is the only timer, so once it has run, any later timer must come from a retry.
  clock_.Advance(2s);  // the rule's check: no timer is left
  ASSERT_EQ(clock_.PendingTimers(), 0u);
  fs::remove(hosts_);
  struct Case {
    const char* name;
  } cases[] = {{"servers gone: the clear finds it missing"}, {"servers unchanged: only the update reads it"}};
  // The first case clears because the applied server goes away; in the second the empty server
  // list is unchanged, so only the update reads the file.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t logged = logger_.Count(hosts_.string());
    std::atomic<bool> done{false};
    Status result;
    int retries = 0;
    {
      std::jthread configure([&] {
        result = dns_->ConfigureDNS(withServers({}));
        done = true;
      });
      // A pause between tries is a timer on the clock: count it and let it pass.
      for (auto until = std::chrono::steady_clock::now() + 60s; !done && std::chrono::steady_clock::now() < until;) {
        // Any pending timer during ConfigureDNS would be a pause between retries; it is counted
        // and the clock moved past it.
        if (clock_.PendingTimers() > 0) {
          ++retries;
          clock_.Advance(300ms);
        }
        std::this_thread::sleep_for(1ms);
      }
    }
    ASSERT_FALSE(result.ok());
    // The error gives the path it tried to open.
    EXPECT_EQ(result.error().Text(), "open " + hosts_.string() + ": the hosts file does not exist");
    // No retry pauses, and exactly one log line naming the path per configuration.
    EXPECT_EQ(retries, 0);
    EXPECT_EQ(logger_.Count(hosts_.string()), logged + 1);
  }
  // Neither path recreates the file.
  EXPECT_FALSE(fs::exists(hosts_)) << "a missing hosts file is not created";
}

}  // namespace
}  // namespace qn::wireguard
