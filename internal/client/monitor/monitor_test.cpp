/*
 * Tests Monitor on a manual clock. Each tick waits until the watch's ticker has registered a
 * timer, then advances the clock by one interval, and fake conditions count their Verify calls.
 * The tests check that a failing condition is announced on every tick while holding ones pass
 * silently, that two failing conditions give one announcement per tick, and that a watch with no
 * conditions sends nothing and ends with its session.
 */
#include "internal/client/monitor/monitor.h"

#include <atomic>

#include <gtest/gtest.h>

#include "tests/support/recording_logger.h"

namespace qn::monitor {
namespace {

using namespace std::chrono_literals;

class FakeCondition : public Condition {
 public:
  FakeCondition(std::string type, std::string action, bool holds)
      : type_(std::move(type)), action_(std::move(action)), holds_(holds) {}
  ActionEvent GetAction() override { return action_; }
  NominalCondition GetType() override { return type_; }
  bool Verify(interfaces::ClientLogger&) override {
    // Verify runs on the watch's thread while the test reads the count, hence the atomic.
    ++verified;
    return holds_;
  }
  std::atomic<int> verified{0};

 private:
  std::string type_, action_;
  bool holds_;
};

class MonitorTest : public ::testing::Test {
 protected:
  std::unique_ptr<Monitor> make(std::vector<std::shared_ptr<Condition>> conditions) {
    return std::make_unique<Monitor>(kListenInterval, &logger_, std::move(conditions));
  }
  // One interval passes once the watch's ticker waits for it.
  void tick() {
    // Waiting for the ticker's timer first prevents an advance that no timer is yet waiting for.
    ASSERT_TRUE(clock_.WaitForTimers(1, 60s));
    clock_.Advance(kListenInterval);
  }
  // The next announcement, taken as the session loop takes it; a minute only catches a hang.
  std::optional<ActionEvent> next(Queue<ActionEvent>& events) {
    // The timeout runs on the system clock, because the manual clock moves only when the test
    // advances it.
    return events.Receive(Scope::Root(SystemClock()).WithTimeout(60s));
  }

  ManualClock clock_;
  qn::testing::RecordingLogger logger_;
  // The session runs on the manual clock, so the watch's ticker does too.
  Scope session_ = Scope::Root(clock_).Child();
};

TEST_F(MonitorTest, FailedConditionIsAnnouncedOnEveryTickWhileOthersHold) {
  auto holding = std::make_shared<FakeCondition>("a-holds", "RestartTunnel", true);
  auto failing = std::make_shared<FakeCondition>("b-fails", "ReconnectClient", false);
  // In key order "a-holds" is checked before "b-fails", so each tick verifies the holding one and
  // then announces the failing one.
  auto m = make({holding, failing});
  auto events = m->Listen(session_);
  for (int i = 1; i <= 2; ++i) {
    SCOPED_TRACE(i);
    tick();
    EXPECT_EQ(next(*events), "ReconnectClient");
    // The failing condition is verified exactly once per tick, one tick for each pass of the loop.
    EXPECT_EQ(failing->verified.load(), i);
  }
  EXPECT_TRUE(logger_.Has("info", "Condition: b-fails not met any longer announcing: ReconnectClient"));
  session_.Cancel();
}

TEST_F(MonitorTest, TwoFailedConditionsGiveOneAnnouncementPerTick) {
  auto first = std::make_shared<FakeCondition>("first", "RestartTunnel", false);
  auto second = std::make_shared<FakeCondition>("second", "ReconnectClient", false);
  auto m = make({first, second});
  auto events = m->Listen(session_);
  tick();
  auto action = next(*events);
  ASSERT_TRUE(action);
  EXPECT_TRUE(*action == "RestartTunnel" || *action == "ReconnectClient") << *action;
  // The tick stopped at the failed condition it announced.
  EXPECT_EQ(first->verified.load() + second->verified.load(), 1);
  session_.Cancel();
}

TEST_F(MonitorTest, WatchWithoutConditionsAnnouncesNothingAndEndsWithItsSession) {
  auto m = make({});
  auto events = m->Listen(session_);
  for (int i = 0; i < 3; ++i) tick();
  // Three ticks with an empty registry leave the queue empty.
  EXPECT_FALSE(events->Ready());
  session_.Cancel();
  // The watch has ended: the monitor's tasks join.
  m.reset();
  EXPECT_FALSE(events->Ready());
}

}  // namespace
}  // namespace qn::monitor
