/*
 * Runs the client's local DNS server and configures the machine's DNS Server role. DnsProvider
 * binds a DnsServer on the tunnel address, answers configured host names from a table, and sends
 * every other name to the resolver on the server's slow-answer tasks, logging failed lookups
 * through LookupFailures. ServerControl runs PowerShell commands that exclude a port range and set
 * up a client subnet, a zone scope, A records and a resolution policy, each time reading the
 * current state first and changing only what differs. ServiceProviderImpl hands configurations to
 * both.
 */
#include "internal/client/provider/provider.h"

#include <map>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "internal/client/interfaces/port_receiver.h"
#include "internal/client/provider/dns_server.h"
#include "internal/ip/dns_name.h"
#include "internal/models/config.h"
#include "internal/platform/net_socket.h"
#include "internal/util/clientos/powershell.h"
#include "internal/util/debug/repeats.h"
#include "internal/util/ipc/task_group.h"
#include "internal/util/json/codec.h"
#include "internal/util/types/text.h"

namespace qn::provider {

namespace {

using namespace std::chrono_literals;

// Each lookup handed to the resolver gets at most this long, counted from when the query arrived.
constexpr auto kLookupLimit = 5s;
constexpr const char* kTooManyLookups = "too many lookups in progress";

// ---- local DNS server ----

class DnsProvider {
 public:
  // clock_ is declared before lookupFailures_, so it is already bound when the failure groups are
  // built from it.
  explicit DnsProvider(const ProviderOptions& o)
      : logger_(*o.logger),
        resolve_(o.resolve),
        port_(o.dnsPort),
        clock_(o.clock ? *o.clock : SystemClock()),
        lookupFailures_(logger_, clock_) {}
  // Stop ends Serve on the serving task; Join then waits for that task, which still calls
  // stopIfCurrent on this object.
  ~DnsProvider() {
    Stop();
    serving_.Join();
  }

  // A configuration with the same address only swaps the host table under mu_, leaving the bound
  // server as it is; otherwise the old server is stopped, the handlers are registered again, a new
  // server is bound, and its Serve runs on serving_ under a new generation number.
  void Run(const models::ClientConfig& config) {
    auto table = hostTable(config.DNSProvider->Hosts);
    {
      std::lock_guard lock(mu_);
      // A new tunnel address needs a server bound to it.
      if (running_ && address_ == config.IpAddress) {
        hostNames_ = std::move(table);
        return;
      }
    }
    Stop();
    auto address = ip::Addr::Parse(config.IpAddress);
    // The root handler takes every name outside kHostsZone; the hosts-zone handler answers only
    // from the table and refuses the rest, so its names never reach the resolver.
    mux_->Handle(".", [this](const Scope& s, const DnsMessage& q, const DnsLater& later) {
      return answerDefault(s, q, later);
    });
    mux_->Handle(kHostsZone, [this](const Scope&, const DnsMessage& q, const DnsLater&) { return answerHosts(q); });
    // Bound here rather than on the serving task, so that a Stop right after this finds it.
    Result<std::unique_ptr<DnsServer>> server =
        address ? DnsServer::Listen(*address, port_, mux_, logger_, DnsServerOptions{.clock = &clock_})
                : Result<std::unique_ptr<DnsServer>>(Error("listen udp4 " + config.IpAddress + ":53: not an address"));
    // With no server bound, running_ stays false and the handlers are taken out, so the next Run
    // binds again even for the same address.
    if (!server) {
      logger_.Error("ListenAndServe failed: {}", server.error().Text());
      mux_->HandleRemove(kHostsZone);
      mux_->HandleRemove(".");
      return;
    }
    // Shared so the serving task keeps the server alive after stopIfCurrent has moved it out of
    // server_.
    std::shared_ptr<DnsServer> running = std::move(*server);
    std::uint64_t generation;
    {
      std::lock_guard lock(mu_);
      server_ = running;
      hostNames_ = std::move(table);
      running_ = true;
      address_ = config.IpAddress;
      generation = ++generation_;
    }
    serving_.Go([this, running, generation] {
      if (auto s = running->Serve(); !s.ok()) logger_.Error("ListenAndServe failed: {}", s.error().Text());
      stopIfCurrent(generation);
    });
  }

