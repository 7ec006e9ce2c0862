/*
 * Exercises the Linux TCP connection and host lookup against a loopback listener the tests drive
 * by hand: dialing by literal and by name, exchanging bytes up to the end of the stream, filling
 * the socket with TryWrite, ending reads by a scope deadline on a manual clock or by Close, failed
 * dials, and lookups. Each test owns its Listener and closes the peers it accepts itself. The last
 * test runs in a death-test child process, so it can unshare a mount namespace and bind-mount a
 * resolver configuration that points at a loopback server that never answers.
 */
#include "internal/platform/net_socket.h"
#include "internal/platform/resolver_threads.h"
#include "tests/support/wait.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <algorithm>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace qn::platform {
namespace {

using namespace std::chrono_literals;

// A loopback listener that the test drives by hand.
class Listener {
 public:
  // The zeroed sin_port binds port 0, so the kernel picks a free port and getsockname reads it
  // back into a. A set-up failure is recorded as a test failure without aborting, and Port is
  // still taken from a.
  Listener() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ADD_FAILURE() << "listener set-up failed";
    }
    port_ = ntohs(a.sin_port);
  }
  ~Listener() { ::close(fd_); }
  std::uint16_t Port() const { return port_; }
  // Blocks until a dialed connection is queued and returns -1 on failure, which the tests check
  // with ASSERT_GE.
  int Accept() const { return ::accept(fd_, nullptr, nullptr); }

 private:
  int fd_;
  std::uint16_t port_ = 0;
};

TEST(NetSocketTest, ExchangesBytesAndReportsTheEndOfStream) {
  Listener l;
  for (const char* host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    auto conn = DialTcp(Scope(), host, l.Port());
    ASSERT_TRUE(conn.ok()) << conn.error().message();
    int peer = l.Accept();
    ASSERT_GE(peer, 0);
    EXPECT_EQ((*conn)->RemoteAddress(), "127.0.0.1:" + std::to_string(l.Port()));
    const std::uint8_t ping[] = {'p', 'i', 'n', 'g'};
    ASSERT_TRUE((*conn)->Write(Scope(), ping).ok());
    char got[4] = {};
    // MSG_WAITALL makes recv return only once all four bytes have arrived, so a Write delivered in
    // pieces still compares as 4.
    ASSERT_EQ(::recv(peer, got, 4, MSG_WAITALL), 4);
    ASSERT_EQ(::send(peer, "pong", 4, 0), 4);
    ::close(peer);
    // After the peer closes, the reads must yield "pong", possibly over several calls into the
    // 8-byte buffer, and then a kClosed error whose message is exactly "EOF". kHangLimit keeps a
    // missing end of stream from hanging the test.
    std::string text;
    std::uint8_t buf[8];
    for (;;) {
      auto n = (*conn)->Read(Scope().WithTimeout(qn::testing::kHangLimit), buf);
      if (!n.ok()) {
        EXPECT_EQ(n.error().kind(), ErrorKind::kClosed) << n.error().message();
        EXPECT_EQ(n.error().message(), "EOF");
        break;
      }
      text.append(reinterpret_cast<char*>(buf), *n);
    }
    EXPECT_EQ(text, "pong");
  }
}

