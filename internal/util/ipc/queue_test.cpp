#include "internal/util/ipc/queue.h"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace qn {
namespace {

using namespace std::chrono_literals;

TEST(QueueTest, BufferedQueueKeepsOrderAndRefusesWhenFull) {
  Queue<int> q(2);
  EXPECT_TRUE(q.TrySend(1));
  EXPECT_TRUE(q.TrySend(2));
  EXPECT_FALSE(q.TrySend(3));
  EXPECT_EQ(q.TryReceive(), 1);
  EXPECT_TRUE(q.TrySend(3));
  Scope s;
  EXPECT_EQ(q.Receive(s), 2);
  EXPECT_EQ(q.Receive(s), 3);
  EXPECT_EQ(q.TryReceive(), std::nullopt);
}

TEST(QueueTest, HandOverSucceedsOnlyWhenTaken) {
  ManualClock clock;
  Scope root = Scope::Root(clock);
  Queue<std::string> q(0);

  // Nobody waits: a try fails, a timed send gives up at its deadline.
  EXPECT_FALSE(q.TrySend("lost"));
  std::atomic<bool> sent{true};
  std::jthread sender([&] { sent = q.Send(root.WithTimeout(5s), "late"); });
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(5s);
  sender.join();
  EXPECT_FALSE(sent.load());
  EXPECT_EQ(q.TryReceive(), std::nullopt);  // the withdrawn value is gone

  // A waiting receiver takes it.
  std::optional<std::string> got;
  std::jthread receiver([&] { got = q.Receive(root); });
  while (!q.TrySend("handed")) std::this_thread::sleep_for(100us);
  receiver.join();
  EXPECT_EQ(got, "handed");

  // A blocked sender is taken by a later receive.
  std::jthread sender2([&] { EXPECT_TRUE(q.Send(root, "offered")); });
  while (!q.Ready()) std::this_thread::sleep_for(100us);
  EXPECT_EQ(q.Receive(root), "offered");
}

TEST(QueueTest, CloseWakesEveryoneAndDrainsFirst) {
  Scope s;
  Queue<int> q(4);
  ASSERT_TRUE(q.TrySend(7));
  q.Close();
  EXPECT_FALSE(q.TrySend(8));
  EXPECT_FALSE(q.Send(s, 9));
  EXPECT_EQ(q.Receive(s), 7);
  EXPECT_EQ(q.Receive(s), std::nullopt);

  Queue<int> h(0);
  std::atomic<bool> result{true};
  std::jthread sender([&] { result = h.Send(s, 1); });
  while (!h.Ready()) std::this_thread::sleep_for(100us);
  h.Close();
  sender.join();
  // A hand-over that was never taken is not a success, even though a value was offered.
  EXPECT_FALSE(result.load());
}

TEST(QueueTest, ReceiveEndsWithScope) {
  Scope root;
  Scope s = root.Child();
  Queue<int> q(1);
  std::optional<int> got = 5;
  std::jthread receiver([&] { got = q.Receive(s); });
  std::this_thread::sleep_for(2ms);
  s.Cancel();
  receiver.join();
  EXPECT_EQ(got, std::nullopt);
}

TEST(SelectTest, TakesFromWhicheverQueueIsReady) {
  Scope s;
  Queue<int> requests(10);
  Queue<std::string> commands(10);
  Queue<double> hand(0);

  ASSERT_TRUE(commands.TrySend("login"));
  auto r = Select(s, requests, commands, hand);
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->index(), 1u);
  EXPECT_EQ(std::get<1>(*r), "login");

  std::jthread later([&] {
    std::this_thread::sleep_for(2ms);
    EXPECT_TRUE(hand.Send(s, 2.5));
  });
  r = Select(s, requests, commands, hand);
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->index(), 2u);
  EXPECT_EQ(std::get<2>(*r), 2.5);
}

// A source that is ready every time (ticks that take longer than their period) must not
// keep the others waiting: each ready queue is taken before any is taken twice.
TEST(SelectTest, AQueueThatIsAlwaysReadyDoesNotStarveTheOthers) {
  Scope s;
  Queue<int> ticks(100);
  Queue<int> events(1);
  Queue<std::string> failures(1);
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(ticks.TrySend(i));
  std::vector<std::size_t> taken;
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(events.TrySend(round));
    ASSERT_TRUE(failures.TrySend("failure"));
    for (int i = 0; i < 3; ++i) {
      auto r = Select(s, ticks, events, failures);
      ASSERT_TRUE(r.has_value());
      taken.push_back(r->index());
    }
  }
  // Each round takes every queue once, the one taken longest ago first.
  EXPECT_EQ(taken, (std::vector<std::size_t>{0, 1, 2, 0, 1, 2}));
  EXPECT_EQ(ticks.Size(), 98u);
}

TEST(SelectTest, ReportsClosedQueueAndScopeEnd) {
  Scope root;
  Queue<int> a(1);
  Queue<int> b(1);
  b.Close();
  auto r = Select(root, a, b);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->index(), 1u);
  EXPECT_EQ(std::get<1>(*r), std::nullopt);

  Queue<int> c(1);
  Scope s = root.Child();
  std::jthread canceller([&] {
    std::this_thread::sleep_for(2ms);
    s.Cancel();
  });
  EXPECT_EQ(Select(s, a, c), std::nullopt);
}

TEST(SelectTest, WaitingSelectCountsAsReceiverForHandOver) {
  Scope s;
  Queue<int> failures(0);
  Queue<int> other(1);
  std::optional<Selected<int, int>> got;
  std::jthread waiter([&] { got = Select(s, other, failures); });
  while (!failures.TrySend(42)) std::this_thread::sleep_for(100us);
  waiter.join();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->index(), 1u);
  EXPECT_EQ(std::get<1>(*got), 42);
}

}  // namespace
}  // namespace qn
