// User-space devices over named pipes, against a device of this test: a pipe server made with
// a security descriptor of the test's choosing (Wine keeps the owner it is given and lets a
// client read it back) that follows a script for one connection.
#include "internal/platform/wireguard_pipe_windows.h"

#include <windows.h>

#include <sddl.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "internal/platform/named_pipe.h"
#include "internal/platform/tunnel_service_library.h"
#include "internal/util/types/base64.h"

namespace qn::platform {
namespace {

using namespace std::chrono_literals;

// Every byte of the key is b, so keys made from different bytes differ in all 32 positions and are
// easy to tell apart in the hex text of a request.
WgKey key(std::uint8_t b) {
  WgKey k{};
  k.fill(b);
  return k;
}

// Encodes all 32 bytes, so the result is 64 characters; hexKey(1), for example, is "01" written 32
// times.
std::string hexKey(std::uint8_t b) { return HexEncode(key(b).data(), 32); }

ip::Prefix prefix(const char* text) { return *ip::Prefix::Parse(text); }

// Turns a read into a bare Status so that table-driven tests can check reads and sets with the
// same code.
Status statusOf(const Result<WgDevice>& read) { return read.ok() ? Ok() : Status(read.error()); }

// Each call gives a new folder made from the process id and a counter, e.g. the third call in
// process 4242 gives "\\.\pipe\qn-wgpipe-4242-3". Pipes are created with
// FILE_FLAG_FIRST_PIPE_INSTANCE, so reusing a name would make the device fail to listen.
std::string pipeFolder() {
  static int n = 0;
  return "\\\\.\\pipe\\qn-wgpipe-" + std::to_string(::GetCurrentProcessId()) + "-" + std::to_string(++n);
}

// Owners as security descriptors: the system, the administrators, and two that are neither.
constexpr const char* kSystem = "O:SYD:P(A;;GA;;;WD)";
// All four descriptors carry the same DACL, which gives everyone full access, so a client can
// always open the pipe and only the owner differs between cases.
constexpr const char* kAdministrators = "O:BAD:P(A;;GA;;;WD)";
constexpr const char* kUsers = "O:BUD:P(A;;GA;;;WD)";
constexpr const char* kSomeUser = "O:S-1-5-21-1-2-3-1001D:P(A;;GA;;;WD)";

// One device "<folder>\<name>" serving one connection with a script; what the client sent
// before the script ended is kept. The pipe waits for its client from the constructor on,
// so that a client that comes and goes at once is still seen.
class ScriptedPipeDevice {
 public:
  using Script = std::function<void(PipeConnection&, std::string& received)>;
  // On any failure the constructor records error_ and returns before the task starts, so a test
  // must check ListenError first; Stop then finds nothing to join.
  ScriptedPipeDevice(std::string folder, const std::string& name, const char* owner, Script script)
      : folder_(std::move(folder)) {
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorA(owner, SDDL_REVISION_1, &sd, nullptr)) {
      error_ = "security descriptor " + std::to_string(GetLastError());
      return;
    }
    // The descriptor is used only while the pipe is created, and the handle is not inherited.
    SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
    // Exactly one instance is allowed, and FILE_FLAG_FIRST_PIPE_INSTANCE makes creation fail on a
    // name that is already taken. Overlapped mode lets Stop cancel the wait for a client. The 64
    // KiB buffers are what the long-request test goes past.
    pipe_ = CreateNamedPipeA((folder_ + "\\" + name).c_str(),
                             PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                             PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1,
                             64 << 10, 64 << 10, 0, &sa);
    // The descriptor is freed on both outcomes, because the pipe keeps its own copy once it is
    // created.
    LocalFree(sd);
    if (pipe_ == INVALID_HANDLE_VALUE) {
      error_ = "create pipe " + std::to_string(GetLastError());
      return;
    }
    // The completion of the overlapped connect signals connected_, which the task waits on.
    connect_.hEvent = connected_;
    // An overlapped ConnectNamedPipe normally returns FALSE. ERROR_IO_PENDING means the wait has
    // begun. ERROR_PIPE_CONNECTED means a client arrived between create and connect; no completion
    // will signal the event then, so it is set here by hand.
    if (!ConnectNamedPipe(pipe_, &connect_)) {
      DWORD code = GetLastError();
      if (code == ERROR_PIPE_CONNECTED) {
        SetEvent(connected_);
      } else if (code != ERROR_IO_PENDING) {
        error_ = "connect pipe " + std::to_string(code);
        return;
      }
    }
    task_ = std::jthread([this, script = std::move(script)] {
      HANDLE waits[2] = {connected_, stop_};
      // WAIT_OBJECT_0 means connected_ came first. A stop, or a failed wait, cancels the pending
      // connect, and GetOverlappedResult with TRUE waits for the cancel to finish. This keeps the
      // kernel from writing connect_ or signalling the event after the destructor has closed them.
      if (WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0) {
        CancelIoEx(pipe_, &connect_);
        DWORD n = 0;
        GetOverlappedResult(pipe_, &connect_, &n, TRUE);
        return;
      }
      // The count is raised before the script runs, so Accepted shows that a client opened the
      // pipe even when the script receives nothing.
      ++accepted_;
      // The connection closes the handle.
      PipeConnection conn(reinterpret_cast<std::intptr_t>(std::exchange(pipe_, INVALID_HANDLE_VALUE)));
      // Only this thread writes received_; the test reads it only after Stop has joined the
      // thread.
      script(conn, received_);
      // Closing after the script lets the client see the end of the stream, which is how the
      // truncated-answer cases reach the client.
      conn.Close();
    });
  }
  // Stop runs first so that the task has ended before its handles are closed. pipe_ is still valid
  // here only if no client was ever accepted.
  ~ScriptedPipeDevice() {
    Stop();
    if (pipe_ != INVALID_HANDLE_VALUE) CloseHandle(pipe_);
    CloseHandle(connected_);
    CloseHandle(stop_);
  }
  ScriptedPipeDevice(const ScriptedPipeDevice&) = delete;
  ScriptedPipeDevice& operator=(const ScriptedPipeDevice&) = delete;
  // Ends the wait for a client and waits for the script to end; afterwards Received and
  // Accepted are final.
  void Stop() {
    // Stop is idempotent: the task is not joinable after a failed constructor or an earlier Stop.
    // Once a client is accepted, stop_ no longer matters, and the join waits until the script ends
    // on its own, for example when the client closes its end.
    if (task_.joinable()) {
      SetEvent(stop_);
      task_.join();
    }
  }
  const std::string& ListenError() const { return error_; }
  const std::string& Folder() const { return folder_; }
  const std::string& Received() const { return received_; }
  int Accepted() const { return accepted_; }

