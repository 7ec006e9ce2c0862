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
  std::uint64_t AveragePing = 0;  // microseconds, over the answered samples
  std::uint64_t Jitter = 0;       // microseconds
  std::uint64_t PacketLoss = 0;   // percent
};

// Loss is lost*100/n. The average is over answered samples only; jitter is the mean absolute
// difference between consecutive answered samples (lost ones are skipped, not counted as 0).
// A round trip that would be negative counts as 0. No samples give all zeros.
PingStatistics CalcPingJitter(const std::vector<PingResult>& results);

}  // namespace qn::clientutil
