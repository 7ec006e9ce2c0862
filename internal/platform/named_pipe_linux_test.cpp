/*
 * Exercises the Linux pipes end to end against a fresh folder set through QN_PLATFORM_ROOT for
 * each test, under which PipeFolder and PipePath are expected to place sockets. The tests cover
 * name mapping, a round trip with end of stream, Close waking a blocked Read, Accept ending on
 * stop or Close, refusal of a second server with reuse of a stale socket, refusal of a linked
 * runtime folder and the write deadline. The admission test forks children that take other uids,
 * so it runs only as root.
 */
#include "internal/platform/named_pipe.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <cstring>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

namespace qn::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kName = "\\\\.\\pipe\\qnTestPipe";

class NamedPipeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id in the folder name keeps test processes running side by side apart.
    root_ = fs::temp_directory_path() / ("qn-pipe-" + std::to_string(::getpid()));
    fs::create_directories(root_);
    ::setenv("QN_PLATFORM_ROOT", root_.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("QN_PLATFORM_ROOT");
    fs::remove_all(root_);
  }
  fs::path root_;
};

// An error comes back as "<text>" so one string comparison checks either data or error; the Close
// test expects "<EOF>" from this.
std::string readSome(PipeConnection& c) {
  std::uint8_t buf[256];
  auto n = c.Read(buf);
  if (!n) return "<" + n.error().Text() + ">";
  return std::string(reinterpret_cast<char*>(buf), *n);
}

TEST_F(NamedPipeTest, PipeNameMapsToASocketInTheRuntimeFolder) {
  EXPECT_EQ(PipePath("\\\\.\\pipe\\qnCommandPipe"), root_.string() + "/run/pipes/qnCommandPipe");
  // Both separators inside the name become underscores, so "a/../b" stays one file in the folder.
  EXPECT_EQ(PipePath("\\\\.\\pipe\\a/../b"), root_.string() + "/run/pipes/a_.._b");
}

TEST_F(NamedPipeTest, BytesFlowBothWaysAndEndOfStreamIsAClosedError) {
  auto l = PipeListener::Listen(kName);
  ASSERT_TRUE(l.ok()) << l.error().Text();
  auto client = DialPipe(kName);
  ASSERT_TRUE(client.ok()) << client.error().Text();
  auto server = (*l)->Accept();
  ASSERT_TRUE(server.ok());
  ASSERT_TRUE((*client)->Write("ping").ok());
  EXPECT_EQ(readSome(**server), "ping");
  ASSERT_TRUE((*server)->Write("pong").ok());
  EXPECT_EQ(readSome(**client), "pong");
  (*client)->Close();
  auto n = (*server)->Read(std::span<std::uint8_t>());
  std::uint8_t buf[4];
  auto r = (*server)->Read(buf);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(IsClosedPipeError(r.error()));
  (void)n;
  // Writing on a connection the peer has left is a closed error too, not a crash (SIGPIPE).
  Status w = Ok();
  // The loop stops at the first failed write, trying at most three times, and the failure must
  // then be the closed kind.
  for (int i = 0; i < 3 && w.ok(); ++i) w = (*server)->Write("late");
  EXPECT_TRUE(IsClosedPipeError(w.error()));
}

TEST_F(NamedPipeTest, CloseWakesABlockedReadAndLaterCallsReportClosed) {
  auto l = PipeListener::Listen(kName);
  ASSERT_TRUE(l.ok());
  auto client = DialPipe(kName);
  auto server = (*l)->Accept();
  ASSERT_TRUE(server.ok());
  auto conn = *server;
  // The thread holds its own copy of the shared pointer, so the connection outlives it; the
  // jthread joins when the test ends.
  std::jthread closer([conn] {
    std::this_thread::sleep_for(20ms);
    conn->Close();
  });
  std::uint8_t buf[8];
  // Blocks until the other thread's Close about 20 ms later.
  auto r = conn->Read(buf);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(IsClosedPipeError(r.error()));
  EXPECT_TRUE(IsClosedPipeError(conn->Write("x").error()));
  // The client sees the end of the stream.
  EXPECT_EQ(readSome(**client), "<EOF>");
}

