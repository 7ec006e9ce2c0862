/*
 * Checks that ending a scope reaches its descendants but never its ancestors or siblings, that
 * deadlines on a ManualClock end a scope and its children with DeadlineExceeded, and that
 * SleepWithContext returns at its full duration or as soon as its scope ends. The clock moves only
 * when a test advances it, so each deadline falls at an exact step.
 */
#include "internal/util/ipc/scope.h"

#include <thread>

#include <gtest/gtest.h>

namespace qn {
namespace {

using namespace std::chrono_literals;

TEST(ScopeTest, CancelPropagatesDownNeverUp) {
  ManualClock clock;
  Scope run = Scope::Root(clock);
  Scope lifetime = run.Child();
  Scope session = lifetime.Child();
  Scope sibling = run.Child();

  session.Cancel();
  EXPECT_TRUE(session.Done());
  EXPECT_FALSE(lifetime.Done());
  EXPECT_FALSE(run.Done());

  Scope session2 = lifetime.Child();
  lifetime.Cancel();
  EXPECT_TRUE(session2.Done());
  EXPECT_FALSE(sibling.Done());
  EXPECT_FALSE(run.Done());
  EXPECT_EQ(session2.Err().error(), Error::Cancelled());

  // A child of an ended scope starts ended.
  EXPECT_TRUE(lifetime.Child().Done());
}

TEST(ScopeTest, DeadlineEndsScopeAndChildrenOnTheClock) {
  ManualClock clock;
  Scope root = Scope::Root(clock);
  Scope limited = root.WithTimeout(15s);
  Scope inner = limited.Child();
  Scope tighter = limited.WithTimeout(5s);
  Scope looser = limited.WithTimeout(60s);  // cannot outlive its parent's deadline
  // The 15s deadline of the parent comes before the 60s asked for, so the child keeps the
  // parent's.
  EXPECT_EQ(*looser.Deadline(), *limited.Deadline());

  clock.Advance(5s);
  EXPECT_TRUE(tighter.Done());
  EXPECT_EQ(tighter.Err().error(), Error::DeadlineExceeded());
  EXPECT_FALSE(limited.Done());
  // The deadline at start+15s minus the clock at start+5s leaves 10s.
  EXPECT_EQ(*limited.Remaining(), 10s);

  clock.Advance(10s);
  EXPECT_TRUE(limited.Done());
  EXPECT_TRUE(inner.Done());
  EXPECT_TRUE(looser.Done());
  EXPECT_EQ(inner.Err().error(), Error::DeadlineExceeded());
  EXPECT_FALSE(root.Done());
  EXPECT_TRUE(root.Err().ok());
}

TEST(ScopeTest, PastDeadlineIsDoneAtOnce) {
  ManualClock clock;
  // A deadline one second in the past: Remaining stops at zero instead of going negative.
  Scope s = Scope::Root(clock).WithDeadline(clock.Now() - 1s);
  EXPECT_TRUE(s.Done());
  EXPECT_EQ(*s.Remaining(), 0s);
}

TEST(SleepWithContextTest, EndsAtDurationOrCancel) {
  ManualClock clock;
  Scope root = Scope::Root(clock);

  // Already ended: returns at once without a timer.
  Scope ended = root.Child();
  ended.Cancel();
  SleepWithContext(ended, 1h);

  std::atomic<bool> woke{false};
  std::jthread sleeper([&] {
    SleepWithContext(root, 180s);
    woke = true;
  });
  // Advancing only after the sleeper's timer exists keeps the clock from moving before the sleep
  // has begun.
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(179s);
  // A short real pause gives a sleeper that wakes too early the chance to show it at 179s.
  std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(woke.load());
  clock.Advance(1s);
  sleeper.join();
  EXPECT_TRUE(woke.load());

  Scope cancelled = root.Child();
  std::jthread sleeper2([&] { SleepWithContext(cancelled, 1h); });
  ASSERT_TRUE(clock.WaitForTimers(1));
  cancelled.Cancel();
  sleeper2.join();  // returns without any time passing
}

}  // namespace
}  // namespace qn
