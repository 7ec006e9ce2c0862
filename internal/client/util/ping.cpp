#include "internal/client/util/ping.h"

namespace qn::clientutil {

PingStatistics CalcPingJitter(const std::vector<PingResult>& results) {
  PingStatistics out;
  const std::uint64_t n = results.size();
  if (n == 0) return out;
  std::uint64_t lost = 0, answered = 0, total = 0, jitterSum = 0, pairs = 0;
  std::uint64_t previous = 0;
  for (const auto& r : results) {
    if (r.Lost) {
      ++lost;
      continue;
    }
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(r.EndTime - r.StartTime).count();
    std::uint64_t rtt = ns > 0 ? static_cast<std::uint64_t>(ns) / 1000 : 0;
    if (answered > 0) {
      jitterSum += rtt > previous ? rtt - previous : previous - rtt;
      ++pairs;
    }
    total += rtt;
    previous = rtt;
    ++answered;
  }
  out.PacketLoss = lost * 100 / n;
  out.AveragePing = answered > 0 ? total / answered : 0;
  out.Jitter = pairs > 0 ? jitterSum / pairs : 0;
  return out;
}

}  // namespace qn::clientutil
