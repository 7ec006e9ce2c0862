/*
 * Keeps inbound filters for the tunnel adapter in a filter-engine session, plus two netsh
 * advfirewall rules, and reconciles them with each client configuration. New fills in a default
 * engine, LUID lookup, clock and netsh runner. Init then opens the session, adds a provider and
 * sublayer, and reads the adapter's LUID, and AllowService replaces the rule for the service
 * program. ApplyServices follows adapter changes and makes per-policy permit filters for each peer
 * address and local service, then drops filters of policies that are gone, ensures one block
 * filter, re-adds missing UDP port permits and finally permits the device's own address. rules_
 * records every filter the session accepted, by key, so that ClearServices and adapter changes can
 * delete them all.
 */
#include "internal/client/firewall/firewall.h"

#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "internal/client/util/net_interfaces.h"
#include "internal/platform/process.h"
#include "internal/util/debug/repeats.h"
#include "internal/util/types/text.h"

namespace qn::firewall {

namespace {

using namespace std::chrono_literals;
using platform::FwpCondition;
using platform::FwpFilter;

// These names go to netsh verbatim as the name= argument of both add and delete commands, so the
// rules this code adds can be found again by name.
constexpr const char* kServiceRule = "name=Quenloft-Service";
constexpr const char* kIncomingRule = "name=Quenloft-Incoming";

// Only a whole decimal string is accepted. Empty text, a sign or any trailing character gives the
// invalid-syntax error, and a value above 65535 or too large for unsigned gives the out-of-range
// error. For example, "8080" yields 8080, "80x" fails on syntax and "70000" fails on range.
Result<std::uint16_t> parsePort(const std::string& text) {
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec == std::errc::invalid_argument || end != text.data() + text.size()) {
    return Error(fmt::format("strconv.ParseUint: parsing \"{}\": invalid syntax", text), ErrorKind::kInvalidArgument);
  }
  if (ec == std::errc::result_out_of_range || value > 0xFFFF) {
    return Error(fmt::format("strconv.ParseUint: parsing \"{}\": value out of range", text),
                 ErrorKind::kInvalidArgument);
  }
  return static_cast<std::uint16_t>(value);
}

struct PortRange {
  std::uint16_t low = 0, high = 0;
  bool range = false;
  // Text gives "{1000 2000}" for a range and "53" for a single port, and this text becomes part of
  // the filter name.
  std::string Text() const { return range ? fmt::format("{{{} {}}}", low, high) : std::to_string(low); }
};

// Splits on ':' into one or two ports: "53" is the single port 53 and "1000:2000" is the range
// 1000 to 2000. Text with more than one colon is rejected, and each part must pass parsePort.
Result<PortRange> parsePortRange(std::string_view text) {
  auto parts = SplitText(text, ':');
  if (parts.size() > 2) return Error("port range not properly formatted", ErrorKind::kInvalidArgument);
  auto low = parsePort(parts[0]);
  if (!low) return low.error();
  if (parts.size() == 1) return PortRange{*low, *low, false};
  auto high = parsePort(parts[1]);
  if (!high) return high.error();
  return PortRange{*low, *high, true};
}

// The failures of netsh runs: a failure that repeats is told once and then counted, for the
// look-up of the program and for each command (by its verb and rule name: four at most), so
// that two commands that fail differently in turn do not undo each other's counts.
class NetshLog {
 public:
  NetshLog(interfaces::ClientLogger& logger, Clock& clock)
      : logger_(logger), clock_(clock), lookup_(writer(), clock) {}

  interfaces::ClientLogger& logger() { return logger_; }
  debug::RepeatedFailures& lookup() { return lookup_; }
  // The key is the verb plus, when present, the third argument, which is the rule name, so
  // {"delete", "rule", "name=X", "dir=in"} is keyed "delete name=X". Each key gets its own
  // RepeatedFailures, made on first use and kept for the log's lifetime.
  debug::RepeatedFailures& command(const std::vector<std::string>& args) {
    std::string key = args.empty() ? "" : args[0];
    if (args.size() > 2) key += " " + args[2];
    return commands_.try_emplace(key, writer(), clock_).first->second;
  }

