#include "internal/client/routing/router.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "internal/client/util/net_interfaces.h"
#include "internal/settings/settings.h"
#include "internal/util/types/text.h"

namespace qn::routing {

// The router reaches the operating system only through these slots, so another Platform can be
// passed in Options.
Platform HostPlatform() {
  return Platform{
      .getLuid = [](std::string_view alias) { return clientutil::GetLuid(alias); },
      .forwardTable = platform::GetIpForwardTable4,
      .adapters = platform::GetAdapters4,
      .addRoute = platform::CreateIpForwardEntry4,
      .deleteRoute = platform::DeleteIpForwardEntry4,
      .interfaces = platform::ListNetInterfaces,
  };
}

// An address that does not parse, or is IPv6, is skipped silently.
std::vector<ip::Addr> ServiceHostExceptions() {
  std::vector<ip::Addr> out;
  // The build refuses a malformed address; an IPv4 one is all the router takes.
  for (const char* a : settings::kServiceHostAddresses) {
    if (auto addr = ip::Addr::Parse(a); addr && addr->Is4()) out.push_back(*addr);
  }
  return out;
}

namespace {

using platform::IpForwardRow;

// Identifies a route for the comparisons of one reconciliation.
std::string rowKey(const IpForwardRow& r) {
  // The key is the raw 16-byte destination and next hop plus prefix length, LUID and metric. A
  // change to any of them, such as a new metric, gives a new key, so the old route is removed and
  // the new one added.
  auto dst = r.destination.addr.As16();
  auto hop = r.nextHop.As16();
  std::string key(reinterpret_cast<const char*>(dst.data()), dst.size());
  key.append(reinterpret_cast<const char*>(hop.data()), hop.size());
  key += fmt::format("/{}/{}/{}", r.destination.bits, r.interfaceLuid, r.metric);
  return key;
}

std::set<std::string> keysOf(const std::vector<IpForwardRow>& rows) {
  std::set<std::string> out;
  for (const auto& r : rows) out.insert(rowKey(r));
  return out;
}

std::string routeText(const IpForwardRow& r) {
  return fmt::format("{} via {} metric {}", r.destination.String(), r.nextHop.String(), r.metric);
}

class HostRouter : public Router {
 public:
  // logger_ is declared before o_, so it is bound from o.logger before o is moved into o_.
  explicit HostRouter(Options o) : logger_(*o.logger), o_(std::move(o)) {}

  void AddException(const ip::Addr& address) override {
    ip::Addr a = address.Unmap();
    if (!a.Is4()) {
      logger_.Error("exception route for {} not added: only IPv4 addresses bypass the exit node", a.String());
      return;
    }
    if (!exceptionIPs_.insert(a.String()).second) return;
    // Without an exit node the address is only remembered. ApplyRouting adds its route once an
    // exit node is in use, and exceptionRow yields none while no physical default route is known.
    if (!usesExitNode_) return;
    if (auto row = exceptionRow(a.String())) addRoute(exceptionRoutes_, *row);
  }

  Status ApplyRouting(const models::ClientConfig& config) override {
    // Looked up every time: a restarted tunnel is a new adapter with a LUID of its own here.
    auto luid = o_.platform.getLuid(o_.deviceName);
    if (!luid) {
      logger_.Error("{}", luid.error().Text());
      return luid.error();
    }
    luid_ = *luid;
    std::vector<IpForwardRow> wantRoutes = parseConfig(config);
    std::vector<IpForwardRow> wantExceptions;
    // Exception routes are wanted only when there is both an exit node and a physical default
    // route to send them through; otherwise any recorded ones are removed below.
    if (usesExitNode_ && defaultRoute_) {
      for (const auto& a : o_.builtinExceptions) {
        if (auto row = exceptionRow(a.String())) wantExceptions.push_back(*row);
      }
      for (const auto& text : exceptionIPs_) {
        if (auto row = exceptionRow(text)) wantExceptions.push_back(*row);
      }
    }
    // Routes that stay are left in place, so that traffic never falls back to the physical
    // network between two configurations. Exception routes go in before the default route
    // into the tunnel and come out after it.
    removeStale(routes_, keysOf(wantRoutes));
    removeStale(exceptionRoutes_, keysOf(wantExceptions));
    addMissing(exceptionRoutes_, wantExceptions);
    addMissing(routes_, wantRoutes);
    return Ok();
  }

  Status ClearRouting() override {
    // Empty wanted sets delete every recorded route, and failures are only logged. exceptionIPs_
    // stays, so a later ApplyRouting with an exit node brings those routes back.
    removeStale(routes_, {});
    removeStale(exceptionRoutes_, {});
    defaultRoute_.reset();
    usesExitNode_ = false;
    return Ok();
  }

