// The components that the control-plane client creates and calls, each behind the few
// operations the client needs of it. Per-process ones are handed to New; per-lifetime ones
// are made through the factories in Dependencies.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/client/api/http.h"
#include "internal/client/api/system_options.h"
#include "internal/client/statistics/statistics.h"
#include "internal/client/interfaces/tunnel_manager.h"
#include "internal/util/debug/panic.h"
#include "internal/util/logbundle/logbundle.h"
#include "internal/util/errors/error.h"
#include "internal/util/ipc/queue.h"
#include "internal/util/ipc/scope.h"

namespace qn::models {
struct BasicClientConfig;
struct ClientBrokerStatus;
struct ClientConfig;
struct ClientInfo;
struct ClientTopology;
}  // namespace qn::models

namespace qn::models::adfs {
struct ADGroup;
}  // namespace qn::models::adfs

namespace qn::api {
struct ReferenceMetrics;
}  // namespace qn::api

namespace qn::interfaces {
class ClientLogger;
class ConfigUpdater;
class StatisticUpdater;
class PortReceiver;
}  // namespace qn::interfaces

namespace qn::client {

using CancelFunc = std::function<void()>;

// Where broker and relay tasks offer the faults they could not handle to the session loop
// (their guard: debug::PrintPanicEscalateAndExit).
using FailureQueue = debug::FailureQueue;

// What the service provider may ask of the client; it asks nothing today.
class ApiAccess {
 public:
  virtual ~ApiAccess() = default;
};

// Host information with the posture collection.
class HostInfo {
 public:
  virtual ~HostInfo() = default;
  // Refreshes the host facts and the machine identifier, recomputes info.Updated. Fails only
  // when the first refresh of a lifetime (uptime 0) cannot read the host.
  virtual Status UpdateInfo(models::ClientInfo& info) = 0;
  // True when the posture changed against the stored hashes.
  virtual bool UpdatePosture(models::ClientInfo& info, HashStore& hashes) = 0;
  // The control plane accepted a report with the last posture: its hashes are stored.
  virtual void PostureReported(HashStore& hashes) = 0;
  virtual bool DidPostureChange() = 0;
  virtual void UnsubscribeWscChanges() = 0;
};

class ServiceProvider {
 public:
  virtual ~ServiceProvider() = default;
  virtual void RunBasicServices(const models::BasicClientConfig& basic, ApiAccess& access) = 0;
  virtual void RunServices(const models::ClientConfig& config, ApiAccess& access) = 0;
  virtual void StopServices() = 0;
  virtual std::shared_ptr<interfaces::PortReceiver> Receiver() = 0;
};

class Pinger {
 public:
  virtual ~Pinger() = default;
  virtual std::optional<api::ReferenceMetrics> RetrievePingResults() = 0;
  virtual void Start() = 0;
  virtual void Stop() = 0;
  virtual void TriggerPing() = 0;
  virtual void TriggerTimeoutCheck() = 0;
};

// "RestartTunnel" or "ReconnectClient".
using ActionEvent = std::string;
inline constexpr const char* kRestartTunnel = "RestartTunnel";
inline constexpr const char* kReconnectClient = "ReconnectClient";

class ConditionMonitor {
 public:
  virtual ~ConditionMonitor() = default;
  // Starts the watch in the scope; events are handed over on the returned queue.
  virtual std::shared_ptr<Queue<ActionEvent>> Listen(const Scope& scope) = 0;
};

class DirectoryGroups {
 public:
  virtual ~DirectoryGroups() = default;
  virtual Result<std::vector<models::adfs::ADGroup>> GetADGroups(interfaces::ClientLogger& logger) = 0;
  virtual Result<std::vector<models::adfs::ADGroup>> SyncADGroups(
      interfaces::ClientLogger& logger, const std::vector<std::string>& users,
      const std::vector<std::string>& groups) = 0;
};

// The service host's log bundle.
using LogCollector = logbundle::LogCollector;

class RelayClient {
 public:
  virtual ~RelayClient() = default;
  virtual void Start(const Scope& session, CancelFunc cancelSession, const TlsCertificate& cert) = 0;
  virtual void UseConfig(const Scope& scope, const models::ClientConfig& config) = 0;
  virtual void UpdateWireguardPort(std::uint16_t port) = 0;
  virtual void PauseClient(const std::string& peer) = 0;
  virtual void UnpauseClient(const std::string& peer) = 0;
};

class BrokerClient {
 public:
  virtual ~BrokerClient() = default;
  // Blocks until classified or the lifetime ends; none when it failed.
  virtual std::optional<models::ClientTopology> Classify(std::uint16_t port, const Scope& lifetime,
                                                         CancelFunc cancelLifetime) = 0;
  virtual void Cleanup() = 0;
  virtual models::ClientBrokerStatus GetBrokerStatus() = 0;
  virtual void StartPeering(const Scope& session, CancelFunc cancelLifetime) = 0;
  virtual void UpdateCert(const TlsCertificate& cert) = 0;
  virtual void UpdatePeers(const Scope& scope, CancelFunc cancelLifetime, CancelFunc cancelSession,
                           const models::ClientConfig& config) = 0;
};

struct RelayClientArgs {
  interfaces::ClientLogger* logger = nullptr;
  std::vector<std::string> relays;
  std::shared_ptr<interfaces::ConfigUpdater> updater;
  std::shared_ptr<interfaces::StatisticUpdater> statistics;
  std::uint16_t wireguardPort = 0;
  FailureQueue* failures = nullptr;
};

struct BrokerClientArgs {
  std::string host;
  TlsCertificate certificate;
  std::shared_ptr<interfaces::ConfigUpdater> updater;
  std::shared_ptr<interfaces::StatisticUpdater> statistics;
  std::shared_ptr<interfaces::PortReceiver> ports;
  std::shared_ptr<RelayClient> relay;
  FailureQueue* failures = nullptr;
  interfaces::ClientLogger* logger = nullptr;
};

// Everything the client makes or calls besides the control plane. The service host fills
// it with the real components; tests with recording fakes.
struct Dependencies {
  Clock* clock = nullptr;  // nullptr: the system clock
  std::shared_ptr<HttpFactory> http;
  // The per-process helpers, made by the client with itself as their logger.
  std::function<std::shared_ptr<HostInfo>(interfaces::ClientLogger&)> newHostInfo;
  std::function<std::shared_ptr<Pinger>(interfaces::ClientLogger&)> newPinger;
  std::function<std::shared_ptr<ConditionMonitor>(interfaces::ClientLogger&)> newMonitor;
  std::function<std::shared_ptr<ServiceProvider>(interfaces::ClientLogger&)> newServiceProvider;
  std::shared_ptr<ServiceProvider> serviceProvider;  // when set, newServiceProvider is not called
  std::shared_ptr<DirectoryGroups> directoryGroups;
  // The statistics store of each lifetime: the tunnel manager reads it, broker and relays feed it.
  std::function<std::shared_ptr<statistics::Statistics>()> newStatistics;
  std::function<std::shared_ptr<interfaces::TunnelManager>(
      interfaces::ClientLogger&, std::shared_ptr<statistics::Statistics>, std::shared_ptr<ConditionMonitor>)>
      newTunnelManager;
  std::function<std::shared_ptr<RelayClient>(const RelayClientArgs&)> newRelayClient;
  std::function<std::shared_ptr<BrokerClient>(const BrokerClientArgs&)> newBrokerClient;
  // Ends the process after an unhandled failure of the run task (tests record the call).
  std::function<void(int status)> exitProcess;
};

}  // namespace qn::client