// A peer that does not read: TryWrite hands over what fits and then nothing, without waiting;
// what it took arrives whole and in order once the peer reads.
TEST(NetSocketTest, TryWriteTakesWhatFitsAndNeverWaits) {
  Listener l;
  auto conn = DialTcp(Scope(), "127.0.0.1", l.Port());
  ASSERT_TRUE(conn.ok()) << conn.error().message();
  int peer = l.Accept();
  ASSERT_GE(peer, 0);
  // Each 64 KiB chunk is filled with its own index byte, so the receiver can check the order. The
  // 10000-chunk cap is about 625 MiB. The first short count, including 0, marks the send buffer as
  // full.
  std::vector<std::uint8_t> chunk(64 * 1024);
  std::size_t taken = 0;
  bool full = false;
  for (int i = 0; i < 10000 && !full; ++i) {
    std::fill(chunk.begin(), chunk.end(), static_cast<std::uint8_t>(i));
    auto n = (*conn)->TryWrite(chunk);
    ASSERT_TRUE(n.ok()) << n.error().message();
    taken += *n;
    full = *n < chunk.size();
  }
  ASSERT_TRUE(full) << "the socket never ran full";
  std::vector<std::uint8_t> got(taken);
  ASSERT_EQ(::recv(peer, got.data(), got.size(), MSG_WAITALL), static_cast<ssize_t>(taken));
  // Checks the first byte of each chunk-sized stride; for example, the byte at offset 131072 must
  // be 2. A partly taken last chunk still starts on a stride, so it is checked as well.
  for (std::size_t at = 0; at < taken; at += chunk.size()) {
    ASSERT_EQ(got[at], static_cast<std::uint8_t>(at / chunk.size())) << at;
  }
  ::close(peer);
  (*conn)->Close();
  // Once closed, TryWrite must fail with kClosed and must not report 0 bytes taken.
  EXPECT_EQ((*conn)->TryWrite(chunk).error().kind(), ErrorKind::kClosed);
}

TEST(NetSocketTest, ReadEndsWithTheScopeDeadlineAndWithClose) {
  Listener l;
  auto conn = DialTcp(Scope(), "127.0.0.1", l.Port());
  ASSERT_TRUE(conn.ok()) << conn.error().message();
  int peer = l.Accept();
  ManualClock clock;
  Result<std::size_t> r = Error("not run");
  {
    // The jthread joins at the end of the block, so r is written before it is checked.
    std::jthread reader([&] {
      std::uint8_t buf[8];
      r = (*conn)->Read(Scope::Root(clock).WithTimeout(5s), buf);
    });
    // Waits until the read has registered its deadline with the clock, so the 5 s advance lands
    // after the deadline was set and makes it due.
    ASSERT_TRUE(clock.WaitForTimers(1));
    clock.Advance(5s);
  }
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::kDeadlineExceeded) << r.error().message();

  {
    // This reader has no deadline, so only the Close below can end it. Close may come before or
    // after the Read starts, and kClosed is expected either way.
    std::jthread reader([&] {
      std::uint8_t buf[8];
      r = (*conn)->Read(Scope(), buf);
    });
    (*conn)->Close();
  }
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::kClosed) << r.error().message();
  const std::uint8_t x[] = {'x'};
  EXPECT_EQ((*conn)->Write(Scope(), x).error().kind(), ErrorKind::kClosed);
  ::close(peer);
}

TEST(NetSocketTest, DialFailures) {
  // The port of a listener that has already been destroyed, so a dial to it is refused.
  int port;
  {
    Listener gone;
    port = gone.Port();
  }
  // A child scope that has been cancelled before the dial; the dial must report kCancelled, not a
  // network error.
  Scope cancelled = Scope().Child();
  cancelled.Cancel();
  struct Case {
    const char* name;
    Scope scope;
    std::string host;
    ErrorKind kind;
  } cases[] = {
      {"refused", Scope(), "127.0.0.1", ErrorKind::kNetwork},
      {"scope already ended", cancelled, "127.0.0.1", ErrorKind::kCancelled},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = DialTcp(c.scope, c.host, static_cast<std::uint16_t>(port));
    ASSERT_FALSE(conn.ok());
    EXPECT_EQ(conn.error().kind(), c.kind) << conn.error().message();
  }
}