  void Stop() { stopIfCurrent(std::nullopt); }

 private:
  // Only the server of that generation, or whichever runs when none is given: the end of an
  // old server never stops a newer one.
  void stopIfCurrent(std::optional<std::uint64_t> generation) {
    // Example: a server of generation 1 replaced by generation 2 ends its Serve and calls this
    // with 1; since generation_ is 2, nothing is stopped.
    std::shared_ptr<DnsServer> server;
    {
      std::lock_guard lock(mu_);
      if (!server_ || (generation && *generation != generation_)) return;
      logger_.Info("Stop DNS Server");
      mux_->HandleRemove(kHostsZone);
      mux_->HandleRemove(".");
      // server_ is left empty, so a second Stop returns at the check above.
      server = std::move(server_);
      hostNames_.clear();
      running_ = false;
      address_.clear();
    }
    // Not under the lock: handlers still running take it, and the server ends only after them.
    server->Shutdown();
  }

  // Names are lowered and given the final dot, and a name without any dot goes into kHostsZone:
  // "DB" becomes "db." + kHostsZone + ".". An address that does not parse is kept as none, so the
  // name is present but fromTable returns none for it. Addresses are unmapped, so an IPv4-mapped
  // one counts as IPv4; a name listed twice keeps the later address.
  std::map<std::string, std::optional<ip::Addr>> hostTable(const std::vector<models::HostConfig>& hosts) {
    std::map<std::string, std::optional<ip::Addr>> table;
    for (const auto& h : hosts) {
      auto a = ip::Addr::Parse(h.IpAddress);
      if (!a) logger_.Error("Host IP: {} could not be parsed", h.IpAddress);
      for (const auto& name : h.DNSNames) {
        std::string n = LowerName(name);
        if (n.find('.') == std::string::npos) {
          n += std::string(".") + kHostsZone + ".";
        } else if (!n.ends_with('.')) {
          n += ".";
        }
        table[n] = a ? std::optional(a->Unmap()) : std::nullopt;
      }
    }
    return table;
  }

  // The host table's answer: none when the name is not in it or has no usable address.
  std::optional<DnsMessage> fromTable(const DnsMessage& q) {
    std::optional<ip::Addr> address;
    {
      std::lock_guard lock(mu_);
      // The key is lowered, but the answer record below repeats the name as the query wrote it.
      auto it = hostNames_.find(LowerName(q.questions[0].name));
      if (it == hostNames_.end() || !it->second) return std::nullopt;
      address = it->second;
    }
    DnsMessage r = ReplyTo(q);
    // A table name asked for another type, or mapped to an IPv6 address, gets a reply without
    // records instead of going to the resolver.
    if (wantsA(q) && address->Is4()) r.answers.push_back(ARecord(q.questions[0].name, address->As4()));
    return r;
  }

  static bool wantsA(const DnsMessage& q) {
    return q.questions[0].type == kTypeA || q.questions[0].type == kTypeANY;
  }

  static DnsMessage refused(const DnsMessage& q) {
    DnsMessage r = ReplyTo(q);
    r.header.rcode = kRcodeRefused;
    return r;
  }

  std::optional<DnsMessage> answerHosts(const DnsMessage& q) {
    // With no question there is no name to look up: the bare reply skeleton is sent, its rcode
    // left at NoError.
    if (q.questions.empty()) return ReplyTo(q);
    if (auto r = fromTable(q)) return r;
    return refused(q);
  }

