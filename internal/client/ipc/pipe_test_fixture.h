// The fixtures that the pipe and command tests of every system share: a recording client,
// pipes of this test program's own, and an installation folder in a temporary folder.
#pragma once

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/client/ipc/commands.h"
#include "internal/client/ipc/pipes.h"
#include "internal/platform/machine_root.h"
#include "internal/util/logbundle/logbundle.h"
#include "tests/support/test_env.h"

namespace qn::ipc {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Logs into lines under mu and records each action's name in calls. Run sets running from
// startable, so a client that fails to start can be played, and keeps the scope it was given.
class FakeClient : public interfaces::ApiClient {
 public:
  bool DebugEnabled() const override { return true; }
  bool InfoEnabled() const override { return true; }
  void DebugMessage(std::source_location, std::string_view m) override { log(m); }
  void DebugObjectMessage(std::source_location, std::string_view m) override { log(m); }
  void DebugResponseMessage(std::source_location, const interfaces::ResponseView&) override {}
  void ErrorMessage(std::source_location, std::string_view m) override { log("ERROR " + std::string(m)); }
  void InfoMessage(std::source_location, std::string_view m) override { log(m); }
  void InfoObjectMessage(std::source_location, std::string_view m) override { log(m); }

  bool IsRunning() override { return running; }
  void Login(const Scope&) override { calls.push_back("Login"); }
  void Logout(const Scope&) override { calls.push_back("Logout"); }
  void ReportErrorStatus(const interfaces::ClientError& e) override { calls.push_back("ReportErrorStatus " + e.Message); }
  void Run(const Scope& s) override {
    calls.push_back("Run");
    running = startable;
    runScope = s;
  }
  Status SendLogs(const std::string& path) override {
    calls.push_back("SendLogs " + path);
    return Ok();
  }
  Status SetOptions(interfaces::Options&) override {
    calls.push_back("SetOptions");
    return Ok();
  }
  void Shutdown() override { calls.push_back("Shutdown"); }
  void WaitMainLoop() override { calls.push_back("WaitMainLoop"); }

  // Only lines is guarded; calls is appended without the lock.
  void log(std::string_view m) {
    std::lock_guard lk(mu);
    lines += std::string(m) + "\n";
  }
  std::mutex mu;
  std::string lines;
  std::vector<std::string> calls;
  bool running = false, startable = true;
  Scope runScope;
};

class PipeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps parallel test programs from sharing a root.
    root_ = fs::temp_directory_path() / ("qn-ipc-" + std::to_string(qn::testing::ProcessId()));
    fs::create_directories(root_);
    // The Linux stand-in machine (pipes, users' folders) lives below it; Windows has its own.
    qn::testing::SetEnv("QN_PLATFORM_ROOT", root_.string());
    // Debug output is captured into lines_ for logged(); TearDown restores the previous writer.
    prev_ = debug::SetLineWriter([this](std::string_view l) {
      std::lock_guard lk(mu_);
      lines_ += std::string(l);
    });
  }
  void TearDown() override {
    debug::SetLineWriter(prev_);
    qn::testing::UnsetEnv("QN_PLATFORM_ROOT");
    fs::remove_all(root_);
  }
  std::string logged() {
    std::lock_guard lk(mu_);
    return lines_;
  }
  // A connected pair on a fresh pipe: (server side, desktop side). The name gets the process
  // id: on Windows pipe names are the machine's, shared with every other program.
  std::pair<Connection, Connection> connect(const std::string& base) {
    std::string name = base + "-" + std::to_string(qn::testing::ProcessId());
    auto l = platform::PipeListener::Listen(name);
    EXPECT_TRUE(l.ok());
    auto client = platform::DialPipe(name);
    auto server = (*l)->Accept();
    // The listener is kept for the rest of the test, so its pipe outlives this call.
    listeners_.push_back(std::move(*l));
    return {*server, *client};
  }
  fs::path root_;
  std::mutex mu_;
  std::string lines_;
  debug::LineWriter prev_;
  std::vector<std::unique_ptr<platform::PipeListener>> listeners_;
};

// One Read of at most 4096 bytes. A failure comes back as its text in angle brackets, e.g. "<EOF>"
// once the other side closed.
std::string readText(const Connection& c) {
  std::uint8_t buf[4096];
  auto n = c->Read(buf);
  return n ? std::string(reinterpret_cast<char*>(buf), *n) : "<" + n.error().Text() + ">";
}

class CommandTest : public PipeTest {
 protected:
  void SetUp() override {
    PipeTest::SetUp();
    // folder_ ends in '/', so tests append names to it directly.
    folder_ = (root_ / "install").string() + "/";
    fs::create_directories(folder_ + "config");
    store_ = options::OptionsStore::NewStore(folder_ + "config/", [this](const std::string& e, const std::string& d)
                                                 -> Result<std::string> {
                                               lookups_.push_back(e + "|" + d);
                                               if (e == "unknown@x.example") return Error("Unknown E-mail, please check your E-Mail address!");
                                               return std::string("https://tenant.example/v1.0");
                                             }).first;
  }
  // The log folders come from logbundle for this installation folder and the users' folder, and
  // replyLimit keeps its default.
  CommandContext ctx() {
    return CommandContext{client_, store_, background_, runScope_,
                          logbundle::LogFolders(folder_, platform::UsersFolder())};
  }
  // With the default null reply, any reply a command writes is dropped and logged.
  void run(Command c, const std::string& param, const Connection& reply = nullptr) {
    auto context = ctx();
    ParseMessageFromUI(CommandMessage{c, param}, reply, context);
  }
  std::string folder_;
  FakeClient client_;
  std::shared_ptr<options::OptionsStore> store_;
  Scope background_;
  // Starts as a child of background_, as restart would make it, so stopClient has a live scope to
  // cancel.
  Scope runScope_ = background_.Child();
  std::vector<std::string> lookups_;
};

}  // namespace
}  // namespace qn::ipc
