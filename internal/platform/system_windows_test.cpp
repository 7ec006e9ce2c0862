// The smaller Windows facilities: files and their times, the event log, the IP helper,
// the root store, sockets, stack traces, and what the device report reads (host facts, the
// domain membership, the Security Center, raw ICMP).
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#undef ReplaceFile

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/platform/event_log.h"
#include "internal/platform/file_io.h"
#include "internal/platform/file_times.h"
#include "internal/platform/host_facts.h"
#include "internal/platform/icmp.h"
#include "internal/platform/ip_helper.h"
#include "internal/platform/net_join.h"
#include "internal/platform/net_socket.h"
#include "internal/platform/security_center.h"
#include "internal/platform/stacktrace.h"
#include "internal/platform/trust_store.h"
#include "internal/platform/win32_windows.h"
#include "internal/platform/wine_windows_test.h"

namespace qn::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Fixture giving each test a fresh folder named with the process id, so runs in parallel processes
// do not share it, holding sub/real.log with the seven bytes "content"; SetUp clears leftovers
// from an earlier run before creating it.
class WindowsFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("qn-file-" + std::to_string(GetCurrentProcessId()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "sub");
    std::ofstream(dir_ / "sub" / "real.log") << "content";
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(WindowsFileTest, CreateNewRefusesWhatIsThereAndReadsBackAtOffsets) {
  // CreateNew must refuse a file that is already there with kAlreadyExists rather than open or
  // truncate it.
  EXPECT_EQ(File::CreateNew(dir_ / "sub" / "real.log").error().kind(), ErrorKind::kAlreadyExists);
  auto f = File::CreateNew(dir_ / "new", 0600);
  ASSERT_TRUE(f.ok()) << f.error().Text();
  ASSERT_TRUE(f->Write("hello"));
  ASSERT_TRUE(f->Sync());
  // Stat on the still-open handle must already report the five bytes of "hello".
  EXPECT_EQ(f->Stat()->size, 5u);
  ASSERT_TRUE(f->Close());
  auto r = File::OpenRegular(dir_ / "new");
  ASSERT_TRUE(r.ok()) << r.error().Text();
  char buf[8];
  // Reading at offset 1 of a five-byte file fills only 4 of the 8 bytes: a short read at the tail
  // is a count, not an error.
  EXPECT_EQ(r->ReadAt(1, buf).value(), 4u);
  EXPECT_EQ(std::string(buf, 4), "ello");
  // Offset 5 is the end of the file, so the read gives 0 bytes and still succeeds.
  EXPECT_EQ(r->ReadAt(5, buf).value(), 0u);

  // CreateOrTruncate opens the existing seven-byte real.log and empties it to size 0.
  auto t = File::CreateOrTruncate(dir_ / "sub" / "real.log");
  ASSERT_TRUE(t.ok()) << t.error().Text();
  EXPECT_EQ(t->Stat()->size, 0u);
}

TEST_F(WindowsFileTest, OpeningForReadingRefusesFoldersEscapesAndMissingFiles) {
  // Each path is tried two ways: through OpenRegularBeneath, which must keep to dir_, and through
  // plain OpenRegular on the joined path; the escape case climbs out through ".." and back into
  // the same real file, so only the plain open may accept it.
  struct Case {
    const char* name;
    fs::path relative;
    bool beneathOk;
    bool plainOk;
  } cases[] = {
      {"regular file", "sub/real.log", true, true},
      {"folder", "sub", false, false},
      {"escape upwards", fs::path("..") / dir_.filename() / "sub" / "real.log", false, true},
      {"missing", "sub/none.log", false, false},
  };
  for (const auto& c : cases) {
    // Names the failing case in the test output.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(File::OpenRegularBeneath(dir_, c.relative).ok(), c.beneathOk);
    EXPECT_EQ(File::OpenRegular(dir_ / c.relative).ok(), c.plainOk);
  }
}

TEST_F(WindowsFileTest, ReplaceOverwritesAndCreationTimeIsSet) {
  std::ofstream(dir_ / "a") << "new";
  std::ofstream(dir_ / "b") << "old";
  // The #undef after windows.h keeps this call from being rewritten by the Win32 ReplaceFile
  // macro; a replaces b, so b now holds "new" and a is gone.
  ASSERT_TRUE(ReplaceFile(dir_ / "a", dir_ / "b"));
  std::ifstream in(dir_ / "b");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, "new");
  EXPECT_FALSE(fs::exists(dir_ / "a"));

  // A non-ASCII name checks that OpenForAppend keeps the characters, since fs::exists looks for
  // the file under exactly that name.
  std::FILE* f = OpenForAppend(dir_ / "Grüße.log");
  ASSERT_NE(f, nullptr);
  std::fputs("line\n", f);
  std::fclose(f);
  EXPECT_TRUE(fs::exists(dir_ / "Grüße.log"));

  // File times hold 100 ns ticks, so 250 µs is a whole 2500 ticks and the round trip through
  // SetCreationTime and CreationTime must be exact.
  WallTime set(std::chrono::seconds(1600000000) + std::chrono::microseconds(250));
  ASSERT_TRUE(SystemFileTimes().SetCreationTime(dir_ / "b", set));
  if (RunningUnderWine() && SystemFileTimes().CreationTime(dir_ / "b").value() != set) {
    GTEST_SKIP() << "Wine's SetFileTime does not store creation times on this file system";
  }
  EXPECT_EQ(SystemFileTimes().CreationTime(dir_ / "b").value(), set);
  // A path that does not exist gives kNotFound.
  EXPECT_EQ(SystemFileTimes().CreationTime(dir_ / "gone").error().kind(), ErrorKind::kNotFound);

}

