/*
 * Tests the guards by swapping the process's line writer and exit function for recorders, so a
 * fault logs into a vector and exit only records its status. A ManualClock lets the test thread
 * move the offer and grace timers step by step while the guarded task blocks on its own thread.
 * The death test keeps the real hooks to check that the process really ends with status 1.
 */
#include "internal/util/debug/panic.h"

#include <atomic>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace qn::debug {

// Outside the anonymous namespace so that the stack names it.
[[gnu::noinline]] void FailDeepInsideTheTask() {
  // The tests look for this function's name in the stack that PanicError captured here.
  Panic("relay endpoint lost");
}

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// What a stack shows of one of the program's own frames: its name; on Windows, whose build
// carries no symbols the system's symbol handler reads (the compiler writes DWARF, not PDB),
// only its address.
std::string ownFrame(const char* name) {
#ifdef _WIN32
  // An empty name gives an empty substring, which every stack contains, so the cases with no frame
  // to check pass this test.
  return *name == '\0' ? "" : "[0x";
#else
  return name;
#endif
}

class PanicGuardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Lines may arrive from a guard's thread while the test thread reads them, hence the mutex.
    prevWriter_ = SetLineWriter([this](std::string_view l) {
      std::lock_guard lk(mu_);
      lines_.emplace_back(l);
    });
    // Records the status instead of ending the process; a guard given no exit function ends up
    // here.
    prevExit_ = SetExitFunction([this](int status) { exits_.push_back(status); });
  }
  void TearDown() override {
    // Restores the hooks in the reverse order of SetUp, so later tests get the previous writer and
    // exit again.
    SetExitFunction(prevExit_);
    SetLineWriter(prevWriter_);
  }
  std::vector<std::string> lines() {
    std::lock_guard lk(mu_);
    return lines_;
  }

  std::mutex mu_;
  std::vector<std::string> lines_;
  std::vector<int> exits_;  // written by the guard's thread, read after it ended
  LineWriter prevWriter_;
  ExitFunction prevExit_;
};

TEST_F(PanicGuardTest, LogsTheFaultWithItsStackAndEndsWithStatusOne) {
  struct Case {
    const char* name;
    std::function<void()> body;
    const char* value;  // empty: the body ends normally
    const char* inStack;
  } cases[] = {
      {"normal end", [] {}, "", ""},
      {"Panic keeps the stack where it was raised", [] { FailDeepInsideTheTask(); },
       "relay endpoint lost", "FailDeepInsideTheTask"},
      {"standard exception", [] { throw std::out_of_range("index 7"); }, "index 7", ""},
      {"something that is no exception", [] { throw 42; }, "unknown fault (not an exception object)",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Read without the mutex because PrintPanicAndExit runs the body on this same thread.
    lines_.clear();
    exits_.clear();
    PrintPanicAndExit(c.body);
    if (std::string_view(c.value).empty()) {
      EXPECT_TRUE(lines_.empty());
      EXPECT_TRUE(exits_.empty());
      continue;
    }
    EXPECT_EQ(exits_, std::vector<int>{1});
    ASSERT_EQ(lines_.size(), 2u);
    // The writer puts its own text before the message, so only the end of the value line is fixed.
    EXPECT_THAT(lines_[0], ::testing::EndsWith(" panic: " + std::string(c.value) + "\n"));
    EXPECT_THAT(lines_[1], HasSubstr(ownFrame(c.inStack)));
  }
}

TEST_F(PanicGuardTest, EscalationWithoutATakerEndsAfterTheOffer) {
  ManualClock clock;
  FailureQueue failures(0);
  std::atomic<bool> done{false};
  std::jthread task([&] {
    PrintPanicEscalateAndExit(failures, [] { Panic("classification loop"); }, clock);
    done = true;
  });
  // Waits until the guard has armed the offer's timer, so the clock cannot move before the send
  // has begun.
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(kEscalateOfferTime - 1ms);
  EXPECT_FALSE(done);
  // The final millisecond ends the unanswered offer; with no grace wait the task exits and no
  // timer is left.
  clock.Advance(1ms);
  task.join();
  EXPECT_EQ(exits_, std::vector<int>{1});
  EXPECT_EQ(clock.PendingTimers(), 0u);
  EXPECT_THAT(lines().front(), HasSubstr("panic: classification loop"));
}

TEST_F(PanicGuardTest, EscalationHandsTheFailureOverAndWaitsBeforeEnding) {
  ManualClock clock;
  FailureQueue failures(0);
  std::atomic<bool> done{false};
  std::jthread task([&] {
    PrintPanicEscalateAndExit(failures, [] { FailDeepInsideTheTask(); }, clock);
    done = true;
  });
  // A plain Scope takes the report as soon as it is offered, so the send succeeds before the
  // offer's limit.
  auto got = failures.Receive(Scope());
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->value, "relay endpoint lost");
  EXPECT_THAT(got->stack, HasSubstr(ownFrame("FailDeepInsideTheTask")));

  // The offer's time limit was the first timer; the grace period's is the second.
  ASSERT_TRUE(clock.WaitForTimersCreated(2));
  ASSERT_TRUE(clock.WaitForTimers(1));
  // As with the offer, the task must still be asleep 1ms before the grace time ends.
  clock.Advance(kEscalateGraceTime - 1ms);
  EXPECT_FALSE(done);
  clock.Advance(1ms);
  task.join();
  EXPECT_EQ(exits_, std::vector<int>{1});
}

