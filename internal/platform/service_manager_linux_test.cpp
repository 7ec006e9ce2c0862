#include "internal/platform/service_manager.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "internal/platform/service_database_linux.h"
#include "internal/platform/service_dispatcher.h"

namespace qn::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// When the supervisor starts this test program as a service it becomes one: it writes every
// request it gets to events.log under the platform root and stops on Stop or Shutdown with
// the exit code given as its first start argument. With the argument "abort" it ends
// without ever reporting.
class RecordingService : public ServiceHandler {
 public:
  std::pair<bool, std::uint32_t> Execute(const std::vector<std::string>& args, Queue<ChangeRequest>& requests,
                                         Queue<StatusReport>& changes) override {
    std::ofstream log(std::string(std::getenv("QN_PLATFORM_ROOT")) + "/events.log", std::ios::app);
    for (const auto& a : args) log << "arg " << a << "\n";
    log.flush();
    Scope forever;
    changes.Send(forever, {ServiceState::kStartPending});
    changes.Send(forever, {ServiceState::kRunning, kAcceptStop | kAcceptShutdown | kAcceptSessionChange});
    while (auto r = requests.Receive(forever)) {
      log << "control " << static_cast<std::uint32_t>(r->control) << " " << r->eventType << "\n";
      log.flush();
      if (r->control == ServiceControl::kStop || r->control == ServiceControl::kShutdown) {
        changes.Send(forever, {ServiceState::kStopPending});
        return {false, static_cast<std::uint32_t>(args.size() > 1 ? std::atoi(args[1].c_str()) : 0)};
      }
    }
    return {false, 0};
  }
};

[[maybe_unused]] const bool kRunsAsService = [] {
  const char* mode = std::getenv("QN_TEST_SERVICE");
  if (mode == nullptr || !IsWindowsService().value_or(false)) return false;
  if (std::string(mode) == "abort") std::_Exit(3);
  RecordingService handler;
  auto s = RunService(std::getenv("QN_SERVICE_NAME"), handler);
  std::_Exit(s.ok() ? 0 : 1);
}();

class ServiceManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("qn-scm-" + std::to_string(::getpid()));
    fs::create_directories(root_);
    ::setenv("QN_PLATFORM_ROOT", root_.c_str(), 1);
    auto m = ServiceManager::Connect();
    ASSERT_TRUE(m.ok());
    scm_ = std::move(*m);
  }
  void TearDown() override {
    ::unsetenv("QN_PLATFORM_ROOT");
    ::unsetenv("QN_TEST_SERVICE");
    fs::remove_all(root_);
  }
  ServiceConfig config(const std::string& name) {
    ServiceConfig c;
    c.name = name;
    c.displayName = name;
    c.binaryPathName = "\"" + fs::read_symlink("/proc/self/exe").string() + "\" /startTunnel";
    return c;
  }
  // Polls the state of a program running outside this process.
  ServiceStatus waitFor(Service& s, ServiceState want) {
    ServiceStatus last;
    for (int i = 0; i < 1000; ++i) {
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
  auto dup = scm_->CreateService(want);
  ASSERT_FALSE(dup.ok());
  EXPECT_TRUE(dup.error().HasKind(ErrorKind::kAlreadyExists));

  // Service names compare without regard to letter case.
  auto opened = scm_->OpenService("QNSERVICE");
  ASSERT_TRUE(opened.ok());
  auto got = (*opened)->Config();
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->binaryPathName, want.binaryPathName);
  EXPECT_EQ(got->serviceType, 0x10u);
  EXPECT_EQ(got->startType, 2u);
  EXPECT_EQ(got->errorControl, 1u);
  EXPECT_EQ(got->sidType, 1u);
  EXPECT_EQ(got->dependencies, want.dependencies);
  EXPECT_TRUE(got->delayedAutoStart);
  auto status = (*opened)->Query();
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status->state, ServiceState::kStopped);

  ASSERT_TRUE((*opened)->Delete().ok());
  EXPECT_TRUE(IsServiceNotFound(scm_->OpenService("qnService").error()));
  EXPECT_TRUE(IsServiceNotFound((*opened)->Query().error()));
}

TEST_F(ServiceManagerTest, RecoveryActionsAreStoredWithTheirOrder) {
  auto s = scm_->CreateService(config("qnUpdateService"));
  ASSERT_TRUE(s.ok());
  auto empty = (*s)->GetRecoveryActions();
  ASSERT_TRUE(empty.ok());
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
  EXPECT_FALSE(svc.Control(ServiceControl::kStop).ok());  // not running

  ASSERT_TRUE(svc.Start({"7", "C:\\Program Files\\Quenloft"}).ok());
  auto running = waitFor(svc, ServiceState::kRunning);
  EXPECT_EQ(running.acceptedControls, kAcceptStop | kAcceptShutdown | kAcceptSessionChange);
  EXPECT_GT(running.processId, 0);
  auto again = svc.Start({});
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(again.error().HasKind(ErrorKind::kAlreadyExists));

  ASSERT_TRUE(svc.Control(ServiceControl::kSessionChange, kSessionLock).ok());
  ASSERT_TRUE(SendControl("qnTestSvc", ServiceControl::kSessionChange, kSessionUnlock).ok());
  auto afterStop = svc.Control(ServiceControl::kStop);
  ASSERT_TRUE(afterStop.ok());
  auto stopped = waitFor(svc, ServiceState::kStopped);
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
  EXPECT_EQ(stopped.win32ExitCode, kErrorProcessAborted);
  // Marked for deletion while running goes once stopped; a stopped one goes at once.
  ASSERT_TRUE((*s)->Delete().ok());
  EXPECT_TRUE(IsServiceNotFound(scm_->OpenService("qnTestSvc").error()));
}

}  // namespace
}  // namespace qn::platform