 private:
  debug::RepeatedFailures::Writer writer() {
    return [this](std::string_view s) { logger_.Error("{}", s); };
  }
  interfaces::ClientLogger& logger_;
  Clock& clock_;
  debug::RepeatedFailures lookup_;
  std::map<std::string, debug::RepeatedFailures> commands_;
};

// Finds netsh.exe on PATH, falling back to SystemRoot's system32 folder. It runs netsh with
// "advfirewall firewall" ahead of args and a 15 s limit, and returns the run's error or a non-zero
// exit status. Failures are logged only when the command's counter lets them through, and a
// success resets that counter.
Status runNetsh(NetshLog& log, const std::vector<std::string>& args) {
  interfaces::ClientLogger& logger = log.logger();
  std::string program;
  if (auto found = platform::LookPath("netsh.exe"); found.ok()) {
    program = *found;
    log.lookup().Succeeded();
  } else {
    auto line = fmt::format("Failed looking up netsh path: {} using hardcoded path instead.", found.error().Text());
    // The look-up failure, PATH and working directory are logged only when the lookup counter
    // allows, so a host without netsh on PATH does not log them on every run.
    if (log.lookup().Failed(line)) {
      logger.Error("{}", line);
      const char* path = std::getenv("PATH");
      std::error_code ec;
      logger.Info("PATH: {}, Working dir: {}", path ? path : "", std::filesystem::current_path(ec).string());
    }
    const char* root = std::getenv("SystemRoot");
    // If SystemRoot is unset, the program becomes the relative path system32/netsh.exe.
    program = (std::filesystem::path(root ? root : "") / "system32" / "netsh.exe").string();
  }
  std::vector<std::string> full = {"advfirewall", "firewall"};
  full.insert(full.end(), args.begin(), args.end());
  auto ran = platform::RunAndCollect({.program = program, .args = full, .hideWindow = true}, 15s);
  debug::RepeatedFailures& failures = log.command(args);
  if (!ran) {
    auto line = fmt::format("{}: {}\n", ran.error().Text(), "");
    if (failures.Failed(line)) logger.Error("{}", line);
    return ran.error();
  }
  if (ran->exitCode != 0) {
    Error e(fmt::format("exit status {}", ran->exitCode));
    auto line = fmt::format("{}: {}\n", e.Text(), ran->stdoutText + ran->stderrText);
    if (failures.Failed(line)) logger.Error("{}", line);
    return e;
  }
  failures.Succeeded();
  return Ok();
}

class FirewallWindows : public Firewall {
 public:
  // Member order matters here: logger_ and o_ are declared before clearFailures_, so both are
  // already set when its writer and clock are taken.
  explicit FirewallWindows(Options o)
      : logger_(*o.logger),
        o_(std::move(o)),
        clearFailures_([this](std::string_view s) { logger_.Error("{}", s); }, *o_.clock) {}
  ~FirewallWindows() override {
    if (session_) session_->Close();
  }

  // On any failure after the session opens, fail logs the error, closes the session and drops it.
  // session_ then stays null, so ApplyServices and ClearServices do nothing.
  Status Init() {
    logger_.Debug("initFirewall");
    auto session = o_.engine->Open({.name = "Quenloft firewall",
                                    .description = "Firewall Rules to restrict incoming traffic on",
                                    .dynamic = true});
    if (!session) {
      logger_.Error("{}", session.error().Text());
      return session.error();
    }
    session_ = std::move(*session);
    auto fail = [&](const Error& e) -> Status {
      logger_.Error("{}", e.Text());
      session_->Close();
      session_.reset();
      return e;
    };
    // Fresh random keys are made on each Init, and newFilter stamps them on every filter.
    providerId_ = Uuid::New();
    if (auto s = session_->AddProvider({.key = providerId_, .name = "Quenloft provider"}); !s.ok()) {
      return fail(s.error());
    }
    subLayerId_ = Uuid::New();
    if (auto s = session_->AddSubLayer({.key = subLayerId_, .name = "Quenloft filters", .weight = 0}); !s.ok()) {
      return fail(s.error());
    }
    rules_.clear();
    // The LUID is read once here; followAdapter compares it again on each configuration.
    auto luid = o_.getLuid(o_.deviceName);
    if (!luid) return fail(luid.error());
    luid_ = *luid;
    return Ok();
  }

