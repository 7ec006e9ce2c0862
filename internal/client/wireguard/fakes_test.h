// Recording stand-ins for what the tunnel manager drives.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "internal/client/interfaces/client_logger.h"
#include "internal/client/wireguard/manager.h"
#include "internal/platform/wireguard_device.h"
#include "tests/support/recording_logger.h"

namespace qn::wireguard::testing {

using qn::testing::RecordingLogger;

// Starting makes the device appear in the fake control, stopping takes it away.
class FakeTunnelService : public wgtools::TunnelService {
 public:
  // Holds the clock by reference, so the clock must outlive the service. The fake device is shared
  // with the fixture.
  FakeTunnelService(Clock& clock, std::shared_ptr<platform::FakeWireGuardControl> device)
      : clock_(clock), device_(std::move(device)) {}

  // Attempt n (from 1) runs attempt(n, scope) when set: it returns the attempt's result.
  std::function<Status(int, const Scope&)> attempt;

  // Keeps every written configuration, in call order, for Files().
  void WriteConfigFile(const models::ClientConfig& config) override {
    std::lock_guard lock(mu_);
    files_.push_back(config);
  }
  // n counts every attempt from 1, failed ones included, and records each attempt's clock time, so
  // a test can check the spacing between retries. The attempt hook runs outside the lock.
  Status Start(const Scope& scope) override {
    int n;
    {
      std::lock_guard lock(mu_);
      n = static_cast<int>(attemptTimes_.size()) + 1;
      attemptTimes_.push_back(clock_.Now());
    }
    Status s = attempt ? attempt(n, scope) : Ok();
    if (s.ok()) {
      std::lock_guard lock(mu_);
      // Starts counts only the step from stopped to running. The device is added only when absent,
      // so a repeated start keeps what it holds.
      if (!running_) ++starts_;
      running_ = true;
      if (!device_->HasDevice(kDeviceName)) device_->AddDevice(kDeviceName);
    }
    return s;
  }
  Status Stop() override {
    std::lock_guard lock(mu_);
    // Every call is counted, including the failing ones made while nothing runs.
    ++stops_;
    if (!running_) return Error("could not send stop request: service not running");
    running_ = false;
    // The device is gone until a later successful Start adds it again.
    device_->RemoveDevice(kDeviceName);
    return Ok();
  }
  bool IsRunning() override {
    std::lock_guard lock(mu_);
    return running_;
  }

  // A service left running by someone else.
  void SetRunning() {
    // Marks the service running and adds the device without counting a start, so the manager's
    // first start finds a running service to stop.
    std::lock_guard lock(mu_);
    running_ = true;
    device_->AddDevice(kDeviceName);
  }
  std::vector<TimePoint> AttemptTimes() const {
    std::lock_guard lock(mu_);
    // Returned as copies, so callers read them without holding the lock.
    return attemptTimes_;
  }
  int Starts() const {
    std::lock_guard lock(mu_);
    return starts_;
  }
  int Stops() const {
    std::lock_guard lock(mu_);
    return stops_;
  }
  std::vector<models::ClientConfig> Files() const {
    std::lock_guard lock(mu_);
    return files_;
  }

 private:
  Clock& clock_;
  std::shared_ptr<platform::FakeWireGuardControl> device_;
  mutable std::mutex mu_;
  bool running_ = false;
  int starts_ = 0, stops_ = 0;
  std::vector<TimePoint> attemptTimes_;
  std::vector<models::ClientConfig> files_;
};

// Shared journal of host-setting calls, in order.
class Journal {
 public:
  void Add(std::string what) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(what));
  }
  std::vector<std::string> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  int Count(const std::string& prefix) const {
    int n = 0;
    for (const auto& c : Calls()) n += c.rfind(prefix, 0) == 0;
    return n;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    calls_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
};

class FakeDNS : public DNSManager {
 public:
  explicit FakeDNS(Journal& j) : j_(j) {}
  Status ClearDNS() override {
    enter();
    j_.Add("ClearDNS");
    leave();
    return Ok();
  }
  Status ConfigureDNS(const models::ClientConfig& c) override {
    enter();
    j_.Add("ConfigureDNS " + c.IpAddress);
    leave();
    return Ok();
  }
  std::optional<models::SplitDnsState> GetSplitDNSState() override { return std::nullopt; }
  bool Overlapped() const { return overlapped_.load(); }

