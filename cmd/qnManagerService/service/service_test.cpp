#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <stdexcept>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cmd/qnManagerService/service/control.h"
#include "cmd/qnManagerService/service/host.h"
#include "internal/platform/event_log.h"
#include "internal/platform/file_times.h"
#include "internal/client/ipc/pipes.h"
#include "internal/platform/named_pipe.h"
#include "internal/util/json/codec.h"
#include "internal/platform/registry.h"
#include "internal/platform/service_manager.h"
#include "internal/util/debug/log.h"
#include "tests/support/wait.h"

namespace qn::service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using platform::ChangeRequest;
using platform::ServiceControl;
using platform::ServiceState;
using platform::StatusReport;

class MachineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("qn-service-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_);
    ::setenv("QN_PLATFORM_ROOT", root_.c_str(), 1);
    exe_ = (root_ / "qnManagerService").string();
    std::ofstream(exe_) << "program";
    prev_ = debug::SetLineWriter([this](std::string_view l) {
      std::lock_guard lk(mu_);
      lines_ += std::string(l);
    });
  }
  void TearDown() override {
    debug::SetLineWriter(prev_);
    ::unsetenv("QN_PLATFORM_ROOT");
    fs::remove_all(root_);
  }
  std::string logged() {
    std::lock_guard lk(mu_);
    return lines_;
  }
  fs::path root_;
  std::string exe_;
  std::mutex mu_;
  std::string lines_;
  debug::LineWriter prev_;
};

TEST_F(MachineTest, CommandWordsDecideTheStatus) {
  struct Case {
    std::string word;
    int status;
    std::string err;
  } cases[] = {
      {"", 2, "invalid command \n\nusage: " + exe_ + " <command>\n       where <command> is one of\n"
              "       install, remove, start or stop.\n"},
      {"foo", 2, "invalid command foo\n"},
      {"/startTunnel", 2, "invalid command /starttunnel\n"},
      {"remove", 1, "failed to remove qnService: service qnService is not installed"},
      {"INSTALL", 0, ""},
      {"install", 0, ""},  // a second install changes nothing
      {"stop", 1, "failed to stop qnService: could not send control=1: The service has not been started."},
      {"remove", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    std::string err;
    EXPECT_EQ(RunCommandLine(c.word, exe_, err), c.status);
    EXPECT_THAT(err, HasSubstr(c.err));
  }
}

TEST_F(MachineTest, InstallWritesTheServiceAndItsEventSource) {
  ASSERT_TRUE(InstallService(exe_).ok());
  auto scm = platform::ServiceManager::Connect();
  auto svc = (*scm)->OpenService(kServiceName);
  ASSERT_TRUE(svc.ok());
  auto cfg = (*svc)->Config();
  EXPECT_EQ(cfg->binaryPathName, "\"" + exe_ + "\" /startTunnel");
  EXPECT_EQ(cfg->displayName, "qnService");
  EXPECT_EQ(cfg->startType, 2u);
  auto key = platform::LocalMachine().OpenKey(platform::EventSourceKey("qnService"), platform::RegistryAccess::kRead);
  ASSERT_TRUE(key.ok());
  EXPECT_EQ(key->GetIntegerValue("TypesSupported").value_or(0), 7u);
  ASSERT_TRUE(RemoveService().ok());
  EXPECT_FALSE(platform::LocalMachine().OpenKey(platform::EventSourceKey("qnService"), platform::RegistryAccess::kRead).ok());
}

TEST_F(MachineTest, EnsureServiceRestartAppendsOnlyWhenNoRestartIsThere) {
  using platform::RecoveryAction;
  using platform::RecoveryActionType;
  struct Case {
    std::string name;
    std::vector<RecoveryAction> before, after;
  } cases[] = {
      {"none", {}, {{RecoveryActionType::kRestart, 1000}}},
      {"command only", {{RecoveryActionType::kRunCommand, 500}},
       {{RecoveryActionType::kRunCommand, 500}, {RecoveryActionType::kRestart, 1000}}},
      {"restart present", {{RecoveryActionType::kRestart, 60000}}, {{RecoveryActionType::kRestart, 60000}}},
  };
  auto scm = platform::ServiceManager::Connect();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::ServiceConfig cfg;
    cfg.name = "svc-" + std::to_string(&c - cases);
    auto svc = (*scm)->CreateService(cfg);
    ASSERT_TRUE(svc.ok());
    ASSERT_TRUE((*svc)->SetRecoveryActions({86400, "", "run.exe", c.before}).ok());
    ASSERT_TRUE(EnsureServiceRestart(cfg.name).ok());
    auto got = (*svc)->GetRecoveryActions();
    EXPECT_EQ(got->actions, c.after);
    EXPECT_EQ(got->command, "run.exe");
    EXPECT_EQ(got->resetPeriodSeconds, c.before == c.after ? 86400u : 604800u);
  }
  EXPECT_FALSE(EnsureServiceRestart("qnUpdateService").ok());  // not installed: logged only
}

