// Recording stand-ins for the components the control-plane client drives. Every call lands
// in one shared, ordered event log so that tests assert the order across components.
#pragma once

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/client/api/client.h"
#include "internal/client/interfaces/config_updater.h"
#include "internal/client/interfaces/port_receiver.h"
#include "internal/client/interfaces/statistic_updater.h"
#include "internal/client/statistics/statistics.h"
#include "internal/platform/wireguard_device.h"

namespace qn::testing {

// Append-only ordered record shared by all fakes of one FakeWorld. Unlike CallLog it has no
// waiting, so tests inspect it after the fact.
class EventLog {
 public:
  void Add(std::string e) {
    std::lock_guard lk(mu_);
    events_.push_back(std::move(e));
  }
  // Returns a copy taken under the lock; Has and IndexOf each search such a copy, so they see a
  // consistent list while fakes keep adding.
  std::vector<std::string> Events() const {
    std::lock_guard lk(mu_);
    return events_;
  }
  bool Has(const std::string& e) const {
    auto ev = Events();
    return std::find(ev.begin(), ev.end(), e) != ev.end();
  }
  // Index of the first occurrence, or -1.
  int IndexOf(const std::string& e) const {
    // Tests compare positions, e.g. IndexOf("tunnel.New") < IndexOf("relay.New"); a missing event
    // gives -1, which compares as earlier than any event that is present.
    auto ev = Events();
    auto it = std::find(ev.begin(), ev.end(), e);
    return it == ev.end() ? -1 : static_cast<int>(it - ev.begin());
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> events_;
};

// Options kept in memory with public fields that tests seed or inspect; of all its members only
// Save and DeleteByID write to the event log.
class MemoryOptions : public client::SystemOptions {
 public:
  explicit MemoryOptions(std::shared_ptr<EventLog> log) : log_(std::move(log)) {}
  // Every accessor takes this lock; a test that reads or writes the fields directly while the
  // client runs should take it too.
  std::mutex mu;
  std::string api, clientId, secret, email, domain, refresh, tenant;
  models::AuthMode mode = models::AuthMode::Asset;
  models::ClientLoggingConfig logging{models::LogLevel::Debug, false, ""};
  std::map<std::string, Bytes> hashes;
  std::vector<std::string> saved;    // client id at each successful save
  std::vector<std::string> deleted;  // ids removed

  void AddHashValue(const std::string& n, const Bytes& h) override { std::lock_guard lk(mu); hashes[n] = h; }
  void ClearHash() override { std::lock_guard lk(mu); hashes.clear(); }
  // operator[] means an unknown name returns empty Bytes and also leaves an empty entry behind in
  // hashes.
  Bytes GetHashValue(const std::string& n) override { std::lock_guard lk(mu); return hashes[n]; }
  Status DeleteByID(const std::string& id) override {
    std::lock_guard lk(mu);
    deleted.push_back(id);
    log_->Add("options.DeleteByID " + id);
    return Ok();
  }
  std::string GetApi() override { std::lock_guard lk(mu); return api; }
  models::AuthMode GetAuthMode() override { std::lock_guard lk(mu); return mode; }
  std::string GetAuthSecret() override { std::lock_guard lk(mu); return secret; }
  std::string GetClientID() override { std::lock_guard lk(mu); return clientId; }
  // Constant, independent of the stored fields.
  std::string GetConsoleURI() override { return "https://console.test"; }
  std::string GetDomain() override { std::lock_guard lk(mu); return domain; }
  std::string GetEmail() override { std::lock_guard lk(mu); return email; }
  models::ClientLoggingConfig GetLogging() override { std::lock_guard lk(mu); return logging; }
  std::string GetRefreshToken() override { std::lock_guard lk(mu); return refresh; }
  std::string GetTenantID() override { std::lock_guard lk(mu); return tenant; }
  Status Load() override { return Ok(); }
  // Fails with an error unless clientId is a canonical UUID, so an empty or malformed id is
  // neither recorded nor logged; on success the id is appended to saved and logged as
  // "options.Save <id>".
  Status Save() override {
    std::lock_guard lk(mu);
    if (!IsCanonicalUuid(clientId)) return Error("options without Client ID can not be saved");
    saved.push_back(clientId);
    log_->Add("options.Save " + clientId);
    return Ok();
  }
  void SetApi(const std::string& v) override { std::lock_guard lk(mu); api = v; }
  void SetAuthMode(models::AuthMode m) override { std::lock_guard lk(mu); mode = m; }
  void SetAuthSecret(const std::string& v) override { std::lock_guard lk(mu); secret = v; }
  void SetClientID(const std::string& v) override { std::lock_guard lk(mu); clientId = v; }
  void SetDomain(const std::string& v) override { std::lock_guard lk(mu); domain = v; }
  void SetEmail(const std::string& v) override { std::lock_guard lk(mu); email = v; }
  void SetLogging(const models::ClientLoggingConfig& l) override { std::lock_guard lk(mu); logging = l; }
  void SetRefreshToken(const std::string& v) override { std::lock_guard lk(mu); refresh = v; }
  void SetTenantID(const std::string& v) override { std::lock_guard lk(mu); tenant = v; }
  std::string String() override { return "{options}"; }
  void UpdateLogger(interfaces::ClientLogger*) override {}