// A file may carry a time the clock cannot hold; it must not come back as a wrapped date.
TEST(WindowsFileTimeTest, ConvertsAndSaturatesAtTheClocksLimits) {
  constexpr std::uint64_t kEpoch = 116444736000000000ULL;  // 1970 in 100 ns since 1601
  constexpr std::uint64_t kYear = 315576000000000ULL;      // 365.25 days in 100 ns
  // The clock counts nanoseconds, so it ends in 2262 and begins in 1677.
  static_assert(std::is_same_v<WallTime::duration, std::chrono::nanoseconds>);
  // Splits a raw 64-bit tick count into the FILETIME's low and high 32-bit halves.
  auto fileTime = [](std::uint64_t raw) {
    return FILETIME{static_cast<DWORD>(raw), static_cast<DWORD>(raw >> 32)};
  };
  struct Case {
    const char* name;
    std::uint64_t raw;
    WallTime want;
  };
  // Worked values: one tick is 100 ns; 50 years of 365.25 days is 18262.5 days, so 24*18262+12
  // hours; 330 years lands past the clock's end in 2262 and every larger count, including one with
  // the top bit set, must saturate to max; 1601 lies before 1677 and gives min.
  const Case cases[] = {
      {"1970", kEpoch, WallTime{}},
      {"a tick after 1970", kEpoch + 1, WallTime(std::chrono::nanoseconds(100))},
      {"50 years after 1970", kEpoch + 50 * kYear, WallTime(std::chrono::hours(24 * 18262 + 12))},
      {"330 years after 1970", kEpoch + 330 * kYear, WallTime::max()},
      {"the last file time", 0x7FFFFFFFFFFFFFFFULL, WallTime::max()},
      {"past the last file time", 0xFFFFFFFFFFFFFFFEULL, WallTime::max()},
      {"1601", 0, WallTime::min()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(win::FromFileTime(fileTime(c.raw)), c.want) << c.name;
  }
  // Puts the two halves back together into one tick count for comparison.
  auto raw = [](FILETIME ft) { return (static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime; };
  EXPECT_EQ(raw(win::ToFileTime(WallTime{})), kEpoch);
  // 250 ns is 2.5 ticks and comes back as kEpoch+2, so the half tick is dropped, not rounded up.
  EXPECT_EQ(raw(win::ToFileTime(WallTime(std::chrono::nanoseconds(250)))), kEpoch + 2);
  // The clock's largest time fits in a file time, so it converts to kEpoch plus the clock's whole
  // positive range in ticks, with no saturation on this side.
  EXPECT_EQ(raw(win::ToFileTime(WallTime::max())), kEpoch + static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::duration<std::int64_t, std::ratio<1, 10000000>>>(
          WallTime::duration::max()).count()));
  // The clock's smallest time lies before 1970 and so comes out below kEpoch.
  EXPECT_LT(raw(win::ToFileTime(WallTime::min())), kEpoch);
}

TEST(WindowsSystemTest, EventSourceRegistersAndReports) {
  Registry reg = LocalMachine();
  // The process id keeps the registered source name apart from any other run's.
  std::string source = "qnTestSource" + std::to_string(GetCurrentProcessId());
  ASSERT_TRUE(InstallAsEventCreate(reg, source, 7).ok());
  // Registering the same name twice is refused with kAlreadyExists.
  EXPECT_TRUE(InstallAsEventCreate(reg, source, 7).error().HasKind(ErrorKind::kAlreadyExists));
  auto log = EventLog::Open(source);
  ASSERT_TRUE(log.ok()) << log.error().Text();
  // A message with an embedded newline must still be accepted.
  EXPECT_TRUE((*log)->Error(1, "tunnel failed:\nline two").ok());
  EXPECT_TRUE((*log)->Info(2, "started").ok());
  ASSERT_TRUE(RemoveEventSource(reg, source).ok());
  // Once removed, the source is gone, so a second removal fails.
  EXPECT_FALSE(RemoveEventSource(reg, source).ok());
}

TEST(WindowsSystemTest, InterfaceTableHasLoopbackAndItsGuid) {
  auto table = GetInterfaceTable();
  ASSERT_TRUE(table.ok()) << table.error().Text();
  // Picks the loopback row by its interface type; every machine is expected to have one.
  auto lo = std::find_if(table->begin(), table->end(), [](const auto& r) { return r.Type == kIfTypeSoftwareLoopback; });
  ASSERT_NE(lo, table->end());
  auto g1 = InterfaceLuidToGuid(lo->Luid);
  ASSERT_TRUE(g1.ok()) << g1.error().Text();
  // Two lookups for the same LUID must give the same GUID.
  EXPECT_EQ(*g1, InterfaceLuidToGuid(lo->Luid).value());
  // A LUID the test expects no interface to carry gives kNotFound.
  EXPECT_EQ(InterfaceLuidToGuid(0xFFFF000000000000ull).error().kind(), ErrorKind::kNotFound);

  auto list = ListNetInterfaces();
  ASSERT_TRUE(list.ok()) << list.error().Text();
  auto l = std::find_if(list->begin(), list->end(), [](const auto& i) { return i.Flags & kIfFlagLoopback; });
  ASSERT_NE(l, list->end());
  // Addrs is a Result of its own, so one interface's addresses can fail without failing the whole
  // list.
  ASSERT_TRUE(l->Addrs.ok());
  EXPECT_NE(std::find(l->Addrs->begin(), l->Addrs->end(), "127.0.0.1/8"), l->Addrs->end());
}

TEST(WindowsSystemTest, RootStoreReadsAsPem) {
  auto pem = MachineTrustedRoots();
  ASSERT_TRUE(pem.ok()) << pem.error().Text();
  // An empty store is allowed; otherwise the text must start with the first certificate's PEM
  // header and nothing before it.
  if (!pem->empty()) {
    EXPECT_EQ(pem->find("-----BEGIN CERTIFICATE-----"), 0u);
  }
}

// A loopback listener the test drives by hand.
class Listener {
 public:
  // The address is zeroed, so the port is 0 and the system picks a free one; getsockname reads
  // back which one, and len goes in as the buffer size. The backlog of 8 lets a dial finish before
  // the test calls Accept.
  Listener() {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
    s_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int len = sizeof a;
    bind(s_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(s_, 8);
    getsockname(s_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~Listener() { closesocket(s_); }
  std::uint16_t Port() const { return port_; }
  // Blocks until a client connects; the caller owns and closes the returned socket.
  SOCKET Accept() const { return accept(s_, nullptr, nullptr); }

 private:
  SOCKET s_;
  std::uint16_t port_ = 0;
};

TEST(WindowsSocketTest, ExchangesBytesAndEndsReadsWithDeadlineCloseAndEndOfStream) {
  Listener l;
  auto conn = DialTcp(Scope(), "127.0.0.1", l.Port());
  ASSERT_TRUE(conn.ok()) << conn.error().Text();
  // The handshake already completed against the listen backlog, so accepting after DialTcp returns
  // does not stall.
  SOCKET peer = l.Accept();
  EXPECT_EQ((*conn)->RemoteAddress(), "127.0.0.1:" + std::to_string(l.Port()));
  const std::uint8_t ping[] = {'p', 'i', 'n', 'g'};
  ASSERT_TRUE((*conn)->Write(Scope(), ping).ok());
  char got[4] = {};
  // MSG_WAITALL makes recv wait for all four bytes rather than return a partial read.
  ASSERT_EQ(recv(peer, got, 4, MSG_WAITALL), 4);
  // Room for four bytes is there at once.
  auto tried = (*conn)->TryWrite(ping);
  ASSERT_TRUE(tried.ok()) << tried.error().Text();
  EXPECT_EQ(*tried, 4u);
  ASSERT_EQ(recv(peer, got, 4, MSG_WAITALL), 4);
  EXPECT_EQ(std::string(got, 4), "ping");

  // The 5 s timeout runs on a clock the test moves by hand, so no real time passes.
  ManualClock clock;
  Result<std::size_t> r = Error("not run");
  {
    std::jthread reader([&] {
      std::uint8_t buf[8];
      r = (*conn)->Read(Scope::Root(clock).WithTimeout(5s), buf);
    });
    // Waits, up to 60 real seconds, until one timer is registered on the clock, meaning the read
    // has armed its deadline, before moving time 5 s forward; the jthread then joins at the end of
    // the block, so r is set before it is checked.
    ASSERT_TRUE(clock.WaitForTimers(1, std::chrono::seconds(60)));
    clock.Advance(5s);
  }
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::kDeadlineExceeded) << r.error().Text();

  // A timed-out read leaves the connection usable: the next read gets the peer's "pong".
  ASSERT_EQ(send(peer, "pong", 4, 0), 4);
  std::uint8_t buf[8];
  auto n = (*conn)->Read(Scope(), buf);
  ASSERT_TRUE(n.ok()) << n.error().Text();
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), *n), "pong");
  // Once the peer closes, a read ends with an error whose message is exactly "EOF".
  closesocket(peer);
  auto eof = (*conn)->Read(Scope(), buf);
  ASSERT_FALSE(eof.ok());
  EXPECT_EQ(eof.error().message(), "EOF");

  {
    // A read with no deadline, blocked in another thread, must be ended by Close with kClosed; the
    // jthread joins when the block ends.
    std::jthread reader([&] { r = (*conn)->Read(Scope(), buf); });
    (*conn)->Close();
  }
  EXPECT_EQ(r.error().kind(), ErrorKind::kClosed);
}