  // Names of the table are answered here at once; every other name waits for the resolver on
  // the server's tasks for slow answers, and when those are all taken it fails at once as a
  // lookup would, so that a resolver that hangs costs no more than those tasks.
  std::optional<DnsMessage> answerDefault(const Scope& scope, const DnsMessage& q, const DnsLater& later) {
    if (q.questions.empty()) {
      logger_.Error("received dns request without actual URL");
      return refused(q);
    }
    if (auto t = fromTable(q)) return t;
    const std::string& name = q.questions[0].name;
    // Only host names go to the resolver; anything else fails as a lookup would.
    if (!ip::IsDnsName(name)) return lookupFailed(q, Error("lookup " + name + ": not a host name", ErrorKind::kInvalidArgument));
    // The limit counts from the query's arrival, so that a wait for a free task is part of it.
    Scope lookup = scope.WithTimeout(kLookupLimit);
    // The closure copies q, since the query the handler sees is gone once the handler returns; the
    // slow task's own scope goes unused because lookup, derived from the handler's scope, carries
    // both the shutdown and kLookupLimit.
    if (later([this, q, lookup](const Scope&) { return resolved(q, resolve_(lookup, q.questions[0].name)); })) {
      return std::nullopt;
    }
    // During shutdown the query is dropped without logging a lookup failure.
    if (scope.Done()) return std::nullopt;
    // busy files this failure in its own group, apart from resolver failures.
    return lookupFailed(q, Error("lookup " + name + ": " + kTooManyLookups), true);
  }

  DnsMessage resolved(const DnsMessage& q, const Result<std::vector<ip::Addr>>& addresses) {
    if (!addresses) return lookupFailed(q, addresses.error());
    lookupFailures_.Succeeded();
    DnsMessage r = ReplyTo(q);
    if (!wantsA(q)) return r;
    for (const auto& a : *addresses) {
      if (a.Unmap().Is4()) r.answers.push_back(ARecord(q.questions[0].name, a.Unmap().As4()));
    }
    return r;
  }

  DnsMessage lookupFailed(const DnsMessage& q, const Error& e, bool busy = false) {
    lookupFailures_.Failed(e, busy);
    return refused(q);
  }

  // The lines of failed lookups. A lookup that fails because the resolver did not answer or
  // failed, or because every lookup task is taken, fails alike whatever the name while it
  // lasts: its first line is written and the others are counted. A name that the resolver
  // says does not exist (or that is no host name) is a fact about that name: each one is
  // written, and only the same line again is counted. A lookup that works ends every run.
  class LookupFailures {
   public:
    LookupFailures(interfaces::ClientLogger& logger, Clock& clock)
        : logger_(logger),
          names_(writer(), clock),
          timeouts_(writer(), clock),
          failures_(writer(), clock),
          busy_(writer(), clock) {}

    // The group picks how repeats are counted: busy, timeout and resolver failures are keyed on
    // one fixed line per group, so different names count as repeats, while names_ is keyed on the
    // full line. Whatever the key, the line written is the specific error.
    void Failed(const Error& e, bool busy) {
      std::string line = fmt::format("LookupIP failed: {}", e.Text());
      bool write;
      if (busy) {
        write = busy_.Failed(std::string("LookupIP failed: ") + kTooManyLookups);
      } else if (e.HasKind(ErrorKind::kNotFound) || e.HasKind(ErrorKind::kInvalidArgument)) {
        write = names_.Failed(line);
      } else if (e.HasKind(ErrorKind::kDeadlineExceeded) || e.HasKind(ErrorKind::kCancelled)) {
        write = timeouts_.Failed("LookupIP failed: lookups that did not end in time");
      } else {
        write = failures_.Failed("LookupIP failed: lookups that the resolver failed");
      }
      if (write) logger_.Error("{}", line);
    }
    void Succeeded() {
      names_.Succeeded();
      timeouts_.Succeeded();
      failures_.Succeeded();
      busy_.Succeeded();
    }

   private:
    // Each group writes its own messages, such as counts of repeats, through this same logger.
    debug::RepeatedFailures::Writer writer() {
      return [this](std::string_view s) { logger_.Error("{}", s); };
    }
    interfaces::ClientLogger& logger_;
    debug::RepeatedFailures names_, timeouts_, failures_, busy_;
  };

