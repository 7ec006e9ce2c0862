// The router: puts the networks that peers offer into the host's IPv4 routing table through
// the tunnel adapter, makes a peer that offers 0.0.0.0/0 the exit node, and keeps the
// addresses that must never go through the tunnel on the physical default route meanwhile.
//
// No lock of its own: every call holds the tunnel manager's main lock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/client/interfaces/client_logger.h"
#include "internal/ip/addr.h"
#include "internal/models/config.h"
#include "internal/platform/ip_helper.h"
#include "internal/platform/ip_routes.h"
#include "internal/util/errors/error.h"

namespace qn::routing {

class Router {
 public:
  virtual ~Router() = default;
  // An address that bypasses an exit node; IPv4 only.
  virtual void AddException(const ip::Addr& address) = 0;
  virtual Status ApplyRouting(const models::ClientConfig& config) = 0;
  virtual Status ClearRouting() = 0;
};

// The IP helper steps the router takes; tests of the walk hand in their own.
struct Platform {
  std::function<Result<std::uint64_t>(std::string_view alias)> getLuid;
  std::function<Result<std::vector<platform::IpForwardRow>>()> forwardTable;
  std::function<Result<std::vector<platform::IpAdapterRow>>()> adapters;
  std::function<Status(const platform::IpForwardRow&)> addRoute;
  std::function<Status(const platform::IpForwardRow&)> deleteRoute;
  std::function<Result<std::vector<platform::NetInterface>>()> interfaces;
};
Platform HostPlatform();

struct Options {
  interfaces::ClientLogger* logger = nullptr;
  std::string deviceName;
  // The service hosts that always bypass an exit node, before the learned addresses.
  std::vector<ip::Addr> builtinExceptions;
  Platform platform = HostPlatform();
};

// The deployment's service hosts (settings::kServiceHostAddresses), which keep routes outside
// the tunnel while an exit node is in force; none unless the build names them.
std::vector<ip::Addr> ServiceHostExceptions();

inline constexpr std::uint32_t kPeerNetworkMetric = 400;
inline constexpr std::uint32_t kExitNodeMetric = 0;

std::shared_ptr<Router> New(Options options);

}  // namespace qn::routing
