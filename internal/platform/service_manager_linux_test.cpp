/*
 * Tests the Linux service manager end to end, with the test binary itself installed as the service
 * program. When a started copy finds QN_TEST_SERVICE set and IsWindowsService reports true, the
 * kRunsAsService initializer runs RecordingService or aborts before main and exits, so gtest never
 * runs in it; its events.log under the platform root is what the tests read back.
 * ServiceManagerTest points QN_PLATFORM_ROOT at a per-process temporary folder before Connect, and
 * its TearDown waits for every recorded supervisor to end before removing that folder. The first
 * two tests check the recovery rules IsFailureExit and PlanRecovery without starting anything.
 */
#include "internal/platform/service_manager.h"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "internal/platform/process.h"
#include "internal/platform/service_database_linux.h"
#include "internal/platform/service_dispatcher.h"
#include "internal/platform/service_supervisor_linux.h"
#include "tests/support/wait.h"

namespace qn::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// When the supervisor starts this test program as a service it becomes one: it writes every
// request it gets to events.log under the platform root and stops on Stop or Shutdown with
// the exit code given as its first start argument; with "exit" as its second argument it
// ends on a stop with that status without reporting, and a logoff ends it so by itself. With
// the mode "abort" it ends without ever reporting.
class RecordingService : public ServiceHandler {
 public:
  // args[0] is the service name the supervisor passes first, so args[1] is the caller's first
  // start argument: Start({"7"}) gives exit code 7, and a restart or boot run with no arguments
  // gives 0.
  std::pair<bool, std::uint32_t> Execute(const std::vector<std::string>& args, Queue<ChangeRequest>& requests,
                                         Queue<StatusReport>& changes) override {
    // The platform root comes from the environment Start gives the supervisor, so the log lands in
    // the folder of the test that started the service.
    std::ofstream log(std::string(std::getenv("QN_PLATFORM_ROOT")) + "/events.log", std::ios::app);
    for (const auto& a : args) log << "arg " << a << "\n";
    // Flushed at once because the process may end through _Exit, which skips destructors and would
    // lose buffered text.
    log.flush();
    int code = args.size() > 1 ? std::atoi(args[1].c_str()) : 0;
    bool exitUnreported = args.size() > 2 && args[2] == "exit";
    Scope forever;
    changes.Send(forever, {ServiceState::kStartPending});
    // The Running report lists exactly the controls the tests expect to read back in
    // acceptedControls.
    changes.Send(forever, {ServiceState::kRunning, kAcceptStop | kAcceptShutdown | kAcceptSessionChange});
    while (auto r = requests.Receive(forever)) {
      // Logged before it is acted on, so the request that ends the process still shows in the log;
      // a stop appears as control 1 0.
      log << "control " << static_cast<std::uint32_t>(r->control) << " " << r->eventType << "\n";
      log.flush();
      // A logoff ends the process at once, with no report and no stop request, which recovery
      // counts as a failure even with status 0.
      if (r->control == ServiceControl::kSessionChange && r->eventType == kSessionLogoff) std::_Exit(code);
      if (r->control == ServiceControl::kStop || r->control == ServiceControl::kShutdown) {
        if (exitUnreported) std::_Exit(code);
        changes.Send(forever, {ServiceState::kStopPending});
        // The second value is the exit code the tests later read as win32ExitCode.
        return {false, static_cast<std::uint32_t>(code)};
      }
    }
    // Reached only when Receive yields nothing.
    return {false, 0};
  }
};

// Runs during static initialization, before main: a copy started as a service does its work and
// leaves through _Exit, so gtest never runs in it.
[[maybe_unused]] const bool kRunsAsService = [] {
  const char* mode = std::getenv("QN_TEST_SERVICE");
  // In the test process this runs before any test has set QN_TEST_SERVICE, and IsWindowsService is
  // false outside a supervisor run, so only started copies go on.
  if (mode == nullptr || !IsWindowsService().value_or(false)) return false;
  if (std::string(mode) == "abort") {
    // Logs one line per run and exits with status 3 without any report, so each failed run in the
    // abort tests adds exactly one aborted line.
    std::ofstream(std::string(std::getenv("QN_PLATFORM_ROOT")) + "/events.log", std::ios::app) << "aborted\n";
    std::_Exit(3);
  }
  RecordingService handler;
  auto s = RunService(std::getenv("QN_SERVICE_NAME"), handler);
  std::_Exit(s.ok() ? 0 : 1);
}();