// A peer that does not read: TryWrite hands over what fits and then nothing, without waiting;
// what it took arrives whole and in order once the peer reads.
TEST(WindowsSocketTest, TryWriteTakesWhatFitsAndNeverWaits) {
  Listener l;
  auto conn = DialTcp(Scope(), "127.0.0.1", l.Port());
  ASSERT_TRUE(conn.ok()) << conn.error().Text();
  SOCKET peer = l.Accept();
  // Only a TryWrite that waits for room is still running at the limit: the close ends it.
  std::promise<void> finished;
  // Closes the connection after 120 s unless told the loop finished, so a TryWrite that blocks
  // fails instead of hanging the test; the future is moved into the lambda.
  std::jthread watchdog([&, done = finished.get_future()] {
    if (done.wait_for(120s) == std::future_status::timeout) (*conn)->Close();
  });
  // Each 64 KiB chunk is filled with its own index (modulo 256) so the reader can check order
  // afterwards.
  std::vector<std::uint8_t> chunk(64 * 1024);
  std::size_t taken = 0;
  bool full = false;
  // Far past any socket's buffers: a TryWrite that takes this much without running full keeps
  // what it took somewhere without bound, a fault whatever the machine's load.
  constexpr std::size_t kUnbounded = std::size_t{1} << 30;
  // Stops at the first TryWrite that takes less than a whole chunk, or once 1 GiB has been taken
  // without that happening.
  for (std::size_t i = 0; !full && taken < kUnbounded; ++i) {
    std::fill(chunk.begin(), chunk.end(), static_cast<std::uint8_t>(i));
    auto n = (*conn)->TryWrite(chunk);
    ASSERT_TRUE(n.ok()) << "after " << taken << " bytes: " << n.error().Text();
    taken += *n;
    full = *n < chunk.size();
  }
  // Tells the watchdog to stand down before the checks, which may return early.
  finished.set_value();
  ASSERT_TRUE(full) << "the socket never ran full";
  std::vector<char> got(taken);
  std::size_t at = 0;
  while (at < taken) {
    // Reads at most 1 MiB per call until every byte TryWrite reported taken has arrived.
    int n = recv(peer, got.data() + at, static_cast<int>(std::min<std::size_t>(taken - at, 1 << 20)), 0);
    ASSERT_GT(n, 0);
    at += static_cast<std::size_t>(n);
  }
  for (std::size_t i = 0; i < taken; i += chunk.size()) {
    // Checks the first byte of each chunk; i / chunk.size() is the chunk index, and the cast
    // reduces it modulo 256 as the fill did.
    ASSERT_EQ(static_cast<std::uint8_t>(got[i]), static_cast<std::uint8_t>(i / chunk.size())) << i;
  }
  closesocket(peer);
}

