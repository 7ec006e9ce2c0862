#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/client/ipc/commands.h"
#include "internal/platform/machine_root.h"
#include "internal/util/logbundle/logbundle.h"
#include "internal/client/ipc/pipes.h"

namespace qn::ipc {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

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
    root_ = fs::temp_directory_path() / ("qn-ipc-" + std::to_string(::getpid()));
    fs::create_directories(root_);
    ::setenv("QN_PLATFORM_ROOT", root_.c_str(), 1);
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
  // A connected pair on a fresh pipe: (server side, desktop side).
  std::pair<Connection, Connection> connect(const char* name) {
    auto l = platform::PipeListener::Listen(name);
    EXPECT_TRUE(l.ok());
    auto client = platform::DialPipe(name);
    auto server = (*l)->Accept();
    listeners_.push_back(std::move(*l));
    return {*server, *client};
  }
  fs::path root_;
  std::mutex mu_;
  std::string lines_;
  debug::LineWriter prev_;
  std::vector<std::unique_ptr<platform::PipeListener>> listeners_;
};

TEST(JsonStreamSplitterTest, CutsCompleteValuesWhateverTheWriteBoundaries) {
  struct Case {
    std::string name;
    std::vector<std::string> writes;
    std::vector<std::string> want;
  } cases[] = {
      {"one per write", {R"({"Command":0})"}, {R"({"Command":0})"}},
      {"two joined", {R"({"Command":0}{"Command":4})"}, {R"({"Command":0})", R"({"Command":4})"}},
      {"split in three", {R"({"Comm)", R"(and":2,"Pa)", R"(ram":"a@b"})"}, {R"({"Command":2,"Param":"a@b"})"}},
      {"braces and quotes inside text", {R"({"Param":"}{\"x"} )"}, {R"({"Param":"}{\"x"})"}},
      {"junk before a command", {"hello {\"Command\":3}"}, {"hello ", R"({"Command":3})"}},
      {"incomplete stays", {R"({"Command":)"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    JsonStreamSplitter s;
    std::vector<std::string> got;
    for (const auto& w : c.writes) {
      ASSERT_TRUE(s.Feed(w));
      while (auto v = s.Next()) got.push_back(*v);
    }
    EXPECT_EQ(got, c.want);
  }
  JsonStreamSplitter small(16);
  EXPECT_TRUE(small.Feed("{\"Param\":\""));
  EXPECT_FALSE(small.Feed("0123456789"));
}

TEST_F(PipeTest, CommandsAreQueuedWithTheirConnectionAndUndecodableOnesWithWhatWasDecoded) {
  auto [server, desktop] = connect(kCommandPipe);
  Queue<QueuedCommand> commands(10);
  Scope scope;
  std::jthread reader([&] { ReadCommands(scope, server, commands); });
  ASSERT_TRUE(desktop->Write(R"({"command":0}{"Command":4,"Param":"x"})").ok());
  ASSERT_TRUE(desktop->Write(R"({"Command":2,"Pa)").ok());
  ASSERT_TRUE(desktop->Write(R"(ram":"u@x.example;corp"})").ok());
  ASSERT_TRUE(desktop->Write(R"(hello{"Command":"five"}{"Command":6,"Param":"{\"AuthSecret\":\"top\"}"})").ok());
  // Well-formed but of the wrong type after the command: the command stands.
  ASSERT_TRUE(desktop->Write(R"({"Command":4,"Param":7})").ok());
  // Not well-formed after the command: nothing was decoded.
  ASSERT_TRUE(desktop->Write(R"({"Command":4 "Param":"x"})").ok());
  desktop->Close();
  reader.join();
  std::vector<std::pair<Command, std::string>> got;
  while (auto c = commands.TryReceive()) {
    EXPECT_EQ(c->from, server);
    got.emplace_back(c->message.Command_, c->message.Param);
  }
  using Got = std::pair<Command, std::string>;
  EXPECT_THAT(got, ElementsAre(Got{0, ""}, Got{4, "x"}, Got{2, "u@x.example;corp"}, Got{0, ""}, Got{0, ""},
                               Got{6, R"({"AuthSecret":"top"})"}, Got{4, ""}, Got{0, ""},
                               Got{kDisconnectClient, ""}));
  EXPECT_THAT(logged(), HasSubstr("Error occured in deserialization"));
  EXPECT_THAT(logged(), ::testing::Not(HasSubstr("top")));
}

TEST_F(PipeTest, OversizedCommandClosesTheConnection) {
  auto [server, desktop] = connect(kCommandPipe);
  Queue<QueuedCommand> commands(10);
  Scope scope;
  std::jthread reader([&] { ReadCommands(scope, server, commands); });
  std::string big = "{\"Param\":\"" + std::string(kMaxCommandBytes, 'x');
  (void)desktop->Write(big);
  reader.join();
  auto c = commands.TryReceive();
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->message.Command_, kDisconnectClient);
  EXPECT_TRUE(server->Closed());
}

struct FakeInfo {
  std::optional<int> Status;
  int Seq = 0;
  std::string Pad;
  static constexpr auto JsonFields() {
    return std::tuple{json::F("Status", &FakeInfo::Status, json::kOmitEmpty), json::F("Seq", &FakeInfo::Seq),
                      json::F("Pad", &FakeInfo::Pad, json::kOmitEmpty)};
  }
};

std::string readText(const Connection& c) {
  std::uint8_t buf[4096];
  auto n = c->Read(buf);
  return n ? std::string(reinterpret_cast<char*>(buf), *n) : "<" + n.error().Text() + ">";
}

TEST_F(PipeTest, InfoWriterSendsTheLastStatusToEachNewConnectionAndClosesTheReplaced) {
  FakeClient logger;
  Queue<FakeInfo> infos(100);
  Queue<Connection> conns(0);
  Scope scope;
  std::jthread writer([&] { LoopOutputPipe(scope, logger, infos, conns); });
  ASSERT_TRUE(infos.Send(scope, FakeInfo{std::nullopt, 1}));
  auto [s1, d1] = connect("\\\\.\\pipe\\info1");
  ASSERT_TRUE(conns.Send(scope, s1));  // no status yet: nothing is sent
  ASSERT_TRUE(infos.Send(scope, FakeInfo{3, 2}));
  EXPECT_EQ(readText(d1), R"({"Status":3,"Seq":2})");
  auto [s2, d2] = connect("\\\\.\\pipe\\info2");
  ASSERT_TRUE(conns.Send(scope, s2));
  EXPECT_EQ(readText(d2), R"({"Status":3,"Seq":2})");
  EXPECT_EQ(readText(d1), "<EOF>");
  infos.Close();
  writer.join();
  EXPECT_EQ(readText(d2), "<EOF>");
  EXPECT_THAT(logger.lines, HasSubstr("Information update received, but no UI component connected"));
}

TEST_F(PipeTest, DesktopThatStopsReadingLosesItsConnectionNotTheClientsProgress) {
  FakeClient logger;
  Queue<FakeInfo> infos(100);
  Queue<Connection> conns(0);
  Scope scope;
  std::jthread writer([&] { LoopOutputPipe(scope, logger, infos, conns, std::chrono::milliseconds(50)); });
  auto [s1, d1] = connect("\\\\.\\pipe\\info1");
  ASSERT_TRUE(conns.Send(scope, s1));
  FakeInfo big{1, 0, std::string(8192, 'p')};
  // Records far beyond what the socket buffers hold: the writer must keep draining.
  for (int i = 0; i < 2000; ++i) {
    big.Seq = i;
    ASSERT_TRUE(infos.Send(scope, big));
  }
  infos.Close();
  writer.join();
  EXPECT_TRUE(s1->Closed());
  EXPECT_THAT(logger.lines, HasSubstr("i/o timeout"));
  EXPECT_THAT(logger.lines, HasSubstr("no UI component connected"));
}

class CommandTest : public PipeTest {
 protected:
  void SetUp() override {
    PipeTest::SetUp();
    folder_ = (root_ / "install").string() + "/";
    fs::create_directories(folder_ + "config");
    store_ = options::OptionsStore::NewStore(folder_ + "config/", [this](const std::string& e, const std::string& d)
                                                 -> Result<std::string> {
                                               lookups_.push_back(e + "|" + d);
                                               if (e == "unknown@x.example") return Error("Unknown E-mail, please check your E-Mail address!");
                                               return std::string("https://tenant.example/v1.0");
                                             }).first;
  }
  CommandContext ctx() {
    return CommandContext{client_, store_, background_, runScope_,
                          logbundle::LogFolders(folder_, platform::UsersFolder())};
  }
  void run(Command c, const std::string& param, const Connection& reply = nullptr) {
    auto context = ctx();
    ParseMessageFromUI(CommandMessage{c, param}, reply, context);
  }
  std::string folder_;
  FakeClient client_;
  std::shared_ptr<options::OptionsStore> store_;
  Scope background_;
  Scope runScope_ = background_.Child();
  std::vector<std::string> lookups_;
};

TEST_F(CommandTest, GetActiveConfigAnswersOnTheCommandsOwnConnection) {
  auto [server, desktop] = connect(kCommandPipe);
  run(kGetActiveConfig, "", server);
  EXPECT_EQ(readText(desktop), R"({"ConsoleURI":")" + std::string(options::kConsoleURI) +
                                   R"(","Mode":0,"Email":"","Domain":""})");
  // A connection that has ended gets nothing and nothing breaks.
  server->Close();
  run(kGetActiveConfig, "", server);
  EXPECT_THAT(client_.lines, HasSubstr("ERROR"));
}

TEST_F(CommandTest, TextThatIsNoJsonIsLoggedAndAnsweredWithTheActiveConfig) {
  auto [server, desktop] = connect(kCommandPipe);
  Queue<QueuedCommand> commands(10);
  Scope scope;
  std::jthread reader([&] { ReadCommands(scope, server, commands); });
  ASSERT_TRUE(desktop->Write("hello").ok());
  // The limit only catches a command that never comes.
  auto c = commands.Receive(scope.WithTimeout(std::chrono::seconds(60)));
  if (!c) {
    desktop->Close();  // lets the reader end
    reader.join();
    FAIL() << "no command queued";
  }
  EXPECT_EQ(c->from, server);
  auto context = ctx();
  ParseMessageFromUI(c->message, c->from, context);
  EXPECT_EQ(readText(desktop), R"({"ConsoleURI":")" + std::string(options::kConsoleURI) +
                                   R"(","Mode":0,"Email":"","Domain":""})");
  EXPECT_THAT(logged(), HasSubstr("Error occured in deserialization"));
  desktop->Close();
  reader.join();
}