  interfaces::ClientLogger& logger_;
  std::function<Result<std::vector<ip::Addr>>(const Scope&, const std::string&)> resolve_;
  std::uint16_t port_;
  // The same mux serves every server this provider starts; Run registers "." and kHostsZone again
  // each time, replacing earlier handlers.
  std::shared_ptr<DnsServeMux> mux_ = std::make_shared<DnsServeMux>();
  std::mutex mu_;
  std::shared_ptr<DnsServer> server_;
  std::map<std::string, std::optional<ip::Addr>> hostNames_;
  bool running_ = false;
  std::string address_;
  std::uint64_t generation_ = 0;
  Clock& clock_;
  LookupFailures lookupFailures_;
  TaskGroup serving_;
};

// ---- DNS Server role ----

struct SubnetRow {
  std::string Name;
  std::vector<std::string> IPV4Subnet;
  static constexpr auto JsonFields() {
    return std::tuple{json::F("Name", &SubnetRow::Name), json::F("IPV4Subnet", &SubnetRow::IPV4Subnet)};
  }
};
struct ScopeRow {
  std::string ZoneScope;
  static constexpr auto JsonFields() { return std::tuple{json::F("ZoneScope", &ScopeRow::ZoneScope)}; }
};
struct RecordRow {
  std::string HostName;
  std::string IPAddressToString;
  static constexpr auto JsonFields() {
    return std::tuple{json::F("HostName", &RecordRow::HostName),
                      json::F("IPAddressToString", &RecordRow::IPAddressToString)};
  }
};
struct PolicyRow {
  std::string Name;
  static constexpr auto JsonFields() { return std::tuple{json::F("Name", &PolicyRow::Name)}; }
};

bool isIpv4Network(const std::string& text) {
  auto p = ip::Prefix::Parse(text);
  return p && p->addr.Is4() && text.find('/') != std::string::npos;
}

bool isRecordName(const std::string& name) { return name == "@" || ip::IsDnsName(name); }

class ServerControl {
 public:
  explicit ServerControl(const ProviderOptions& o) : logger_(*o.logger), powershell_(o.powershell) {}

  void Run(const models::ClientConfig& config) {
    if (config.ServerControl->ExcludePortRanges) excludePortRanges();
    if (config.ServerControl->ConfigureScope && config.DNSProvider) {
      configureScope(config.ServerControl->Zones, *config.DNSProvider);
    }
  }

  // The setting is read first so the range is added only once; the doubled braces are fmt's
  // escapes for PowerShell's literal ones.
  void excludePortRanges() {
    // The command says whether it added the range, so that the service restarts only then.
    std::string range = quote(kExcludedPortRange);
    auto out = powershell_(fmt::format(
        "$serverSetting = Get-DnsServerSetting -All;if (!$serverSetting.SocketPoolExcludedPortRanges.Contains({})) "
        "{{ $serverSetting.SocketPoolExcludedPortRanges += {};$serverSetting | Set-DnsServerSetting; 'added' }}",
        range, range));
    if (!out) {
      logger_.Error("{}", out.error().Text());
      return;
    }
    if (out->find("added") == std::string::npos) return;
    if (auto r = powershell_("Restart-Service DNS"); !r) logger_.Error("{}", r.error().Text());
  }

 private:
  // Only values that passed their check get here; quoting is the second line of defence.
  static std::string quote(std::string_view value) { return clientos::QuotePowerShell(value).value_or("''"); }

  // Every failing command is logged with its full text before the error is returned.
  Result<std::string> run(const std::string& command) {
    auto out = powershell_(command);
    if (!out) logger_.Error("Running powershell command '{}' failed: {}", command, out.error().Text());
    return out;
  }

  // Runs a listing command whose result is wrapped in @() and converted to JSON, and decodes it
  // into Row values; output that does not decode is logged whole and fails.
  template <class Row>
  Result<std::vector<Row>> rows(const std::string& command, const char* what) {
    auto out = run(command);
    if (!out) return out.error();
    std::vector<Row> parsed;
    // No output at all is an empty listing.
    if (out->find_first_not_of(" \t\r\n") == std::string::npos) return parsed;
    if (auto s = json::Unmarshal(*out, parsed); !s.ok()) {
      logger_.Error("Unmarshalling {} failed. Input: {}", what, *out);
      return s.error();
    }
    return parsed;
  }

