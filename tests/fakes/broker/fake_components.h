// Recording stand-ins for what the broker client calls: the tunnel manager as ConfigUpdater,
// the statistics store, the port receiver and the relay client. Each call is kept in order.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "internal/client/api/components.h"
#include "internal/client/interfaces/config_updater.h"
#include "internal/client/interfaces/port_receiver.h"
#include "internal/client/interfaces/statistic_updater.h"

namespace qn::testing {

// Calls as text ("UpdatePeerAddress <peer> <ip> <port> <priority>") for all the stand-ins
// of one test.
class CallLog {
 public:
  // Add appends under the lock and then wakes every waiter, so each WaitFor re-checks its count
  // after every new call instead of polling.
  void Add(std::string call) {
    std::lock_guard lk(mu_);
    calls_.push_back(std::move(call));
    cv_.notify_all();
  }
  std::vector<std::string> Calls() const {
    std::lock_guard lk(mu_);
    return calls_;
  }
  // Only whole-string matches count: "AllowUDPPort 5182" does not match a logged "AllowUDPPort
  // 51820".
  std::size_t Count(const std::string& call) const {
    std::lock_guard lk(mu_);
    return static_cast<std::size_t>(std::count(calls_.begin(), calls_.end(), call));
  }
  // Blocks until at least n entries equal call or until limit passes, and returns false on
  // timeout. Entries logged before the wait count too, so WaitFor("X", 2) after two earlier Xs
  // returns true at once.
  bool WaitFor(const std::string& call, std::size_t n = 1,
               std::chrono::milliseconds limit = std::chrono::minutes(1)) const {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] {
      return static_cast<std::size_t>(std::count(calls_.begin(), calls_.end(), call)) >= n;
    });
  }

 private:
  // Mutable so the const readers can lock; cv_ is signalled only by Add, under this same mutex.
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> calls_;
};

// Both public flags steer the answers and are atomic, so a test thread may flip them while the
// client calls from its own threads.
class RecordingUpdater : public interfaces::ConfigUpdater {
 public:
  explicit RecordingUpdater(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}
  void AllowUDPPort(std::uint16_t port) override { log_->Add(fmt::format("AllowUDPPort {}", port)); }
  void ClearUDPPort(std::uint16_t port) override { log_->Add(fmt::format("ClearUDPPort {}", port)); }
  void DeletePeerAddress(const Uuid& peer, const ip::Addr& address, std::uint16_t port) override {
    log_->Add(fmt::format("DeletePeerAddress {} {} {}", peer.String(), address.String(), port));
  }
  bool IsTunnelRunning() override { return tunnelRunning.load(); }
  // The call is logged before the flag is checked, so a refused address still shows in the log;
  // while refuseAddresses is set every call returns the error.
  Status UpdatePeerAddress(const Uuid& peer, const ip::Addr& address, std::uint16_t port,
                           std::uint8_t priority) override {
    log_->Add(fmt::format("UpdatePeerAddress {} {} {} {}", peer.String(), address.String(), port, priority));
    if (refuseAddresses.load()) return Error("No Peer with id: " + peer.String() + " in config.\n");
    return Ok();
  }
  std::atomic<bool> tunnelRunning{true};
  std::atomic<bool> refuseAddresses{false};

 private:
  std::shared_ptr<CallLog> log_;
};

class RecordingStatistics : public interfaces::StatisticUpdater {
 public:
  struct Jitter {
    Uuid peer;
    std::uint64_t average = 0, jitter = 0, loss = 0;
  };
  explicit RecordingStatistics(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}
  // The Jitter is stored and its lock released before logging, so a waiter woken by the log line
  // already finds it in Jitters. The line holds only peer and loss; average and jitter must be
  // read from Jitters.
  void UpdatePingJitter(const Uuid& peer, std::uint64_t average, std::uint64_t jitter, std::uint64_t loss) override {
    {
      std::lock_guard lk(mu_);
      jitters_.push_back({peer, average, jitter, loss});
    }
    log_->Add(fmt::format("UpdatePingJitter {} loss {}", peer.String(), loss));
  }
  void UpdateRelayStatus(const api::RelayStatus&) override {}
  void UpdateUdpRelay(bool) override {}
  std::vector<Jitter> Jitters() const {
    std::lock_guard lk(mu_);
    return jitters_;
  }

 private:
  std::shared_ptr<CallLog> log_;
  mutable std::mutex mu_;
  std::vector<Jitter> jitters_;
};

class RecordingPorts : public interfaces::PortReceiver {
 public:
  explicit RecordingPorts(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}
  void AnnounceBrokerPort(std::uint16_t port) override { log_->Add(fmt::format("AnnounceBrokerPort {}", port)); }
  void AnnouncePingPort(std::uint16_t port) override { log_->Add(fmt::format("AnnouncePingPort {}", port)); }

 private:
  std::shared_ptr<CallLog> log_;
};

// Only pause and unpause are logged, with the peer string exactly as given; start, config and port
// updates are dropped.
class RecordingRelay : public client::RelayClient {
 public:
  explicit RecordingRelay(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}
  void Start(const Scope&, client::CancelFunc, const client::TlsCertificate&) override {}
  void UseConfig(const Scope&, const models::ClientConfig&) override {}
  void UpdateWireguardPort(std::uint16_t) override {}
  void PauseClient(const std::string& peer) override { log_->Add("PauseClient " + peer); }
  void UnpauseClient(const std::string& peer) override { log_->Add("UnpauseClient " + peer); }

 private:
  std::shared_ptr<CallLog> log_;
};

}  // namespace qn::testing