  // Deletes any earlier service rule, then adds one allowing inbound UDP to the manager program
  // with edge traversal. A failed delete is logged only at debug level and does not stop the add,
  // but an empty programPath stops before the add with a not-found error.
  Status AllowService() {
    logger_.Debug("allowService");
    if (auto s = o_.netsh({"delete", "rule", kServiceRule, "dir=in"}); !s.ok()) {
      logger_.Debug("netsh terminated with error: {}", s.error().Text());
    } else {
      logger_.Debug("Deleted previous qn service rule successfully");
    }
    if (o_.programPath.empty()) {
      logger_.Error("Failed to find executable for qn service");
      return Error("the manager program's path is unknown", ErrorKind::kNotFound);
    }
    return o_.netsh({"add", "rule", kServiceRule, "dir=in", "action=allow", "edge=yes", "program=" + o_.programPath,
                     "protocol=udp", "profile=any", "enable=yes"});
  }

  // Counts users per port. A filter is added whenever none exists yet, whether for the first user
  // or after an earlier add failed. A second Allow of port 53 whose filter exists only raises
  // users to 2.
  void AllowUDPPort(std::uint16_t port) override {
    PortPermit& permit = allowedUDPPorts_[port];
    ++permit.users;
    if (!permit.filter) allowUDPPort(port);
  }

  void AllowWGPort(std::uint16_t) override {}

  // Each Clear lowers the count. The filter is deleted and the entry removed only when the count
  // reaches zero, and a port that was never allowed is ignored.
  void ClearUDPPort(std::uint16_t port) override {
    auto it = allowedUDPPorts_.find(port);
    if (it == allowedUDPPorts_.end()) return;
    if (--it->second.users > 0) return;
    if (it->second.filter) deleteFilter(*it->second.filter);
    allowedUDPPorts_.erase(it);
  }

  // With any policy present, each policy is applied, filters of policies missing from this
  // configuration are deleted, and the block filter is ensured. With no policies, every filter and
  // the incoming rule are removed. Either way, UDP permits whose filter is missing are added
  // again, and the device's own address gets its permit last.
  Status ApplyServices(const models::ClientConfig& config) override {
    if (!session_) {
      logger_.Info("Firewall Not yet initialized! returning");
      return Ok();
    }
    followAdapter();
    bool anyPolicy = false;
    for (const auto& p : config.Policies) anyPolicy = anyPolicy || p.has_value();
    if (anyPolicy) {
      auto addresses = prepareIPMap(config);
      std::unordered_set<Uuid> seen;
      for (const auto& policy : config.Policies) {
        if (!policy) continue;
        seen.insert(policy->Id);
        applyPolicy(*policy, addresses);
      }
      for (auto it = policies_.begin(); it != policies_.end();) {
        if (seen.contains(it->first)) {
          ++it;
          continue;
        }
        for (const auto& key : it->second) deleteFilter(key);
        it = policies_.erase(it);
      }
      if (auto s = blockAll(); !s.ok()) return s;
    } else {
      ClearServices();
    }
    for (auto& [port, permit] : allowedUDPPorts_) {
      if (!permit.filter) allowUDPPort(port);
    }
    return allowIP(config.IpAddress);
  }

  void ClearServices() override {
    if (!session_) return;
    for (const auto& [key, name] : rules_) {
      logger_.Debug("Clearing Rule: '{}'", name);
      (void)session_->DeleteFilterByKey(key);
    }
    rules_.clear();
    policies_.clear();
    blockFilter_.reset();
    localFilter_.reset();
    for (auto& [port, permit] : allowedUDPPorts_) permit.filter.reset();
    clearLogged();
  }

 private:
  struct PortPermit {
    int users = 0;
    std::optional<Uuid> filter;
  };