TEST_F(MachineTest, ExePathTriesTheExeExtension) {
  std::ofstream(root_ / "tool.exe") << "x";
  EXPECT_EQ(ExePath((root_ / "tool").string()).value_or(""), (root_ / "tool.exe").string());
  EXPECT_THAT(ExePath(root_.string()).error().Text(), HasSubstr("is directory"));
}

class FakeHostedClient : public HostedClient {
 public:
  bool DebugEnabled() const override { return true; }
  bool InfoEnabled() const override { return true; }
  void DebugMessage(std::source_location, std::string_view) override {}
  void DebugObjectMessage(std::source_location, std::string_view) override {}
  void DebugResponseMessage(std::source_location, const interfaces::ResponseView&) override {}
  void ErrorMessage(std::source_location, std::string_view) override {}
  void InfoMessage(std::source_location, std::string_view) override {}
  void InfoObjectMessage(std::source_location, std::string_view) override {}
  bool IsRunning() override {
    std::lock_guard lk(mu);
    return !calls.empty() && !run.Done();
  }
  void Login(const Scope&) override {
    add("Login");
    if (failLogin) throw std::runtime_error("login went wrong");
  }
  void Logout(const Scope&) override { add("Logout"); }
  void ReportErrorStatus(const interfaces::ClientError&) override {}
  void Run(const Scope& s) override {
    add("Run");
    std::lock_guard lk(mu);
    run = s;
  }
  Status SendLogs(const std::string& path) override {
    add("SendLogs " + path);
    return Ok();
  }
  Status SetOptions(interfaces::Options&) override { return Ok(); }
  void Shutdown() override { add("Shutdown"); }
  void WaitMainLoop() override { add("WaitMainLoop"); }
  void OSSessionUpdate(int event, std::function<void()> cancel) override {
    add("Session " + std::to_string(event));
    if (event == 4) cancel();
  }
  Queue<ipc::Information>& InfoChannel() override { return infos; }
  void add(std::string c) {
    std::lock_guard lk(mu);
    calls.push_back(std::move(c));
  }
  std::vector<std::string> Calls() {
    std::lock_guard lk(mu);
    return calls;
  }
  std::mutex mu;
  std::vector<std::string> calls;
  Scope run;
  Queue<ipc::Information> infos{10};
  std::atomic<bool> failLogin{false};
};

class HostTest : public MachineTest {
 protected:
  HostParts parts(std::optional<std::string> folder) {
    HostParts p;
    p.clock = &clock_;
    p.getInstallPath = [folder]() -> Result<std::string> {
      if (!folder) return Error("Failed reading registry key: SOFTWARE\\Quenloft");
      return *folder;
    };
    p.newClient = [this](std::shared_ptr<options::OptionsStore> store, const std::string& version,
                         std::shared_ptr<logbundle::LogCollector> collector) {
      store_ = std::move(store);
      version_ = version;
      collector_ = std::move(collector);
      return client_;
    };
    p.reportFailure = [this](const std::string& t) { failures_.push_back(t); };
    return p;
  }
  // Lets the handler loop run one pass: its one-second sleep, then the report.
  StatusReport pass(Queue<StatusReport>& changes) {
    EXPECT_TRUE(clock_.WaitForTimers(1));
    clock_.Advance(1s);
    return changes.Receive(Scope()).value_or(StatusReport{});
  }
  ManualClock clock_;
  std::shared_ptr<FakeHostedClient> client_ = std::make_shared<FakeHostedClient>();
  std::vector<std::string> failures_;
  std::shared_ptr<options::OptionsStore> store_;
  std::string version_;
  std::shared_ptr<logbundle::LogCollector> collector_;
};