TEST_F(NamedPipeTest, AcceptEndsWhenStopIsRequestedOrTheListenerCloses) {
  auto l = PipeListener::Listen(kName);
  ASSERT_TRUE(l.ok());
  std::stop_source stop;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(20ms);
    stop.request_stop();
  });
  // Returns kCancelled when the stop source fires about 20 ms in.
  auto r = (*l)->Accept(stop.get_token());
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().HasKind(ErrorKind::kCancelled));
  std::jthread closer([&] {
    std::this_thread::sleep_for(20ms);
    (*l)->Close();
  });
  // The same listener is used again, this time ended by Close from another thread.
  auto r2 = (*l)->Accept();
  ASSERT_FALSE(r2.ok());
  EXPECT_TRUE(r2.error().HasKind(ErrorKind::kCancelled));
}

TEST_F(NamedPipeTest, OnlyTheFirstInstanceMayListenAndAStaleSocketIsReplaced) {
  {
    auto first = PipeListener::Listen(kName);
    ASSERT_TRUE(first.ok());
    // The first listener still answers on the socket, so this Listen fails with code 5; leaving
    // the block destroys the first listener, which unlinks its socket.
    auto second = PipeListener::Listen(kName);
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error().sysError(), 5);
  }
  // A socket file whose server has gone: a new server takes the name over.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string path = PipePath(kName);
  std::strcpy(addr.sun_path, path.c_str());
  // Binding without listening leaves a socket file nobody accepts on, so the probe connect in
  // Listen fails and the file is replaced.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
  auto again = PipeListener::Listen(kName);
  ASSERT_TRUE(again.ok()) << again.error().Text();
  EXPECT_TRUE(DialPipe(kName).ok());
}

TEST_F(NamedPipeTest, RuntimeFolderThatIsALinkIsRefused) {
  // A link to a folder someone else controls would let them replace our sockets.
  fs::create_directories(fs::path(PipeFolder()).parent_path());
  fs::create_directories(root_ / "elsewhere");
  // PipeFolder becomes a link, which lstat in the folder check sees as no folder at all.
  fs::create_directory_symlink(root_ / "elsewhere", PipeFolder());
  auto l = PipeListener::Listen(kName);
  ASSERT_FALSE(l.ok());
  EXPECT_TRUE(l.error().HasKind(ErrorKind::kPermission));
}

TEST_F(NamedPipeTest, WriteWithALimitFailsWhenThePeerStopsReading) {
  auto l = PipeListener::Listen(kName);
  ASSERT_TRUE(l.ok());
  auto client = DialPipe(kName);
  auto server = (*l)->Accept();
  ASSERT_TRUE(server.ok());
  // The client never reads: up to 1000 writes of 64 KiB fill the socket buffer, send returns
  // EAGAIN and the 50 ms limit runs out.
  std::string chunk(64 * 1024, 'x');
  Status s = Ok();
  for (int i = 0; i < 1000 && s.ok(); ++i) s = (*server)->Write(chunk, 50ms);
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(s.error().HasKind(ErrorKind::kDeadlineExceeded));
}

TEST_F(NamedPipeTest, OnlyLocalSystemAndRegularUserAccountsAreAdmitted) {
  // Children must switch to other uids, which needs root.
  if (::geteuid() != 0) GTEST_SKIP() << "connecting as other accounts needs root";
  auto l = PipeListener::Listen(kName);
  ASSERT_TRUE(l.ok());
  // Every admitted client is greeted; a turned-away one sees the end of the stream only.
  std::jthread greeter([&](std::stop_token stop) {
    while (auto c = (*l)->Accept(stop)) {
      (void)(*c)->Write("ok");
      (*c)->Close();
    }
  });
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, PipePath(kName).c_str());
  struct Case {
    const char* name;
    uid_t uid;
    bool admitted;
  } cases[] = {
      {"local system", 0, true},
      {"first regular user", 1000, true},
      {"last regular user", 60000, true},
      {"a service's dynamic account", 61184, false},
      {"nobody", 65534, false},
      {"a system account", 100, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Child exit codes: 0 when greeted, 1 when the read sees end of stream, 3 when the ids cannot
    // be changed, 4 when connecting fails.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Only async-signal-safe calls here: the parent has other threads.
      if (::setgid(c.uid) != 0 || ::setuid(c.uid) != 0) ::_exit(3);
      int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(4);
      char buf[2];
      ::_exit(::read(fd, buf, sizeof buf) > 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    // Example: uid 61184 lies above 60000, so Accept closes it and the child's read returns 0,
    // giving exit 1.
    EXPECT_EQ(WEXITSTATUS(status), c.admitted ? 0 : 1);
  }
}

}  // namespace
}  // namespace qn::platform
