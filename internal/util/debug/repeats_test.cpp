/*
 * Drives RepeatedFailures with a ManualClock through table scenarios. Each step first advances
 * time, then reports a failure or a success. It then checks both what Failed answered and exactly
 * which summaries that one call wrote. A separate hour-long run checks how many summaries appear
 * and what they count.
 */
#include "internal/util/debug/repeats.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace qn::debug {
namespace {

using namespace std::chrono_literals;

// The two failures share their leading text, so a run must be told apart by the whole string.
constexpr const char* kDown = "Failed to write ICMP message: Network is unreachable";
constexpr const char* kDenied = "Failed to write ICMP message: Operation not permitted";

// One step of a scenario: time passes, then a failure (or a success when failure is null).
struct Step {
  Duration after;
  const char* failure;
  bool ownLine;                      // what Failed answers; unused for a success
  std::vector<std::string> written;  // the summaries this step wrote
};

struct Case {
  const char* what;
  std::vector<Step> steps;
};

TEST(RepeatedFailuresTest, FirstIsWrittenRepeatsAreCountedAndSummarisedAndAChangeEndsTheRun) {
  const std::string down = kDown;
  // In the second case, the first summary comes 5m after the own line and counts two repeats. The
  // next summary is timed from that one: 4m plus 61s gives 5m1s. In the replacing case, kDenied at
  // 60s first summarises the one unsaid kDown, timed from its line at 0s.
  Case cases[] = {
      {"the first failure is the caller's line, repeats are counted quietly",
       {{0s, kDown, true, {}}, {30s, kDown, false, {}}, {30s, kDown, false, {}}, {3min + 59s, kDown, false, {}}}},
      {"a summary once the interval has passed since the first line, then again an interval later",
       {{0s, kDown, true, {}},
        {1min, kDown, false, {}},
        {4min, kDown, false, {"repeated 2 more times in 5m0s: " + down}},
        {4min, kDown, false, {}},
        {61s, kDown, false, {"repeated 2 more times in 5m1s: " + down}}}},
      {"working again closes the run with its count, and the next failure is written again",
       {{0s, kDown, true, {}},
        {30s, kDown, false, {}},
        {30s, kDown, false, {}},
        {30s, nullptr, false, {"works again after 3 failures in 1m30s: " + down}},
        {30s, nullptr, false, {}},
        {30s, kDown, true, {}}}},
      {"a lone failure that is followed by a success needs no closing line",
       {{0s, kDown, true, {}}, {3s, nullptr, false, {}}, {3s, kDown, true, {}}}},
      {"the count of a summary is not said twice when the run then ends",
       {{0s, kDown, true, {}},
        {5min, kDown, false, {"repeated 1 more time in 5m0s: " + down}},
        {10s, nullptr, false, {"works again after 2 failures in 5m10s: " + down}}}},
      {"a different failure is written at once, after the count of the one it replaces",
       {{0s, kDown, true, {}},
        {30s, kDown, false, {}},
        {30s, kDenied, true, {"repeated 1 more time in 1m0s: " + down}},
        {30s, kDenied, false, {}},
        {30s, kDown, true, {"repeated 1 more time in 1m0s: " + std::string(kDenied)}}}},
      {"a different failure after a lone one has nothing to count",
       {{0s, kDown, true, {}}, {3s, kDenied, true, {}}, {3s, kDown, true, {}}}},
      {"success without a failure writes nothing",
       {{0s, nullptr, false, {}}, {10min, nullptr, false, {}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh clock and tracker for each case, so no run carries over between cases.
    ManualClock clock;
    std::vector<std::string> written;
    RepeatedFailures repeats([&](std::string_view s) { written.emplace_back(s); }, clock);
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE("step " + std::to_string(i));
      const Step& step = c.steps[i];
      clock.Advance(step.after);
      // Clearing first leaves only what this step's call wrote.
      written.clear();
      if (step.failure != nullptr) {
        EXPECT_EQ(repeats.Failed(step.failure), step.ownLine);
      } else {
        repeats.Succeeded();
      }
      EXPECT_EQ(written, step.written);
    }
  }
}

TEST(RepeatedFailuresTest, ManyRepeatsGiveOneLineAndOneSummaryPerInterval) {
  ManualClock clock;
  std::vector<std::string> written;
  RepeatedFailures repeats([&](std::string_view s) { written.emplace_back(s); }, clock, 5min);
  int ownLines = 0;
  // Ten failures a minute for an hour.
  for (int i = 0; i < 600; ++i) {
    ownLines += repeats.Failed(kDown) ? 1 : 0;
    clock.Advance(6s);
  }
  EXPECT_EQ(ownLines, 1);
  // Summaries come at 300s, 600s and so on up to 3300s, which makes 11. Each counts 50 repeats
  // (300s / 6s). The 49 repeats after 3300s stay unsaid.
  ASSERT_EQ(written.size(), 11u);
  EXPECT_EQ(written.front(), "repeated 50 more times in 5m0s: " + std::string(kDown));
  // The closing line counts all 600 failures, the own line included, over 3600s, because the clock
  // moved once more after the last failure.
  repeats.Succeeded();
  ASSERT_EQ(written.size(), 12u);
  EXPECT_EQ(written.back(), "works again after 600 failures in 1h0m0s: " + std::string(kDown));
}

}  // namespace
}  // namespace qn::debug
