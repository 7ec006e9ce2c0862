/*
 * Adapts a shared Manager to the client's TunnelManager interface, and builds a Manager from this
 * host's platform pieces. ClientManager passes each call to the one Manager it holds. Only the
 * peer-address map's key and value types change on the way. It hands out that same Manager as the
 * config updater, so both views act on one state. NewHostManager gives the adapter, tunnel
 * service, DNS, routing and firewall one logger, and gives the firewall and tunnel service one
 * program path.
 */
#include "internal/client/wireguard/client_manager.h"

#include <chrono>

#include "internal/client/firewall/firewall.h"
#include "internal/client/routing/router.h"
#include "internal/client/wireguard/dns.h"
#include "internal/platform/net_socket.h"
#include "internal/platform/wireguard_device.h"
#include "internal/util/wg-tools/tunnel_service_control.h"

namespace qn::wireguard {

namespace {

class ClientManager : public interfaces::TunnelManager {
 public:
  explicit ClientManager(std::shared_ptr<Manager> m) : m_(std::move(m)) {}

  Status AddExceptionUri(const std::string& hostPort) override { return m_->AddExceptionUri(hostPort); }
  std::string GetPublicKey() override { return m_->GetPublicKey(); }
  Status Manage(const models::ClientConfig& config) override { return m_->Manage(config); }
  Status StartInterface(const models::ClientConfig& config) override { return m_->StartInterface(config); }
  Status StopInterface() override { return m_->StopInterface(); }
  void Shutdown() override { m_->Shutdown(); }
  models::ClientConfig GetRunningConfig() override { return m_->GetRunningConfig(); }
  // Re-keys the manager's map by the String() form of each identifier and copies only ip and port
  // into the interface's endpoint type. A new map is built on every call.
  interfaces::PeerAddressMap GetPeerAddresses() override {
    interfaces::PeerAddressMap out;
    for (const auto& [id, ep] : m_->GetPeerAddresses()) {
      out[id.String()] = interfaces::UdpEndpoint{ep.ip, ep.port};
    }
    return out;
  }
  bool DidPeerAddressesChange() override { return m_->DidPeerAddressesChange(); }
  Result<std::vector<api::TunnelStatistics>> GetTunnelStatistics() override { return m_->GetTunnelStatistics(); }
  std::optional<models::SplitDnsState> GetSplitDNSState() override { return m_->GetSplitDNSState(); }
  void Monitor() override { m_->Monitor(); }
  // Returns the same object the adapter forwards to, shared rather than copied, so updates pushed
  // through it change the state the other methods read.
  std::shared_ptr<interfaces::ConfigUpdater> Updater() override { return m_; }

 private:
  std::shared_ptr<Manager> m_;
};

}  // namespace

std::shared_ptr<interfaces::TunnelManager> ForClient(std::shared_ptr<Manager> manager) {
  return std::make_shared<ClientManager>(std::move(manager));
}

std::shared_ptr<Manager> NewHostManager(interfaces::ClientLogger& logger, const std::string& programPath,
                                        std::shared_ptr<Statistics> statistics) {
  return std::make_shared<Manager>(ManagerDeps{
      .logger = &logger,
      .statistics = std::move(statistics),
      .device = platform::NewWireGuardControl(),
      .tunnelService = std::make_shared<wgtools::TunnelServiceControl>(
          logger, wgtools::TunnelServiceOptions{.programPath = programPath}),
      .dns = NewDNSManager({.logger = &logger}),
      .router = routing::New({.logger = &logger,
                              .deviceName = kDeviceName,
                              .builtinExceptions = routing::ServiceHostExceptions()}),
      .newFirewall =
          [&logger, programPath] {
            return firewall::New({.logger = &logger, .deviceName = kDeviceName, .programPath = programPath});
          },
      .resolve =
          [](const std::string& host) {
            // Each lookup gets its own fifteen-second limit, counted from the moment of the call,
            // on a fresh root scope.
            return platform::LookupHost(Scope().WithTimeout(std::chrono::seconds(15)), host);
          },
      .clock = nullptr,
  });
}

}  // namespace qn::wireguard