 private:
  std::shared_ptr<EventLog> log_;
};

// Accepts every call and always reports the tunnel running; FakeTunnelManager hands it out from
// Updater, so the client never gets a null updater.
class FakeUpdater : public interfaces::ConfigUpdater {
 public:
  void AllowUDPPort(std::uint16_t) override {}
  void ClearUDPPort(std::uint16_t) override {}
  void DeletePeerAddress(const Uuid&, const ip::Addr&, std::uint16_t) override {}
  bool IsTunnelRunning() override { return true; }
  Status UpdatePeerAddress(const Uuid&, const ip::Addr&, std::uint16_t, std::uint8_t) override { return Ok(); }
};

// Logs lifecycle calls with a "tunnel." prefix and keeps the last config given to Manage;
// FakeWorld builds one per lifetime and remembers it in lastManager.
class FakeTunnelManager : public interfaces::TunnelManager {
 public:
  explicit FakeTunnelManager(std::shared_ptr<EventLog> log) : log_(std::move(log)) {}
  // What Manage answers from now on.
  void SetManageResult(Status s) {
    std::lock_guard lk(mu_);
    manageResult_ = std::move(s);
  }
  Status AddExceptionUri(const std::string& hp) override { log_->Add("tunnel.AddExceptionUri " + hp); return Ok(); }
  std::string GetPublicKey() override { return "cHVibGljLWtleS1vZi10aGUtdHVubmVsLW1hbmFnZXI="; }
  // The event is logged before the lock and the config stored even when manageResult_ is an error,
  // so GetRunningConfig reflects the last attempt, failed or not.
  Status Manage(const models::ClientConfig& c) override {
    log_->Add("tunnel.Manage " + c.IpAddress);
    std::lock_guard lk(mu_);
    running_ = c;
    return manageResult_;
  }
  Status StartInterface(const models::ClientConfig&) override { log_->Add("tunnel.StartInterface"); return Ok(); }
  Status StopInterface() override { log_->Add("tunnel.StopInterface"); return Ok(); }
  void Shutdown() override { log_->Add("tunnel.Shutdown"); }
  models::ClientConfig GetRunningConfig() override { std::lock_guard lk(mu_); return running_; }
  // Reading the addresses clears changed_, so after a test sets it DidPeerAddressesChange reports
  // true only until the next read.
  interfaces::PeerAddressMap GetPeerAddresses() override { changed_ = false; return {}; }
  bool DidPeerAddressesChange() override { return changed_; }
  // One entry with interface "qntunnel"; its other fields are as default construction leaves them.
  Result<std::vector<api::TunnelStatistics>> GetTunnelStatistics() override {
    log_->Add("tunnel.GetTunnelStatistics");
    api::TunnelStatistics s;
    s.Interface = "qntunnel";
    return std::vector<api::TunnelStatistics>{s};
  }
  std::optional<models::SplitDnsState> GetSplitDNSState() override { return std::nullopt; }
  void Monitor() override { log_->Add("tunnel.Monitor"); }
  std::shared_ptr<interfaces::ConfigUpdater> Updater() override { return updater_; }
  // Public so a test can raise a peer-address change.
  std::atomic<bool> changed_{false};