TEST_F(HostTest, ServiceReportsRunningTakesSessionEventsAndStopsCleanly) {
  std::string folder = (root_ / "install").string() + "/";
  fs::create_directories(folder);
  QnService host(parts(folder));
  Queue<ChangeRequest> requests(16);
  Queue<StatusReport> changes(0);
  std::pair<bool, std::uint32_t> result{true, 99};
  std::jthread exec([&] { result = host.Execute({"qnService"}, requests, changes); });

  auto first = changes.Receive(Scope());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->state, ServiceState::kRunning);
  EXPECT_EQ(first->accepts, 0u);
  auto second = pass(changes);
  EXPECT_EQ(second.state, ServiceState::kRunning);
  EXPECT_EQ(second.accepts, 0x85u);

  struct Case {
    std::uint32_t eventType;
  } cases[] = {{platform::kSessionLock}, {platform::kSessionUnlock}, {platform::kSessionLogon},
               {platform::kSessionLogoff}, {3}};
  for (const auto& c : cases) {
    ASSERT_TRUE(requests.Send(Scope(), ChangeRequest{ServiceControl::kSessionChange, c.eventType}));
    EXPECT_EQ(pass(changes).accepts, 0x85u);
  }
  ASSERT_TRUE(requests.Send(Scope(), ChangeRequest{ServiceControl::kInterrogate}));
  (void)pass(changes);
  ASSERT_TRUE(requests.Send(Scope(), ChangeRequest{ServiceControl::kStop}));
  exec.join();
  EXPECT_EQ(result, (std::pair<bool, std::uint32_t>{false, 0}));
  // No secret in fresh options: the client never ran; lock cancels the run scope through
  // the handed cancel function; an unknown event type is ignored.
  EXPECT_THAT(client_->Calls(), ElementsAre("Session 4", "Session 5", "Session 0", "Session 1", "Shutdown",
                                            "WaitMainLoop"));
  EXPECT_THAT(logged(), HasSubstr("Received service command: 1"));
  EXPECT_TRUE(failures_.empty());
}

TEST_F(HostTest, StartsTheClientWhenTheOptionsHoldASecretAndCarriesOutCommands) {
  std::string folder = (root_ / "install").string() + "/";
  fs::create_directories(folder + "config");
  std::ofstream(folder + "config/qnna_0b6d7e8a-1111-4c2e-9a55-000000000001.qnconfig")
      << R"({"ClientID":"0b6d7e8a-1111-4c2e-9a55-000000000001","Mode":1,"AuthSecret":"s"})";
  QnService host(parts(folder));
  Queue<ChangeRequest> requests(16);
  Queue<StatusReport> changes(0);
  std::jthread exec([&] { (void)host.Execute({"qnService"}, requests, changes); });
  (void)changes.Receive(Scope());
  (void)pass(changes);
  EXPECT_THAT(client_->Calls(), ElementsAre("Run"));
  // Two commands queued at once: the waiting loop takes the first, the next pass the second.
  ASSERT_TRUE(host.Commands()->Send(Scope(), {{ipc::kLogout, ""}, nullptr}));
  ASSERT_TRUE(host.Commands()->Send(Scope(), {{ipc::kLogin, ""}, nullptr}));
  EXPECT_TRUE(clock_.WaitForTimers(1));  // asleep again: the first command is done
  EXPECT_THAT(client_->Calls(), ElementsAre("Run", "Logout"));
  (void)pass(changes);
  EXPECT_TRUE(clock_.WaitForTimers(1));
  EXPECT_THAT(client_->Calls(), ElementsAre("Run", "Logout", "Login"));
  // The desktop program's own log, in its user's profile, may be uploaded.
  fs::path desktopLog = root_ / "Users" / "alice" / "AppData" / "Local" / "Quenloft" / "qnclient.log";
  fs::create_directories(desktopLog.parent_path());
  std::ofstream(desktopLog) << "desktop lines";
  ASSERT_TRUE(host.Commands()->Send(Scope(), {{ipc::kSendLogs, desktopLog.string()}, nullptr}));
  (void)pass(changes);
  EXPECT_TRUE(clock_.WaitForTimers(1));
  EXPECT_THAT(client_->Calls(), ElementsAre("Run", "Logout", "Login", "SendLogs " + desktopLog.string()));
  (void)pass(changes);
  ASSERT_TRUE(requests.Send(Scope(), ChangeRequest{ServiceControl::kShutdown}));
  exec.join();
  EXPECT_TRUE(client_->run.Done());
}