  // The client subnet comes first: if it cannot be set, no zone is touched. Per zone the steps run
  // in the order scope, records, policy, and a failed step skips the rest of that zone only, since
  // the policy names the scope and the records live in it.
  void configureScope(const std::string& zones, const models::DNSProviderConfig& dns) {
    if (!isIpv4Network(dns.Network)) {
      logger_.Error("client subnet {} is not an IPv4 network, the DNS Server is left as it is", dns.Network);
      return;
    }
    if (!createSubnet(dns.Network).ok()) return;
    for (const auto& zone : SplitText(zones, ',')) {
      if (!ip::IsDnsName(zone)) {
        logger_.Error("zone {} is not a DNS name, left out", zone);
        continue;
      }
      if (auto s = createZoneScope(zone); !s.ok()) {
        logger_.Error("{}", s.error().Text());
        continue;
      }
      if (auto s = addHostsToZone(zone, dns.Hosts); !s.ok()) {
        logger_.Error("{}", s.error().Text());
        continue;
      }
      if (auto s = createResolutionPolicy(zone); !s.ok()) logger_.Error("{}", s.error().Text());
    }
  }

  Status createSubnet(const std::string& network) {
    auto subnets = rows<SubnetRow>("$subnets=Get-DnsServerClientSubnet | Select Name, IPV4Subnet; ConvertTo-Json @($subnets)",
                                   "Subnets");
    if (!subnets) return subnets.error();
    for (const auto& s : *subnets) {
      if (s.Name != kSubnetName) continue;
      if (!s.IPV4Subnet.empty() && s.IPV4Subnet[0] == network) return Ok();
      auto r = run(fmt::format("Set-DnsServerClientSubnet -Name {} -Action REPLACE -IPv4Subnet {}", quote(kSubnetName),
                               quote(network)));
      return r ? Ok() : Status(r.error());
    }
    auto r = run(fmt::format("Add-DnsServerClientSubnet -Name {} -IPv4Subnet {}", quote(kSubnetName), quote(network)));
    return r ? Ok() : Status(r.error());
  }

  // Adds the zone scope kScopeName unless a listed scope already has that name.
  Status createZoneScope(const std::string& zone) {
    auto scopes = rows<ScopeRow>(
        fmt::format("$scopes=Get-DnsServerZoneScope -ZoneName {} | Select ZoneScope; ConvertTo-Json @($scopes)", quote(zone)),
        "ZoneSopes");
    if (!scopes) return scopes.error();
    for (const auto& s : *scopes) {
      if (s.ZoneScope == kScopeName) return Ok();
    }
    auto r = run(fmt::format("Add-DnsServerZoneScope -ZoneName {} -Name {}", quote(zone), quote(kScopeName)));
    return r ? Ok() : Status(r.error());
  }

