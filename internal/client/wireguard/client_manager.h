// The tunnel manager as the control-plane client drives it, on this host's adapter, tunnel
// service, name resolution, firewall and routes.
#pragma once

#include <memory>

#include "internal/client/interfaces/tunnel_manager.h"
#include "internal/client/wireguard/manager.h"

namespace qn::wireguard {

// The client's view of one lifetime's manager; the broker and relay clients get the manager
// itself as their ConfigUpdater.
std::shared_ptr<interfaces::TunnelManager> ForClient(std::shared_ptr<Manager> manager);

// Collects no tunnel statistics.
class NoStatistics : public Statistics {
 public:
  Result<std::vector<api::TunnelStatistics>> GetTunnelStatistics(const std::map<std::string, Uuid>&) override {
    return std::vector<api::TunnelStatistics>{};
  }
};

// A manager on this host's adapter and tunnel service (whose program lies beside
// programPath, the manager's own program, which the firewall lets receive UDP), with its
// DNS, firewall and routes; no statistics yet.
std::shared_ptr<Manager> NewHostManager(interfaces::ClientLogger& logger, const std::string& programPath);

}  // namespace qn::wireguard
