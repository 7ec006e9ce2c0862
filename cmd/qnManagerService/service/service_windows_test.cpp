// The command line and the service host against the system's own service manager and
// registry. Each test works on a service of its own name, whose program is this test
// program under that name (a copy in a folder of the test's own), and removes the
// service and its event source on every way out.
#include <windows.h>
#undef OpenService
#undef CreateService
#undef StartService

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "cmd/qnManagerService/service/service_test_fixture.h"
#include "internal/client/ipc/pipes.h"
#include "internal/platform/event_log.h"
#include "internal/platform/named_pipe.h"
#include "internal/platform/registry.h"
#include "internal/platform/service_dispatcher.h"
#include "internal/platform/service_manager.h"
#include "internal/platform/wine_windows_test.h"
#include "tests/support/wait.h"

namespace qn::service {
namespace {

constexpr const char* kServicePrefix = "qnTestSvc";
constexpr const char* kCallsFile = "calls.txt";

fs::path thisProgram() {
  wchar_t buf[MAX_PATH];
  DWORD n = ::GetModuleFileNameW(nullptr, buf, MAX_PATH);
  return fs::path(std::wstring(buf, n));
}

// The client of the service process: every call it records also goes to a file beside the
// program, where the test reads it.
class ServiceSideClient : public FakeHostedClient {
 public:
  explicit ServiceSideClient(fs::path file) : file_(std::move(file)) {}
  void Logout(const Scope& s) override {
    FakeHostedClient::Logout(s);
    write("Logout");
  }
  void Shutdown() override {
    FakeHostedClient::Shutdown();
    write("Shutdown");
  }
  void OSSessionUpdate(int event, std::function<void()> cancel) override {
    FakeHostedClient::OSSessionUpdate(event, std::move(cancel));
    write("Session " + std::to_string(event));
  }
  void write(const std::string& line) {
    std::lock_guard lk(fileMu_);
    std::ofstream(file_, std::ios::app) << line << "\n";
  }

 private:
  fs::path file_;
  std::mutex fileMu_;
};

// Records the start arguments the dispatcher hands over, then is the service's own handler.
class RecordingHost : public platform::ServiceHandler {
 public:
  RecordingHost(HostParts parts, std::shared_ptr<ServiceSideClient> client)
      : host_(std::move(parts)), client_(std::move(client)) {}
  std::pair<bool, std::uint32_t> Execute(const std::vector<std::string>& args, Queue<ChangeRequest>& requests,
                                         Queue<StatusReport>& changes) override {
    for (const auto& a : args) client_->write("arg " + a);
    return host_.Execute(args, requests, changes);
  }

 private:
  QnService host_;
  std::shared_ptr<ServiceSideClient> client_;
};

// Started by the service manager as "<folder>\qnTestSvc...exe /startTunnel" (the command
// line InstallService writes), this program is the service named by its file: the service
// host with the recording client, the installation folder being the program's own.
class ServiceProcess : public ::testing::Environment {
 public:
  void SetUp() override {
    fs::path self = thisProgram();
    std::string name = self.stem().string();
    if (name.rfind(kServicePrefix, 0) != 0 || std::string(::GetCommandLineA()).find("/startTunnel") == std::string::npos ||
        !platform::IsWindowsService().value_or(false)) {
      return;
    }
    std::string folder = self.parent_path().string() + "\\";
    auto client = std::make_shared<ServiceSideClient>(self.parent_path() / kCallsFile);
    HostParts p;
    p.getInstallPath = [folder]() -> Result<std::string> { return folder; };
    p.startLogging = StartLogging;
    p.newClient = [client](std::shared_ptr<options::OptionsStore>, const std::string&,
                           std::shared_ptr<logbundle::LogCollector>) { return client; };
    p.commandPipe = ipc::LoopCommandPipe;
    RecordingHost handler(std::move(p), client);
    auto s = platform::RunService(name, handler);
    std::_Exit(s.ok() ? 0 : 1);
  }
};

[[maybe_unused]] ::testing::Environment* const kServiceProcess =
    ::testing::AddGlobalTestEnvironment(new ServiceProcess);

class WindowsServiceHostTest : public MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    name_ = kServicePrefix + std::to_string(qn::testing::ProcessId()) + "x" + std::to_string(++counter_);
    dir_ = root_ / name_;
    fs::create_directories(dir_);
    program_ = dir_ / (name_ + ".exe");
    // A copy, not a link: a file that is the running test program's image cannot be removed.
    ASSERT_TRUE(::CopyFileW(thisProgram().c_str(), program_.c_str(), TRUE)) << "copy the test program: " << ::GetLastError();
    auto m = platform::ServiceManager::Connect();
    ASSERT_TRUE(m.ok()) << m.error().Text();
    scm_ = std::move(*m);
  }
  void TearDown() override {
    for (const auto& n : made_) {
      auto s = scm_->OpenService(n);
      if (!s.ok()) continue;
      if ((*s)->Control(ServiceControl::kStop).ok()) {
        (void)qn::testing::Eventually([&] {
          auto q = (*s)->Query();
          return !q.ok() || q->state == ServiceState::kStopped;
        });
      } else if (auto q = (*s)->Query(); q.ok() && q->processId > 0 && q->state != ServiceState::kStopped) {
        // A service that takes no Stop (still starting) is ended with its process.
        if (HANDLE p = ::OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(q->processId))) {
          ::TerminateProcess(p, 1);
          ::CloseHandle(p);
        }
      }
      (void)(*s)->Delete();
    }
    auto reg = platform::LocalMachine();
    for (const auto& n : made_) (void)platform::RemoveEventSource(reg, n);
    scm_.reset();
    // The service's process may hold its program a little after it stopped.
    (void)qn::testing::Eventually([&] {
      std::error_code ec;
      fs::remove_all(dir_, ec);
      return !ec;
    });
    MachineTest::TearDown();
  }
  // The names the test will use, so that TearDown removes them whatever happens.
  std::string own(std::string name) {
    made_.push_back(name);
    return name;
  }
  std::string calls() {
    std::ifstream in(dir_ / kCallsFile);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static inline int counter_ = 0;
  std::string name_;
  fs::path dir_, program_;
  std::vector<std::string> made_;
  std::unique_ptr<platform::ServiceManager> scm_;
};

