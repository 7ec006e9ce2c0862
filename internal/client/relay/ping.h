// Round trip of the pings on one path to a relay (its TLS connection or its UDP channel).
#pragma once

#include <mutex>
#include <optional>

#include "internal/platform/clock.h"

namespace qn::relay {

class pinger {
 public:
  explicit pinger(Clock& clock) : clock_(clock) {}
  // A ping went out now.
  void pingSend();
  // Its pong came: the round trip since the ping is the new last one. A pong without a ping
  // outstanding changes nothing.
  void pongReceived();
  // The last round trip; zero when unknown.
  Duration getLastPing() const;
  // Forgets the last round trip (an outstanding ping stays outstanding).
  void reset();

 private:
  Clock& clock_;
  mutable std::mutex mu_;
  std::optional<TimePoint> lastPingStart_;
  Duration lastPingDuration_{0};
};

}  // namespace qn::relay
