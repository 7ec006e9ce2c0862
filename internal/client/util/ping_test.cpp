/*
 * Tables of ping samples checked against the average, jitter and loss that CalcPingJitter reports,
 * in microseconds and percent. For example, 10 ms, lost, 30 ms gives an average of 40000 / 3 =
 * 13333, a jitter of |30000 − 10000| / 2 = 10000 and a loss of 100 / 3 = 33. Sample times are
 * built from a fixed start plus a round trip, so each case states only its round trips.
 */
#include "internal/client/util/ping.h"

#include <gtest/gtest.h>

namespace qn::clientutil {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// A sample answered after rtt, or a lost one (rtt < 0 means lost here).
PingResult sample(Duration rtt, bool lost = false) {
  // A start 100 s past the clock's zero keeps start + rtt above that zero even for the table's −5
  // ms round trip.
  TimePoint start = TimePoint() + std::chrono::seconds(100);
  return PingResult{start, start + rtt, lost, {}};
}
// The times of a lost sample are never read, because CalcPingJitter skips them, so a zero round
// trip is enough.
PingResult lostSample() { return sample(Duration::zero(), true); }

TEST(CalcPingJitterTest, Table) {
  struct Case {
    const char* label;
    std::vector<PingResult> results;
    std::uint64_t average, jitter, loss;
  } cases[] = {
      {"none", {}, 0, 0, 0},
      {"one answered 20ms", {sample(milliseconds(20))}, 20000, 0, 0},
      {"one lost", {lostSample()}, 0, 0, 100},
      {"three lost add a third each, rounded down", {lostSample(), lostSample(), lostSample()}, 0, 0, 99},
      {"a lost sample counts in the average and the jitter's divisor but keeps the pair",
       {sample(milliseconds(10)), lostSample(), sample(milliseconds(30))}, 13333, 10000, 33},
      {"steady", {sample(milliseconds(5)), sample(milliseconds(5)), sample(milliseconds(5))}, 5000, 0, 0},
      {"alternating", {sample(milliseconds(10)), sample(milliseconds(20)), sample(milliseconds(10))}, 13333, 10000, 0},
      {"sub-microsecond round trip counts as zero and gives the next no difference",
       {sample(nanoseconds(999)), sample(microseconds(10))}, 5, 0, 0},
      {"a zero round trip between two others breaks their pair",
       {sample(milliseconds(4)), sample(nanoseconds(500)), sample(milliseconds(9))}, 4333, 2000, 0},
      {"negative round trip clamps to zero", {sample(-milliseconds(5)), sample(milliseconds(4))}, 2000, 0, 0},
      {"two of three lost", {lostSample(), sample(milliseconds(1)), lostSample()}, 333, 0, 66},
      {"half lost", {lostSample(), sample(milliseconds(8)), lostSample(), sample(milliseconds(2))}, 2500, 2000, 50},
  };
  // SCOPED_TRACE adds the case label to every failed expectation, so a failure names its row.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto s = CalcPingJitter(c.results);
    EXPECT_EQ(s.AveragePing, c.average);
    EXPECT_EQ(s.Jitter, c.jitter);
    EXPECT_EQ(s.PacketLoss, c.loss);
  }
}

}  // namespace
}  // namespace qn::clientutil