TEST_F(WindowsServiceHostTest, CommandWordsDecideTheStatus) {
  std::string name = own(name_);
  checkCommandWords(program_.string(), name);
  EXPECT_TRUE(platform::IsServiceNotFound(scm_->OpenService(name).error()));
}

TEST_F(WindowsServiceHostTest, InstallWritesTheServiceAndItsEventSourceAndRemoveTakesBoth) {
  std::string name = own(name_);
  ASSERT_TRUE(InstallService(program_.string(), name).ok());
  auto svc = scm_->OpenService(name);
  ASSERT_TRUE(svc.ok()) << svc.error().Text();
  auto cfg = (*svc)->Config();
  ASSERT_TRUE(cfg.ok()) << cfg.error().Text();
  EXPECT_EQ(cfg->binaryPathName, "\"" + program_.string() + "\" /startTunnel");
  EXPECT_EQ(cfg->displayName, name);
  EXPECT_EQ(cfg->serviceType, 0x10u);
  EXPECT_EQ(cfg->startType, 2u);
  EXPECT_EQ(cfg->errorControl, 1u);
  EXPECT_EQ(cfg->account, "");
  EXPECT_EQ(cfg->description, "");
  auto key = platform::LocalMachine().OpenKey(platform::EventSourceKey(name), platform::RegistryAccess::kRead);
  ASSERT_TRUE(key.ok()) << key.error().Text();
  EXPECT_EQ(key->GetIntegerValue("TypesSupported").value_or(0), 7u);
  EXPECT_EQ(key->GetStringValue("EventMessageFile").value_or(""), "%SystemRoot%\\System32\\EventCreate.exe");
  // A second install keeps the first configuration.
  ASSERT_TRUE(InstallService((root_ / "qnManagerService").string(), name).ok());
  EXPECT_EQ((*svc)->Config()->binaryPathName, cfg->binaryPathName);
  svc->reset();

  ASSERT_TRUE(RemoveService(name).ok());
  EXPECT_TRUE(platform::IsServiceNotFound(scm_->OpenService(name).error()));
  EXPECT_FALSE(platform::LocalMachine().OpenKey(platform::EventSourceKey(name), platform::RegistryAccess::kRead).ok());
  EXPECT_THAT(RemoveService(name).error().Text(), HasSubstr("service " + name + " is not installed"));
}

TEST_F(WindowsServiceHostTest, InstallUndoesTheServiceWhenItsEventSourceIsTaken) {
  std::string name = own(name_);
  auto reg = platform::LocalMachine();
  ASSERT_TRUE(reg.CreateKey(platform::EventSourceKey(name)).ok());
  auto s = InstallService(program_.string(), name);
  ASSERT_FALSE(s.ok());
  EXPECT_THAT(s.error().Text(), HasSubstr("InstallAsEventCreate() failed: "));
  EXPECT_THAT(s.error().Text(), HasSubstr("registry key already exists"));
  auto left = scm_->OpenService(name);
  if (left.ok()) {
    // Deleted, it may stay marked for deletion while a handle to it is open somewhere.
    auto q = (*left)->Query();
    EXPECT_FALSE(q.ok() && q->state != ServiceState::kStopped);
    EXPECT_FALSE((*left)->Delete().ok()) << "the service is still installed";
  }
}

