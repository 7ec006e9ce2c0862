/*
 * Points name resolution for the tunnel's domains at its DNS servers, using Windows
 * name-resolution policy rules in the registry. It also adds those domains to the adapter's search
 * list and keeps a marked section of the hosts file with the tunnel's host names. DnsConfig
 * records the registry paths and search domains it wrote, so that ClearDNS removes only those;
 * ConfigureDNS clears first whenever the server set changed. A shared CheckState outlives any one
 * call: after a rule write, a debounced timer starts a task that lists the policies in force
 * through PowerShell and stores the split-DNS status that GetSplitDNSState returns. The destructor
 * marks that state closed and waits for its tasks.
 */
#include "internal/client/wireguard/dns.h"

#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <vector>

#include <fmt/format.h>

#include "internal/client/util/net_interfaces.h"
#include "internal/ip/dns_name.h"
#include "internal/models/config.h"
#include "internal/platform/file_io.h"
#include "internal/platform/hosts_file.h"
#include "internal/platform/ip_helper.h"
#include "internal/platform/wnf.h"
#include "internal/util/clientos/powershell.h"
#include "internal/util/debug/repeats.h"
#include "internal/util/file/file.h"
#include "internal/util/ipc/task_group.h"
#include "internal/util/json/codec.h"
#include "internal/util/types/text.h"

namespace qn::wireguard {

// The same n always gives the same text, so rules written by one run can be found and deleted by a
// later one; n ranges over 0 to kRuleIdentifiers - 1.
std::string RuleIdentifier(std::size_t n) {
  return fmt::format("{{0A4E1209-7896-4BA9-B542-35BF1D4A{:04X}}}", 0x8973 + n);
}

// Returned by rewriteHosts when asked to remove a section that the file does not contain;
// isMissingHostsFile tells it apart from a missing file, even though both carry kNotFound.
Error ErrNoHostsSection() { return Error("comment to mark start for truncation not found", ErrorKind::kNotFound); }

namespace {

using namespace std::chrono_literals;

// @() keeps the JSON an array even when there is exactly one policy, so it always decodes into the
// vector of SplitDnsPolicy.
constexpr const char* kNrptQuery =
    "\n$policies = Get-DnsClientNrptPolicy | Select Namespace, NameServers\nConvertTo-Json -Compress @($policies)\n";
constexpr std::string_view kGroupPolicyBase = "SOFTWARE\\Policies\\Microsoft\\Windows NT\\DNSClient\\DnsPolicyConfig\\";
constexpr std::string_view kTcpipInterfaces = "SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces\\";

struct SplitDnsNameServer {
  std::string IPAddressToString;
  static constexpr auto JsonFields() { return std::tuple{json::F("IPAddressToString", &SplitDnsNameServer::IPAddressToString)}; }
};

struct SplitDnsPolicy {
  std::string Namespace;
  SplitDnsNameServer NameServers;
  static constexpr auto JsonFields() {
    return std::tuple{json::F("Namespace", &SplitDnsPolicy::Namespace), json::F("NameServers", &SplitDnsPolicy::NameServers)};
  }
  std::string hash() const { return Namespace + "," + NameServers.IPAddressToString; }
};

// What the check timer and its task share with the manager; they may outlive a call.
struct CheckState {
  interfaces::ClientLogger* logger = nullptr;
  std::function<Result<std::string>(const std::string&)> powershell;
  std::function<void()> publish;
  bool isGroupPolicy = false;
  // A listing that keeps failing the same way is said once, then counted.
  std::unique_ptr<debug::RepeatedFailures> failures;

  std::mutex mu;
  // Filled by configureDNS and drained by checkState as the policy listing shows each pair in
  // force, so an empty map means every written rule was seen.
  std::map<std::string, std::string> configuredPolicies;  // namespace to server, not yet seen
  std::vector<std::string> usedRegistryPaths;
  std::optional<models::SplitDnsState> splitDnsState;
  std::shared_ptr<Timer> timer;
  // Bumped by each scheduleCheck; a timer callback or installer whose number is no longer current
  // knows a newer timer replaced it.
  std::uint64_t timerGeneration = 0;
  bool closed = false;
  TaskGroup checks;