 private:
  // The routes of a configuration, in walk order; also decides the exit node.
  std::vector<IpForwardRow> parseConfig(const models::ClientConfig& config) {
    std::vector<IpForwardRow> out;
    usesExitNode_ = false;
    defaultRoute_.reset();
    std::optional<Result<std::vector<platform::NetInterface>>> interfaces;
    for (const auto& peer : config.Peers) {
      if (!peer) continue;
      auto elements = SplitText(peer->AllowedIps, ',');
      if (elements.size() < 2) continue;
      auto address = models::PeerTunnelAddress(*peer);
      if (!address) {
        logger_.Error("Can't parse gateway IP: {}", address.error().Text());
        continue;
      }
      auto gateway = ip::Addr::Parse(*address);
      if (!gateway || !gateway->Unmap().Is4()) {
        logger_.Error("Can't parse gateway IP: {}", elements[0]);
        continue;
      }
      for (std::size_t i = 1; i < elements.size(); ++i) {
        const std::string& element = elements[i];
        if (element.find('/') == std::string::npos) continue;
        // Only this exact text means the exit node; any other spelling of the default network goes
        // through parseNetwork like any other element.
        if (element == "0.0.0.0/0") {
          if (auto s = addExitNode(*gateway, out); !s.ok()) logger_.Error("{}", s.error().Text());
          continue;
        }
        auto network = parseNetwork(element);
        if (!network) {
          logger_.Error("{}", network.error().Text());
          continue;
        }
        // The interfaces do not change during one walk: read once, when first needed.
        if (!interfaces) interfaces = o_.platform.interfaces();
        if (!interfaces->ok()) {
          logger_.Error("{}", interfaces->error().Text());
          continue;
        }
        // A network that holds an address of a local up-and-running interface is reachable
        // directly and gets no tunnel route.
        if (hasInterfaceIn(**interfaces, *network)) {
          logger_.Info("We already have an interface in the network: {}, thus no routing needed",
                       network->Masked().String());
          continue;
        }
        out.push_back(IpForwardRow{*network, gateway->Unmap(), luid_, kPeerNetworkMetric});
      }
    }
    return out;
  }

  // "a.b.c.d/n" with n from 0 to 32; host bits stay as written.
  static Result<ip::Prefix> parseNetwork(const std::string& text) {
    auto parts = SplitText(text, '/');
    if (parts.size() != 2) return Error(fmt::format("network {} is not in CIDR format", text), ErrorKind::kInvalidArgument);
    int bits = 0;
    const std::string& n = parts[1];
    auto [end, ec] = std::from_chars(n.data(), n.data() + n.size(), bits);
    // end stopping short of the text catches trailing characters, as in "24x"; an empty length is
    // refused too.
    if (ec != std::errc() || end != n.data() + n.size() || n.empty()) {
      return Error(fmt::format("strconv.Atoi: parsing \"{}\": invalid syntax", n), ErrorKind::kInvalidArgument);
    }
    if (bits < 0 || bits > 32) {
      return Error(fmt::format("mask for network {} out of range needs to be between 0 and 32", text),
                   ErrorKind::kInvalidArgument);
    }
    auto addr = ip::Addr::Parse(parts[0]);
    if (!addr || !addr->Unmap().Is4()) {
      return Error(fmt::format("ParseAddr(\"{}\"): not an IPv4 address", parts[0]), ErrorKind::kInvalidArgument);
    }
    return ip::Prefix{addr->Unmap(), bits};
  }

  static bool hasInterfaceIn(const std::vector<platform::NetInterface>& interfaces, const ip::Prefix& network) {
    // Both flags are required, so an interface that is up but not running is skipped. An interface
    // whose address list failed to load is skipped too.
    constexpr std::uint32_t upAndRunning = platform::kIfFlagUp | platform::kIfFlagRunning;
    for (const auto& ni : interfaces) {
      if ((ni.Flags & upAndRunning) != upAndRunning || !ni.Addrs.ok()) continue;
      for (const auto& text : *ni.Addrs) {
        auto own = ip::Prefix::Parse(text);
        if (own && network.Contains(own->addr)) return true;
      }
    }
    return false;
  }

  Status addExitNode(const ip::Addr& gateway, std::vector<IpForwardRow>& out) {
    // When the table or the adapters cannot be read, no exit route is added and usesExitNode_
    // stays false. When they are read but hold no default route, the exit route is still added
    // while defaultRoute_ stays empty.
    if (auto s = initDefaultRoutes(); !s.ok()) return s;
    usesExitNode_ = true;
    out.push_back(IpForwardRow{ip::Prefix{ip::Addr::V4(0, 0, 0, 0), 0}, gateway.Unmap(), luid_, kExitNodeMetric});
    return Ok();
  }