// After a reported stop no exit status counts as a failure; after a stop request only status 0 is
// clean; with neither, every end is a failure, status 0 included. 128 + SIGKILL is the status of a
// process killed by SIGKILL.
TEST(ServiceRecovery, OnlyAnEndTheServiceDidNotReportIsAFailure) {
  struct Case {
    const char* what;
    ProcessEnd end;
    bool failure;
  } cases[] = {
      {"reported stop", {.reportedStopped = true, .exitStatus = 0}, false},
      {"reported stop, then a non-zero exit", {.reportedStopped = true, .exitStatus = 2}, false},
      {"status 0 after a stop request", {.stopRequested = true, .exitStatus = 0}, false},
      {"non-zero status after a stop request", {.stopRequested = true, .exitStatus = 1}, true},
      {"killed after a stop request", {.stopRequested = true, .exitStatus = 128 + SIGKILL}, true},
      {"status 0 without a stop", {.exitStatus = 0}, true},
      {"panic", {.exitStatus = 1}, true},
      {"killed", {.exitStatus = 128 + SIGKILL}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(IsFailureExit(c.end), c.failure);
  }
}

TEST(ServiceRecovery, TheNthFailureTakesTheNthActionUntilTheResetPeriodPasses) {
  const RecoveryAction first{RecoveryActionType::kRestart, 1000};
  const RecoveryAction second{RecoveryActionType::kRestart, 60000};
  const RecoveryAction last{RecoveryActionType::kNone, 0};
  RecoveryActions actions{.resetPeriodSeconds = 3600, .actions = {first, second, last}};
  struct Case {
    std::chrono::seconds at;  // of this failure, from the first
    std::uint32_t count;
    RecoveryAction action;
  } cases[] = {
      {0s, 1, first},
      {10s, 2, second},
      {20s, 3, last},
      {3600s, 4, last},  // the last action repeats; the period counts from the previous failure
      {7201s, 1, first},  // a quiet hour and a second reset the count
      {7202s, 2, second},
  };
  FailureHistory history;
  WallTime start(std::chrono::seconds(1700000000));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.at.count());
    // Each failure is planned from the history the previous one returned: at 3600s, 3580s after
    // the failure at 20s, the period has not passed, so the count rises to 4 on the last action;
    // at 7201s, 3601s after that, the count starts over at 1.
    auto step = PlanRecovery(actions, history, start + c.at);
    EXPECT_EQ(step.history.count, c.count);
    EXPECT_EQ(step.action, c.action);
    history = step.history;
  }

  // With kResetNever the count never resets, so a failure a year after the first still takes the
  // second action.
  RecoveryActions never{.resetPeriodSeconds = kResetNever, .actions = {first, second}};
  history = PlanRecovery(never, {}, start).history;
  EXPECT_EQ(PlanRecovery(never, history, start + std::chrono::hours(24 * 365)).action, second);
  // With no actions configured a failure plans kNone.
  EXPECT_EQ(PlanRecovery(RecoveryActions{}, {}, start).action.type, RecoveryActionType::kNone);
}

class ServiceManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A root per process keeps test binaries run in parallel out of each other's databases.
    root_ = fs::temp_directory_path() / ("qn-scm-" + std::to_string(::getpid()));
    fs::create_directories(root_);
    ::setenv("QN_PLATFORM_ROOT", root_.c_str(), 1);
    auto m = ServiceManager::Connect();
    ASSERT_TRUE(m.ok());
    scm_ = std::move(*m);
  }
  void TearDown() override {
    // Leftovers are killed only after a failure; on success every supervisor must end by itself,
    // which the loop below checks.
    if (HasFailure()) killLeftovers();
    // A supervisor still recording how its run ended would write into the folders removed here.
    for (const auto& name : servicedb::ServiceNames()) {
      if (fs::exists(servicedb::ServiceFolder(name) + "/supervisor")) {
        // Only started services have a supervisor record, and each supervisor must end within the
        // hang limit.
        EXPECT_TRUE(supervisorEnded(name)) << name;
      }
    }
    ::unsetenv("QN_PLATFORM_ROOT");
    ::unsetenv("QN_TEST_SERVICE");
    fs::remove_all(root_);
  }
  ServiceConfig config(const std::string& name, std::uint32_t startType = 2) {
    ServiceConfig c;
    c.startType = startType;
    c.name = name;
    c.displayName = name;
    // Points the service at this very test binary, quoted because the path may hold spaces;
    // /startTunnel never reaches the handler, whose args come only from the start arguments.
    c.binaryPathName = "\"" + fs::read_symlink("/proc/self/exe").string() + "\" /startTunnel";
    return c;
  }
  // The status of a program running outside this process, checked until pred accepts it.
  ServiceStatus waitUntil(Service& s, const std::function<bool(const ServiceStatus&)>& pred,
                          const std::string& what) {
    ServiceStatus last;
    // Eventually retries the query until pred holds or it gives up; last keeps the newest good
    // status, so a timeout still returns what was seen.
    bool reached = qn::testing::Eventually([&] {
      auto q = s.Query();
      if (q.ok()) last = *q;
      return q.ok() && pred(last);
    });
    if (!reached) ADD_FAILURE() << "service never " << what;
    return last;
  }
  ServiceStatus waitFor(Service& s, ServiceState want) {
    return waitUntil(s, [&](const ServiceStatus& st) { return st.state == want; },
                     "reached state " + std::to_string(static_cast<int>(want)));
  }
  // A running instance other than the one with the given process.
  ServiceStatus waitForRestart(Service& s, int previous) {
    return waitUntil(
        s, [&](const ServiceStatus& st) { return st.state == ServiceState::kRunning && st.processId != previous; },
        "was restarted");
  }
  // Waits until the supervisor of the service's last start has ended: nothing of that start
  // happens any more.
  bool supervisorEnded(const std::string& name) {
    auto text = servicedb::ReadWholeFile(servicedb::ServiceFolder(name) + "/supervisor");
    if (!text) return false;
    // A pidfd becomes readable when its process ends, so poll returning 1 means ended, and ESRCH
    // from pidfd_open means the process was already gone. Waiting out kHangLimit makes poll return
    // 0, which gives false.
    int fd = static_cast<int>(::syscall(SYS_pidfd_open, std::atoi(text->c_str()), 0));
    if (fd < 0) return errno == ESRCH;
    pollfd p{fd, POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(qn::testing::kHangLimit).count()));
    ::close(fd);
    return n == 1;
  }
  // Ends what a failed test left running, so that no restart outlives it: only processes of
  // this stand-in machine, never one that took over a recorded process number.
  void killLeftovers() {
    std::string mark = "QN_PLATFORM_ROOT=" + root_.string();
    // The NUL that ends each entry of /proc/<pid>/environ is part of the mark, so the root
    // /tmp/qn-scm-12 does not match a process whose root is /tmp/qn-scm-123.
    mark.push_back('\0');
    for (const auto& name : servicedb::ServiceNames()) {
      // Both the supervisor and the service process of each service are checked.
      for (const char* file : {"/supervisor", "/pid"}) {
        auto text = servicedb::ReadWholeFile(servicedb::ServiceFolder(name) + file);
        int pid = text ? std::atoi(text->c_str()) : 0;
        auto environ = pid > 0 ? servicedb::ReadWholeFile("/proc/" + std::to_string(pid) + "/environ") : std::nullopt;
        if (environ && environ->find(mark) != std::string::npos) ::kill(pid, SIGKILL);
      }
    }
  }
  std::size_t starts() {
    std::string e = events();
    std::size_t n = 0;
    // Each run logs the service name as its first argument, so counting that line counts runs.
    for (auto at = e.find("arg qnTestSvc\n"); at != std::string::npos; at = e.find("arg qnTestSvc\n", at + 1)) ++n;
    return n;
  }
  std::string events() {
    std::ifstream in(root_ / "events.log");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  fs::path root_;
  std::unique_ptr<ServiceManager> scm_;
};