TEST_F(PanicGuardTest, FaultRaisedAgainFromTheQueueKeepsTheStackOfItsTask) {
  ManualClock clock;
  FailureQueue failures(0);
  std::jthread task([&] { PrintPanicEscalateAndExit(failures, [] { FailDeepInsideTheTask(); }, clock); });
  std::vector<int> takerExits;
  // The taker guard runs on the test thread with a local exit hook, so its status is kept apart
  // from the task's.
  PrintPanicAndExit(
      [&] {
        auto got = failures.Receive(Scope());
        ASSERT_TRUE(got.has_value());
        // Raising the report again makes the taker's guard log the task's stack rather than the
        // taker's own.
        RaiseAgain(*got);
      },
      [&](int status) { takerExits.push_back(status); });
  EXPECT_EQ(takerExits, std::vector<int>{1});
  ASSERT_TRUE(clock.WaitForTimersCreated(2));
  ASSERT_TRUE(clock.WaitForTimers(1));
  // The full grace time lets the task's guard exit; this taker does not end the process itself.
  clock.Advance(kEscalateGraceTime);
  task.join();
  EXPECT_EQ(exits_, std::vector<int>{1});  // the task's own guard, through the global hook

  auto all = lines();
  ASSERT_EQ(all.size(), 4u);  // value and stack, from the task and then from the taker
  // Indexes 0 and 2 are the value lines of the task and of the taker, each followed by its stack
  // line.
  for (int i : {0, 2}) {
    EXPECT_THAT(all[i], ::testing::EndsWith(" panic: relay endpoint lost\n"));
    EXPECT_THAT(all[i + 1], HasSubstr(ownFrame("FailDeepInsideTheTask")));
  }
}

TEST(PanicGuardDeathTest, RealGuardsEndTheProcess) {
  // The threadsafe style runs each statement in a fresh copy of the test binary, which the thread
  // started below needs.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(PrintPanicAndExit([] { FailDeepInsideTheTask(); }), ::testing::ExitedWithCode(1),
              "panic: relay endpoint lost");
  EXPECT_EXIT(
      {
        ManualClock clock;
        FailureQueue failures(0);
        std::jthread advance([&] {
          clock.WaitForTimers(1);
          // Passing the whole offer time makes the unanswered offer fail, so the child exits
          // without waiting on real time.
          clock.Advance(kEscalateOfferTime);
        });
        PrintPanicEscalateAndExit(failures, [] { throw std::runtime_error("reader task"); }, clock);
      },
      ::testing::ExitedWithCode(1), "panic: reader task");
}

}  // namespace
}  // namespace qn::debug