  // The physical default route of the lowest cost (interface metric plus route metric);
  // of equal ones the later in the table. None when no adapter offers one.
  Status initDefaultRoutes() {
    auto table = o_.platform.forwardTable();
    if (!table) {
      logger_.Error("{}", table.error().Text());
      return table.error();
    }
    auto adapters = o_.platform.adapters();
    if (!adapters) {
      logger_.Error("{}", adapters.error().Text());
      return adapters.error();
    }
    std::map<std::uint64_t, std::uint32_t> metricByLuid;
    for (const auto& a : *adapters) {
      if (a.ifType == platform::kIfTypeSoftwareLoopback || a.operStatus != platform::kIfOperStatusUp ||
          (a.flags & platform::kAdapterFlagIpv4Enabled) == 0) {
        continue;
      }
      metricByLuid[a.luid] = a.ipv4Metric;
    }
    // Cost is adapter metric plus route metric: an adapter at 25 with a route at 10 costs 35 and
    // beats one costing 50. The <= lets a later row of equal cost win.
    std::uint32_t best = 0xFFFFFFFF;
    for (const auto& row : *table) {
      // The tunnel's own default route is skipped so the bypass never points back into the tunnel.
      // Rows on adapters filtered out above are skipped next.
      if (row.interfaceLuid == luid_ || row.destination.bits != 0) continue;
      auto it = metricByLuid.find(row.interfaceLuid);
      if (it == metricByLuid.end()) continue;
      std::uint32_t cost = it->second + row.metric;
      if (cost <= best) {
        best = cost;
        defaultRoute_ = row;
      }
    }
    return Ok();
  }

  // The exception route of an address or prefix, or none without a physical default route.
  std::optional<IpForwardRow> exceptionRow(std::string text) {
    if (text.find('/') == std::string::npos) text += "/32";
    auto prefix = ip::Prefix::Parse(text);
    if (!prefix || !prefix->addr.Unmap().Is4()) {
      logger_.Error("exception route for {} not added: only IPv4 addresses bypass the exit node", text);
      return std::nullopt;
    }
    if (!defaultRoute_) return std::nullopt;
    // Next hop, interface and metric are copied from the physical default route, so exception
    // traffic leaves the way it would without the tunnel.
    return IpForwardRow{ip::Prefix{prefix->addr.Unmap(), prefix->bits}, defaultRoute_->nextHop,
                        defaultRoute_->interfaceLuid, defaultRoute_->metric};
  }

  // Only a route this router created is recorded, so that it never removes anyone else's.
  void addRoute(std::vector<IpForwardRow>& recorded, const IpForwardRow& row) {
    if (auto s = o_.platform.addRoute(row); !s.ok()) {
      logger_.Error("{}", s.error().Text());
      return;
    }
    recorded.push_back(row);
  }

  void addMissing(std::vector<IpForwardRow>& recorded, const std::vector<IpForwardRow>& wanted) {
    // The set starts with the recorded keys, and each wanted key is inserted as it is met. A route
    // already present, or listed twice, is therefore added only once.
    std::set<std::string> present = keysOf(recorded);
    for (const auto& row : wanted) {
      if (present.insert(rowKey(row)).second) addRoute(recorded, row);
    }
  }

  void removeStale(std::vector<IpForwardRow>& recorded, const std::set<std::string>& wanted) {
    std::vector<IpForwardRow> kept;
    for (const auto& row : recorded) {
      if (wanted.contains(rowKey(row))) {
        kept.push_back(row);
        continue;
      }
      auto s = o_.platform.deleteRoute(row);
      // A row whose delete fails is not kept in recorded either; the failure is only logged.
      if (s.ok()) continue;
      // A route of an adapter that is gone went with it.
      if (s.error().HasKind(ErrorKind::kNotFound)) {
        logger_.Debug("route {} already gone: {}", routeText(row), s.error().Text());
      } else {
        logger_.Error("{}", s.error().Text());
      }
    }
    recorded = std::move(kept);
  }

  interfaces::ClientLogger& logger_;
  Options o_;
  std::uint64_t luid_ = 0;
  std::vector<IpForwardRow> routes_;
  std::optional<IpForwardRow> defaultRoute_;
  std::vector<IpForwardRow> exceptionRoutes_;
  std::set<std::string> exceptionIPs_;
  bool usesExitNode_ = false;
};

}  // namespace

std::shared_ptr<Router> New(Options options) { return std::make_shared<HostRouter>(std::move(options)); }

}  // namespace qn::routing