  // Filters name the adapter by its LUID; an adapter that was made anew (a tunnel restart on
  // Linux) has another one, and every filter is made again for it.
  void followAdapter() {
    // A failed lookup is logged and the old LUID kept, so the filters stay as they are. On a
    // change, every filter key is dropped while UDP user counts and the address-based incoming
    // rule stay. ApplyServices then remakes the block, UDP and local filters, because their keys
    // are now absent.
    auto luid = o_.getLuid(o_.deviceName);
    if (!luid) {
      logger_.Error("{}", luid.error().Text());
      return;
    }
    if (*luid == luid_) return;
    logger_.Debug("tunnel adapter changed from LUID {} to {}: filters are made again", luid_, *luid);
    for (const auto& [key, name] : rules_) (void)session_->DeleteFilterByKey(key);
    rules_.clear();
    policies_.clear();
    blockFilter_.reset();
    localFilter_.reset();
    for (auto& [port, permit] : allowedUDPPorts_) permit.filter.reset();
    luid_ = *luid;
  }

  // A peer's tunnel address as its allowed IPs begin, and the address taken from there.
  struct PeerAddress {
    std::string written;
    Result<std::string> address;
  };

  std::unordered_map<Uuid, PeerAddress> prepareIPMap(const models::ClientConfig& config) {
    std::unordered_map<Uuid, PeerAddress> out;
    for (const auto& peer : config.Peers) {
      if (!peer) continue;
      out.insert_or_assign(peer->Id, PeerAddress{peer->AllowedIps.substr(0, peer->AllowedIps.find(',')),
                                                 models::PeerTunnelAddress(*peer)});
    }
    return out;
  }

  // Makes one remote-address condition per policy peer whose tunnel address parses as IPv4.
  // Unknown peers are skipped silently, and peers with bad addresses are skipped with an error
  // line.
  void applyPolicy(const models::PolicyConfig& policy, const std::unordered_map<Uuid, PeerAddress>& addresses) {
    std::vector<FwpCondition> conditions;
    for (const auto& id : policy.PeerIDs) {
      auto it = addresses.find(id);
      if (it == addresses.end()) continue;
      const PeerAddress& peer = it->second;
      if (!peer.address) {
        logger_.Error("Address {} couldn't be parsed: {}", peer.written, peer.address.error().Text());
        continue;
      }
      auto a = ip::Addr::Parse(*peer.address);
      if (!a || !a->Unmap().Is4()) {
        logger_.Error("Address {} couldn't be parsed: {}", peer.written, "not an IPv4 address");
        continue;
      }
      conditions.push_back(FwpCondition::RemoteAddress(*a));
    }
    std::vector<Uuid> earlier;
    if (auto it = policies_.find(policy.Id); it != policies_.end()) {
      earlier = std::move(it->second);
      policies_.erase(it);
    }
    // The old keys are moved aside first, so made starts empty. A service whose rule or add fails
    // is logged and left out of made.
    std::vector<Uuid>& made = policies_[policy.Id];
    // Conditions go in chunks of kAddressesPerFilter, and each chunk gives one filter per local
    // service. With 2.5 times kAddressesPerFilter addresses there are three chunks, so two
    // services give six filters. With no usable peer, no filters are made, yet the earlier ones
    // are still deleted below.
    for (std::size_t at = 0; at < conditions.size(); at += kAddressesPerFilter) {
      std::vector<FwpCondition> chunk(conditions.begin() + static_cast<std::ptrdiff_t>(at),
                                      conditions.begin() + static_cast<std::ptrdiff_t>(
                                                               std::min(conditions.size(), at + kAddressesPerFilter)));
      for (const auto& service : policy.LocalServices) {
        auto filter = getRule(service.PortRange, service.Protocol, chunk);
        if (!filter) {
          logger_.Error("{}", filter.error().Text());
          continue;
        }
        if (auto s = addFilter(*filter); !s.ok()) {
          logger_.Error("{}", s.error().Text());
          continue;
        }
        made.push_back(filter->key);
        logger_.Debug("Rule: '{}' added", filter->name);
      }
    }
    // The new filters are in force before the old ones go.
    for (const auto& key : earlier) {
      if (auto s = session_->DeleteFilterByKey(key); !s.ok()) logger_.Error("{}", s.error().Text());
      rules_.erase(key);
    }
  }