TEST_F(HostTest, PanicInACommandEndsTheProcessWhileThePipesAreWaiting) {
  std::string folder = (root_ / "install").string() + "/";
  fs::create_directories(folder);
  HostParts p = parts(folder);
  p.commandPipe = ipc::LoopCommandPipe;  // waits for a desktop program until the pipes end
  QnService host(std::move(p));
  Queue<int> exits(1);
  auto prevExit = debug::SetExitFunction([&](int status) { exits.TrySend(status); });
  client_->failLogin = true;
  Queue<ChangeRequest> requests(16);
  Queue<StatusReport> changes(0);
  std::jthread exec([&] { (void)host.Execute({"qnService"}, requests, changes); });
  (void)changes.Receive(Scope());
  (void)pass(changes);
  ASSERT_TRUE(host.Commands()->Send(Scope(), {{ipc::kLogin, ""}, nullptr}));
  // Before the panic handler can end the process, unwinding must not wait for the pipe tasks.
  EXPECT_EQ(exits.Receive(Scope()), std::optional<int>(1));
  exec.join();
  debug::SetExitFunction(prevExit);
  EXPECT_THAT(logged(), HasSubstr("login went wrong"));
}

TEST_F(HostTest, ClientGetsStoreVersionAndCollectorAndTheInfoPipeCarriesItsRecords) {
  std::string folder = (root_ / "install").string() + "/";
  fs::create_directories(folder);
  HostParts p = parts(folder);
  p.infoPipe = InfoPipe;
  QnService host(std::move(p));
  Queue<ChangeRequest> requests(16);
  Queue<StatusReport> changes(0);
  std::jthread exec([&] { (void)host.Execute({"qnService"}, requests, changes); });
  (void)changes.Receive(Scope());
  (void)pass(changes);
  EXPECT_EQ(version_, "1.065.0");
  ASSERT_TRUE(store_);
  EXPECT_EQ(store_->Dir(), folder + "config/");
  EXPECT_TRUE(std::dynamic_pointer_cast<logbundle::WinCollector>(collector_));

  ipc::Information info;
  info.Status = interfaces::ClientStatus{.Status = interfaces::StatusType::Connected, .User = "u@test.example"};
  ASSERT_TRUE(client_->infos.Send(Scope(), info));
  // The writer repeats the last status to a desktop program that connects later.
  Result<std::shared_ptr<platform::PipeConnection>> conn = Error("not dialled");
  qn::testing::Eventually([&] {
    conn = platform::DialPipe(ipc::kInfoPipe);
    return conn.ok();
  });
  ASSERT_TRUE(conn.ok()) << conn.error().Text();
  std::string want = json::Marshal(info).value();
  std::string got;
  std::uint8_t buf[4096];
  while (got.size() < want.size()) {
    auto n = (*conn)->Read(buf);
    ASSERT_TRUE(n.ok()) << n.error().Text();
    got.append(reinterpret_cast<const char*>(buf), *n);
  }
  EXPECT_EQ(got, want);

  ASSERT_TRUE(requests.Send(Scope(), ChangeRequest{ServiceControl::kStop}));
  exec.join();
  // The writer closed its connection when the service stopped.
  EXPECT_FALSE((*conn)->Read(buf).ok());
}