TEST_F(ServiceManagerTest, CreateOpenAndDeleteKeepTheFullConfiguration) {
  auto missing = scm_->OpenService("qnService");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(IsServiceNotFound(missing.error()));

  ServiceConfig want = config("qnService");
  want.dependencies = {"Tcpip"};
  want.delayedAutoStart = true;
  auto created = scm_->CreateService(want);
  ASSERT_TRUE(created.ok()) << created.error().Text();
  // A second create with the same name must fail and leave the first entry intact.
  auto dup = scm_->CreateService(want);
  ASSERT_FALSE(dup.ok());
  EXPECT_TRUE(dup.error().HasKind(ErrorKind::kAlreadyExists));

  // Service names compare without regard to letter case.
  auto opened = scm_->OpenService("QNSERVICE");
  ASSERT_TRUE(opened.ok());
  auto got = (*opened)->Config();
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->binaryPathName, want.binaryPathName);
  // config() never sets these fields, so they show that ServiceConfig's own values survive the
  // round trip through config.json.
  EXPECT_EQ(got->serviceType, 0x10u);
  EXPECT_EQ(got->startType, 2u);
  EXPECT_EQ(got->errorControl, 1u);
  EXPECT_EQ(got->sidType, 1u);
  EXPECT_EQ(got->dependencies, want.dependencies);
  EXPECT_TRUE(got->delayedAutoStart);
  auto status = (*opened)->Query();
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status->state, ServiceState::kStopped);

  // A stopped service is removed at once, so both a new open and the old object's Query report it
  // as not installed.
  ASSERT_TRUE((*opened)->Delete().ok());
  EXPECT_TRUE(IsServiceNotFound(scm_->OpenService("qnService").error()));
  EXPECT_TRUE(IsServiceNotFound((*opened)->Query().error()));
}

TEST_F(ServiceManagerTest, RecoveryActionsAreStoredWithTheirOrder) {
  auto s = scm_->CreateService(config("qnUpdateService"));
  ASSERT_TRUE(s.ok());
  auto empty = (*s)->GetRecoveryActions();
  ASSERT_TRUE(empty.ok());
  // A service never given actions reads as an empty list, not as an error.
  EXPECT_TRUE(empty->actions.empty());
  RecoveryActions want;
  want.resetPeriodSeconds = 604800;
  want.command = "notify.exe";
  want.actions = {{RecoveryActionType::kRunCommand, 5000}, {RecoveryActionType::kRestart, 1000}};
  ASSERT_TRUE((*s)->SetRecoveryActions(want).ok());
  auto got = (*s)->GetRecoveryActions();
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->resetPeriodSeconds, 604800u);
  EXPECT_EQ(got->command, "notify.exe");
  // Order is kept: the run-command action stays ahead of the restart.
  EXPECT_EQ(got->actions, want.actions);
}

TEST_F(ServiceManagerTest, DamagedDatabaseEntriesAreErrorsNotCrashes) {
  struct Case {
    std::string name, file, text;
  } cases[] = {
      {"action that is no object", "recovery.json", R"({"actions":[1]})"},
      {"action type as text", "recovery.json", R"({"actions":[{"type":"restart","delay":1000}]})"},
      {"reset period as text", "recovery.json", R"({"resetPeriod":"a week"})"},
      {"name as number", "config.json", R"({"name":5})"},
      {"dependencies as text", "config.json", R"({"name":"svc","dependencies":"Tcpip"})"},
  };
  auto s = scm_->CreateService(config("svc"));
  ASSERT_TRUE(s.ok());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(servicedb::WriteFileAtomic(servicedb::ServiceFolder("svc") + "/" + c.file, c.text).ok());
    // GetRecoveryActions reads Config first, which is why config.json is reset to a minimal valid
    // entry after each case.
    auto got = c.file == "config.json" ? (*s)->Config().error() : (*s)->GetRecoveryActions().error();
    EXPECT_TRUE(got.HasKind(ErrorKind::kDecode)) << got.Text();
    ASSERT_TRUE(servicedb::WriteFileAtomic(servicedb::ServiceFolder("svc") + "/config.json", R"({"name":"svc"})").ok());
  }
}