 private:
  std::shared_ptr<EventLog> log_;
  std::mutex mu_;
  models::ClientConfig running_;
  // Ok until SetManageResult replaces it.
  Status manageResult_ = Ok();
  std::shared_ptr<FakeUpdater> updater_ = std::make_shared<FakeUpdater>();
};

// Logs start, config use and WireGuard port updates with a "relay." prefix; pause and unpause are
// ignored here.
class FakeRelay : public client::RelayClient {
 public:
  explicit FakeRelay(std::shared_ptr<EventLog> log) : log_(std::move(log)) {}
  void Start(const Scope&, client::CancelFunc, const client::TlsCertificate&) override { log_->Add("relay.Start"); }
  void UseConfig(const Scope&, const models::ClientConfig&) override { log_->Add("relay.UseConfig"); }
  void UpdateWireguardPort(std::uint16_t p) override { log_->Add("relay.UpdateWireguardPort " + std::to_string(p)); }
  void PauseClient(const std::string&) override {}
  void UnpauseClient(const std::string&) override {}

 private:
  std::shared_ptr<EventLog> log_;
};

class FakeBroker : public client::BrokerClient {
 public:
  FakeBroker(std::shared_ptr<EventLog> log, std::uint16_t port) : log_(std::move(log)), port_(port) {}
  // The log records the port the client asked about, but the answer always carries port_, so by
  // default Classify(0) logs "broker.Classify 0" and returns a topology with 51820.
  std::optional<models::ClientTopology> Classify(std::uint16_t port, const Scope&, client::CancelFunc) override {
    log_->Add("broker.Classify " + std::to_string(port));
    return models::ClientTopology{port_, 2};
  }
  void Cleanup() override { log_->Add("broker.Cleanup"); }
  models::ClientBrokerStatus GetBrokerStatus() override { return models::ClientBrokerStatus{}; }
  void StartPeering(const Scope&, client::CancelFunc) override { log_->Add("broker.StartPeering"); }
  void UpdateCert(const client::TlsCertificate&) override { log_->Add("broker.UpdateCert"); }
  void UpdatePeers(const Scope&, client::CancelFunc, client::CancelFunc, const models::ClientConfig&) override {
    log_->Add("broker.UpdatePeers");
  }

 private:
  std::shared_ptr<EventLog> log_;
  std::uint16_t port_;
};

class FakeServiceProvider : public client::ServiceProvider {
 public:
  explicit FakeServiceProvider(std::shared_ptr<EventLog> log) : log_(std::move(log)) {}
  void RunBasicServices(const models::BasicClientConfig&, client::ApiAccess&) override { log_->Add("services.RunBasic"); }
  void RunServices(const models::ClientConfig&, client::ApiAccess&) override { log_->Add("services.Run"); }
  void StopServices() override { log_->Add("services.Stop"); }
  // Returns no receiver, so the client must cope with a null PortReceiver.
  std::shared_ptr<interfaces::PortReceiver> Receiver() override { return nullptr; }

 private:
  std::shared_ptr<EventLog> log_;
};

class FakePinger : public client::Pinger {
 public:
  explicit FakePinger(std::shared_ptr<EventLog> log) : log_(std::move(log)) {}
  std::optional<api::ReferenceMetrics> RetrievePingResults() override { return std::nullopt; }
  void Start() override { log_->Add("pinger.Start"); }
  void Stop() override { log_->Add("pinger.Stop"); }
  void TriggerPing() override { log_->Add("pinger.TriggerPing"); }
  void TriggerTimeoutCheck() override { log_->Add("pinger.TriggerTimeoutCheck"); }