  // Every rule is a permit on the tunnel adapter. tcp and udp add the protocol and a port or
  // range, icmp adds only the protocol, all adds nothing, and any other protocol is an unsupported
  // error. For udp with "5000:5010" the name is "Quenloft allow UDP PortRange {5000 5010}", and
  // the address conditions come last.
  Result<FwpFilter> getRule(std::string_view portRange, const std::string& protocol,
                            const std::vector<FwpCondition>& addresses) {
    FwpFilter f = newFilter("", kPermitWeight, {FwpCondition::LocalInterface(luid_)}, platform::FwpAction::kPermit);
    if (protocol == "tcp" || protocol == "udp") {
      auto range = parsePortRange(portRange);
      if (!range) return range.error();
      f.conditions.push_back(
          FwpCondition::Protocol(protocol == "tcp" ? platform::kIpProtocolTcp : platform::kIpProtocolUdp));
      f.conditions.push_back(range->range ? FwpCondition::LocalPortRange(range->low, range->high)
                                          : FwpCondition::LocalPort(range->low));
      f.name = fmt::format("Quenloft allow {} PortRange {}", protocol == "tcp" ? "TCP" : "UDP", range->Text());
    } else if (protocol == "icmp") {
      f.conditions.push_back(FwpCondition::Protocol(platform::kIpProtocolIcmp));
      f.name = "Quenloft allow ICMP";
    } else if (protocol == "all") {
      f.name = "Quenloft allow All";
    } else {
      return Error(fmt::format("protocol: {} not supported yet.", protocol), ErrorKind::kUnsupported);
    }
    f.conditions.insert(f.conditions.end(), addresses.begin(), addresses.end());
    return f;
  }

  // A filter of this firewall's sublayer and provider with a key of its own.
  FwpFilter newFilter(std::string name, std::uint64_t weight, std::vector<FwpCondition> conditions,
                      platform::FwpAction action) const {
    return FwpFilter{.key = Uuid::New(),
                     .name = std::move(name),
                     .subLayerKey = subLayerId_,
                     .providerKey = providerId_,
                     .weight = weight,
                     .conditions = std::move(conditions),
                     .action = action};
  }

  // Only a filter the session accepted enters rules_, so a failed add leaves no key behind.
  Status addFilter(const FwpFilter& filter) {
    auto added = session_->AddFilter(filter);
    if (!added) return added.error();
    rules_[filter.key] = filter.name;
    return Ok();
  }

  // A failed deletion is ignored, and the key is forgotten from rules_ either way.
  void deleteFilter(const Uuid& key) {
    (void)session_->DeleteFilterByKey(key);
    rules_.erase(key);
  }

  // The block filter is added once and kept while rules_ still holds its key. After a clear or an
  // adapter change it is made anew with a new key.
  Status blockAll() {
    if (blockFilter_ && rules_.contains(*blockFilter_)) return Ok();
    FwpFilter f = newFilter("Quenloft block All", kBlockWeight, {FwpCondition::LocalInterface(luid_)},
                            platform::FwpAction::kBlock);
    if (auto s = addFilter(f); !s.ok()) {
      logger_.Error("{}", s.error().Text());
      return s;
    }
    blockFilter_ = f.key;
    return Ok();
  }

  void allowUDPPort(std::uint16_t port) {
    auto filter = getRule(std::to_string(port), "udp", {});
    if (!filter) {
      logger_.Error("{}", filter.error().Text());
      return;
    }
    if (auto s = addFilter(*filter); !s.ok()) {
      // The port stays asked for: the next configuration tries again.
      logger_.Error("{}", s.error().Text());
      return;
    }
    allowedUDPPorts_[port].filter = filter->key;
  }

