// The part of the Linux service manager that acts on its own, as the service control manager
// does: one supervisor process per started service runs its program, records how it ended
// and carries out the recovery actions after a failure exit; the machine's start begins every
// automatic-start service. The program qn-service-supervisor (beside the programs that start
// services) runs it.
#pragma once

#include <cstdint>
#include <string>

#include "internal/platform/clock.h"
#include "internal/platform/service_manager.h"
#include "internal/util/errors/error.h"

namespace qn::platform {

inline constexpr const char* kSupervisorProgram = "qn-service-supervisor";
// A reset period that never resets the failure count.
inline constexpr std::uint32_t kResetNever = 0xFFFFFFFF;

// How a service's process ended.
struct ProcessEnd {
  bool reportedStopped = false;  // the service reported Stopped before its process ended
  bool stopRequested = false;    // a Stop or Shutdown was sent to this run
  int exitStatus = 0;            // the process's exit status, 128 + signal after a signal
};

// A failure exit is one that the service did not report: a stop it reported is clean whatever
// its exit code, and so is status 0 after a stop was asked for.
bool IsFailureExit(const ProcessEnd& end);

// The failures counted since the count was last reset.
struct FailureHistory {
  std::uint32_t count = 0;
  WallTime last{};
};

struct RecoveryStep {
  FailureHistory history;  // with this failure counted
  RecoveryAction action;   // kNone: nothing to do
};

// The action for a failure at now: the count starts afresh when the reset period has passed
// since the previous failure; the n-th failure takes the n-th action and the last one repeats.
RecoveryStep PlanRecovery(const RecoveryActions& actions, const FailureHistory& before, WallTime now);

// Runs the service's program until a run ends without a restart to follow. Returns the
// process's exit status for the supervisor.
int SuperviseService(const std::string& name);

// The machine's start: every installed automatic-start service that is stopped is started,
// without start arguments. The first failure is returned; the others are still started.
Status StartAutomaticServices();

// The supervisor program: beside this process's program, else on the search path.
Result<std::string> SupervisorProgramPath();

}  // namespace qn::platform