  // Runs on a checks task. PowerShell and JSON parsing happen without the lock, which is taken
  // only to update the shared fields.
  void checkState() {
    auto out = powershell(kNrptQuery);
    if (!out) {
      auto line = fmt::format("Couldn't retrieve NRPT policies: {}", out.error().Text());
      if (failures->Failed(line)) logger->Error("{}", line);
      return;
    }
    std::vector<SplitDnsPolicy> rows;
    if (auto s = json::Unmarshal(*out, rows); !s.ok()) {
      auto line = fmt::format("Couldn't parse NRPT policies: {}", s.error().Text());
      if (failures->Failed(line)) {
        logger->Error("{}", line);
        logger->Info("{}", *out);
      }
      return;
    }
    // Resets the repeat counter, so the next different failure is logged again.
    failures->Succeeded();
    std::string policies;
    for (const auto& r : rows) policies += r.hash() + ";";
    std::lock_guard lock(mu);
    for (const auto& r : rows) {
      auto it = configuredPolicies.find(r.Namespace);
      if (it != configuredPolicies.end() && it->second == r.NameServers.IPAddressToString) configuredPolicies.erase(it);
    }
    // Status 0 means each namespace-server pair written since the last clear has been seen in the
    // listing; 1 means at least one has not appeared yet.
    splitDnsState = models::SplitDnsState{.Status = configuredPolicies.empty() ? 0u : 1u,
                                          .ActualPolicies = policies,
                                          .IsGroupPolicy = isGroupPolicy};
  }
};

class DnsConfig : public DNSManager {
 public:
  DnsConfig(DNSManagerOptions o, platform::Registry registry, std::filesystem::path hostsFile, Clock& clock)
      : logger_(*o.logger),
        o_(std::move(o)),
        registry_(std::move(registry)),
        hostsFile_(std::move(hostsFile)),
        clock_(clock),
        state_(std::make_shared<CheckState>()) {
    state_->logger = &logger_;
    state_->powershell = o_.powershell;
    state_->publish = o_.publishGroupPolicyChange;
    // Whether the group-policy key can be opened decides, once for this object's life, if rules
    // are also written under the group-policy base and if changes are published.
    state_->isGroupPolicy = registry_.OpenKey(kGroupPolicyKey, platform::RegistryAccess::kRead).ok();
    state_->failures = std::make_unique<debug::RepeatedFailures>(
        [logger = &logger_](std::string_view s) { logger->Error("{}", s); }, clock_);
    // Runs before any configuration, so stale rules under the fixed identifiers cannot collide
    // with the keys this object creates.
    removeLeftRules();
  }

  ~DnsConfig() override {
    std::shared_ptr<Timer> timer;
    {
      std::lock_guard lock(state_->mu);
      // Once closed is set under the lock, a timer that fires later starts no new task, so Join
      // below waits only for tasks already started.
      state_->closed = true;
      timer = std::move(state_->timer);
    }
    // Stopped outside the lock, so that a firing callback, which itself takes mu, is never blocked
    // by this thread.
    if (timer) timer->Stop();
    state_->checks.Join();
  }

  Status ConfigureDNS(const models::ClientConfig& config) override {
    std::optional<Error> hostsMissing;
    // A changed server set removes all previous rules and search domains first. usedDNSServer_ is
    // then empty, so the loop below writes every server again.
    if (dnsServersChanged(config)) {
      if (auto s = ClearDNS(); !s.ok()) {
        logger_.Error("{}", s.error().Text());
        // Only a missing hosts file is kept. The no-section error that a clear returns on a file
        // without our section is just logged.
        if (isMissingHostsFile(s.error())) hostsMissing = s.error();
      }
    }
    std::set<std::string> excluded;
    const std::vector<models::DNSServerConfig> none;
    const auto& servers = config.Network ? config.Network->DNSServers : none;
    for (const auto& server : servers) {
      // Hosts whose address equals a server marked ExcludeHosts are left out of the hosts section.
      if (server.ExcludeHosts) excluded.insert(server.DNSServer);
    }
    for (const auto& server : servers) {
      auto it = usedDNSServer_.find(server.DNSServer);
      // Unchanged servers are skipped. A server that fails is not recorded, so the next call tries
      // it again.
      if (it != usedDNSServer_.end() && it->second == server.Domains) continue;
      if (auto s = configureDNS(server.DNSServer, server.Domains); !s.ok()) {
        logger_.Error("{}", s.error().Text());
        continue;
      }
      usedDNSServer_[server.DNSServer] = server.Domains;
    }
    // The clear has just found the file missing (and said so): reading it again tells nothing.
    if (hostsMissing) return *hostsMissing;
    return updateHostsLoop(config, excluded);
  }

