// The fixtures that the service host's tests of every system share: a program file and an
// installation folder in a temporary folder, and a recording client.
#pragma once

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cmd/qnManagerService/service/control.h"
#include "cmd/qnManagerService/service/host.h"
#include "internal/platform/service_manager.h"
#include "internal/util/debug/log.h"
#include "tests/support/test_env.h"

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

// Gives each test process its own temporary root, named to QN_PLATFORM_ROOT, a program file to
// install and a capture of every debug log line; TearDown undoes each of these, and tests read the
// captured lines through logged().
class MachineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id in the name keeps test processes running side by side apart; remove_all first
    // clears whatever an earlier process with the same id left behind.
    root_ = fs::temp_directory_path() / ("qn-service-" + std::to_string(qn::testing::ProcessId()));
    fs::remove_all(root_);
    fs::create_directories(root_);
    // The Linux stand-in machine (service manager, registry, users' folders) lives below it;
    // Windows has its own.
    qn::testing::SetEnv("QN_PLATFORM_ROOT", root_.string());
    exe_ = (root_ / "qnManagerService").string();
    // Only the file's existence matters; its content is arbitrary.
    std::ofstream(exe_) << "program";
    // SetLineWriter hands back the writer it replaces, which TearDown puts back; the lock is there
    // because lines may arrive from other threads while a test calls logged().
    prev_ = debug::SetLineWriter([this](std::string_view l) {
      std::lock_guard lk(mu_);
      lines_ += std::string(l);
    });
  }
  void TearDown() override {
    debug::SetLineWriter(prev_);
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing during teardown.
    if (!profile_.empty()) fs::remove_all(profile_, ec);
    qn::testing::UnsetEnv("QN_PLATFORM_ROOT");
    fs::remove_all(root_);
  }
  // Returns a copy, so the caller can read it while logging goes on.
  std::string logged() {
    std::lock_guard lk(mu_);
    return lines_;
  }
  // Sends the process log nowhere: Windows removes no file that the log holds open.
  static void leaveLogFile() {
#ifdef _WIN32
    debug::SetLogFile("NUL");
#else
    debug::SetLogFile("/dev/null");
#endif
  }
  // The command line's words, in an order that meets every outcome, for the service `name`
  // whose program is `exe`: the status of each and what it writes to the standard error stream.
  void checkCommandWords(const std::string& exe, const std::string& name) {
    struct Case {
      std::string word;
      int status;
      std::string err;
    } cases[] = {
        {"", 2, "invalid command \n\nusage: " + exe + " <command>\n       where <command> is one of\n"
                "       install, remove, start or stop.\n"},
        {"foo", 2, "invalid command foo\n"},
        {"/startTunnel", 2, "invalid command /starttunnel\n"},
        {"remove", 1, "failed to remove " + name + ": service " + name + " is not installed"},
        {"start", 1, "failed to start " + name + ": could not access service: "},
        {"INSTALL", 0, ""},
        {"install", 0, ""},  // a second install changes nothing
        {"stop", 1, "failed to stop " + name + ": could not send control=1: The service has not been started."},
        {"remove", 0, ""},
    };
    // The cases run in this order because each depends on the state the earlier ones left: remove,
    // start and stop fail while the service is missing or not started, and the final remove
    // succeeds only after the installs. The word is lower-cased before use, so INSTALL installs
    // and /startTunnel is echoed as /starttunnel. An empty expected err matches any output.
    for (const auto& c : cases) {
      SCOPED_TRACE(c.word);
      std::string err;
      EXPECT_EQ(RunCommandLine(c.word, exe, err, name), c.status);
      EXPECT_THAT(err, HasSubstr(c.err));
    }
  }
  // A service's recovery actions before EnsureServiceRestart and after it.
  struct RestartCase {
    std::string name;
    std::vector<platform::RecoveryAction> before, after;
  };
  // A restart action is appended only when the list has none; a list that already holds one comes
  // back unchanged.
  static std::vector<RestartCase> restartCases() {
    using platform::RecoveryActionType;
    return {
        {"none", {}, {{RecoveryActionType::kRestart, 1000}}},
        {"command only", {{RecoveryActionType::kRunCommand, 500}},
         {{RecoveryActionType::kRunCommand, 500}, {RecoveryActionType::kRestart, 1000}}},
        {"restart present", {{RecoveryActionType::kRestart, 60000}}, {{RecoveryActionType::kRestart, 60000}}},
    };
  }
  // Writes a reset period of 86400 with the command run.exe, then expects the command kept in
  // every case and the reset period kept only when the action list did not change; a list with an
  // appended restart comes back with 604800.
  void checkRestart(platform::Service& svc, const RestartCase& c) {
    ASSERT_TRUE(svc.SetRecoveryActions({86400, "", "run.exe", c.before}).ok());
    ASSERT_TRUE(EnsureServiceRestart(svc.Name()).ok());
    auto got = svc.GetRecoveryActions();
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_EQ(got->actions, c.after);
    EXPECT_EQ(got->command, "run.exe");
    EXPECT_EQ(got->resetPeriodSeconds, c.before == c.after ? 86400u : 604800u);
  }
  fs::path root_;
  fs::path profile_;  // a user profile a test made, if any
  std::string exe_;
  std::mutex mu_;
  std::string lines_;
  debug::LineWriter prev_;
};

// Records each lifecycle call by name in calls, under mu, so tests can check the order with
// ElementsAre; the message methods do nothing and both log levels report enabled.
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
  // True once any call was recorded and the Scope passed to Run is not yet done.
  bool IsRunning() override {
    std::lock_guard lk(mu);
    return !calls.empty() && !run.Done();
  }
  void Login(const Scope&) override {
    add("Login");
    // The call is recorded before the throw, so a failed login still shows in calls.
    if (failLogin) throw std::runtime_error("login went wrong");
  }
  void Logout(const Scope&) override { add("Logout"); }
  void ReportErrorStatus(const interfaces::ClientError&) override {}
  void Run(const Scope& s) override {
    add("Run");
    // add takes and releases mu itself, so this lock is taken only after the call is recorded.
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
    // Event 4 invokes the cancel callback, after the event has been recorded.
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
  // With no folder, getInstallPath fails with the registry error text; newClient keeps the store,
  // version and collector the host passes so tests can inspect them, and always hands back the
  // same client_; each reported failure text is appended to failures_.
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
    // Waits until the loop is sleeping on the manual clock, then advances it by that one second; a
    // failed Receive yields a default StatusReport.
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

}  // namespace
}  // namespace qn::service
