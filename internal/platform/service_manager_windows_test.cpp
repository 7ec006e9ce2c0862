/*
 * Tests the Windows service manager against the real service control manager by installing this
 * test program as a service. When the control manager launches the program with the service flag,
 * a static initializer runs RecordingService and exits before any test runs. Otherwise each test
 * creates a uniquely named service, drives it through creation, configuration, recovery actions,
 * start, controls and stop, and reads back the log the service process wrote. TearDown stops and
 * deletes the service and removes its log whatever the test did.
 */
#include "internal/platform/service_manager.h"

#include <windows.h>
#undef OpenService
#undef CreateService

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "internal/platform/service_dispatcher.h"
#include "internal/platform/wine_windows_test.h"

namespace qn::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Started by the service control manager, this test program becomes the service named on
// its command line: it appends every start argument and request to the file named by its
// first start argument and stops on Stop or Shutdown with the exit code of the second.
class RecordingService : public ServiceHandler {
 public:
  // args[0] is the service name, as the expected log in the second test shows, so the log path and
  // exit code are args[1] and args[2]; with fewer than three it returns at once without ever
  // reporting Running.
  std::pair<bool, std::uint32_t> Execute(const std::vector<std::string>& args, Queue<ChangeRequest>& requests,
                                         Queue<StatusReport>& changes) override {
    if (args.size() < 3) return {true, 9};
    std::ofstream log(args[1], std::ios::app);
    for (const auto& a : args) log << "arg " << a << "\n";
    // Each line is flushed as soon as it is written, so the file holds it when the test reads it
    // after the stop.
    log.flush();
    Scope forever;
    (void)changes.Send(forever, {ServiceState::kRunning, kAcceptStop | kAcceptShutdown | kAcceptSessionChange});
    while (auto r = requests.Receive(forever)) {
      log << "control " << static_cast<std::uint32_t>(r->control) << " " << r->eventType << "\n";
      log.flush();
      if (r->control == ServiceControl::kStop || r->control == ServiceControl::kShutdown) {
        (void)changes.Send(forever, {ServiceState::kStopPending});
        // The exit code comes from the second start argument; a non-numeric one gives 0 through
        // atoi.
        return {false, static_cast<std::uint32_t>(std::atoi(args[2].c_str()))};
      }
    }
    return {false, 0};
  }
};

constexpr std::string_view kServiceFlag = "--qn-test-service=";

// Runs during static initialization, before gtest's main. The flag alone is not enough: the
// process must also be running as a service, so an ordinary run with the flag still runs the
// tests. The name is the text after the flag up to the next space, and _Exit ends the process
// without any test or static destructor running.
[[maybe_unused]] const bool kRunsAsService = [] {
  std::string line = GetCommandLineA();
  auto at = line.find(kServiceFlag);
  if (at == std::string::npos || !IsWindowsService().value_or(false)) return false;
  std::string name = line.substr(at + kServiceFlag.size());
  name = name.substr(0, name.find(' '));
  RecordingService handler;
  auto s = RunService(name, handler);
  std::_Exit(s.ok() ? 0 : 1);
}();

std::string programPath() {
  char buf[MAX_PATH];
  DWORD n = GetModuleFileNameA(nullptr, buf, MAX_PATH);
  return std::string(buf, n);
}

class WindowsServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and a per-process counter keep names apart between concurrent test processes
    // and between tests in one process.
    name_ = "qnTestSvc" + std::to_string(GetCurrentProcessId()) + "x" + std::to_string(++counter_);
    auto m = ServiceManager::Connect();
    ASSERT_TRUE(m.ok()) << m.error().Text();
    scm_ = std::move(*m);
    events_ = fs::temp_directory_path() / (name_ + ".log");
    fs::remove(events_);
  }
  void TearDown() override {
    if (auto s = scm_->OpenService(name_); s.ok()) {
      (void)(*s)->Control(ServiceControl::kStop);
      (void)(*s)->Delete();
    }
    fs::remove(events_);
  }
  ServiceConfig config() {
    ServiceConfig c;
    c.name = name_;
    c.displayName = name_;
    c.startType = 3;
    // The program path is quoted so that a path with spaces still parses, and the flag with the
    // name makes the launched copy become that service.
    c.binaryPathName = "\"" + programPath() + "\" " + std::string(kServiceFlag) + name_;
    return c;
  }
  // The state of a program in another process: checked until it holds, for a minute at most.
  ServiceStatus waitFor(Service& s, ServiceState want) {
    ServiceStatus last;
    // 6000 tries 10 ms apart give about a minute. A failed query is just retried; on timeout a
    // failure is recorded and the last successful status is returned, so the caller's further
    // checks still run on it.
    for (int i = 0; i < 6000; ++i) {
      auto q = s.Query();
      if (q.ok()) {
        last = *q;
        if (last.state == want) return last;
      }
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "service never reached state " << static_cast<int>(want);
    return last;
  }
  std::string events() {
    std::ifstream in(events_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static inline int counter_ = 0;
  std::string name_;
  fs::path events_;
  std::unique_ptr<ServiceManager> scm_;
};

TEST_F(WindowsServiceTest, CreateOpenRecoveryAndDelete) {
  auto missing = scm_->OpenService(name_);
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(IsServiceNotFound(missing.error())) << missing.error().Text();

  ServiceConfig want = config();
  want.dependencies = {"Tcpip"};
  want.description = "a test service";
  auto created = scm_->CreateService(want);
  ASSERT_TRUE(created.ok()) << created.error().Text();
  // A second create with the same name must fail with kAlreadyExists.
  auto dup = scm_->CreateService(want);
  ASSERT_FALSE(dup.ok());
  EXPECT_TRUE(dup.error().HasKind(ErrorKind::kAlreadyExists)) << dup.error().Text();

  created->reset();  // the service goes once no handle to it is open
  auto opened = scm_->OpenService(name_);
  ASSERT_TRUE(opened.ok());
  auto got = (*opened)->Config();
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(got->binaryPathName, want.binaryPathName);
  EXPECT_EQ(got->startType, 3u);
  if (!RunningUnderWine()) {  // Wine's QueryServiceConfigW returns no lpDependencies
    EXPECT_EQ(got->dependencies, want.dependencies);
  }
  EXPECT_EQ(got->description, "a test service");
  EXPECT_EQ((*opened)->Query()->state, ServiceState::kStopped);
  EXPECT_FALSE((*opened)->Control(ServiceControl::kStop).ok());

  RecoveryActions actions;
  actions.resetPeriodSeconds = 604800;
  actions.actions = {{RecoveryActionType::kRunCommand, 5000}, {RecoveryActionType::kRestart, 1000}};
  ASSERT_TRUE((*opened)->SetRecoveryActions(actions).ok());
  // Both reads are taken before Delete and checked only after it, so the Wine skip below happens
  // with the service already removed.
  auto back = (*opened)->GetRecoveryActions();
  // An empty set takes the actions away again.
  ASSERT_TRUE((*opened)->SetRecoveryActions(RecoveryActions{}).ok());
  auto cleared = (*opened)->GetRecoveryActions();
  ASSERT_TRUE((*opened)->Delete().ok());
  EXPECT_TRUE(IsServiceNotFound(scm_->OpenService(name_).error()));
  if (RunningUnderWine() && !back.ok()) {
    GTEST_SKIP() << "Wine lacks QueryServiceConfig2W with SERVICE_CONFIG_FAILURE_ACTIONS: " << back.error().Text();
  }
  ASSERT_TRUE(back.ok()) << back.error().Text();
  EXPECT_EQ(back->resetPeriodSeconds, 604800u);
  EXPECT_EQ(back->actions, actions.actions);
  ASSERT_TRUE(cleared.ok()) << cleared.error().Text();
  EXPECT_TRUE(cleared->actions.empty()) << cleared->actions.size() << " actions left";
}

TEST_F(WindowsServiceTest, StartedServiceTakesControlsAndStopsWithItsExitCode) {
  auto s = scm_->CreateService(config());
  ASSERT_TRUE(s.ok()) << s.error().Text();
  auto& svc = **s;
  // The control manager passes the service name first and then these two arguments, so the service
  // logs to events_ and exits with code 7.
  ASSERT_TRUE(svc.Start({events_.string(), "7"}).ok());
  auto running = waitFor(svc, ServiceState::kRunning);
  EXPECT_EQ(running.acceptedControls, kAcceptStop | kAcceptShutdown | kAcceptSessionChange);
  EXPECT_GT(running.processId, 0);
  auto again = svc.Start({});
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(again.error().HasKind(ErrorKind::kAlreadyExists)) << again.error().Text();

  // One session change goes through the open handle and one through SendControl by name; the log
  // must show both, in this order, before the stop.
  ASSERT_TRUE(svc.Control(ServiceControl::kSessionChange, kSessionLock).ok());
  ASSERT_TRUE(SendControl(name_, ServiceControl::kSessionChange, kSessionUnlock).ok());
  ASSERT_TRUE(svc.Control(ServiceControl::kStop).ok());
  auto stopped = waitFor(svc, ServiceState::kStopped);
  EXPECT_EQ(stopped.win32ExitCode, 7u);
  // Each control line holds the numeric control and event type as the service received them.
  EXPECT_EQ(events(), "arg " + name_ + "\narg " + events_.string() + "\narg 7\ncontrol 14 7\ncontrol 14 8\ncontrol 1 0\n");
}

}  // namespace
}  // namespace qn::platform
