/*
 * Raises faults that carry the stack of the place that raised them. It turns whatever exception is
 * in flight into a report of text and stack, and prints that report in two lines. It can also
 * offer the report on a failure queue before the guard ends the process.
 */
#include "internal/util/debug/panic.h"

#include "internal/platform/stacktrace.h"
#include "internal/util/debug/log.h"
#include "internal/util/ipc/scope.h"

namespace qn {

void Panic(const std::string& message) {
  throw PanicError(message, platform::CurrentStackTrace(1));
}

}  // namespace qn

namespace qn::debug {

void RaiseAgain(const PanicReport& report) {
  // A report with an empty stack gets the stack of this task instead.
  throw PanicError(report.value, report.stack.empty() ? platform::CurrentStackTrace(1) : report.stack);
}

}  // namespace qn::debug

namespace qn::debug::detail {

PanicReport CurrentPanic() {
  try {
    // Rethrowing the active exception lets the handlers below sort it by type; with no active
    // exception, std::terminate is called.
    throw;
  } catch (const PanicError& e) {
    return {e.what(), e.Stack()};
  } catch (const std::exception& e) {
    return {e.what(), platform::CurrentStackTrace(1)};
  } catch (...) {
    return {"unknown fault (not an exception object)", platform::CurrentStackTrace(1)};
  }
}

void LogPanic(const PanicReport& report) {
  Print("panic: " + report.value);
  Print(report.stack);
}

void Escalate(FailureQueue& failures, const PanicReport& report, Clock& clock) {
  Scope root = Scope::Root(clock);
  Scope offer = root.WithTimeout(kEscalateOfferTime);
  // When nobody takes the report within the offer time, Send fails and the guard exits at once,
  // with no grace wait.
  if (failures.Send(offer, report)) {
    // Sleeps on root rather than on offer, so the offer's time limit cannot cut the grace period
    // short.
    SleepWithContext(root, kEscalateGraceTime);
  }
}

}  // namespace qn::debug::detail
