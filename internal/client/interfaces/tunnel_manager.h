// The tunnel manager as the control-plane client drives it: one per connection lifetime,
// made by a factory so that the client never depends on the WireGuard package itself.
// Every record crosses this boundary by value: the client and the manager share nothing
// mutable, and applied endpoints are read back from the manager's own book.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/ip/addr.h"
#include "internal/util/errors/error.h"

namespace qn::models {
struct ClientConfig;
struct SplitDnsState;
}  // namespace qn::models

namespace qn::api {
struct TunnelStatistics;
}  // namespace qn::api

namespace qn::interfaces {

// The tunnel adapter's name: the device, the service and the host settings are named after
// it, the statistics read its counters under it and the device report leaves it out.
inline constexpr const char* kTunnelName = "qntunnel";

class ConfigUpdater;

// A peer's endpoint as the adapter has it applied.
struct UdpEndpoint {
  ip::Addr ip;
  std::uint16_t port = 0;
  friend bool operator==(const UdpEndpoint&, const UdpEndpoint&) = default;
};

// Peer identifier (canonical UUID text) to its applied endpoint; absent while it has none.
using PeerAddressMap = std::map<std::string, std::optional<UdpEndpoint>>;

class TunnelManager {
 public:
  virtual ~TunnelManager() = default;

  // Remember a service host ("host:port") whose traffic stays outside the tunnel.
  virtual Status AddExceptionUri(const std::string& hostPort) = 0;
  // Base64 text of the public key generated for this lifetime.
  virtual std::string GetPublicKey() = 0;
  // First start, update in place, or new start of the tunnel for this configuration.
  virtual Status Manage(const models::ClientConfig& config) = 0;
  virtual Status StartInterface(const models::ClientConfig& config) = 0;
  virtual Status StopInterface() = 0;
  // Routes removed, a running tunnel start cancelled, service stopped, DNS and firewall cleared.
  virtual void Shutdown() = 0;
  // A copy of the applied configuration with each peer's applied endpoint filled in.
  virtual models::ClientConfig GetRunningConfig() = 0;
  // Clears the changed flag that DidPeerAddressesChange reports.
  virtual PeerAddressMap GetPeerAddresses() = 0;
  virtual bool DidPeerAddressesChange() = 0;
  virtual Result<std::vector<api::TunnelStatistics>> GetTunnelStatistics() = 0;
  virtual std::optional<models::SplitDnsState> GetSplitDNSState() = 0;
  // Checks the adapter's peers; only logs.
  virtual void Monitor() = 0;
  // The manager as the broker and relay clients see it.
  virtual std::shared_ptr<ConfigUpdater> Updater() = 0;
};

}  // namespace qn::interfaces