  Status ClearDNS() override {
    std::vector<std::string> paths;
    {
      std::lock_guard lock(state_->mu);
      // Copied so that the registry deletes run without holding mu, which the check task also
      // takes.
      paths = state_->usedRegistryPaths;
    }
    for (const auto& path : paths) {
      // A key that is already gone counts as removed.
      if (auto s = registry_.DeleteKey(path); !s.ok() && !s.error().Is(platform::RegistryErrNotExist())) {
        logger_.Error("failed to delete key: {}", path);
        logger_.Error("{}", s.error().Text());
      }
    }
    {
      std::lock_guard lock(state_->mu);
      state_->configuredPolicies.clear();
      state_->usedRegistryPaths.clear();
    }
    clearSearchDomains();
    interfaceGUID_.clear();
    usedGUIDs_ = 0;
    usedDNSServer_.clear();
    if (state_->isGroupPolicy) {
      // Announces the policy change one second later on a checks task. The weak pointer lets the
      // callback see that the manager is gone, and closed keeps it from starting tasks after
      // destruction.
      clock_.AfterFunc(1s, [weak = std::weak_ptr<CheckState>(state_)] {
        auto state = weak.lock();
        if (!state) return;
        std::lock_guard lock(state->mu);
        // On a task the manager waits for, like the check.
        if (!state->closed) state->checks.Go([state] { state->publish(); });
      });
    }
    // Removes our hosts section. When the file has none, this returns ErrNoHostsSection, which
    // callers do not treat as a missing file.
    return rewriteHosts(std::nullopt);
  }

  std::optional<models::SplitDnsState> GetSplitDNSState() override {
    std::lock_guard lock(state_->mu);
    return state_->splitDnsState;
  }

 private:
  // A process that ended without clearing leaves its rules in force; the identifiers are
  // fixed, so every one of them is taken away before the first configuration.
  void removeLeftRules() {
    bool removedPolicy = false;
    for (std::size_t n = 0; n < kRuleIdentifiers; ++n) {
      for (std::string_view base : {kLocalPolicyBase, kGroupPolicyBase}) {
        std::string path = std::string(base) + RuleIdentifier(n);
        auto s = registry_.DeleteKey(path);
        if (s.ok()) {
          logger_.Info("Removed name-resolution rule {} left by an earlier run", path);
          removedPolicy = removedPolicy || base == kGroupPolicyBase;
        } else if (!s.error().Is(platform::RegistryErrNotExist())) {
          logger_.Error("failed to delete key: {}", path);
          logger_.Error("{}", s.error().Text());
        }
      }
    }
    // Publishes only when a key under the group-policy base was actually deleted and group policy
    // is in use.
    if (removedPolicy && state_->isGroupPolicy) state_->publish();
  }

  bool dnsServersChanged(const models::ClientConfig& config) const {
    // With no network section, this counts as changed only if some server is still in use.
    if (!config.Network) return !usedDNSServer_.empty();
    const auto& servers = config.Network->DNSServers;
    // A size mismatch alone means changed. Otherwise each server must be present with the same
    // domains string, compared as whole text, so reordered domains also count as changed.
    if (usedDNSServer_.size() != servers.size()) return true;
    for (const auto& s : servers) {
      auto it = usedDNSServer_.find(s.DNSServer);
      if (it == usedDNSServer_.end() || it->second != s.Domains) return true;
    }
    return false;
  }

  Status configureDNS(const std::string& server, const std::string& domains) {
    std::vector<std::string> namespaces;
    // For example, "corp.example,,.lab" yields the namespaces ".corp.example" and ".lab"; the
    // empty element between the commas is skipped.
    for (const auto& element : SplitText(domains, ',')) {
      if (element.empty()) continue;
      addSearchDomain(element);
      std::string ns = element.starts_with('.') ? element : "." + element;
      std::lock_guard lock(state_->mu);
      // try_emplace keeps the first server that claimed a namespace, so a later server listing the
      // same domain gets no rule for it.
      if (state_->configuredPolicies.try_emplace(ns, server).second) namespaces.push_back(ns);
    }
    if (namespaces.empty()) return Ok();
    if (auto s = configureDNSWithPath(kLocalPolicyBase, server, namespaces); !s.ok()) return s;
    // The group-policy rule takes its own identifier, since usedGUIDs_ is shared by both bases.
    if (state_->isGroupPolicy) return configureDNSWithPath(kGroupPolicyBase, server, namespaces);
    return Ok();
  }

