/*
 * Implements the service-control commands behind the command line, and the recovery check made at
 * service start. Each command connects to the service manager, opens the named service and acts on
 * it; install and start first resolve the program's own path with ExePath. EnsureServiceRestart
 * adds a restart-on-failure action when none is registered. RunCommandLine chooses the command
 * from a case-insensitive word and turns the result into an exit status, with message text for the
 * caller.
 */
#include "cmd/qnManagerService/service/control.h"

#include <algorithm>
#include <cctype>
#include <filesystem>

#include <fmt/format.h>

#include "internal/platform/event_log.h"
#include "internal/platform/registry.h"
#include "internal/platform/service_manager.h"
#include "internal/util/debug/log.h"
#include "internal/util/ipc/scope.h"

namespace qn::service {

namespace fs = std::filesystem;
using platform::ServiceControl;
using platform::ServiceState;

// Resolves argv0 against the current directory and accepts it only if it names an existing file
// that is not a directory. Example: if /opt/qn/svc is missing and its file name has no dot,
// /opt/qn/svc.exe is tried; a name such as svc.bin gets no retry. When both fail, the first error
// is returned, so it names the path without the suffix.
Result<std::string> ExePath(const std::string& argv0) {
  std::error_code ec;
  fs::path p = fs::absolute(argv0, ec);
  if (ec) return Error(ec.message());
  auto check = [](const fs::path& candidate) -> Result<std::string> {
    std::error_code e;
    auto st = fs::status(candidate, e);
    if (e || !fs::exists(st)) return Error(candidate.string() + ": no such file or directory", ErrorKind::kNotFound);
    if (fs::is_directory(st)) return Error(fmt::format("{} is directory", candidate.string()));
    return candidate.string();
  };
  auto first = check(p);
  if (first) return first;
  std::string last = p.filename().string();
  if (last.find('.') == std::string::npos) {
    fs::path withExe = p;
    withExe += ".exe";
    auto second = check(withExe);
    if (second) return second;
  }
  return first;
}

Status InstallService(const std::string& argv0, const std::string& name) {
  auto exe = ExePath(argv0);
  if (!exe) return exe.error();
  auto scm = platform::ServiceManager::Connect();
  if (!scm) return scm.error();
  // A service that is already installed counts as success, and its configuration is left
  // unchanged.
  if (auto existing = (*scm)->OpenService(name); existing) return Ok();
  platform::ServiceConfig cfg;
  cfg.name = name;
  cfg.displayName = name;
  // The quotes keep a path with spaces as one token; the service is launched with the /startTunnel
  // argument.
  cfg.binaryPathName = "\"" + *exe + "\" /startTunnel";
  auto created = (*scm)->CreateService(cfg);
  if (!created) return created.error();
  auto reg = platform::LocalMachine();
  // If the event source cannot be registered, the new service is deleted again, so a retry does
  // not stop at the already-installed check with a half-finished install.
  if (auto s = platform::InstallAsEventCreate(reg, name, 7); !s) {
    (void)(*created)->Delete();
    return Error(fmt::format("InstallAsEventCreate() failed: {}", s.error().Text()));
  }
  return Ok();
}

Status RemoveService(const std::string& name) {
  auto scm = platform::ServiceManager::Connect();
  if (!scm) return scm.error();
  auto svc = (*scm)->OpenService(name);
  if (!svc) return Error(fmt::format("service {} is not installed", name));
  // The service is deleted before its event source, so if removing the source then fails, the
  // service is already gone.
  if (auto s = (*svc)->Delete(); !s) return s;
  auto reg = platform::LocalMachine();
  if (auto s = platform::RemoveEventSource(reg, name); !s) {
    return Error(fmt::format("RemoveEventLogSource() failed: {}", s.error().Text()));
  }
  return Ok();
}

Status StartService(const std::string& argv0, const std::string& name) {
  auto scm = platform::ServiceManager::Connect();
  if (!scm) return scm.error();
  auto svc = (*scm)->OpenService(name);
  if (!svc) return Error(fmt::format("could not access service: {}", svc.error().Text()));
  auto exe = ExePath(argv0);
  if (!exe) return exe.error();
  // The service gets the program's directory as its only start argument.
  if (auto s = (*svc)->Start({fs::path(*exe).parent_path().string()}); !s) {
    return Error(fmt::format("could not start service: {}", s.error().Text()));
  }
  return Ok();
}

Status StopService(Clock& clock, const std::string& name) {
  auto scm = platform::ServiceManager::Connect();
  if (!scm) return scm.error();
  auto svc = (*scm)->OpenService(name);
  if (!svc) return Error(fmt::format("could not access service: {}", svc.error().Text()));
  auto status = (*svc)->Control(ServiceControl::kStop);
  if (!status) return Error(fmt::format("could not send control=1: {}", status.error().Text()));
  // Polls every 300 ms for about 10 s. The deadline is checked before each sleep, so the last wait
  // can end a little after it. If the stop reply already reports Stopped, no polling happens.
  auto deadline = clock.Now() + std::chrono::seconds(10);
  Scope scope = Scope::Root(clock);
  ServiceState state = status->state;
  while (state != ServiceState::kStopped) {
    if (clock.Now() > deadline) return Error("timeout waiting for service to go to Stopped state");
    SleepWithContext(scope, std::chrono::milliseconds(300));
    auto q = (*svc)->Query();
    if (!q) return Error(fmt::format("could not retrieve service status: {}", q.error().Text()));
    state = q->state;
  }
  return Ok();
}

Status EnsureServiceRestart(const std::string& name) {
  auto scm = platform::ServiceManager::Connect();
  if (!scm) {
    debug::Log(scm.error());
    return scm.error();
  }
  auto svc = (*scm)->OpenService(name);
  if (!svc) {
    debug::Log(svc.error());
    return svc.error();
  }
  auto actions = (*svc)->GetRecoveryActions();
  if (!actions) {
    debug::Log(actions.error());
    return actions.error();
  }
  // Any existing restart action leaves everything as it is, including the reset period.
  for (const auto& a : actions->actions) {
    if (a.type == platform::RecoveryActionType::kRestart) {
      debug::Log("ServiceRestart on failure already registered.");
      return Ok();
    }
  }
  // The restart is added after any actions already configured, and the reset period is set to
  // 604800 s, which is seven days.
  actions->actions.push_back({platform::RecoveryActionType::kRestart, 1000});
  actions->resetPeriodSeconds = 604800;
  return (*svc)->SetRecoveryActions(*actions);
}

std::string UsageText(const std::string& message, const std::string& argv0) {
  return fmt::format(
      "{}\n\nusage: {} <command>\n       where <command> is one of\n       install, remove, start or stop.\n", message,
      argv0);
}

int RunCommandLine(const std::string& rawWord, const std::string& argv0, std::string& errText,
                   const std::string& name) {
  // Lower-casing makes the command word case-insensitive; messages show the lowered form.
  std::string word = rawWord;
  std::transform(word.begin(), word.end(), word.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  Status s;
  if (word == "install") {
    s = InstallService(argv0, name);
  } else if (word == "remove") {
    s = RemoveService(name);
  } else if (word == "start") {
    s = StartService(argv0, name);
  } else if (word == "stop") {
    s = StopService(SystemClock(), name);
  } else {
    errText = UsageText(fmt::format("invalid command {}", word), argv0);
    // Status 2 means a usage error, 1 a failed command and 0 success; main routes the text by this
    // value.
    return 2;
  }
  if (!s) {
    errText = fmt::format("failed to {} {}: {}", word, name, s.error().Text());
    return 1;
  }
  return 0;
}

}  // namespace qn::service
