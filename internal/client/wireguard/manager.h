// The tunnel manager of one connection lifetime: turns each client configuration into the
// running adapter "qntunnel" and keeps the host settings in step with it.
//
// Locks, outermost first: startMu_ (the start scope), tunnelMu_ (the tunnel service: starts,
// stops and pushes of whole configurations), mu_ (everything else), firewallMu_, dnsMu_. A
// tunnel start holds tunnelMu_ for its whole duration but mu_ only for its push, so endpoint
// updates never wait for a service that keeps failing to start; Shutdown and StopInterface
// cancel it under startMu_ before they wait for tunnelMu_. monitorMu_ (the monitor's samples)
// is never held with another of them.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "internal/client/interfaces/client_logger.h"
#include "internal/client/interfaces/config_updater.h"
#include "internal/client/wireguard/endpoint_book.h"
#include "internal/client/wireguard/host_settings.h"
#include "internal/models/config.h"
#include "internal/platform/clock.h"
#include "internal/util/debug/repeats.h"
#include "internal/platform/wireguard_device.h"
#include "internal/util/ipc/scope.h"
#include "internal/util/wg-tools/key.h"
#include "internal/util/wg-tools/tunnel_service.h"

namespace qn::wireguard {

inline constexpr const char* kDeviceName = "qntunnel";

// Everything the manager works through; tests hand in fakes.
struct ManagerDeps {
  interfaces::ClientLogger* logger = nullptr;
  std::shared_ptr<Statistics> statistics;
  std::shared_ptr<platform::WireGuardControl> device;
  std::shared_ptr<wgtools::TunnelService> tunnelService;
  std::shared_ptr<DNSManager> dns;
  std::shared_ptr<Router> router;
  // Makes the firewall once the adapter exists; may give none.
  std::function<std::shared_ptr<Firewall>()> newFirewall;
  // The system resolver: every address of a host name.
  std::function<Result<std::vector<ip::Addr>>(const std::string&)> resolve;
  Clock* clock = nullptr;  // the system clock when null
};

class Manager : public interfaces::ConfigUpdater {
 public:
  explicit Manager(ManagerDeps deps);
  ~Manager() override;

  Status AddExceptionUri(const std::string& address);
  std::string GetPublicKey();
  // The manager keeps its own copy of what it applies: one copy of the peers per call.
  Status Manage(const models::ClientConfig& config);
  Status StartInterface(const models::ClientConfig& config);
  Status StopInterface();
  Status UpdateInterface(const models::ClientConfig& config);
  void Shutdown();
  models::ClientConfig GetRunningConfig();
  Result<std::vector<api::TunnelStatistics>> GetTunnelStatistics();
  std::optional<models::SplitDnsState> GetSplitDNSState();
  // One pass of the micro-tunnel monitor: a line for each finding about a peer when it appears,
  // at most kMonitorLinesPerPass of them, then a summary that counts the rest.
  void Monitor();
  static constexpr std::size_t kMonitorLinesPerPass = 20;

  // ConfigUpdater.
  void AllowUDPPort(std::uint16_t port) override;
  void ClearUDPPort(std::uint16_t port) override;
  void DeletePeerAddress(const Uuid& peer, const ip::Addr& address, std::uint16_t port) override;
  bool IsTunnelRunning() override;
  Status UpdatePeerAddress(const Uuid& peer, const ip::Addr& address, std::uint16_t port,
                           std::uint8_t priority) override;

  // The best endpoint of every peer in the book; clears the changed flag.
  std::map<Uuid, Endpoint> GetPeerAddresses();
  bool DidPeerAddressesChange();

