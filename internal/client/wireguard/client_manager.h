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

// Leave the host's name resolution and routing table as they are, for programs that measure
// the tunnel alone.
class UnmanagedDNS : public DNSManager {
 public:
  Status ClearDNS() override { return Ok(); }
  Status ConfigureDNS(const models::ClientConfig&) override { return Ok(); }
  std::optional<models::SplitDnsState> GetSplitDNSState() override { return std::nullopt; }
};
class UnmanagedRouting : public Router {
 public:
  void AddException(const ip::Addr&) override {}
  Status ApplyRouting(const models::ClientConfig&) override { return Ok(); }
  Status ClearRouting() override { return Ok(); }
};

// A manager on this host's adapter and tunnel service (whose program lies beside
// programPath, the manager's own program, which the firewall lets receive UDP), asking the
// lifetime's statistics store, with its DNS, firewall and routes.
std::shared_ptr<Manager> NewHostManager(interfaces::ClientLogger& logger, const std::string& programPath,
                                        std::shared_ptr<Statistics> statistics);

}  // namespace qn::wireguard