TEST_F(ServiceManagerTest, StartedServiceTakesControlsAndStopsWithItsExitCode) {
  ::setenv("QN_TEST_SERVICE", "record", 1);
  auto s = scm_->CreateService(config("qnTestSvc"));
  ASSERT_TRUE(s.ok());
  auto& svc = **s;
  // Control on a service that never started fails before anything is sent.
  EXPECT_FALSE(svc.Control(ServiceControl::kStop).ok());  // not running

  // The second argument holds spaces and backslashes, showing that start arguments pass through
  // the database unsplit.
  ASSERT_TRUE(svc.Start({"7", "C:\\Program Files\\Quenloft"}).ok());
  auto running = waitFor(svc, ServiceState::kRunning);
  EXPECT_EQ(running.acceptedControls, kAcceptStop | kAcceptShutdown | kAcceptSessionChange);
  EXPECT_GT(running.processId, 0);
  auto again = svc.Start({});
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(again.error().HasKind(ErrorKind::kAlreadyExists));

  ASSERT_TRUE(svc.Control(ServiceControl::kSessionChange, kSessionLock).ok());
  // SendControl reaches the service without a Service object; the log's 14 7, 14 8 and 1 0 lines
  // are the lock, the unlock and the stop, in order.
  ASSERT_TRUE(SendControl("qnTestSvc", ServiceControl::kSessionChange, kSessionUnlock).ok());
  auto afterStop = svc.Control(ServiceControl::kStop);
  ASSERT_TRUE(afterStop.ok());
  auto stopped = waitFor(svc, ServiceState::kStopped);
  // 7 is the first start argument, which the handler returns on its stop.
  EXPECT_EQ(stopped.win32ExitCode, 7u);
  EXPECT_EQ(events(),
            "arg qnTestSvc\narg 7\narg C:\\Program Files\\Quenloft\n"
            "control 14 7\ncontrol 14 8\ncontrol 1 0\n");
}

TEST_F(ServiceManagerTest, TermSignalIsAStop) {
  ::setenv("QN_TEST_SERVICE", "record", 1);
  auto s = scm_->CreateService(config("qnTestSvc"));
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE((*s)->Start({}).ok());
  auto running = waitFor(**s, ServiceState::kRunning);
  // SIGTERM to the service process is expected to arrive as a Stop: the log shows control 1 0, and
  // the exit code is 0 since no arguments were given.
  ASSERT_EQ(::kill(running.processId, SIGTERM), 0);
  auto stopped = waitFor(**s, ServiceState::kStopped);
  EXPECT_EQ(stopped.win32ExitCode, 0u);
  EXPECT_NE(events().find("control 1 0\n"), std::string::npos);
}

TEST_F(ServiceManagerTest, ProgramThatEndsWithoutReportingIsStoppedAsAborted) {
  ::setenv("QN_TEST_SERVICE", "abort", 1);
  auto s = scm_->CreateService(config("qnTestSvc"));
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE((*s)->Start({}).ok());
  auto stopped = waitFor(**s, ServiceState::kStopped);
  // The handler never reported, so Query supplies the abort code.
  EXPECT_EQ(stopped.win32ExitCode, kErrorProcessAborted);
  // Marked for deletion while running goes once stopped; a stopped one goes at once.
  EXPECT_TRUE(supervisorEnded("qnTestSvc"));
  // The supervisor has ended before Delete, so nothing writes into the folder being removed.
  ASSERT_TRUE((*s)->Delete().ok());
  EXPECT_TRUE(IsServiceNotFound(scm_->OpenService("qnTestSvc").error()));
}

TEST_F(ServiceManagerTest, FailureExitsAreRestartedAfterTheirDelayAndCleanStopsAreNot) {
  enum class End { kKill, kLogoff, kStop };
  struct Case {
    const char* what;
    std::vector<std::string> args;
    End end;
    bool restarted;
  } cases[] = {
      {"killed", {"0"}, End::kKill, true},
      {"ends by itself with status 0", {"0"}, End::kLogoff, true},
      {"ends with status 3 after a stop, unreported", {"3", "exit"}, End::kStop, true},
      {"ends with status 0 after a stop, unreported", {"0", "exit"}, End::kStop, false},
      {"reports its stop with exit code 7", {"7"}, End::kStop, false},
  };
  ::setenv("QN_TEST_SERVICE", "record", 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::error_code ec;
    fs::remove(root_ / "events.log", ec);
    auto s = scm_->CreateService(config("qnTestSvc"));
    ASSERT_TRUE(s.ok());
    auto& svc = **s;
    // A day's reset period and one restart after 200 ms; being the last action, it repeats for any
    // later failure.
    ASSERT_TRUE(svc.SetRecoveryActions({86400, "", "", {{RecoveryActionType::kRestart, 200}}}).ok());
    ASSERT_TRUE(svc.Start(c.args).ok());
    auto running = waitFor(svc, ServiceState::kRunning);
    switch (c.end) {
      case End::kKill: ASSERT_EQ(::kill(running.processId, SIGKILL), 0); break;
      // Logoff ends the process with status 0, unreported and with no stop request, so it still
      // counts as a failure.
      case End::kLogoff: ASSERT_TRUE(svc.Control(ServiceControl::kSessionChange, kSessionLogoff).ok()); break;
      case End::kStop: ASSERT_TRUE(svc.Control(ServiceControl::kStop).ok()); break;
    }
    if (c.restarted) {
      // Waits for a running instance with a different process id, so the old process is known to
      // be gone.
      waitForRestart(svc, running.processId);
      // The restart passes no start arguments, so this run reports its stop with code 0.
      ASSERT_TRUE(svc.Control(ServiceControl::kStop).ok());
      EXPECT_TRUE(supervisorEnded("qnTestSvc"));
      EXPECT_EQ(starts(), 2u);
      EXPECT_NE(events().find("arg qnTestSvc\ncontrol 1 0\n"), std::string::npos) << events();
    } else {
      EXPECT_TRUE(supervisorEnded("qnTestSvc"));
      // No restart: exactly one run was logged.
      EXPECT_EQ(starts(), 1u);
    }
    auto stopped = svc.Query();
    ASSERT_TRUE(stopped.ok());
    EXPECT_EQ(stopped->state, ServiceState::kStopped);
    // A restart ran with no arguments and reported code 0; a clean end keeps the first argument, 0
    // or 7.
    EXPECT_EQ(stopped->win32ExitCode, c.restarted ? 0u : std::stoul(c.args[0]));
    // Deleting at the end of each case lets the next case create the same name again.
    ASSERT_TRUE(svc.Delete().ok());
  }
}