 private:
  std::shared_ptr<EventLog> log_;
};

// UpdateInfo gives a nil HostID a fixed id and keeps a set one; Updated becomes true exactly when
// Uptime is 0. Posture never reports a change.
class FakeHostInfo : public client::HostInfo {
 public:
  Status UpdateInfo(models::ClientInfo& info) override {
    if (info.HostID.IsNil()) info.HostID = *Uuid::Parse("0f0e0d0c-0b0a-4908-8706-050403020100");
    info.Updated = info.Uptime == 0;
    return Ok();
  }
  bool UpdatePosture(models::ClientInfo&, client::HashStore&) override { return false; }
  void PostureReported(client::HashStore&) override {}
  bool DidPostureChange() override { return false; }
  void UnsubscribeWscChanges() override {}
};

// A whole set of recording fakes wired into Dependencies.
struct FakeWorld {
  std::shared_ptr<EventLog> log = std::make_shared<EventLog>();
  // Overwritten by each newTunnelManager call, so it holds the manager of the most recent
  // lifetime.
  std::shared_ptr<FakeTunnelManager> lastManager;
  // The statistics store each component of the last lifetime was given.
  struct Stores {
    // made is the store newStatistics built last; manager, relay and broker are what each factory
    // was handed, so a test can check that they are one object.
    std::shared_ptr<statistics::Statistics> made, manager;
    std::shared_ptr<interfaces::StatisticUpdater> relay, broker;
  } stores;
  // Read when each broker is created, so a change reaches only brokers made afterwards.
  std::uint16_t classifiedPort = 51820;
  // Guards lastManager and stores, which the factories write from client threads.
  std::mutex mu;

  // The factories capture this and clock is kept as a raw pointer, so both the FakeWorld and the
  // clock must outlive any client built from these dependencies.
  client::Dependencies Deps(Clock& clock, std::shared_ptr<client::HttpFactory> http) {
    client::Dependencies d;
    d.clock = &clock;
    d.http = std::move(http);
    d.newHostInfo = [](interfaces::ClientLogger&) { return std::make_shared<FakeHostInfo>(); };
    d.serviceProvider = std::make_shared<FakeServiceProvider>(log);
    d.newPinger = [this](interfaces::ClientLogger&) { return std::make_shared<FakePinger>(log); };
    // Each call builds a fresh store over a fake WireGuard control and records it as made.
    d.newStatistics = [this] {
      auto s = statistics::New(std::make_shared<platform::FakeWireGuardControl>());
      std::lock_guard lk(mu);
      stores.made = s;
      return s;
    };
    // Logs "tunnel.New" before building, then records the new manager and the store it was given.
    d.newTunnelManager = [this](interfaces::ClientLogger&, std::shared_ptr<statistics::Statistics> s,
                                std::shared_ptr<client::ConditionMonitor>) {
      log->Add("tunnel.New");
      auto m = std::make_shared<FakeTunnelManager>(log);
      std::lock_guard lk(mu);
      lastManager = m;
      stores.manager = s;
      return m;
    };
    d.newRelayClient = [this](const client::RelayClientArgs& a) {
      log->Add("relay.New");
      std::lock_guard lk(mu);
      stores.relay = a.statistics;
      return std::make_shared<FakeRelay>(log);
    };
    // The log entry carries a.host, so tests see which broker host each lifetime used.
    d.newBrokerClient = [this](const client::BrokerClientArgs& a) {
      log->Add("broker.New " + a.host);
      std::lock_guard lk(mu);
      stores.broker = a.statistics;
      return std::make_shared<FakeBroker>(log, classifiedPort);
    };
    // Records the status instead of ending the process.
    d.exitProcess = [this](int status) { log->Add("exit " + std::to_string(status)); };
    return d;
  }
};

}  // namespace qn::testing
