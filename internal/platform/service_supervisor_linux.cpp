/*
 * Supervises one Linux service in a loop. Each pass starts the program named by the configured
 * command line and records its pid and exit status in the service's folder. It then judges from
 * the last reported status and the stop-requested marker whether the run failed. A failure raises
 * the count in the folder's failures file and picks a recovery action. Only a restart is carried
 * out: after its delay the service is marked StartPending with no start arguments and the next
 * pass begins. A delete-pending marker ends supervision and removes the folder.
 */
#include "internal/platform/service_supervisor_linux.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <limits>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/platform/machine_root.h"
#include "internal/platform/process.h"
#include "internal/platform/service_database_linux.h"

namespace qn::platform {

namespace fs = std::filesystem;
using namespace servicedb;

namespace {

// Lines of the service manager itself, into the service's output log (the supervisor's
// standard error), as the service control manager writes them into the system's event log.
void note(const std::string& text) {
  // Negating and casting away the result keeps write's unused-result warning quiet; a failed write
  // loses the line.
  std::string line = std::string(kSupervisorProgram) + ": " + text + "\n";
  (void)!::write(2, line.data(), line.size());
}

FailureHistory readHistory(const std::string& dir) {
  FailureHistory h;
  auto text = ReadWholeFile(dir + "/failures");
  // A missing or malformed file, or fields of the wrong type, give an empty history, so counting
  // starts again at the next failure.
  if (!text) return h;
  auto j = nlohmann::json::parse(*text, nullptr, false);
  if (!j.is_object()) return h;
  auto count = j.value("count", nlohmann::json());
  auto last = j.value("lastMs", nlohmann::json());
  if (!count.is_number_unsigned() || !last.is_number_integer()) return h;
  // Clamped before narrowing: a stored count of 5000000000 reads as 4294967295 instead of
  // wrapping.
  h.count = static_cast<std::uint32_t>(std::min<std::uint64_t>(count.get<std::uint64_t>(), kResetNever));
  h.last = WallTime(std::chrono::milliseconds(last.get<std::int64_t>()));
  return h;
}

void writeHistory(const std::string& dir, const FailureHistory& h) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(h.last.time_since_epoch()).count();
  (void)WriteFileAtomic(dir + "/failures", nlohmann::json{{"count", h.count}, {"lastMs", ms}}.dump());
}

}  // namespace

bool IsFailureExit(const ProcessEnd& end) {
  if (end.reportedStopped) return false;
  // Examples: a reported Stopped is never a failure; a requested stop with status 0 is clean; a
  // requested stop with status 1, or any exit with no stop asked for, is a failure.
  return !(end.stopRequested && end.exitStatus == 0);
}

RecoveryStep PlanRecovery(const RecoveryActions& actions, const FailureHistory& before, WallTime now) {
  RecoveryStep step{before, {}};
  bool expired = actions.resetPeriodSeconds != kResetNever &&
                 now - before.last > std::chrono::seconds(actions.resetPeriodSeconds);
  // With a 60 s reset period: a previous failure 90 s ago resets the count, so this one counts as
  // 1; one 30 s ago with count 2 makes this one 3. kResetNever never expires.
  if (before.count == 0 || expired) step.history.count = 0;
  // The count saturates at the uint32 maximum and is at least 1 here, so n - 1 below is a valid
  // index; with two actions, failures 2, 3 and 4 all take the second.
  if (step.history.count < std::numeric_limits<std::uint32_t>::max()) ++step.history.count;
  step.history.last = now;
  if (!actions.actions.empty()) {
    std::size_t n = std::min<std::size_t>(step.history.count, actions.actions.size());
    step.action = actions.actions[n - 1];
  }
  return step;
}