  // Reads until the request's blank line or the client's end.
  static void ReadRequest(PipeConnection& c, std::string& received) {
    std::uint8_t buf[4096];
    // The loop stops once the text read so far ends in a blank line, e.g. after "get=1\n\n". It
    // also stops on a failed read, which includes the client closing its end. Reads append to
    // whatever received already holds.
    while (!received.ends_with("\n\n")) {
      auto n = c.Read(buf);
      if (!n.ok()) return;
      received.append(reinterpret_cast<char*>(buf), *n);
    }
  }
  // Reads until the client closes its end.
  static void AwaitClose(PipeConnection& c, std::string& received) {
    // This keeps everything the client sends and never answers. It is used where the device must
    // stay silent until the client gives up.
    std::uint8_t buf[4096];
    for (;;) {
      auto n = c.Read(buf);
      if (!n.ok()) return;
      received.append(reinterpret_cast<char*>(buf), *n);
    }
  }

 private:
  std::string folder_;
  std::string error_;
  HANDLE pipe_ = INVALID_HANDLE_VALUE;
  // Both events are manual-reset and are created before the constructor body runs, so the task and
  // the destructor can always use them.
  HANDLE connected_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE stop_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  // This must outlive the pending connect; the task waits for a cancelled connect to complete
  // before returning.
  OVERLAPPED connect_{};
  std::string received_;
  // The count is atomic because the task writes it while the test thread may read it.
  std::atomic<int> accepted_{0};
  std::jthread task_;
};

WgDeviceConfig smallSet() {
  return WgDeviceConfig{
      .privateKey = key(1),
      .listenPort = 51820,
      .peers = {{.publicKey = key(2),
                 .endpoint = WgEndpoint{*ip::Addr::Parse("192.0.2.1"), 51820},
                 .keepalive = 5s,
                 .replaceAllowedIps = true,
                 .allowedIps = {prefix("10.1.0.5/24")}},
                {.publicKey = key(3), .remove = true}}};
}

// The key byte wraps at 256, so for n above 256 keys repeat; with 3000 peers, peer 300 gets
// key(44). The request still has one peer section for each i.
WgDeviceConfig manyPeers(int n) {
  WgDeviceConfig c{.privateKey = key(1), .listenPort = 51820};
  for (int i = 0; i < n; ++i) {
    c.peers.push_back(WgPeerConfig{.publicKey = key(static_cast<std::uint8_t>(i)),
                                   .endpoint = WgEndpoint{*ip::Addr::Parse("10.9.0.1"), 51000},
                                   .keepalive = 5s,
                                   .replaceAllowedIps = true,
                                   .allowedIps = {prefix("10.1.0.5/32"), prefix("10.2.0.0/24")}});
  }
  return c;
}

// The answer follows the get format: device fields, then peer fields after public_key, then
// errno=0 and a blank line. The handshake is split into seconds and nanoseconds.
const std::string kGetAnswer = "private_key=" + hexKey(7) + "\nlisten_port=4500\npublic_key=" + hexKey(2) +
                               "\nendpoint=[2001:db8::1]:51820\nlast_handshake_time_sec=1700000000\n"
                               "last_handshake_time_nsec=5\nrx_bytes=100\ntx_bytes=200\n"
                               "persistent_keepalive_interval=25\nallowed_ip=10.1.0.2/32\nerrno=0\n\n";

TEST(WireGuardPipeTest, DeviceOnAPipeOfTheSystemOrTheAdministratorsIsSetAndRead) {
  const std::string expectedSet = "set=1\nprivate_key=" + hexKey(1) + "\nlisten_port=51820\npublic_key=" +
                                  hexKey(2) +
                                  "\nendpoint=192.0.2.1:51820\npersistent_keepalive_interval=5\n"
                                  "replace_allowed_ips=true\nallowed_ip=10.1.0.0/24\npublic_key=" +
                                  hexKey(3) + "\nremove=true\n\n";
  // Each device serves only one connection, so the set and the get each get a fresh device, for
  // both accepted owners.
  for (const char* owner : {kSystem, kAdministrators}) {
    SCOPED_TRACE(owner);
    {
      ScriptedPipeDevice device(pipeFolder(), "qnuser", owner, [](PipeConnection& c, std::string& got) {
        ScriptedPipeDevice::ReadRequest(c, got);
        (void)c.Write("errno=0\n\n");
      });
      ASSERT_EQ(device.ListenError(), "");
      auto control = NewWireGuardControl({.socketFolder = device.Folder()});
      Status set = control->ConfigureDevice("qnuser", smallSet());
      EXPECT_TRUE(set.ok()) << set.error().Text();
      // The join makes Received final before it is compared.
      device.Stop();
      EXPECT_EQ(device.Received(), expectedSet);
    }
    {
      ScriptedPipeDevice device(pipeFolder(), "qnuser", owner, [](PipeConnection& c, std::string& got) {
        ScriptedPipeDevice::ReadRequest(c, got);
        (void)c.Write(kGetAnswer);
      });
      ASSERT_EQ(device.ListenError(), "");
      auto dev = NewWireGuardControl({.socketFolder = device.Folder()})->ReadDevice("qnuser");
      ASSERT_TRUE(dev.ok()) << dev.error().Text();
      device.Stop();
      EXPECT_EQ(device.Received(), "get=1\n\n");
      EXPECT_EQ(dev->name, "qnuser");
      ASSERT_TRUE(dev->privateKey.has_value());
      EXPECT_EQ(*dev->privateKey, key(7));
      EXPECT_EQ(dev->listenPort, 4500);
      ASSERT_EQ(dev->peers.size(), 1u);
      const WgPeer& p = dev->peers[0];
      EXPECT_EQ(p.publicKey, key(2));
      ASSERT_TRUE(p.endpoint.has_value());
      EXPECT_EQ(p.endpoint->String(), "[2001:db8::1]:51820");
      // The 5 ns are added before the conversion to WallTime's duration, matching how the two
      // handshake fields are combined.
      EXPECT_EQ(p.lastHandshake.time_since_epoch(),
                std::chrono::duration_cast<WallTime::duration>(std::chrono::seconds(1700000000) +
                                                               std::chrono::nanoseconds(5)));
      EXPECT_EQ(p.rxBytes, 100);
      EXPECT_EQ(p.txBytes, 200);
      EXPECT_EQ(p.keepalive, 25s);
      EXPECT_EQ(p.allowedIps, std::vector<ip::Prefix>{prefix("10.1.0.2/32")});
    }
  }
}

TEST(WireGuardPipeTest, PipeOfAnyOtherOwnerIsRefusedBeforeAByteIsSent) {
  struct Case {
    const char* owner;
    const char* sid;
  } cases[] = {{kUsers, "S-1-5-32-545"}, {kSomeUser, "S-1-5-21-1-2-3-1001"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.owner);
    // Both a set and a get must fail before sending anything.
    for (bool read : {false, true}) {
      ScriptedPipeDevice device(pipeFolder(), "qnuser", c.owner, [](PipeConnection& conn, std::string& got) {
        ScriptedPipeDevice::AwaitClose(conn, got);
      });
      ASSERT_EQ(device.ListenError(), "");
      auto control = NewWireGuardControl({.socketFolder = device.Folder()});
      // The error must carry the permission kind, the owner's SID and the words "nothing was
      // sent".
      Status result = read ? statusOf(control->ReadDevice("qnuser")) : control->ConfigureDevice("qnuser", smallSet());
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error().kind(), ErrorKind::kPermission) << result.error().Text();
      EXPECT_NE(result.error().Text().find(c.sid), std::string::npos) << result.error().Text();
      EXPECT_NE(result.error().Text().find("nothing was sent"), std::string::npos) << result.error().Text();
      device.Stop();
      // Together the two checks show that the client opened the pipe to read its owner, and wrote
      // nothing to it.
      EXPECT_EQ(device.Accepted(), 1) << "the pipe was opened and its owner read";
      EXPECT_EQ(device.Received(), "") << "the private key must not reach a pipe of another owner";
    }
  }
}

