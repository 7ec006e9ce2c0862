#include "internal/platform/clock.h"

#include <condition_variable>
#include <thread>
#include <vector>

namespace qn {
namespace {

class SystemClockImpl : public Clock {
 public:
  SystemClockImpl() : worker_([this](std::stop_token st) { run(st); }) {}
  ~SystemClockImpl() override {
    worker_.request_stop();
    cv_.notify_all();
  }

  TimePoint Now() const override { return std::chrono::steady_clock::now(); }
  WallTime WallNow() const override { return std::chrono::system_clock::now(); }

  std::shared_ptr<Timer> AfterFunc(Duration d, std::function<void()> fn) override {
    auto entry = std::make_shared<Entry>();
    entry->fn = std::move(fn);
    entry->owner = this;
    {
      std::lock_guard lk(mu_);
      entry->it = timers_.emplace(Now() + d, entry);
      entry->queued = true;
    }
    cv_.notify_all();
    return std::make_shared<Handle>(entry);
  }

 private:
  struct Entry {
    std::function<void()> fn;
    SystemClockImpl* owner = nullptr;
    std::multimap<TimePoint, std::shared_ptr<Entry>>::iterator it;
    bool queued = false;
  };
  class Handle : public Timer {
   public:
    explicit Handle(std::shared_ptr<Entry> e) : entry_(std::move(e)) {}
    bool Stop() override {
      auto* owner = entry_->owner;
      std::lock_guard lk(owner->mu_);
      if (!entry_->queued) return false;
      owner->timers_.erase(entry_->it);
      entry_->queued = false;
      return true;
    }

   private:
    std::shared_ptr<Entry> entry_;
  };

  void run(std::stop_token st) {
    std::unique_lock lk(mu_);
    while (!st.stop_requested()) {
      if (timers_.empty()) {
        cv_.wait(lk, st, [&] { return !timers_.empty(); });
        continue;
      }
      auto due = timers_.begin()->first;
      if (Now() < due) {
        cv_.wait_until(lk, st, due, [&] { return !timers_.empty() && timers_.begin()->first < due; });
        continue;
      }
      auto entry = timers_.begin()->second;
      timers_.erase(timers_.begin());
      entry->queued = false;
      lk.unlock();
      entry->fn();
      lk.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::multimap<TimePoint, std::shared_ptr<Entry>> timers_;
  std::jthread worker_;
};

}  // namespace

Clock& SystemClock() {
  static SystemClockImpl clock;
  return clock;
}

struct ManualClock::Entry {
  std::function<void()> fn;
  bool queued = true;
  std::multimap<Duration, std::shared_ptr<Entry>>::iterator it;
};

class ManualClock::ManualTimer : public Timer {
 public:
  ManualTimer(ManualClock* clock, std::shared_ptr<Entry> e) : clock_(clock), entry_(std::move(e)) {}
  bool Stop() override {
    std::lock_guard lk(clock_->mu_);
    if (!entry_->queued) return false;
    clock_->timers_.erase(entry_->it);
    entry_->queued = false;
    return true;
  }

 private:
  ManualClock* clock_;
  std::shared_ptr<Entry> entry_;
};

ManualClock::ManualClock(WallTime wallStart) : wallStart_(wallStart) {}

TimePoint ManualClock::Now() const {
  std::lock_guard lk(mu_);
  return TimePoint(std::chrono::hours(24) + offset_);
}

WallTime ManualClock::WallNow() const {
  std::lock_guard lk(mu_);
  return wallStart_ + std::chrono::duration_cast<WallTime::duration>(offset_);
}

std::shared_ptr<Timer> ManualClock::AfterFunc(Duration d, std::function<void()> fn) {
  auto entry = std::make_shared<Entry>();
  entry->fn = std::move(fn);
  {
    std::lock_guard lk(mu_);
    entry->it = timers_.emplace(offset_ + std::max(d, Duration(0)), entry);
    ++nextId_;
  }
  timerAdded_.notify_all();
  return std::make_shared<ManualTimer>(this, entry);
}

void ManualClock::Advance(Duration d) {
  Duration target;
  {
    std::lock_guard lk(mu_);
    target = offset_ + d;
  }
  for (;;) {
    std::shared_ptr<Entry> due;
    {
      std::lock_guard lk(mu_);
      if (timers_.empty() || timers_.begin()->first > target) {
        offset_ = target;
        return;
      }
      offset_ = std::max(offset_, timers_.begin()->first);
      due = timers_.begin()->second;
      timers_.erase(timers_.begin());
      due->queued = false;
    }
    due->fn();
  }
}

std::size_t ManualClock::PendingTimers() const {
  std::lock_guard lk(mu_);
  return timers_.size();
}

bool ManualClock::WaitForTimers(std::size_t n, std::chrono::milliseconds realTimeout) const {
  std::unique_lock lk(mu_);
  return timerAdded_.wait_for(lk, realTimeout, [&] { return timers_.size() >= n; });
}

std::size_t ManualClock::TimersCreated() const {
  std::lock_guard lk(mu_);
  return nextId_;
}

bool ManualClock::WaitForTimersCreated(std::size_t n, std::chrono::milliseconds realTimeout) const {
  std::unique_lock lk(mu_);
  return timerAdded_.wait_for(lk, realTimeout, [&] { return nextId_ >= n; });
}

}  // namespace qn