  Status configureDNSWithPath(std::string_view base, const std::string& server,
                              const std::vector<std::string>& namespaces) {
    // The limit counts rules under both bases together, and it is checked before the index is
    // taken.
    if (usedGUIDs_ >= kRuleIdentifiers) {
      return Error(fmt::format("More dns servers configured then supported: {}\n", kRuleIdentifiers));
    }
    std::string path = std::string(base) + RuleIdentifier(usedGUIDs_++);
    auto key = registry_.CreateKey(path);
    if (!key) {
      logger_.Error("{}", key.error().Text());
      return key.error();
    }
    {
      std::lock_guard lock(state_->mu);
      // Recorded before the values are written, so ClearDNS also deletes a key left half written
      // by a failed set below.
      state_->usedRegistryPaths.push_back(path);
    }
    Status result = key->SetDWordValue("Version", 2);
    if (result.ok()) result = key->SetStringsValue("Name", namespaces);
    if (result.ok()) result = key->SetStringValue("GenericDNSServers", server);
    if (result.ok()) result = key->SetDWordValue("ConfigOptions", 8);
    if (!result.ok()) logger_.Error("{}", result.error().Text());
    // Scheduled even after a failed write, so the listing still reports what is actually in force.
    scheduleCheck();
    return result;
  }

  // One check, two seconds after the last rule of a burst was written.
  void scheduleCheck() {
    std::weak_ptr<CheckState> weak = state_;
    std::uint64_t generation;
    {
      std::lock_guard lock(state_->mu);
      // Each call takes a new generation. A burst of writes keeps pushing the check back, and only
      // the last timer runs.
      generation = ++state_->timerGeneration;
    }
    auto timer = clock_.AfterFunc(2s, [weak, generation] {
      auto state = weak.lock();
      if (!state) return;
      std::lock_guard lock(state->mu);
      // The timer field is cleared only if it still holds this timer, so a newer one is not
      // dropped.
      if (state->timerGeneration == generation) state->timer.reset();
      if (state->closed) return;
      // PowerShell may take seconds: not on the clock's own thread.
      state->checks.Go([state] {
        if (state->isGroupPolicy) state->publish();
        state->checkState();
      });
    });
    std::shared_ptr<Timer> previous;
    {
      std::lock_guard lock(state_->mu);
      // Installs this timer only if no later call has bumped the generation in the meantime.
      // Otherwise a newer timer is already set, and this one is stopped.
      if (state_->timerGeneration == generation) {
        previous = std::exchange(state_->timer, timer);
      } else {
        timer->Stop();
      }
    }
    // The replaced timer is stopped outside the lock, for the same reason as in the destructor.
    if (previous) previous->Stop();
  }

  Result<platform::RegistryKey> openInterfaceKey() {
    // The key exists for every adapter on Windows; the stand-in machine makes it at first use.
    auto key = registry_.CreateKey(std::string(kTcpipInterfaces) + interfaceGUID_);
    if (!key) {
      logger_.Error("Couldn't open registry key for interface GUID ({}): {}", interfaceGUID_, key.error().Text());
    }
    return key;
  }

  void addSearchDomain(const std::string& domain) {
    // The adapter's GUID is looked up once and cached until ClearDNS. Without it, no search domain
    // is added.
    if (interfaceGUID_.empty() && !updateInterfaceGuid().ok()) return;
    if (domains_.contains(domain)) return;
    auto key = openInterfaceKey();
    if (!key) return;
    std::string value = domain;
    auto old = key->GetStringValue("SearchList");
    if (!old) {
      logger_.Error("Couldn't read search domains: {}", old.error().Text());
    } else if (!old->empty()) {
      auto list = SplitText(*old, ',');
      if (std::find(list.begin(), list.end(), domain) != list.end()) {
        logger_.Debug("Domain already in SearchList: {}", domain);
        // A domain that another program put in the list is not added to domains_, so
        // clearSearchDomains leaves it there.
        return;
      }
      list.push_back(domain);
      value = JoinText(list, ',');
    }
    if (auto s = key->SetStringValue("SearchList", value); !s.ok()) {
      logger_.Error("{}", s.error().Text());
      return;
    }
    domains_.insert(domain);
  }