TEST(WireGuardPipeTest, BrokenAnswersAreErrorsOfTheirKind) {
  struct Case {
    const char* what;
    bool read;  // a get, else a set
    ScriptedPipeDevice::Script script;
    ErrorKind kind;
    const char* text;
    // This long default keeps every case except the stalled device from ending on the deadline.
    std::chrono::milliseconds progress = 30000ms;
  } cases[] = {
      {"a refused set", false,
       [](PipeConnection& c, std::string& got) {
         ScriptedPipeDevice::ReadRequest(c, got);
         (void)c.Write("errno=22\n\n");
       },
       ErrorKind::kIo, "request refused (errno=22)"},
      {"a device that closes in the middle of its answer", true,
       [](PipeConnection& c, std::string& got) {
         // The answer is cut off in the middle of a line with no blank line. The script then
         // returns and the connection closes, so the client sees an early end rather than a
         // malformed line.
         ScriptedPipeDevice::ReadRequest(c, got);
         (void)c.Write("listen_port=4500\npublic_key=" + hexKey(2) + "\nrx_bytes=1");
       },
       ErrorKind::kClosed, "connection closed before the answer ended"},
      {"a device that closes before it answers", false,
       [](PipeConnection& c, std::string& got) { ScriptedPipeDevice::ReadRequest(c, got); }, ErrorKind::kClosed,
       "connection closed before the answer ended"},
      {"a malformed answer", true,
       [](PipeConnection& c, std::string& got) {
         // "many" is not a port number, and the error names the field that failed to parse.
         ScriptedPipeDevice::ReadRequest(c, got);
         (void)c.Write("listen_port=many\nerrno=0\n\n");
       },
       ErrorKind::kDecode, "malformed answer (listen_port)"},
      {"an answer without errno", false,
       [](PipeConnection& c, std::string& got) {
         // The answer ends properly but has no errno line, and that is reported as a decode error.
         ScriptedPipeDevice::ReadRequest(c, got);
         (void)c.Write("listen_port=4500\n\n");
       },
       ErrorKind::kDecode, "malformed answer (errno)"},
      // Only a device that has stopped ends an exchange; this one never answers.
      {"a device that stops answering", true,
       [](PipeConnection& c, std::string& got) { ScriptedPipeDevice::AwaitClose(c, got); },
       ErrorKind::kDeadlineExceeded, "no progress for 300 ms", 300ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedPipeDevice device(pipeFolder(), "qnuser", kSystem, c.script);
    ASSERT_EQ(device.ListenError(), "");
    // Only the stalled case shortens the progress timeout, to 300 ms, which the expected error
    // text repeats.
    auto control = NewWireGuardControl({.socketFolder = device.Folder(), .progressTimeout = c.progress});
    Status result = c.read ? statusOf(control->ReadDevice("qnuser"))
                           : control->ConfigureDevice("qnuser", smallSet());
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().kind(), c.kind) << result.error().Text();
    EXPECT_NE(result.error().Text().find(c.text), std::string::npos) << result.error().Text();
  }
}