TEST_F(CommandTest, DesktopThatNeverReadsItsRepliesLosesTheConnectionAfterOneTimeOut) {
  struct Case {
    std::string name;
    Command command;
    std::string param;
  } cases[] = {
      {"active config", kGetActiveConfig, ""},
      {"upload result", kSendLogs, "/nowhere.log"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [server, desktop] = connect(("\\\\.\\pipe\\full-" + c.name.substr(0, 6)).c_str());
    auto context = ctx();
    context.replyLimit = std::chrono::milliseconds(20);
    client_.lines.clear();
    // Replies pile up unread until the pipe's buffer is full and one times out.
    for (int i = 0; i < 100000 && client_.lines.find("i/o timeout") == std::string::npos; ++i) {
      ParseMessageFromUI(CommandMessage{c.command, c.param}, server, context);
    }
    ASSERT_THAT(client_.lines, HasSubstr("i/o timeout"));
    // The handler loop is not held up by that reader again.
    EXPECT_TRUE(server->Closed());
  }
}

TEST_F(CommandTest, SetUserSplitsTheDomainRestartsAndReportsLookupFailures) {
  struct Case {
    std::string param, email, domain;
  } cases[] = {
      {"u@corp.example", "u@corp.example", ""},
      {"u@corp.example;corp.example", "u@corp.example", ""},
      {"u@corp.example;other", "u@corp.example", "other"},
      {"u@corp.example;", "u@corp.example", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.param);
    EXPECT_EQ(SplitUserParam(c.param), (std::pair{c.email, c.domain}));
  }
  Scope before = runScope_;
  run(kSetUser, "new@x.example;corp");
  EXPECT_THAT(client_.calls, ElementsAre("Logout", "WaitMainLoop", "SetOptions", "Run"));
  EXPECT_TRUE(before.Done());
  EXPECT_FALSE(runScope_.Done());
  EXPECT_EQ(store_->GetEmail(), "new@x.example");
  EXPECT_EQ(store_->GetDomain(), "corp");
  EXPECT_THAT(lookups_, ElementsAre("new@x.example|corp"));

  client_.calls.clear();
  run(kSetUser, "unknown@x.example");
  EXPECT_THAT(client_.calls, ElementsAre("Logout", "WaitMainLoop",
                                         "ReportErrorStatus Unknown E-mail, please check your E-Mail address!"));
  EXPECT_TRUE(runScope_.Done());  // the client stays stopped
}

TEST_F(CommandTest, LoginStartsAStoppedClientAndDisconnectLogsOutUsersOnly) {
  client_.startable = false;
  run(kLogin, "");
  EXPECT_THAT(client_.calls, ElementsAre("Run"));
  EXPECT_THAT(client_.lines, HasSubstr("apiClient did not start. ignoring login"));
  client_.startable = true;
  client_.calls.clear();
  run(kLogin, "");
  EXPECT_THAT(client_.calls, ElementsAre("Run", "Login"));

  client_.calls.clear();
  run(kDisconnectClient, "");  // fresh options: no user mode
  EXPECT_TRUE(client_.calls.empty());
  store_->SetAuthMode(models::AuthMode::User);
  run(kDisconnectClient, "");
  run(kLogout, "");
  run(42, "");
  EXPECT_THAT(client_.calls, ElementsAre("Logout", "Logout"));
  EXPECT_THAT(client_.lines, HasSubstr("received unexpected command: 42"));
}

TEST_F(CommandTest, SendLogsUploadsOnlyRegularFilesInsideTheKnownFolders) {
  std::ofstream(folder_ + "qnService.log") << "log";
  std::ofstream(root_ / "secret.txt") << "secret";
  fs::create_symlink(root_ / "secret.txt", folder_ + "link.log");
  // The desktop program's logs in the users' profiles, as the log bundle collects them.
  fs::path alice = platform::UsersFolder() / "alice" / "AppData" / "Local" / "Quenloft";
  fs::path bob = platform::UsersFolder() / "bob" / "AppData" / "Local" / "Quenloft";
  fs::create_directories(alice);
  fs::create_directories(bob);
  fs::create_directories(platform::UsersFolder() / "alice" / "Documents");
  std::ofstream(alice / "qnclient.log") << "desktop";
  std::ofstream(bob / "qnclient.log.zip") << "PK";
  std::ofstream(platform::UsersFolder() / "alice" / "Documents" / "notes.txt") << "private";
  fs::create_symlink(root_ / "secret.txt", alice / "planted.log");
  fs::create_directories(root_ / "elsewhere" / "Local" / "Quenloft");
  std::ofstream(root_ / "elsewhere" / "Local" / "Quenloft" / "qnclient.log") << "elsewhere";
  fs::create_directories(platform::UsersFolder() / "mallory");
  fs::create_directory_symlink(root_ / "elsewhere", platform::UsersFolder() / "mallory" / "AppData");
  // Through a link and back by "..": the name folds to a log inside, the system opens one outside.
  fs::create_directories(root_ / "elsewhere" / "deeper");
  std::ofstream(root_ / "elsewhere" / "qnService.log") << "outside";
  fs::create_directory_symlink(root_ / "elsewhere" / "deeper", folder_ + "outlink");
  struct Case {
    std::string name, path;
    bool uploaded;
  } cases[] = {
      {"log in the installation folder", folder_ + "qnService.log", true},
      {"missing file", folder_ + "none.log", false},
      {"outside every folder", (root_ / "secret.txt").string(), false},
      {"link to outside", folder_ + "link.log", false},
      {"dot-dot out", folder_ + "../secret.txt", false},
      {"the folder itself", folder_, false},
      {"desktop log in a profile", (alice / "qnclient.log").string(), true},
      {"another user's rotated log", (bob / "qnclient.log.zip").string(), true},
      {"other file in a profile", (platform::UsersFolder() / "alice" / "Documents" / "notes.txt").string(), false},
      {"link in a profile's log folder", (alice / "planted.log").string(), false},
      {"profile folder that is a link", (platform::UsersFolder() / "mallory/AppData/Local/Quenloft/qnclient.log").string(),
       false},
      {"dot-dot out of a log folder", (alice / "../../../Documents/notes.txt").string(), false},
      {"link, then dot-dot back in", folder_ + "outlink/../qnService.log", false},
      {"missing folder, then dot-dot", (alice / "missing" / ".." / "qnclient.log").string(), false},
      {"real folder, then dot-dot", (alice / ".." / "Quenloft" / "qnclient.log").string(), true},
      {"NUL inside", folder_ + "qnService.log" + std::string(1, '\0') + "/../x", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [server, desktop] = connect(("\\\\.\\pipe\\cmd-" + std::to_string(&c - cases)).c_str());
    client_.calls.clear();
    run(kSendLogs, c.path, server);
    EXPECT_EQ(readText(desktop), std::string(1, c.uploaded ? '\0' : '\1'));
    EXPECT_EQ(client_.calls.size(), c.uploaded ? 1u : 0u);
  }
}

TEST_F(CommandTest, InstallConfigRestartsTheClientWithWhateverOptionsStand) {
  run(kInstallConfig, R"({"ClientID":"0b6d7e8a-1111-4c2e-9a55-000000000001","Mode":1})");
  EXPECT_THAT(client_.calls, ElementsAre("Logout", "WaitMainLoop", "SetOptions", "Run"));
  EXPECT_EQ(store_->GetClientID(), "");
  client_.calls.clear();
  run(kInstallConfig, R"({"ClientID":"0b6d7e8a-1111-4c2e-9a55-000000000001","Mode":1,"AuthSecret":"s3"})");
  EXPECT_EQ(store_->GetClientID(), "0b6d7e8a-1111-4c2e-9a55-000000000001");
  EXPECT_THAT(client_.lines, ::testing::Not(HasSubstr("s3")));
}

}  // namespace
}  // namespace qn::ipc
