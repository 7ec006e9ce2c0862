/*
 * Exercises the command pipe end to end. The cases cover the splitter that cuts JSON values out of
 * a byte stream, and ReadCommands queueing every command together with its connection. They also
 * cover LoopOutputPipe sending status records to the newest connection, and each command handler.
 * The handlers run against the recording FakeClient and a real options store. Tests connect real
 * pipe pairs from the shared fixture, write on the desktop side and read what the server side
 * sent. Reply timeouts are provoked by never reading, to check that stuck connections are closed.
 */
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/client/ipc/pipe_test_fixture.h"

namespace qn::ipc {
namespace {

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
  // The first feed holds 10 bytes. The second would bring the held text to 20, past the limit of
  // 16, so it is refused.
  JsonStreamSplitter small(16);
  EXPECT_TRUE(small.Feed("{\"Param\":\""));
  EXPECT_FALSE(small.Feed("0123456789"));
}

// A lowercase key, junk text, a non-number command and malformed JSON each become command 0 with
// no parameter. A Param of the wrong type keeps its command with an empty parameter. Closing the
// desktop side adds a final kDisconnectClient.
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
  // The decode error is logged without the parameter's secret value.
  EXPECT_THAT(logged(), ::testing::Not(HasSubstr("top")));
}

TEST_F(PipeTest, OversizedCommandClosesTheConnection) {
  auto [server, desktop] = connect(kCommandPipe);
  Queue<QueuedCommand> commands(10);
  Scope scope;
  std::jthread reader([&] { ReadCommands(scope, server, commands); });
  // The value never ends and outgrows kMaxCommandBytes, so the reader closes the server side and
  // queues a disconnect instead of a command.
  std::string big = "{\"Param\":\"" + std::string(kMaxCommandBytes, 'x');
  (void)desktop->Write(big);
  reader.join();
  auto c = commands.TryReceive();
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->message.Command_, kDisconnectClient);
  EXPECT_TRUE(server->Closed());
}

// Status and Pad are left out of the JSON when empty.
struct FakeInfo {
  std::optional<int> Status;
  int Seq = 0;
  std::string Pad;
  static constexpr auto JsonFields() {
    return std::tuple{json::F("Status", &FakeInfo::Status, json::kOmitEmpty), json::F("Seq", &FakeInfo::Seq),
                      json::F("Pad", &FakeInfo::Pad, json::kOmitEmpty)};
  }
};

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
  // Pad is empty and so omitted; the record goes to the only connection, s1.
  EXPECT_EQ(readText(d1), R"({"Status":3,"Seq":2})");
  auto [s2, d2] = connect("\\\\.\\pipe\\info2");
  ASSERT_TRUE(conns.Send(scope, s2));
  EXPECT_EQ(readText(d2), R"({"Status":3,"Seq":2})");
  // s2 replaced s1, so s1 was closed and d1 reads end of stream.
  EXPECT_EQ(readText(d1), "<EOF>");
  infos.Close();
  writer.join();
  // Closing the info queue ends the writer, which closes its last connection.
  EXPECT_EQ(readText(d2), "<EOF>");
  // The first record arrived while no connection was handed in, and was logged.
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
  // Nobody reads d1, so a write times out after 50 ms and s1 is closed. The writer then drains the
  // remaining records with no connection, logging each.
  EXPECT_TRUE(s1->Closed());
  EXPECT_THAT(logger.lines, HasSubstr("i/o timeout"));
  EXPECT_THAT(logger.lines, HasSubstr("no UI component connected"));
}

TEST_F(CommandTest, GetActiveConfigAnswersOnTheCommandsOwnConnection) {
  auto [server, desktop] = connect(kCommandPipe);
  run(kGetActiveConfig, "", server);
  EXPECT_EQ(readText(desktop), R"({"ConsoleURI":")" + std::string(options::kConsoleURI) +
                                   R"(","Mode":0,"Email":"","Domain":""})");
  // A connection that has ended gets nothing and nothing breaks.
  server->Close();
  // The second run finds the connection closed, so ReplyActiveConfig fails and the failure is
  // logged as an error.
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
  // "hello" decodes to a default message, command 0, which is kGetActiveConfig, so junk text is
  // answered with the active config.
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
    // A short limit keeps the wait for the first timeout brief.
    context.replyLimit = std::chrono::milliseconds(20);
    client_.lines.clear();
#ifdef _WIN32
    // A Windows pipe counts every byte against its buffer (64 KiB): one-byte replies would
    // take 65536 commands to fill it, minutes under Wine. Most of it is filled first.
    while (server->Write(std::string(4096, 'f'), std::chrono::milliseconds(20)).ok()) {
    }
#endif
    // Replies pile up unread until the pipe's buffer is full and one times out.
    for (int i = 0; i < 100000 && client_.lines.find("i/o timeout") == std::string::npos; ++i) {
      // "/nowhere.log" is refused, so every round writes the one-byte refusal; the config case
      // writes the JSON reply.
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
  // Logout, WaitMainLoop, SetOptions, then Run, in that order; no Login follows.
  EXPECT_THAT(client_.calls, ElementsAre("Logout", "WaitMainLoop", "SetOptions", "Run"));
  // The old run scope was cancelled and a live one replaced it.
  EXPECT_TRUE(before.Done());
  EXPECT_FALSE(runScope_.Done());
  EXPECT_EQ(store_->GetEmail(), "new@x.example");
  EXPECT_EQ(store_->GetDomain(), "corp");
  // The fake lookup joins the address and domain with '|'.
  EXPECT_THAT(lookups_, ElementsAre("new@x.example|corp"));

  client_.calls.clear();
  run(kSetUser, "unknown@x.example");
  EXPECT_THAT(client_.calls, ElementsAre("Logout", "WaitMainLoop",
                                         "ReportErrorStatus Unknown E-mail, please check your E-Mail address!"));
  // After a failed lookup there is no SetOptions or Run, so runScope_ is still the cancelled
  // scope.
  EXPECT_TRUE(runScope_.Done());  // the client stays stopped
}

TEST_F(CommandTest, LoginStartsAStoppedClientAndDisconnectLogsOutUsersOnly) {
  // With startable false, Run leaves the fake not running, so Login must be skipped.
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
  // 42 matches no command.
  run(42, "");
  EXPECT_THAT(client_.calls, ElementsAre("Logout", "Logout"));
  EXPECT_THAT(client_.lines, HasSubstr("received unexpected command: 42"));
}

TEST_F(CommandTest, InstallConfigRestartsTheClientWithWhateverOptionsStand) {
  run(kInstallConfig, R"({"ClientID":"0b6d7e8a-1111-4c2e-9a55-000000000001","Mode":1})");
  EXPECT_THAT(client_.calls, ElementsAre("Logout", "WaitMainLoop", "SetOptions", "Run"));
  // The config lacking AuthSecret leaves ClientID empty in the store; the next one sets it. Both
  // restart the client.
  EXPECT_EQ(store_->GetClientID(), "");
  client_.calls.clear();
  run(kInstallConfig, R"({"ClientID":"0b6d7e8a-1111-4c2e-9a55-000000000001","Mode":1,"AuthSecret":"s3"})");
  EXPECT_EQ(store_->GetClientID(), "0b6d7e8a-1111-4c2e-9a55-000000000001");
  EXPECT_THAT(client_.lines, ::testing::Not(HasSubstr("s3")));
}

}  // namespace
}  // namespace qn::ipc