TEST_F(WindowsServiceHostTest, EnsureServiceRestartAppendsOnlyWhenNoRestartIsThere) {
  EXPECT_FALSE(EnsureServiceRestart(name_ + "-missing").ok());  // not installed: logged only
  EXPECT_THAT(logged(), HasSubstr("does not exist"));
  auto cases = restartCases();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    platform::ServiceConfig cfg;
    cfg.name = own(name_ + "-" + std::to_string(i));
    cfg.startType = 3;
    cfg.binaryPathName = "\"" + program_.string() + "\"";
    auto svc = scm_->CreateService(cfg);
    ASSERT_TRUE(svc.ok()) << svc.error().Text();
    if (auto probe = (*svc)->GetRecoveryActions(); !probe.ok() && platform::RunningUnderWine()) {
      GTEST_SKIP() << "Wine lacks QueryServiceConfig2W with SERVICE_CONFIG_FAILURE_ACTIONS: " << probe.error().Text();
    }
    checkRestart(**svc, cases[i]);
  }
}

// The whole way a service goes: installed and started by the command line's operations, run
// by the dispatcher as the service host, taking commands over the command pipe and controls
// from the service manager, and stopped by the command line.
TEST_F(WindowsServiceHostTest, InstalledServiceRunsTheHostAndStopsWithExitCodeZero) {
  std::string name = own(name_), exe = program_.string();
  std::string err;
  ASSERT_EQ(RunCommandLine("install", exe, err, name), 0) << err;
  ASSERT_EQ(RunCommandLine("start", exe, err, name), 0) << err;
  auto svc = scm_->OpenService(name);
  ASSERT_TRUE(svc.ok()) << svc.error().Text();
  platform::ServiceStatus last;
  // Running with Stop, Shutdown and session changes accepted: the first pass of the loop.
  Status queried = Ok();
  EXPECT_TRUE(qn::testing::Eventually([&] {
    auto q = (*svc)->Query();
    if (!q.ok()) {
      queried = q.error();
      return false;
    }
    last = *q;
    bool starting = q->state == ServiceState::kStartPending ||
                    (q->state == ServiceState::kRunning && q->acceptedControls != 0x85u);
    return !starting;
  })) << "service never accepted its controls; last query: " << (queried.ok() ? "ok" : queried.error().Text());
  ASSERT_EQ(last.state, ServiceState::kRunning) << "exit code " << last.win32ExitCode;
  EXPECT_EQ(last.acceptedControls, 0x85u);

  // A command from another process, over the service's own pipe.
  Result<std::shared_ptr<platform::PipeConnection>> conn = Error("not dialled");
  EXPECT_TRUE(qn::testing::Eventually([&] {
    conn = platform::DialPipe(ipc::kCommandPipe);
    return conn.ok();
  }));
  ASSERT_TRUE(conn.ok()) << conn.error().Text();
  ASSERT_TRUE((*conn)->Write(R"({"Command":4})").ok());
  EXPECT_TRUE(qn::testing::Eventually([&] { return calls().find("Logout") != std::string::npos; }))
      << calls();
  (*conn)->Close();

  ASSERT_TRUE((*svc)->Control(ServiceControl::kSessionChange, platform::kSessionLock).ok());
  ASSERT_TRUE((*svc)->Control(ServiceControl::kSessionChange, platform::kSessionUnlock).ok());
  EXPECT_TRUE(qn::testing::Eventually([&] { return calls().find("Session 5") != std::string::npos; }))
      << calls();

  ASSERT_EQ(RunCommandLine("stop", exe, err, name), 0) << err;
  auto stopped = (*svc)->Query();
  ASSERT_TRUE(stopped.ok()) << stopped.error().Text();
  EXPECT_EQ(stopped->state, ServiceState::kStopped);
  EXPECT_EQ(stopped->win32ExitCode, 0u);
  svc->reset();
  // The start argument is the program's folder; the session events reach the client in order.
  std::string got = calls();
  EXPECT_THAT(got, HasSubstr("arg " + name + "\narg " + dir_.string() + "\n"));
  EXPECT_THAT(got, HasSubstr("Session 4\nSession 5\n"));
  EXPECT_THAT(got, HasSubstr("Shutdown\n"));
  std::ifstream in(dir_ / "qnService.log");
  std::stringstream log;
  log << in.rdbuf();
  EXPECT_THAT(log.str(), HasSubstr("Main Loop Iteration"));
  EXPECT_THAT(log.str(), HasSubstr("Received service command: 1"));
  ASSERT_EQ(RunCommandLine("remove", exe, err, name), 0) << err;
}

}  // namespace
}  // namespace qn::service