int SuperviseService(const std::string& name) {
  auto scm = ServiceManager::Connect();
  if (!scm) return 1;
  const std::string dir = ServiceFolder(name);
  while (true) {
    auto service = (*scm)->OpenService(name);
    if (!service) return 0;  // deleted meanwhile
    auto cfg = (*service)->Config();
    // A config that cannot be read leaves argv empty, which falls through to the not-found error
    // below.
    auto argv = cfg ? SplitCommandLine(cfg->binaryPathName) : std::vector<std::string>{};
    Result<std::unique_ptr<Process>> proc = Error("the service has no program", ErrorKind::kNotFound);
    if (!argv.empty()) {
      ProcessOptions opts;
      opts.program = argv[0];
      opts.args.assign(argv.begin() + 1, argv.end());
      opts.extraEnv = {{"QN_SERVICE_NAME", cfg->name}, {"QN_PLATFORM_ROOT", MachineRoot().string()}};
      proc = Process::Start(opts);
    }
    if (!proc) {
      // A program that cannot be started is a failed start, not a failure of the service.
      note("service " + name + " could not be started: " + proc.error().Text());
      ServiceStatus stopped;
      stopped.win32ExitCode = 2;  // the system cannot find the file specified
      (void)WriteStatus(name, stopped);
      return 1;
    }
    const int pid = (*proc)->Pid();
    (void)WriteFileAtomic(dir + "/pid", std::to_string(pid));
    auto waited = (*proc)->Wait();
    const int code = waited ? *waited : 255;
    (void)WriteFileAtomic(dir + "/exit", std::to_string(code));
    if (fs::exists(dir + "/delete-pending")) {
      std::error_code ec;
      fs::remove_all(dir, ec);
      return 0;
    }

    auto last = ReadStatus(name);
    // A Stopped status counts only when it carries this run's pid, so one left from an earlier run
    // does not make this end look reported.
    ProcessEnd end{last && last->state == ServiceState::kStopped && last->processId == pid,
                   fs::exists(dir + "/stop-requested"), code};
    bool failure = IsFailureExit(end);
    if (!end.reportedStopped) {
      ServiceStatus stopped;
      // When the service did not report its own stop, the supervisor writes Stopped for it and
      // marks a failure with kErrorProcessAborted.
      stopped.win32ExitCode = failure ? kErrorProcessAborted : 0;
      (void)WriteStatus(name, stopped);
    }
    if (!failure) return 0;

    auto recovery = (*service)->GetRecoveryActions();
    // Unreadable recovery actions act as none, but the failure is still counted and written first.
    auto step = PlanRecovery(recovery.value_or(RecoveryActions{}), readHistory(dir), std::chrono::system_clock::now());
    writeHistory(dir, step.history);
    note(fmt::format("service {} terminated unexpectedly with status {}; it has done this {} time(s)", name, code,
                     step.history.count));
    if (step.action.type == RecoveryActionType::kNone) return 0;
    if (step.action.type != RecoveryActionType::kRestart) {
      note(fmt::format("recovery action {} is not carried out on this machine",
                       static_cast<std::uint32_t>(step.action.type)));
      return 0;
    }
    note(fmt::format("restarting service {} in {} ms", name, step.action.delayMs));
    std::this_thread::sleep_for(std::chrono::milliseconds(step.action.delayMs));

    // The lock is held to the end of this pass, so the checks and the StartPending write below
    // happen under it.
    StartLock lock(name);
    auto again = (*scm)->OpenService(name);
    if (!again || fs::exists(dir + "/delete-pending")) return 0;
    auto now = (*again)->Query();
    if (!now || now->state != ServiceState::kStopped) return 0;  // started by someone else meanwhile
    // A restart passes no start arguments, as a start at boot does.
    (void)WriteStartArgs(name, {cfg->name});
    ClearRunRecords(name);
    ServiceStatus pending;
    pending.state = ServiceState::kStartPending;
    (void)WriteStatus(name, pending);
  }
}

Status StartAutomaticServices() {
  auto scm = ServiceManager::Connect();
  if (!scm) return scm.error();
  Status first = Ok();
  for (const auto& name : ServiceNames()) {
    auto service = (*scm)->OpenService(name);
    if (!service) continue;
    auto cfg = (*service)->Config();
    // Only services with start type 2 that are stopped are started, each with no start arguments;
    // one that cannot be opened, read or queried is skipped.
    if (!cfg || cfg->startType != 2) continue;
    auto status = (*service)->Query();
    if (!status || status->state != ServiceState::kStopped) continue;
    if (auto s = (*service)->Start({}); !s && first) {
      first = Error("start " + name + ": " + s.error().Text(), s.error().kind());
    }
  }
  return first;
}

Result<std::string> SupervisorProgramPath() {
  std::error_code ec;
  // If the link cannot be read, ec is set and the search path is tried instead.
  fs::path beside = fs::read_symlink("/proc/self/exe", ec).parent_path() / kSupervisorProgram;
  if (!ec && ::access(beside.c_str(), X_OK) == 0) return beside.string();
  if (auto found = LookPath(kSupervisorProgram)) return found;
  return Error(fmt::format("the service manager's {} is neither beside {} nor on the search path", kSupervisorProgram,
                           beside.parent_path().string()),
               ErrorKind::kNotFound);
}

}  // namespace qn::platform
