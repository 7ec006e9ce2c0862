// The tunnel manager as the control-plane client drives it, and the host settings that stay
// untouched until their components exist.
#pragma once

#include <memory>

#include "internal/client/interfaces/tunnel_manager.h"
#include "internal/client/wireguard/manager.h"

namespace qn::wireguard {

// The client's view of one lifetime's manager; the broker and relay clients get the manager
// itself as their ConfigUpdater.
std::shared_ptr<interfaces::TunnelManager> ForClient(std::shared_ptr<Manager> manager);

// Leaves the host's name resolution as it is and reports no split-DNS state.
class UnmanagedDNS : public DNSManager {
 public:
  Status ClearDNS() override { return Ok(); }
  Status ConfigureDNS(const models::ClientConfig&) override { return Ok(); }
  std::optional<models::SplitDnsState> GetSplitDNSState() override { return std::nullopt; }
};

// Leaves the host's routing table as it is.
class UnmanagedRouting : public Router {
 public:
  void AddException(const ip::Addr&) override {}
  Status ApplyRouting(const models::ClientConfig&) override { return Ok(); }
  Status ClearRouting() override { return Ok(); }
};

// A manager on this host's adapter and tunnel service (whose program lies beside
// programPath), asking the lifetime's statistics store, with the host's DNS and routing
// left alone.
std::shared_ptr<Manager> NewHostManager(interfaces::ClientLogger& logger, const std::string& programPath,
                                        std::shared_ptr<Statistics> statistics);

}  // namespace qn::wireguard
