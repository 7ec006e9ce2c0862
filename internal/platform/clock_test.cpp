/*
 * Tests that ManualClock fires timers in due order at their own times, including ones re-armed
 * inside Advance, and that SystemClock runs a callback once and honours Stop.
 */
#include "internal/platform/clock.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/wait.h"

namespace qn {
namespace {

using namespace std::chrono_literals;

TEST(ManualClockTest, AdvanceFiresDueTimersInOrderAtTheirTime) {
  ManualClock clock;
  std::vector<std::pair<int, TimePoint>> fired;
  auto start = clock.Now();
  clock.AfterFunc(3s, [&] { fired.emplace_back(3, clock.Now()); });
  clock.AfterFunc(1s, [&] { fired.emplace_back(1, clock.Now()); });
  // The first Stop returns true because the timer had not fired; the second returns false because
  // it is already stopped.
  auto stopped = clock.AfterFunc(2s, [&] { fired.emplace_back(2, clock.Now()); });
  EXPECT_TRUE(stopped->Stop());
  EXPECT_FALSE(stopped->Stop());

  // 2500ms passes only the 1s timer, and Now() inside it reads start+1s rather than start+2.5s.
  clock.Advance(2500ms);
  ASSERT_EQ(fired.size(), 1u);
  EXPECT_EQ(fired[0].first, 1);
  EXPECT_EQ(fired[0].second - start, 1s);
  clock.Advance(1s);
  ASSERT_EQ(fired.size(), 2u);
  EXPECT_EQ(fired[1].second - start, 3s);
  // Now ends at the total advanced, 2500ms + 1s, although the last timer fired at 3s.
  EXPECT_EQ(clock.Now() - start, 3500ms);
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

TEST(ManualClockTest, TimerAddedByCallbackWithinTheAdvanceFires) {
  ManualClock clock;
  int count = 0;
  std::function<void()> again = [&] {
    // Each run re-arms itself until count reaches 5; each new timer falls due inside the same 10s
    // Advance, so all five fire in that one call.
    if (++count < 5) clock.AfterFunc(1s, again);
  };
  clock.AfterFunc(1s, again);
  clock.Advance(10s);
  EXPECT_EQ(count, 5);
}

TEST(SystemClockTest, AfterFuncRunsOnceAndStopPreventsIt) {
  std::atomic<int> fired{0};
  SystemClock().AfterFunc(1ms, [&] { ++fired; });
  auto never = SystemClock().AfterFunc(10s, [&] { fired += 100; });
  EXPECT_TRUE(never->Stop());
  EXPECT_TRUE(qn::testing::Eventually([&] { return fired.load() != 0; }));
  EXPECT_EQ(fired.load(), 1);
}

}  // namespace
}  // namespace qn