TEST(NetSocketTest, LookupHostAnswersLiteralsAndHostsFileNames) {
  struct Case {
    const char* host;
    const char* want;  // an address the answer must hold
  } cases[] = {{"127.0.0.1", "127.0.0.1"}, {"::1", "::1"}, {"localhost", "127.0.0.1"}};
  for (const auto& c : cases) {
    auto got = LookupHost(Scope().WithTimeout(qn::testing::kHangLimit), c.host);
    ASSERT_TRUE(got.ok()) << c.host << ": " << got.error().Text();
    auto want = ip::Addr::Parse(c.want);
    // The answer must contain the wanted address, and the next line requires that no address
    // appears twice.
    EXPECT_NE(std::find(got->begin(), got->end(), *want), got->end()) << c.host;
    for (const auto& a : *got) EXPECT_EQ(std::count(got->begin(), got->end(), a), 1) << c.host;
    // IPv4 is answered as IPv4, not in its mapped form.
    if (want->Is4()) {
      EXPECT_TRUE((*got)[0].Is4()) << c.host;
    }
  }
  // Even a name answered from the hosts file must fail once the scope has ended.
  Scope ended;
  ended.Cancel();
  EXPECT_FALSE(LookupHost(ended, "localhost").ok());
}

// In a process of its own: a mount namespace whose resolver is a loopback address that takes
// queries and never answers, for 150 s each. Callers that stop waiting leave their lookups
// running; once the bound of those is reached, the next lookup fails at once instead of
// starting one more thread. Exits 0 when all of that held.
[[noreturn]] void lookupsOfASilentResolverAreBounded() {
  // fail reports the reason and exits with 1. std::_Exit skips destructors and atexit handlers, as
  // suits the death-test child. Exit code 2 marks a failure to set up the namespace.
  auto fail = [](const char* what) {
    std::fprintf(stderr, "%s\n", what);
    std::_Exit(1);
  };
  // Marking / recursively private after unshare keeps the bind mount below from propagating back
  // to the parent's mount namespace.
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    std::_Exit(2);
  }
  // A UDP socket on port 53 that is never read, so the kernel accepts queries and nothing answers
  // them. Binding port 53 needs root, which the test checks.
  int silent = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(53);
  ::inet_pton(AF_INET, "127.3.3.3", &a.sin_addr);
  if (::bind(silent, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) fail("binding the silent resolver");
  std::filesystem::path conf = std::filesystem::temp_directory_path() / ("qn-silent-resolv-" + std::to_string(::getpid()));
  // A timeout of 30 s and 5 attempts give each lookup the 150 s described above, far beyond the 20
  // ms the callers wait.
  std::ofstream(conf) << "nameserver 127.3.3.3\noptions timeout:30 attempts:5\n";
  bool mounted = ::mount(conf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) == 0;
  // The file can be removed right away because the bind mount keeps its inode alive.
  std::filesystem::remove(conf);
  if (!mounted) fail("mounting the resolver configuration");
  // Each lookup gives up after 20 ms and leaves its thread blocked in the system resolver. None of
  // these kMaxResolverThreads lookups may already see the bound as reached.
  for (int i = 0; i < kMaxResolverThreads; ++i) {
    auto r = LookupHost(Scope().WithTimeout(20ms), "lookup-bound.example");
    if (r.ok() || r.error().HasKind(ErrorKind::kNotFound)) fail("the silent resolver answered");
    if (r.error().Text().find("have not ended") != std::string::npos) fail("the bound was reached early");
  }
  // Every slot is now held by a lookup that is still running, so this one must fail at once with
  // the bound's message despite its long kHangLimit timeout.
  auto refused = LookupHost(Scope().WithTimeout(qn::testing::kHangLimit), "lookup-bound.example");
  if (refused.ok() || refused.error().Text().find("earlier lookups of the system resolver have not ended") ==
                          std::string::npos) {
    fail("a lookup past the bound was not refused");
  }
  // Literals need no thread and still work.
  if (!LookupHost(Scope().WithTimeout(qn::testing::kHangLimit), "127.0.0.1").ok()) fail("a literal failed");
  std::_Exit(0);
}

TEST(NetSocketTest, LookupsLeftRunningByASilentResolverAreBounded) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
  // The threadsafe style re-executes the test binary for the child, so the unshare and the mounts
  // happen in a fresh process and not in a fork of a threaded one.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(lookupsOfASilentResolverAreBounded(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace qn::platform