TEST_F(ServiceManagerTest, EachFailureTakesTheNextActionAndNoneEndsTheRestarts) {
  ::setenv("QN_TEST_SERVICE", "abort", 1);
  auto s = scm_->CreateService(config("qnTestSvc"));
  ASSERT_TRUE(s.ok());
  // Restart at once, restart after 100 ms, then none: three aborted runs, after which the service
  // stays stopped.
  RecoveryActions actions{86400, "", "", {{RecoveryActionType::kRestart, 0}, {RecoveryActionType::kRestart, 100},
                                          {RecoveryActionType::kNone, 0}}};
  ASSERT_TRUE((*s)->SetRecoveryActions(actions).ok());
  ASSERT_TRUE((*s)->Start({}).ok());
  EXPECT_TRUE(supervisorEnded("qnTestSvc"));
  EXPECT_EQ(events(), "aborted\naborted\naborted\n");
  auto stopped = (*s)->Query();
  ASSERT_TRUE(stopped.ok());
  EXPECT_EQ(stopped->state, ServiceState::kStopped);
  EXPECT_EQ(stopped->win32ExitCode, kErrorProcessAborted);
  // The count goes on from there: the next failure also takes the last action.
  ASSERT_TRUE((*s)->Start({}).ok());
  EXPECT_TRUE(supervisorEnded("qnTestSvc"));
  // Only one more run: the fourth failure, still within the day's reset period, takes the last
  // action, none.
  EXPECT_EQ(events(), "aborted\naborted\naborted\naborted\n");
}

TEST_F(ServiceManagerTest, MachineStartStartsTheAutomaticServicesOnly) {
  ::setenv("QN_TEST_SERVICE", "record", 1);
  // startType 2 for the automatic service and 3 for the demand one.
  auto automatic = scm_->CreateService(config("qnTestSvc", 2));
  auto demand = scm_->CreateService(config("qnDemandSvc", 3));
  ASSERT_TRUE(automatic.ok() && demand.ok());
  auto supervisor = SupervisorProgramPath();
  ASSERT_TRUE(supervisor.ok()) << supervisor.error().Text();
  // RunAndCollect waits for the boot run to end; the automatic service is still expected to reach
  // Running afterwards.
  auto boot = RunAndCollect({.program = *supervisor, .args = {"boot"}}, std::nullopt);
  ASSERT_TRUE(boot.ok()) << boot.error().Text();
  EXPECT_EQ(boot->exitCode, 0) << boot->stderrText;
  waitFor(**automatic, ServiceState::kRunning);
  // The demand-start service must stay stopped.
  EXPECT_EQ((*demand)->Query()->state, ServiceState::kStopped);
  ASSERT_TRUE((*automatic)->Control(ServiceControl::kStop).ok());
  EXPECT_TRUE(supervisorEnded("qnTestSvc"));
  // Started as at boot: without start arguments.
  EXPECT_EQ(events(), "arg qnTestSvc\ncontrol 1 0\n");
}

}  // namespace
}  // namespace qn::platform
