// Ping samples and their reduction to average, jitter and loss.
#pragma once

#include <cstdint>
#include <vector>

#include "internal/platform/clock.h"

namespace qn::clientutil {

// One ping sample. Round trips come from the monotonic times, so a change of the wall
// clock between probe and answer cannot distort them; SentAt is the calendar time of the
// probe, for the measured-at time of a batch.
struct PingResult {
  TimePoint StartTime;  // the probe was sent
  TimePoint EndTime;    // the answer arrived
  bool Lost = false;    // no answer
  WallTime SentAt;
};

struct PingStatistics {
  std::uint64_t AveragePing = 0;  // microseconds
  std::uint64_t Jitter = 0;       // microseconds
  std::uint64_t PacketLoss = 0;   // percent
};

// Over all n samples, lost ones included: the average is the answered round trips' sum / n,
// the jitter is the sum of differences between consecutive answered round trips / (n - 1)
// (a lost sample sits between them without breaking the pair), and each lost sample adds
// 100 / n percent, rounded down. A round trip under 1 µs (or negative) counts as 0 and gives
// no difference to the next one. No samples give all zeros.
PingStatistics CalcPingJitter(const std::vector<PingResult>& results);

}  // namespace qn::clientutil
