/*
 * Measures ping round trips on the injected clock: pingSend stamps a start, and pongReceived turns
 * it into the last duration and clears it; mu_ guards both fields.
 */
#include "internal/client/relay/ping.h"

namespace qn::relay {

void pinger::pingSend() {
  std::lock_guard lk(mu_);
  lastPingStart_ = clock_.Now();
}

void pinger::pongReceived() {
  std::lock_guard lk(mu_);
  if (!lastPingStart_) return;
  lastPingDuration_ = clock_.Now() - *lastPingStart_;
  lastPingStart_.reset();
}

Duration pinger::getLastPing() const {
  std::lock_guard lk(mu_);
  return lastPingDuration_;
}

void pinger::reset() {
  std::lock_guard lk(mu_);
  lastPingDuration_ = Duration(0);
}

}  // namespace qn::relay