  Status addHostsToZone(const std::string& zone, const std::vector<models::HostConfig>& hosts) {
    auto records = rows<RecordRow>(
        fmt::format("$records=Get-DnsServerResourceRecord -ZoneName {} -ZoneScope {} | Where-Object RecordType -eq 'A' | "
                    "Select-Object -Property HostName -ExpandProperty RecordData | Select-Object -Property HostName "
                    "-ExpandProperty IPv4Address | Select HostName, IPAddressToString; ConvertTo-Json @($records)",
                    quote(zone), quote(kScopeName)),
        "Records");
    if (!records) return records.error();
    std::map<std::string, std::string> present;
    for (const auto& r : *records) present[r.HostName] = r.IPAddressToString;
    std::map<std::string, std::string> toAdd;
    for (const auto& h : hosts) {
      auto a = ip::Addr::Parse(h.IpAddress);
      if (!a || !a->Is4()) {
        logger_.Error("Host IP: {} could not be parsed", h.IpAddress);
        continue;
      }
      for (const auto& name : h.DNSNames) {
        if (!isRecordName(name)) {
          logger_.Error("host name {} is not a DNS name, left out", name);
          continue;
        }
        if (auto it = present.find(name); it != present.end() && it->second == h.IpAddress) {
          present.erase(it);
        } else {
          toAdd[name] = h.IpAddress;
        }
      }
    }
    for (const auto& [name, address] : present) {
      auto r = powershell_(fmt::format("Remove-DnsServerResourceRecord -ZoneName {} -ZoneScope {} -RRType 'A' -Name {} "
                                       "-RecordData {} -Force",
                                       quote(zone), quote(kScopeName), quote(name), quote(address)));
      if (!r) logger_.Error("Failed removing dns entry: {} -> {} with error: {}", name, address, r.error().Text());
    }
    for (const auto& [name, address] : toAdd) {
      auto r = powershell_(fmt::format("Add-DnsServerResourceRecord -ZoneName {} -ZoneScope {} -A -Name {} -IPv4Address {}",
                                       quote(zone), quote(kScopeName), quote(name), quote(address)));
      if (!r) logger_.Error("Failed adding dns entry: {} -> {} with error: {}", name, address, r.error().Text());
    }
    return Ok();
  }

  // The policy lets queries from the client subnet ('eq,' + kSubnetName) be answered from
  // kScopeName; a policy already carrying that name is left as it is.
  Status createResolutionPolicy(const std::string& zone) {
    auto policies = rows<PolicyRow>(
        fmt::format("$policy=Get-DnsServerQueryResolutionPolicy -ZoneName {} | Select Name; ConvertTo-Json @($policy)",
                    quote(zone)),
        "Policies");
    if (!policies) return policies.error();
    for (const auto& p : *policies) {
      if (p.Name == kPolicyName) return Ok();
    }
    auto r = run(fmt::format("Add-DnsServerQueryResolutionPolicy -ZoneName {} -Name {} -Action ALLOW -ClientSubnet {} "
                             "-ZoneScope {} -PassThru",
                             quote(zone), quote(kPolicyName), quote(std::string("eq,") + kSubnetName), quote(kScopeName)));
    return r ? Ok() : Status(r.error());
  }

  interfaces::ClientLogger& logger_;
  std::function<Result<std::string>(const std::string&)> powershell_;
};

// Receiver hands out this object through shared_from_this, so it must be owned by a shared_ptr, as
// NewServiceProvider makes it.
class ServiceProviderImpl : public client::ServiceProvider,
                            public interfaces::PortReceiver,
                            public std::enable_shared_from_this<ServiceProviderImpl> {
 public:
  explicit ServiceProviderImpl(const ProviderOptions& o) : dns_(o), serverControl_(o) {}

  void AnnounceBrokerPort(std::uint16_t) override {}
  void AnnouncePingPort(std::uint16_t) override {}

  void RunBasicServices(const models::BasicClientConfig& basic, client::ApiAccess&) override {
    if (basic.ExcludePortRanges) serverControl_.excludePortRanges();
  }
  // The local DNS server is started before the server role is configured; StopServices stops only
  // the local server, and changes made through PowerShell stay.
  void RunServices(const models::ClientConfig& config, client::ApiAccess&) override {
    if (config.DNSProvider) dns_.Run(config);
    if (config.ServerControl) serverControl_.Run(config);
  }
  void StopServices() override { dns_.Stop(); }
  std::shared_ptr<interfaces::PortReceiver> Receiver() override { return shared_from_this(); }

 private:
  DnsProvider dns_;
  ServerControl serverControl_;
};

}  // namespace

// Missing hooks get defaults: the system PowerShell runner and a resolver through
// platform::LookupHost.
std::shared_ptr<client::ServiceProvider> NewServiceProvider(ProviderOptions o) {
  if (!o.powershell) o.powershell = clientos::RunPowershellCommand;
  if (!o.resolve) {
    o.resolve = [](const Scope& scope, const std::string& host) { return platform::LookupHost(scope, host); };
  }
  return std::make_shared<ServiceProviderImpl>(o);
}

}  // namespace qn::provider
