// Time source for every schedule in the process. Production code takes a Clock& (usually
// through its Scope); tests hand in a ManualClock so that minutes pass in microseconds.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace qn {

using Duration = std::chrono::nanoseconds;
using TimePoint = std::chrono::steady_clock::time_point;
using WallTime = std::chrono::system_clock::time_point;

// A one-shot timer created by Clock::AfterFunc. Stop() prevents a callback that has not run
// yet; a callback that is already running is not waited for.
class Timer {
 public:
  virtual ~Timer() = default;
  // True when the call stopped the timer before it fired.
  virtual bool Stop() = 0;
};

class Clock {
 public:
  virtual ~Clock() = default;
  // Monotonic time, for intervals and deadlines.
  virtual TimePoint Now() const = 0;
  // Calendar time, for records and log lines.
  virtual WallTime WallNow() const = 0;
  // Runs fn once, on a clock-owned thread, after d has passed.
  virtual std::shared_ptr<Timer> AfterFunc(Duration d, std::function<void()> fn) = 0;
};

// The real clock. One timer thread serves every AfterFunc of the process.
Clock& SystemClock();

// A clock whose time moves only when the test calls Advance. Timers that fall due run on
// the thread that calls Advance, in order of their due time.
class ManualClock : public Clock {
 public:
  explicit ManualClock(WallTime wallStart = WallTime(std::chrono::seconds(1700000000)));
  TimePoint Now() const override;
  WallTime WallNow() const override;
  std::shared_ptr<Timer> AfterFunc(Duration d, std::function<void()> fn) override;

  // Moves time forward by d, firing every timer due on the way at its own time.
  void Advance(Duration d);
  // Timers waiting to fire (for example tasks asleep in SleepWithContext).
  std::size_t PendingTimers() const;
  // Waits in real time until at least n timers are pending; false after realTimeout, whose
  // default only catches a hang.
  bool WaitForTimers(std::size_t n, std::chrono::milliseconds realTimeout = kWaitLimit) const;
  // Timers ever created on this clock; lets a test wait for a specific later timer.
  std::size_t TimersCreated() const;
  bool WaitForTimersCreated(std::size_t n, std::chrono::milliseconds realTimeout = kWaitLimit) const;
  static constexpr std::chrono::milliseconds kWaitLimit = std::chrono::minutes(2);

 private:
  struct Entry;
  class ManualTimer;
  mutable std::mutex mu_;
  mutable std::condition_variable timerAdded_;
  Duration offset_{0};
  WallTime wallStart_;
  std::uint64_t nextId_ = 0;
  std::multimap<Duration, std::shared_ptr<Entry>> timers_;
};

}  // namespace qn