// A request far larger than the pipe's buffer: the answer is read while it is written, both
// when the device takes it all and when it refuses a line early and stops reading.
TEST(WireGuardPipeTest, LongRequestIsWrittenWhileTheAnswerIsRead) {
  WgDeviceConfig big = manyPeers(3000);
  const std::string request = WgSetRequest(big);
  // This check makes sure the request really is many times larger than the pipe's 64 KiB buffers.
  ASSERT_GT(request.size(), 500'000u);
  {
    ScriptedPipeDevice device(pipeFolder(), "qnuser", kSystem, [](PipeConnection& c, std::string& got) {
      ScriptedPipeDevice::ReadRequest(c, got);
      (void)c.Write("errno=0\n\n");
    });
    ASSERT_EQ(device.ListenError(), "");
    Status set = NewWireGuardControl({.socketFolder = device.Folder()})->ConfigureDevice("qnuser", big);
    EXPECT_TRUE(set.ok()) << set.error().Text();
    device.Stop();
    // The request must arrive whole and byte for byte, even though it is far larger than the
    // pipe's buffers.
    EXPECT_EQ(device.Received(), request);
  }
  {
    ScriptedPipeDevice device(pipeFolder(), "qnuser", kSystem, [](PipeConnection& c, std::string& got) {
      // The device reads at most 4096 bytes, answers with a refusal and closes without reading the
      // rest. The client must still report the refusal and not a failed write.
      std::uint8_t head[4096];
      if (auto n = c.Read(head); n.ok()) got.append(reinterpret_cast<char*>(head), *n);
      (void)c.Write("errno=22\n\n");
    });
    ASSERT_EQ(device.ListenError(), "");
    Status set = NewWireGuardControl({.socketFolder = device.Folder()})->ConfigureDevice("qnuser", big);
    ASSERT_FALSE(set.ok());
    EXPECT_EQ(set.error().kind(), ErrorKind::kIo) << set.error().Text();
    EXPECT_NE(set.error().Text().find("request refused (errno=22)"), std::string::npos) << set.error().Text();
  }
}

// The driver's adapters come first: a device that both know is the adapter, and only a device
// the driver does not know is looked for on the pipes.
TEST(WireGuardPipeTest, TheDriverIsAskedFirstAndThePipesAfter) {
  // Both pipes go in one folder, so the control searches the same place for every name.
  const std::string folder = pipeFolder();
  auto answerGet = [](PipeConnection& c, std::string& got) {
    ScriptedPipeDevice::ReadRequest(c, got);
    (void)c.Write("listen_port=4500\nerrno=0\n\n");
  };
  TunnelInterfaceConfig cfg;
  cfg.privateKey = key(9);
  cfg.listenPort = 51820;
  // The driver adapter listens on 51820 while its pipe namesake answers 4500, so the port read
  // back shows which one answered.
  auto tunnel = StartTunnel("qntunnel", cfg);
  ASSERT_TRUE(tunnel.ok()) << tunnel.error().Text();
  ScriptedPipeDevice shadow(folder, "qntunnel", kSystem, answerGet);
  ScriptedPipeDevice user(folder, "qnuser", kSystem, answerGet);
  ASSERT_EQ(shadow.ListenError(), "");
  ASSERT_EQ(user.ListenError(), "");
  auto control = NewWireGuardControl({.socketFolder = folder});

  auto adapter = control->ReadDevice("qntunnel");
  ASSERT_TRUE(adapter.ok()) << adapter.error().Text();
  EXPECT_EQ(adapter->listenPort, 51820);
  auto onPipe = control->ReadDevice("qnuser");
  ASSERT_TRUE(onPipe.ok()) << onPipe.error().Text();
  EXPECT_EQ(onPipe->listenPort, 4500);
  auto none = control->ReadDevice("qnnone");
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(none.error().HasKind(ErrorKind::kNotFound)) << none.error().Text();
  // An unknown name gives kNotFound for a set as well as a read; an empty configuration creates no
  // device.
  EXPECT_TRUE(control->ConfigureDevice("qnnone", WgDeviceConfig{}).error().HasKind(ErrorKind::kNotFound));

  // The pipe answered once, so its script has ended and its count is final.
  user.Stop();
  EXPECT_EQ(user.Accepted(), 1);
  EXPECT_EQ(shadow.Accepted(), 0) << "the adapter of that name was there: its pipe namesake is never asked";
  (*tunnel)->Stop();
}

}  // namespace
}  // namespace qn::platform