TEST(WindowsSocketTest, DialFailuresAndLookups) {
  std::uint16_t port;
  {
    // The listener is closed at the end of this block, so its port is known and no longer
    // listening.
    Listener gone;
    port = gone.Port();
  }
  auto refused = DialTcp(Scope(), "127.0.0.1", port);
  ASSERT_FALSE(refused.ok());
  // A refused connection is a kNetwork error.
  EXPECT_EQ(refused.error().kind(), ErrorKind::kNetwork) << refused.error().Text();
  Scope ended = Scope().Child();
  ended.Cancel();
  // A scope cancelled before the dial makes it fail with kCancelled.
  EXPECT_EQ(DialTcp(ended, "127.0.0.1", port).error().kind(), ErrorKind::kCancelled);
  auto found = LookupHost(Scope().WithTimeout(60s), "localhost");
  ASSERT_TRUE(found.ok()) << found.error().Text();
  EXPECT_FALSE(found->empty());
  auto literal = LookupHost(Scope(), "::1");
  ASSERT_TRUE(literal.ok());
  // A literal address is returned as itself, in first place, without a name lookup.
  EXPECT_EQ(literal->at(0), *ip::Addr::Parse("::1"));
}

TEST(WindowsSystemTest, StackTraceHasFrames) {
  std::string trace = CurrentStackTrace();
  EXPECT_FALSE(trace.empty());
  // A newline shows the trace has more than one line.
  EXPECT_NE(trace.find('\n'), std::string::npos);
}

