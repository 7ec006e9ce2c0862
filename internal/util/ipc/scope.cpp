/*
 * Implements cancellation scopes as shared State nodes, each holding a stop_source, the clock, an
 * optional deadline and its parent. A child registers a stop_callback on its parent's token, so
 * ending a parent ends every descendant and passes on whether it ended by deadline. Deadlines come
 * from a clock timer that ends the scope when it fires. Waiters pass Token() to
 * condition_variable_any waits.
 */
#include "internal/util/ipc/scope.h"

#include <condition_variable>
#include <functional>

namespace qn {

struct Scope::State {
  std::stop_source source;
  Clock* clock = nullptr;
  std::optional<TimePoint> deadline;
  std::shared_ptr<State> parent;  // keeps the ancestors' sources alive
  std::mutex mu;
  bool byDeadline = false;
  std::optional<std::stop_callback<std::function<void()>>> link;
  std::shared_ptr<Timer> timer;

  // Unregistering the link first keeps the parent's callback from running for a dying node. The
  // timer is stopped; its callback holds only a weak pointer.
  ~State() {
    link.reset();
    if (timer) timer->Stop();
  }
};

Scope::Scope() : state_(std::make_shared<State>()) { state_->clock = &SystemClock(); }

Scope Scope::Root(Clock& clock) {
  auto s = std::make_shared<State>();
  s->clock = &clock;
  return Scope(std::move(s));
}

// The first end wins: a scope already stopped keeps its first reason, so a deadline firing after
// Cancel still reports Cancelled.
void Scope::end(const std::shared_ptr<State>& s, bool byDeadline) {
  {
    std::lock_guard lk(s->mu);
    if (s->source.stop_requested()) return;
    s->byDeadline = byDeadline;
  }
  // This runs outside the lock because request_stop runs the children's callbacks at once, and
  // they lock this node's mu to read its reason.
  s->source.request_stop();
}

Scope Scope::Child() const {
  auto s = std::make_shared<State>();
  s->clock = state_->clock;
  s->deadline = state_->deadline;
  s->parent = state_;
  std::weak_ptr<State> weak = s;
  std::weak_ptr<State> parentWeak = state_;
  // Registered last: when the parent already ended this runs at once.
  s->link.emplace(state_->source.get_token(), std::function<void()>([weak, parentWeak] {
                    // The pointers are weak, so the callback keeps neither node alive. A parent
                    // already gone leaves the reason as cancelled.
                    auto child = weak.lock();
                    auto parent = parentWeak.lock();
                    if (!child) return;
                    bool byDeadline = false;
                    if (parent) {
                      std::lock_guard lk(parent->mu);
                      byDeadline = parent->byDeadline;
                    }
                    end(child, byDeadline);
                  }));
  return Scope(std::move(s));
}

Scope Scope::WithDeadline(TimePoint deadline) const {
  Scope child = Child();
  auto& s = child.state_;
  // A later deadline than the inherited one is ignored: with a parent due at 10 s, asking for 20 s
  // gives a child that ends with the parent and has no timer of its own.
  if (s->deadline && *s->deadline <= deadline) return child;
  s->deadline = deadline;
  auto now = s->clock->Now();
  if (deadline <= now) {
    end(s, true);
    return child;
  }
  std::weak_ptr<State> weak = s;
  s->timer = s->clock->AfterFunc(deadline - now, [weak] {
    if (auto st = weak.lock()) end(st, true);
  });
  return child;
}

Scope Scope::WithTimeout(Duration timeout) const {
  return WithDeadline(state_->clock->Now() + timeout);
}

void Scope::Cancel() const { end(state_, false); }
bool Scope::Done() const { return state_->source.stop_requested(); }
std::stop_token Scope::Token() const { return state_->source.get_token(); }
std::optional<TimePoint> Scope::Deadline() const { return state_->deadline; }
Clock& Scope::GetClock() const { return *state_->clock; }

Status Scope::Err() const {
  if (!Done()) return Ok();
  std::lock_guard lk(state_->mu);
  return state_->byDeadline ? Error::DeadlineExceeded() : Error::Cancelled();
}

std::optional<Duration> Scope::Remaining() const {
  if (!state_->deadline) return std::nullopt;
  auto left = *state_->deadline - state_->clock->Now();
  // A deadline already past gives zero, never a negative duration.
  return left > Duration(0) ? left : Duration(0);
}

void SleepWithContext(const Scope& scope, Duration d) {
  if (scope.Done() || d <= Duration(0)) return;
  Scope sleeper = scope.WithTimeout(d);
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lk(mu);
  // The predicate is always false, so only the sleeper's token stopping ends the wait: its
  // timeout, or any ancestor ending.
  cv.wait(lk, sleeper.Token(), [] { return false; });
}

}  // namespace qn