 private:
  // What a monitor pass finds wrong with a peer.
  enum MonitorFinding : unsigned {
    kEndpointMismatch = 1u << 0,
    kNoPeerAddress = 1u << 1,
    kNoPeerUuid = 1u << 2,
    kLostConnection = 1u << 3,
    kNoReceive = 1u << 4,
    kNoSend = 1u << 5,
  };
  struct MicroTunnel {
    std::string id;
    std::int64_t rx = 0;
    std::int64_t tx = 0;
    WallTime lastHandshake{};
    TimePoint added{};
    std::uint64_t pass = 0;
    unsigned findings = 0;  // MonitorFinding bits; 0 when nothing is wrong
    std::string expectedEndpoint, foundEndpoint;  // with kEndpointMismatch
  };

  // Callers hold mu_.
  Status writeConfigLocked(const models::ClientConfig& config);
  bool runningKeysUniqueLocked();
  std::optional<Status> writeInPlaceLocked(const models::ClientConfig& config);
  std::optional<std::uint16_t> listenPortToPushLocked(std::uint16_t port) const;
  // A push of a whole configuration: on success the device holds listenPort.
  Status pushLocked(const platform::WgDeviceConfig& wg, std::uint16_t listenPort);
  void indexRunningPeersLocked();
  platform::WgDeviceConfig buildWgConfigLocked(models::ClientConfig& config);
  struct RunningPeer {
    const models::PeerConfig* peer;
    bool kept;  // a peer of the new configuration has its key
  };
  using RunningByKey = std::unordered_map<std::string_view, RunningPeer>;
  // A removal for each running peer whose key is not kept (runningAt: the entry of each
  // running position's key).
  void buildRemovedPeersConfigLocked(const std::vector<const RunningPeer*>& runningAt,
                                     platform::WgDeviceConfig& out);
  Status buildPeerConfigLocked(platform::WgDeviceConfig& out, models::PeerConfig& peer);
  bool peersChangedLocked(const models::ClientConfig& config) const;
  Status applyDeviceConfig(const platform::WgDeviceConfig& config);
  std::vector<platform::WgPeer> getPeers();
  Status updatePeerLocked(models::PeerConfig& peer);
  models::PeerConfig* findRunningPeerLocked(const Uuid& id);
  void setRunningConfigLocked(models::ClientConfig config);
  Status stopInterfaceLocked();

  void setFirewall();
  void applyServices(const models::ClientConfig& config);
  void clearServices();
  void clearDNS();
  void configureDNS(const models::ClientConfig& config);

  interfaces::ClientLogger& logger_;
  ManagerDeps deps_;
  Clock& clock_;

  std::mutex startMu_;
  // Every tunnel start runs in a child of this scope; a stop cancels it and puts a fresh one.
  Scope startParent_;
  bool shutDown_ = false;  // guarded by startMu_
  std::atomic<bool> shuttingDown_{false};  // read under dnsMu_, which startMu_ may not follow

  std::mutex tunnelMu_;
  bool serviceChecked_ = false;  // a service left running by an earlier lifetime was handled

  std::mutex mu_;
  // While a start waits for the service: the peers of the configuration it will push.
  std::optional<std::unordered_set<Uuid>> startingPeers_;
  std::atomic<bool> connected_{false};
  std::optional<models::ClientConfig> runningConfig_;
  std::unordered_map<Uuid, std::size_t> runningPeerIndex_;  // identifier to its first running peer
  std::optional<bool> runningKeysUnique_;  // no running key twice; none: not known yet
  std::optional<std::uint16_t> devicePort_;  // the listen port the device took in this start
  AddressMap peerAddresses_;
  bool peerAddressesChanged_ = false;
  wgtools::Key wgPrivateKey_;

  std::mutex firewallMu_;
  std::shared_ptr<Firewall> firewall_;
  // Every configuration applies the services again: a failure that stays is said once.
  debug::RepeatedFailures servicesFailures_;

  std::mutex dnsMu_;

  std::mutex monitorMu_;
  std::unordered_map<std::string, MicroTunnel> microTunnels_;
  std::uint64_t monitorPass_ = 0;
};

// Curve25519 private key made of 32 random bytes; all zero when the random source fails.
wgtools::Key GenerateManagerKey(interfaces::ClientLogger& logger);

}  // namespace qn::wireguard
