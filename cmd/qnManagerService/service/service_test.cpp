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

#include "cmd/qnManagerService/service/service_test_fixture.h"
#include "internal/platform/event_log.h"
#include "internal/platform/file_times.h"
#include "internal/platform/machine_root.h"
#include "internal/client/ipc/pipes.h"
#include "internal/platform/named_pipe.h"
#include "internal/platform/symlink.h"
#include "internal/util/json/codec.h"
#include "internal/platform/registry.h"
#include "internal/platform/service_manager.h"
#include "internal/util/debug/log.h"
#include "tests/support/wait.h"

namespace qn::service {
namespace {

TEST_F(MachineTest, ExePathTriesTheExeExtension) {
  std::ofstream(root_ / "tool.exe") << "x";
  EXPECT_EQ(ExePath((root_ / "tool").string()).value_or(""), (root_ / "tool.exe").string());
  EXPECT_THAT(ExePath(root_.string()).error().Text(), HasSubstr("is directory"));
}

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
#ifdef _WIN32
  // The store selects the options file through the link "selected_config".
  std::ofstream(root_ / "probe") << "x";
  if (auto made = platform::CreateFileSymlink(root_ / "probe", root_ / "probe-link"); !made.ok()) {
    GTEST_SKIP() << "no symbolic links here: " << made.error().Text();
  }
#endif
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
  // The desktop program's own log, in its user's profile, may be uploaded (a profile of the
  // test's own: on Windows the users' folder is the machine's).
  profile_ = platform::UsersFolder() / ("qnTestUser" + std::to_string(qn::testing::ProcessId()));
  fs::path desktopLog = profile_ / "AppData" / "Local" / "Quenloft" / "qnclient.log";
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
    leaveLogFile();  // its rotation refers to this case's clock and times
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
  leaveLogFile();  // the rotation refers to this test's clock and times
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
