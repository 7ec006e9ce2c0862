// Inbound UDP permits of the broker's ports, counted per port: a port opened twice (by two
// connections in turn, or by a socket and the ping server) keeps its permit until the last
// holder lets go, so that an old connection closing its socket never withdraws the permit
// a newer one relies on.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "internal/client/interfaces/config_updater.h"

namespace qn::broker {

class PortPermits {
 public:
  explicit PortPermits(std::shared_ptr<interfaces::ConfigUpdater> updater) : updater_(std::move(updater)) {}

  void Allow(std::uint16_t port) {
    std::lock_guard lk(mu_);
    if (++held_[port] == 1 && updater_) updater_->AllowUDPPort(port);
  }
  void Clear(std::uint16_t port) {
    std::lock_guard lk(mu_);
    auto it = held_.find(port);
    if (it == held_.end()) return;
    if (--it->second == 0) {
      held_.erase(it);
      if (updater_) updater_->ClearUDPPort(port);
    }
  }
  int Held(std::uint16_t port) const {
    std::lock_guard lk(mu_);
    auto it = held_.find(port);
    return it == held_.end() ? 0 : it->second;
  }

 private:
  std::shared_ptr<interfaces::ConfigUpdater> updater_;
  // Held across the call into the tunnel manager, so that permits and withdrawals of one port
  // reach it in the order they were counted (this lock comes before the manager's).
  mutable std::mutex mu_;
  std::map<std::uint16_t, int> held_;
};

}  // namespace qn::broker
