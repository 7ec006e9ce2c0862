#include "internal/util/ipc/task_group.h"

#include <atomic>

#include <gtest/gtest.h>

#include "internal/util/ipc/queue.h"
#include "internal/util/ipc/ticker.h"
#include "tests/support/wait.h"

namespace qn {
namespace {

using namespace std::chrono_literals;

TEST(WaitWithTimeoutTest, FalseWhenGroupFinishesFirstTrueOnTimeOut) {
  ManualClock clock;
  Scope root = Scope::Root(clock);

  TaskGroup quick;
  std::atomic<int> ran{0};
  for (int i = 0; i < 3; ++i) quick.Go([&] { ++ran; });
  EXPECT_FALSE(WaitWithTimeout(quick, root, 30s));
  EXPECT_EQ(ran.load(), 3);

  TaskGroup slow;
  Queue<int> release(1);
  slow.Go([&] { (void)release.Receive(Scope()); });
  std::atomic<bool> timedOut{false};
  std::jthread waiter([&] { timedOut = WaitWithTimeout(slow, root, 30s); });
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(30s);
  waiter.join();
  EXPECT_TRUE(timedOut.load());
  EXPECT_EQ(slow.Running(), 1);
  ASSERT_TRUE(release.TrySend(1));
  slow.Join();
  EXPECT_EQ(slow.Running(), 0);
}

// A long-lived group (a client's upload tasks) starts tasks for as long as the process runs:
// the finished ones must not pile up unjoined, each holding its stack.
TEST(TaskGroupTest, FinishedTasksAreJoinedAsNewOnesStart) {
  TaskGroup group;
  for (int i = 0; i < 50; ++i) {
    group.Go([] {});
    ASSERT_TRUE(group.WaitDone(Scope().WithTimeout(qn::testing::kHangLimit)));
  }
  EXPECT_LE(group.Held(), 1u);
  Queue<int> release(1);
  group.Go([&] { (void)release.Receive(Scope()); });
  group.Go([] {});
  EXPECT_GE(group.Held(), 1u);  // a running task stays held
  ASSERT_TRUE(release.TrySend(1));
  group.Join();
  EXPECT_EQ(group.Held(), 0u);
}

TEST(TickerTest, TicksEachPeriodDropsUnreadAndStops) {
  ManualClock clock;
  Ticker ticker(clock, 3s);
  clock.Advance(2999ms);
  EXPECT_EQ(ticker.Ticks().TryReceive(), std::nullopt);
  clock.Advance(1ms);
  EXPECT_EQ(ticker.Ticks().TryReceive(), true);
  clock.Advance(9s);  // three ticks, one unread slot
  EXPECT_EQ(ticker.Ticks().Size(), 1u);
  (void)ticker.Ticks().TryReceive();
  ticker.Stop();
  clock.Advance(9s);
  EXPECT_EQ(ticker.Ticks().TryReceive(), std::nullopt);
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

}  // namespace
}  // namespace qn
