#include "internal/client/util/ping.h"

namespace qn::clientutil {

PingStatistics CalcPingJitter(const std::vector<PingResult>& results) {
  PingStatistics out;
  const std::uint64_t n = results.size();
  if (n == 0) return out;
  std::uint64_t total = 0, jitterSum = 0, previous = 0;
  for (const auto& r : results) {
    if (r.Lost) {
      // Each lost sample adds its share rounded down, so all lost can read 99.
      out.PacketLoss += 100 / n;
      continue;
    }
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(r.EndTime - r.StartTime).count();
    std::uint64_t rtt = ns > 0 ? static_cast<std::uint64_t>(ns) / 1000 : 0;
    // A previous round trip of 0 (none yet, or under 1 µs) gives no difference.
    if (previous != 0) jitterSum += rtt > previous ? rtt - previous : previous - rtt;
    total += rtt;
    previous = rtt;
  }
  out.AveragePing = total / n;
  out.Jitter = n > 1 ? jitterSum / (n - 1) : 0;
  return out;
}

}  // namespace qn::clientutil
