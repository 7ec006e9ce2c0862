// Guards for the bodies of long-running tasks: a fault (an exception) that escapes the body
// is written to the process log with its stack and ends the process with status 1, the
// escalating form first offering it to whoever waits on the failure queue.
#pragma once

#include <chrono>
#include <exception>
#include <stdexcept>
#include <string>
#include <utility>

#include "internal/platform/clock.h"
#include "internal/util/debug/log.h"
#include "internal/util/ipc/queue.h"

namespace qn {

// A fault raised on purpose; it keeps the stack of the place that raised it.
class PanicError : public std::runtime_error {
 public:
  PanicError(const std::string& message, std::string stack)
      : std::runtime_error(message), stack_(std::move(stack)) {}
  const std::string& Stack() const { return stack_; }

 private:
  std::string stack_;
};

[[noreturn]] void Panic(const std::string& message);

}  // namespace qn

namespace qn::debug {

// A fault as one task hands it to another: its text and the stack where it was raised
// (for faults other than PanicError, the stack of the guard that caught it).
struct PanicReport {
  std::string value;
  std::string stack;
};

// The one queue type for faults offered to the session loop: a hand-over queue (capacity 0)
// that the control-plane client owns and the escalating guards send on.
using FailureQueue = Queue<PanicReport>;

// Raises a fault taken from the failure queue again on this task, keeping the stack of the
// task it came from, so the guard there logs where it happened.
[[noreturn]] void RaiseAgain(const PanicReport& report);

inline constexpr std::chrono::seconds kEscalateOfferTime{5};
inline constexpr std::chrono::seconds kEscalateGraceTime{5};

namespace detail {
// Must be called inside a catch block.
PanicReport CurrentPanic();
void LogPanic(const PanicReport& report);
void Escalate(FailureQueue& failures, const PanicReport& report, Clock& clock);
}  // namespace detail

// Runs body; a fault escaping it is logged (value, then stack) and the process ends with
// status 1, through exit when one is given. A body that returns normally leaves no trace.
template <class Body>
void PrintPanicAndExit(Body&& body, const ExitFunction& exit = nullptr) {
  try {
    std::forward<Body>(body)();
  } catch (...) {
    detail::LogPanic(detail::CurrentPanic());
    if (exit) {
      exit(1);
    } else {
      CallExit(1);
    }
  }
}

// As PrintPanicAndExit, but the report is first offered on the failure queue for at most
// 5 seconds; when it was taken, the process still ends 5 seconds later unless the taker
// ends it first.
template <class Body>
void PrintPanicEscalateAndExit(FailureQueue& failures, Body&& body, Clock& clock = SystemClock()) {
  try {
    std::forward<Body>(body)();
  } catch (...) {
    auto report = detail::CurrentPanic();
    detail::LogPanic(report);
    detail::Escalate(failures, report, clock);
    CallExit(1);
  }
}

}  // namespace qn::debug
