// Lets through a few lines per interval and counts the rest, for lines that outside input can
// cause at any rate (one per datagram received).
#pragma once

#include <cstdint>
#include <mutex>

#include "internal/platform/clock.h"

namespace qn::broker {

class LogLimiter {
 public:
  LogLimiter(Clock& clock, int linesPerInterval, Duration interval)
      : clock_(clock), lines_(linesPerInterval), interval_(interval) {}

  // True when this line may be written; suppressed tells how many were held back since the
  // last line that was.
  bool Allow(std::uint64_t* suppressed) {
    std::lock_guard lk(mu_);
    TimePoint now = clock_.Now();
    if (now - windowStart_ >= interval_) {
      windowStart_ = now;
      used_ = 0;
    }
    if (used_ >= lines_) {
      ++held_;
      return false;
    }
    ++used_;
    *suppressed = held_;
    held_ = 0;
    return true;
  }

 private:
  Clock& clock_;
  const int lines_;
  const Duration interval_;
  std::mutex mu_;
  TimePoint windowStart_{};
  int used_ = 0;
  std::uint64_t held_ = 0;
};

}  // namespace qn::broker