  Status allowIP(const std::string& address) {
    if (address == allowedIP_ && (address.empty() || localFilter_)) return Ok();
    // Parsed first: nothing that is not an IPv4 address reaches netsh.
    auto parsed = ip::Addr::Parse(address);
    if (!parsed || !parsed->Unmap().Is4()) {
      Error e(fmt::format("Address {} couldn't be parsed: {}", address, "not an IPv4 address"),
              ErrorKind::kInvalidArgument);
      logger_.Error("{}", e.Text());
      return e;
    }
    // A new address first removes the old incoming rule, then adds one for itself. allowedIP_
    // changes only when the add succeeds, so a failed add is tried again on the next
    // configuration. The same address with a missing filter, as after an adapter change, skips
    // netsh and only remakes the filter.
    if (address != allowedIP_) {
      if (!allowedIP_.empty()) clearLogged();
      if (auto s = o_.netsh({"add", "rule", kIncomingRule, "dir=in", "action=allow",
                             "localip=" + parsed->Unmap().String() + "/32", "profile=any", "enable=yes"});
          !s.ok()) {
        return s;
      }
      allowedIP_ = address;
    }
    // The local filter is rebuilt every time this point is reached, so it always names the current
    // LUID.
    if (localFilter_) deleteFilter(*localFilter_);
    localFilter_.reset();
    FwpFilter f = newFilter("Quenloft local connection", kPermitWeight,
                            {FwpCondition::LocalInterface(luid_), FwpCondition::RemoteAddress(*parsed)},
                            platform::FwpAction::kPermit);
    if (auto s = addFilter(f); !s.ok()) {
      logger_.Error("{}", s.error().Text());
      return s;
    }
    localFilter_ = f.key;
    return Ok();
  }

  // allowedIP_ is cleared only when netsh succeeds, so a failed removal keeps the old address for
  // later comparisons.
  Status clear() {
    logger_.Debug("Deleting netsh incoming rule");
    auto s = o_.netsh({"delete", "rule", kIncomingRule, "dir=in"});
    if (s.ok()) allowedIP_.clear();
    return s;
  }

  // The removal with its failure logged, once while it repeats alike.
  void clearLogged() {
    auto s = clear();
    if (s.ok()) {
      clearFailures_.Succeeded();
    } else if (clearFailures_.Failed(s.error().Text())) {
      logger_.Error("{}", s.error().Text());
    }
  }

  interfaces::ClientLogger& logger_;
  Options o_;
  std::unique_ptr<platform::FwpSession> session_;
  Uuid providerId_, subLayerId_;
  std::unordered_map<Uuid, std::string> rules_;  // filter key to name
  std::map<Uuid, std::vector<Uuid>> policies_;
  std::map<std::uint16_t, PortPermit> allowedUDPPorts_;
  std::optional<Uuid> blockFilter_;
  std::optional<Uuid> localFilter_;
  std::string allowedIP_;
  std::uint64_t luid_ = 0;
  debug::RepeatedFailures clearFailures_;
};

}  // namespace

// Each call gets a fresh NetshLog, so repeat counting starts anew on every call.
Status RunNetsh(interfaces::ClientLogger& logger, const std::vector<std::string>& args) {
  NetshLog once(logger, SystemClock());
  return runNetsh(once, args);
}

// Missing options get defaults, and the default netsh runner shares one NetshLog across all its
// calls so that repeated failures are counted. A failed Init returns null, while a failed
// AllowService is only logged and the firewall is still returned.
std::shared_ptr<Firewall> New(Options options) {
  if (!options.engine) options.engine = platform::LocalFilterEngine();
  if (!options.getLuid) options.getLuid = [](std::string_view alias) { return clientutil::GetLuid(alias); };
  if (!options.clock) options.clock = &SystemClock();
  if (!options.netsh) {
    auto log = std::make_shared<NetshLog>(*options.logger, *options.clock);
    options.netsh = [log](const std::vector<std::string>& args) { return runNetsh(*log, args); };
  }
  interfaces::ClientLogger& logger = *options.logger;
  logger.Debug("New Firewall");
  auto fw = std::make_shared<FirewallWindows>(std::move(options));
  if (auto s = fw->Init(); !s.ok()) return nullptr;
  if (auto s = fw->AllowService(); !s.ok()) logger.Error("{}", s.error().Text());
  return fw;
}

}  // namespace qn::firewall