 private:
  void enter() {
    // fetch_add returns the count before this call; a nonzero value means another DNS call is
    // inside. The overlapped flag then stays set for Overlapped to report.
    if (inside_.fetch_add(1) != 0) overlapped_ = true;
  }
  void leave() { inside_.fetch_sub(1); }
  Journal& j_;
  std::atomic<int> inside_{0};
  std::atomic<bool> overlapped_{false};
};

class FakeRouter : public Router {
 public:
  explicit FakeRouter(Journal& j) : j_(j) {}
  // Records the address exactly as given, so the journal shows whether the caller unmapped it.
  void AddException(const ip::Addr& a) override { j_.Add("AddException " + a.String()); }
  Status ApplyRouting(const models::ClientConfig& c) override {
    j_.Add("ApplyRouting " + c.IpAddress);
    return Ok();
  }
  Status ClearRouting() override {
    j_.Add("ClearRouting");
    return Ok();
  }

 private:
  Journal& j_;
};

class FakeFirewall : public Firewall {
 public:
  // failure: what ApplyServices answers while it is not empty.
  explicit FakeFirewall(Journal& j, const std::string* failure = nullptr) : j_(j), failure_(failure) {}
  // Destruction is journaled so tests see when the manager releases its firewall.
  ~FakeFirewall() override { j_.Add("Firewall closed"); }
  void AllowUDPPort(std::uint16_t p) override { j_.Add("AllowUDPPort " + std::to_string(p)); }
  void AllowWGPort(std::uint16_t p) override { j_.Add("AllowWGPort " + std::to_string(p)); }
  Status ApplyServices(const models::ClientConfig& c) override {
    j_.Add("ApplyServices " + c.IpAddress);
    // The string is read at each call through the pointer, so a test can switch failure on and off
    // between calls. The string must outlive the firewall.
    if (failure_ != nullptr && !failure_->empty()) return Error(*failure_);
    return Ok();
  }
  void ClearServices() override { j_.Add("ClearServices"); }
  void ClearUDPPort(std::uint16_t p) override { j_.Add("ClearUDPPort " + std::to_string(p)); }

 private:
  Journal& j_;
  const std::string* failure_;
};

class FakeStatistics : public Statistics {
 public:
  Result<std::vector<api::TunnelStatistics>> GetTunnelStatistics(
      const std::map<std::string, Uuid>& peers) override {
    // The hook runs before the lock is taken. Each call's key-to-id map is kept in asked.
    if (duringRead) duringRead();  // where the store would read the device
    std::lock_guard lock(mu_);
    asked.push_back(peers);
    return std::vector<api::TunnelStatistics>{};
  }
  void UpdatePingJitter(const Uuid&, std::uint64_t, std::uint64_t, std::uint64_t) override {}
  void UpdateRelayStatus(const api::RelayStatus&) override {}
  void UpdateUdpRelay(bool) override {}
  std::function<void()> duringRead;
  std::mutex mu_;
  std::vector<std::map<std::string, Uuid>> asked;
};

// The fake device behind a probe: counts reads and runs `duringRead` inside each one, as a
// slow read of a large device would leave room for other callers.
class ProbedDevice : public platform::WireGuardControl {
 public:
  explicit ProbedDevice(std::shared_ptr<platform::FakeWireGuardControl> device) : device_(std::move(device)) {}
  Status ConfigureDevice(const std::string& name, const platform::WgDeviceConfig& config) override {
    return device_->ConfigureDevice(name, config);
  }
  Result<platform::WgDevice> ReadDevice(const std::string& name) override {
    // The read is counted before the hook runs, so a hook sees its own read already counted.
    ++reads;
    if (duringRead) duringRead();
    return device_->ReadDevice(name);
  }
  std::function<void()> duringRead;
  std::atomic<int> reads{0};

 private:
  std::shared_ptr<platform::FakeWireGuardControl> device_;
};


}  // namespace qn::wireguard::testing