TEST(WindowsSystemTest, HostFactsComeFromTheSystem) {
  auto f = ReadHostFacts();
  ASSERT_TRUE(f.ok()) << f.error().Text();
  EXPECT_FALSE(f->hostname.empty());
  // The hostname must be the short name, without any domain part.
  EXPECT_EQ(f->hostname.find('.'), std::string::npos);
  EXPECT_FALSE(f->productName.empty());
  EXPECT_GE(f->majorVersion, 5u);
  EXPECT_GT(f->buildNumber, 0u);
  // The test expects to run on an amd64 machine.
  EXPECT_EQ(f->processorArchitecture, kProcessorArchitectureAmd64);
}

TEST(WindowsSystemTest, JoinInformationNamesAWorkgroupOrDomain) {
  std::string name;
  // Starting from kUnknownStatus means a call that never sets the status fails the check below.
  NetSetupJoinStatus status = NetSetupJoinStatus::kUnknownStatus;
  ASSERT_EQ(NetGetJoinInformation(&name, &status), kNerrSuccess);
  EXPECT_TRUE(status == NetSetupJoinStatus::kWorkgroupName || status == NetSetupJoinStatus::kDomainName ||
              status == NetSetupJoinStatus::kUnjoined);
  // Only an unjoined machine may report an empty name.
  if (status != NetSetupJoinStatus::kUnjoined) {
    EXPECT_FALSE(name.empty());
  }
  // A null name pointer must be refused with something other than success.
  EXPECT_NE(NetGetJoinInformation(nullptr, &status), kNerrSuccess);
}