  // Takes out the domains this manager added; the others' stay.
  void clearSearchDomains() {
    // The set is emptied before any registry work, so a clear that fails is not tried again by the
    // next one.
    auto ours = std::exchange(domains_, {});
    if (interfaceGUID_.empty() || ours.empty()) return;
    auto key = openInterfaceKey();
    if (!key) return;
    auto old = key->GetStringValue("SearchList");
    if (!old) return;
    std::vector<std::string> kept;
    for (auto& d : SplitText(*old, ',')) {
      // For example, a list of "a.com,corp.x" with ours = {corp.x} becomes "a.com"; when nothing
      // is left, the value is deleted instead of being written empty.
      if (!d.empty() && !ours.contains(d)) kept.push_back(std::move(d));
    }
    Status s = kept.empty() ? key->DeleteValue("SearchList") : key->SetStringValue("SearchList", JoinText(kept, ','));
    if (!s.ok()) logger_.Error("failed to delete IPv4 search key: {}", s.error().Text());
  }

  Status updateInterfaceGuid() {
    // Device name to LUID to GUID, then to the GUID's registry text form, which is the subkey name
    // under kTcpipInterfaces.
    auto luid = o_.getLuid(o_.deviceName);
    if (!luid) {
      logger_.Error("Couldn't retrieve interface: {}", luid.error().Text());
      return luid.error();
    }
    auto guid = o_.luidToGuid(*luid);
    if (!guid) {
      logger_.Error("Couldn't retrieve global identifier for local identifier ({}): {}", *luid, guid.error().Text());
      return guid.error();
    }
    interfaceGUID_ = clientutil::GuidRegistryText(*guid);
    return Ok();
  }

  Status updateHostsLoop(const models::ClientConfig& config, const std::set<std::string>& excluded) {
    std::string section = hostsSection(config, excluded);
    Status result;
    // Up to five writes, with a 300 ms pause after each failure.
    for (int attempt = 1; attempt <= 5; ++attempt) {
      result = rewriteHosts(section);
      // Departure from five tries for every failure: the tries are for a file that another
      // program holds for a moment; a missing one stays missing, so it fails at once.
      if (result.ok() || isMissingHostsFile(result.error())) return result;
      SleepWithContext(Scope::Root(clock_), 300ms);
    }
    return result;
  }

  void writeHostLines(std::string& out, const std::string& address, const std::vector<std::string>& names) {
    if (!ip::Addr::Parse(address)) {
      logger_.Error("hosts file: {} is not an IP address, its names are left out", address);
      return;
    }
    std::vector<std::string> valid;
    for (const auto& n : names) {
      if (ip::IsDnsName(n)) {
        valid.push_back(n);
      } else {
        logger_.Error("hosts file: {} is not a host name, left out", n);
      }
    }
    // At most five names per line. For example, seven names give one line of five and one of two,
    // each led by the address padded to 16 columns.
    for (std::size_t i = 0; i < valid.size(); i += 5) {
      std::vector<std::string> line(valid.begin() + static_cast<std::ptrdiff_t>(i),
                                    valid.begin() + static_cast<std::ptrdiff_t>(std::min(valid.size(), i + 5)));
      out += fmt::format("{:<16} {}\n", address, JoinText(line, ' '));
    }
  }

  std::string hostsSection(const models::ClientConfig& config, const std::set<std::string>& excluded) {
    std::string lines;
    for (const auto& peer : config.Peers) {
      if (!peer || !peer->IsAsset || peer->Hostname.empty()) continue;
      std::vector<std::string> names{peer->Hostname};
      // Also maps the short name before the first dot, so "db.corp.x" gives the names "db.corp.x"
      // and "db".
      if (auto dot = peer->Hostname.find('.'); dot != std::string::npos) names.push_back(peer->Hostname.substr(0, dot));
      auto address = models::PeerTunnelAddress(*peer);
      if (!address) {
        logger_.Error("hosts file: {}, its names are left out", address.error().Text());
        continue;
      }
      // Peers whose tunnel address is excluded are skipped before any parsing, just like the
      // configured hosts below.
      if (excluded.contains(*address)) continue;
      writeHostLines(lines, *address, names);
    }
    for (const auto& host : config.Hosts) {
      if (excluded.contains(host.IpAddress)) continue;
      writeHostLines(lines, host.IpAddress, host.DNSNames);
    }
    // The leading newline puts the start marker on its own line, even when the kept text lacks a
    // final newline.
    return fmt::format("\n{}\n{}\n{}", kHostsStart, lines, kHostsEnd);
  }