TEST_F(MachineTest, StartLoggingRotatesALogOfThreeDaysOrMore) {
  struct Case {
    const char* name;
    std::chrono::hours age;
    bool rotated;
  } cases[] = {{"two days", 48h, false}, {"three days", 72h, true}, {"a week", 168h, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path folder = root_ / "logs";
    fs::remove_all(folder);
    fs::create_directories(folder);
    std::ofstream(folder / "qnService.log") << "old lines\n";
    ManualClock clock;
    platform::FakeFileTimes times;
    ASSERT_TRUE(times.SetCreationTime(folder / "qnService.log", clock.WallNow() - c.age).ok());
    StartLoggingWith(folder.string() + "/", times, clock);
    EXPECT_EQ(fs::exists(folder / "qnService.log.zip"), c.rotated);
    EXPECT_EQ(fs::file_size(folder / "qnService.log") == 0, c.rotated);
  }
}

// While the service runs, a log that reaches the bound goes into the archive of the rotation
// at start and starts anew, as new as the rotation at start makes it.
TEST_F(MachineTest, StartLoggingAlsoRotatesTheLogWhenItReachesTheBound) {
  EXPECT_GE(kLogRotationBytes, 1u << 20);
  fs::path folder = root_ / "logs";
  fs::remove_all(folder);
  fs::create_directories(folder);
  auto log = folder / "qnService.log";
  ManualClock clock;
  platform::FakeFileTimes times;
  auto writer = debug::SetLineWriter(nullptr);  // lines to the file, not the fixture
  StartLoggingWith(folder.string() + "/", times, clock, 4096);
  clock.Advance(std::chrono::hours(1));
  int lines = 0;
  while (!fs::exists(folder / "qnService.log.zip") && lines < 1000) debug::Logf("line {} {}", lines++, std::string(100, 'x'));
  ASSERT_TRUE(fs::exists(folder / "qnService.log.zip"));
  EXPECT_GT(lines, 10) << "rotated before the bound";
  EXPECT_LT(fs::file_size(log), 4096u);
  EXPECT_EQ(times.CreationTime(log).value_or(WallTime{}), clock.WallNow());
  debug::Logf("after the rotation");
  std::ifstream in(log);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_THAT(text, HasSubstr("after the rotation"));
  EXPECT_THAT(text, ::testing::Not(HasSubstr("line 0 ")));

  // The next rotation replaces the archive.
  auto firstArchive = fs::last_write_time(folder / "qnService.log.zip");
  fs::last_write_time(folder / "qnService.log.zip", firstArchive - std::chrono::hours(1));
  // Rotation happens on the line that reaches the bound: lines of over 100 bytes that add up
  // to the bound rotate at least once.
  for (int i = 0; i <= 4096 / 100; ++i) debug::Logf("more {} {}", i, std::string(100, 'y'));
  EXPECT_GE(fs::last_write_time(folder / "qnService.log.zip"), firstArchive);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"qnService.log", "qnService.log.zip"}));
  debug::SetLogFile(folder / "after.log");  // the rotation refers to this test's clock and times
  debug::SetLineWriter(writer);
}

TEST_F(HostTest, MissingConfigPathIsAFailureWithAnEvent) {
  QnService host(parts(std::nullopt));
  Queue<ChangeRequest> requests(16);
  Queue<StatusReport> changes(0);
  std::pair<bool, std::uint32_t> result{false, 0};
  std::jthread exec([&] { result = host.Execute({"qnService"}, requests, changes); });
  EXPECT_EQ(changes.Receive(Scope())->state, ServiceState::kRunning);
  exec.join();
  EXPECT_EQ(result, (std::pair<bool, std::uint32_t>{true, 1}));
  ASSERT_EQ(failures_.size(), 1u);
  EXPECT_THAT(failures_[0], HasSubstr("Failed reading registry key: SOFTWARE\\Quenloft"));
  EXPECT_TRUE(client_->Calls().empty());
}

}  // namespace
}  // namespace qn::service
