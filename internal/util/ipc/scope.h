// Cancellation scopes: the run, lifetime and session scopes of the client, request
// time-outs and every wait that must end early. A scope ends when it or an ancestor is
// cancelled or when its deadline passes; the end is visible as a requested stop on Token().
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

#include "internal/platform/clock.h"
#include "internal/util/errors/error.h"

namespace qn {

class Scope {
 public:
  // A scope that never ends, on the system clock.
  Scope();
  // A root scope on the given clock (the clock must outlive every scope made from it).
  static Scope Root(Clock& clock);

  // A child ends with its parent; cancelling it leaves the parent running.
  Scope Child() const;
  // A child that also ends at the deadline (or the parent's, whichever is earlier).
  Scope WithDeadline(TimePoint deadline) const;
  Scope WithTimeout(Duration timeout) const;

  void Cancel() const;
  bool Done() const;
  // Why the scope ended: Cancelled or DeadlineExceeded; Ok while it runs.
  Status Err() const;
  std::stop_token Token() const;
  std::optional<TimePoint> Deadline() const;
  // Time left until the deadline (nullopt without one; zero once passed).
  std::optional<Duration> Remaining() const;
  Clock& GetClock() const;

 private:
  struct State;
  explicit Scope(std::shared_ptr<State> s) : state_(std::move(s)) {}
  static void end(const std::shared_ptr<State>& s, bool byDeadline);
  std::shared_ptr<State> state_;
};

// Sleeps for d or until the scope ends, whichever comes first.
void SleepWithContext(const Scope& scope, Duration d);

}  // namespace qn