  // The hosts file without our section, and with the new one at its end when given. The
  // file is replaced as a whole, so that a crash leaves either the old or the new file.
  Status rewriteHosts(const std::optional<std::string>& section) {
    std::ifstream in(hostsFile_, std::ios::binary);
    if (!in) {
      auto kind = platform::PathKindOf(hostsFile_);
      bool missing = kind.ok() && *kind == platform::PathKind::kMissing;
      Error e = missing ? Error(fmt::format("open {}: the hosts file does not exist", hostsFile_.string()),
                                ErrorKind::kNotFound)
                        : Error(fmt::format("open {}: cannot read the hosts file", hostsFile_.string()), ErrorKind::kIo);
      // Logged only when writing. During a clear, the caller decides what to report.
      if (section) logger_.Error("{}", e.Text());
      return e;
    }
    std::ostringstream buf;
    buf << in.rdbuf();
    std::string text = buf.str();
    in.close();

    std::string startMarker = "\n" + std::string(kHostsStart);
    // The marker counts only at the start of the file or of a line. The newline before it is cut
    // off along with the section, and the section added later brings its own newline back.
    std::size_t start = text.starts_with(kHostsStart) ? 0 : text.find(startMarker);
    bool found = start != std::string::npos;
    std::string kept = text;
    if (found) {
      std::size_t end = text.find("\n" + std::string(kHostsEnd), start + 1);
      kept = text.substr(0, start);
      // Skips the newline and the end marker. Without an end marker, everything from the start
      // marker on is dropped.
      if (end != std::string::npos) kept += text.substr(end + 1 + kHostsEnd.size());
    }
    if (!section && !found) return ErrNoHostsSection();
    if (section) kept += *section;
    std::error_code ec;
    auto perms = std::filesystem::status(hostsFile_, ec).permissions();
    // Keeps the file's current permission bits, or 0644 when they cannot be read.
    auto mode = ec ? 0644u : static_cast<std::uint32_t>(perms) & 07777u;
    if (auto s = file::WriteFile(hostsFile_, kept, mode); !s.ok()) {
      logger_.Error("{}", s.error().Text());
      return s;
    }
    return Ok();
  }

  static bool isMissingHostsFile(const Error& e) {
    return e.HasKind(ErrorKind::kNotFound) && !e.Is(ErrNoHostsSection());
  }

  interfaces::ClientLogger& logger_;
  DNSManagerOptions o_;
  platform::Registry registry_;
  std::filesystem::path hostsFile_;
  Clock& clock_;
  std::shared_ptr<CheckState> state_;
  // Touched only by ConfigureDNS and ClearDNS, which never run at the same time.
  std::map<std::string, std::string> usedDNSServer_;
  // Counts rule identifiers taken since the last clear, under both bases together.
  std::size_t usedGUIDs_ = 0;
  // Only the search domains this object added, which are the ones clearSearchDomains takes out.
  std::set<std::string> domains_;
  std::string interfaceGUID_;
};

}  // namespace

std::shared_ptr<DNSManager> NewDNSManager(DNSManagerOptions o) {
  interfaces::ClientLogger* logger = o.logger;
  // Each unset option gets its platform default, so tests can replace any one of them alone.
  if (!o.powershell) o.powershell = clientos::RunPowershellCommand;
  if (!o.publishGroupPolicyChange) {
    o.publishGroupPolicyChange = [logger] {
      auto r = platform::RtlPublishWnfStateData(kWnfGroupPolicyChange, nullptr, nullptr, 0, nullptr);
      if (!r) logger->Error("group policy change not announced: {}", r.error().Text());
    };
  }
  if (!o.getLuid) o.getLuid = [](std::string_view alias) { return clientutil::GetLuid(alias); };
  if (!o.luidToGuid) o.luidToGuid = platform::InterfaceLuidToGuid;
  platform::Registry registry = o.registry ? *o.registry : platform::LocalMachine();
  std::filesystem::path hosts = o.hostsFile ? *o.hostsFile : platform::HostsFilePath();
  // With no clock given, the system clock is used; a given clock must outlive the manager, which
  // keeps a reference to it.
  Clock& clock = o.clock ? *o.clock : SystemClock();
  return std::make_shared<DnsConfig>(std::move(o), std::move(registry), std::move(hosts), clock);
}

}  // namespace qn::wireguard