TEST(WindowsSystemTest, SecurityCenterLoadsOrSaysWhatIsMissingAndRefusesNullArguments) {
  auto wsc = LoadSecurityCenter();
  if (!wsc.ok()) {
    // Wine builds without the library: the load says which one is missing.
    ASSERT_TRUE(RunningUnderWine()) << wsc.error().Text();
    EXPECT_NE(wsc.error().Text().find("wscapi.dll"), std::string::npos) << wsc.error().Text();
    return;
  }
  // A second load returns the same handle as the first.
  EXPECT_EQ(LoadSecurityCenter().value(), *wsc);
  // Each call must refuse a null output or callback with kEInvalidArg.
  EXPECT_EQ((*wsc)->WscGetSecurityProviderHealth(kWscProviderFirewall, nullptr), kEInvalidArg);
  WscRegistration r = 0;
  EXPECT_EQ((*wsc)->WscRegisterForChanges(nullptr, [] { return 0u; }), kEInvalidArg);
  EXPECT_EQ((*wsc)->WscRegisterForChanges(&r, nullptr), kEInvalidArg);
  // Wine answers its stubs with failure codes; Windows with the health and a registration.
  WscSecurityProviderHealth health = -1;
  HResult hr = (*wsc)->WscGetSecurityProviderHealth(kWscProviderFirewall, &health);
  if (hr == kSOk) {
    EXPECT_TRUE(health >= 0 && health <= 3) << health;
  }
  // Unregisters only a registration that actually succeeded.
  if ((*wsc)->WscRegisterForChanges(&r, [] { return 0u; }) == kSOk) {
    EXPECT_EQ((*wsc)->WscUnRegisterChanges(r), kSOk);
  }
}

TEST(WindowsIcmpTest, EchoToLoopbackIsAnsweredAndCloseEndsAWaitingRead) {
  auto s = ListenIcmp(ip::Addr::V4(127, 0, 0, 1));
  ASSERT_TRUE(s.ok()) << s.error().Text();
  // The identifier is the process id cut to 16 bits, sent high byte first.
  auto id = static_cast<std::uint16_t>(GetCurrentProcessId());
  // Type 8, code 0, checksum, our identifier, sequence 7.
  std::uint8_t request[8] = {8, 0, 0, 0, static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id), 0, 7};
  // Internet checksum: the ones'-complement sum of the 16-bit words 0x0800 (type 8, code 0), the
  // identifier and 0x0007, with the checksum field counted as zero.
  std::uint32_t sum = (8 << 8) + id + 7;
  // One fold of the carry is enough: three 16-bit words sum to at most 0x2FFFD, and 0xFFFD + 2
  // does not carry again.
  sum = (sum & 0xffff) + (sum >> 16);
  // The complemented sum goes into bytes 2 and 3, high byte first.
  request[2] = static_cast<std::uint8_t>(~sum >> 8);
  request[3] = static_cast<std::uint8_t>(~sum);
  ASSERT_TRUE((*s)->WriteTo(request, ip::Addr::V4(127, 0, 0, 1)).ok());
  std::uint8_t buf[1500];
  while (true) {
    auto p = (*s)->ReadFrom(buf);
    ASSERT_TRUE(p.ok()) << p.error().Text();
    // Skips anything that is not an 8-byte echo reply (type 0) carrying this identifier and
    // sequence 7, since other ICMP traffic can arrive on the same socket.
    if (p->size != 8 || buf[0] != 0 || buf[4] != request[4] || buf[5] != request[5] || buf[7] != 7) continue;
    EXPECT_EQ(p->from, ip::Addr::V4(127, 0, 0, 1));
    break;
  }
  // An IPv6 destination on this IPv4 socket is refused with kInvalidArgument.
  EXPECT_EQ((*s)->WriteTo(request, *ip::Addr::Parse("::1")).error().kind(), ErrorKind::kInvalidArgument);

  // Reads in the background until an error, so that Close must be what ends the wait.
  auto read = std::async(std::launch::async, [&] {
    // Anything but a closed error means a message came by: read again.
    while (true) {
      auto p = (*s)->ReadFrom(buf);
      if (!p) return p.error();
    }
  });
  (*s)->Close();
  // Up to 60 s for the closed read to return; the read must then report kClosed.
  ASSERT_EQ(read.wait_for(60s), std::future_status::ready);
  EXPECT_TRUE(read.get().HasKind(ErrorKind::kClosed));
}

}  // namespace
}  // namespace qn::platform
