// The device control against the in-memory fake and against a real wireguard-go device: both
// must give the same answers, so that unit tests on the fake say something about the real one.
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <random>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "internal/platform/wireguard_device.h"
#include "internal/util/types/base64.h"
#include "tests/support/wait.h"
#include "tests/wireguard/netns_fixture.h"

namespace qn::platform {
namespace {

using namespace std::chrono_literals;
using qn::testing::NetNs;
using qn::testing::RunIn;

// Deterministic per index: the generator is seeded with 1000 + i, so testKey(i) is the same key on
// every call, which lets observed() map device keys back to their index. The two lines after the
// fill apply the usual Curve25519 clamping.
WgKey testKey(int i) {
  std::mt19937 gen(static_cast<unsigned>(1000 + i));
  WgKey k{};
  for (auto& b : k) b = static_cast<std::uint8_t>(gen());
  k[0] &= 248;
  k[31] = static_cast<std::uint8_t>((k[31] & 127) | 64);
  return k;
}

// Both helpers dereference the parse result, so they are only for literal text known to parse.
ip::Prefix prefix(const char* text) { return *ip::Prefix::Parse(text); }
WgEndpoint endpoint(const char* addr, std::uint16_t port) { return {*ip::Addr::Parse(addr), port}; }

using RealDevice = qn::testing::WireGuardGo;

// A peer in comparable form: key is a testKey index, and keepalive is in seconds (a 5s setting is
// expected as 5).
struct ExpectedPeer {
  int key;
  std::string endpoint;  // "" for none
  std::vector<std::string> allowed;
  int keepalive = 0;
};

struct Step {
  const char* what;
  WgDeviceConfig config;
  std::vector<ExpectedPeer> peers;  // the device's peers afterwards, in any order
};

// The steps run in order on one device, each starting from the state the previous one left. Later
// steps omit the private key and port, yet both are expected to stay.
std::vector<Step> scenario() {
  WgPeerConfig a{.publicKey = testKey(1),
                 .endpoint = WgEndpoint{*ip::Addr::Parse("::ffff:10.9.0.1"), 51000},
                 .keepalive = 5s,
                 .replaceAllowedIps = true,
                 .allowedIps = {prefix("10.1.0.5/32"), prefix("10.2.0.7/24")}};
  WgPeerConfig b{.publicKey = testKey(2),
                 .endpoint = endpoint("fd00::2", 51001),
                 .keepalive = 5s,
                 .replaceAllowedIps = true,
                 .allowedIps = {prefix("fd10::/64")}};
  // No endpoint and no keepalive: expected back as "" and 0.
  WgPeerConfig c{.publicKey = testKey(3), .replaceAllowedIps = true, .allowedIps = {prefix("10.3.0.1/32")}};
  WgPeerConfig aMoved{.publicKey = testKey(1),
                      .endpoint = endpoint("10.9.0.9", 52000),
                      .keepalive = 5s,
                      .replaceAllowedIps = true,
                      .allowedIps = {prefix("10.4.0.0/16")}};
  WgPeerConfig bRemoved{.publicKey = testKey(2), .remove = true};
  // replaceAllowedIps is left false and no endpoint is given. The prefix must be added to the
  // existing one, and the endpoint from the previous step kept.
  WgPeerConfig aMore{.publicKey = testKey(1), .allowedIps = {prefix("10.5.0.1/32")}};
  // testKey(9) is never added, so removing it must leave both remaining peers as they were.
  WgPeerConfig unknownRemoved{.publicKey = testKey(9), .remove = true};
  return {
      {"add three peers with key and port",
       WgDeviceConfig{.privateKey = testKey(0), .listenPort = 42101, .peers = {a, b, c}},
       {{1, "10.9.0.1:51000", {"10.1.0.5/32", "10.2.0.0/24"}, 5},
        {2, "[fd00::2]:51001", {"fd10::/64"}, 5},
        {3, "", {"10.3.0.1/32"}, 0}}},
      {"change one, remove one, leave the unnamed one",
       WgDeviceConfig{.peers = {aMoved, bRemoved}},
       {{1, "10.9.0.9:52000", {"10.4.0.0/16"}, 5}, {3, "", {"10.3.0.1/32"}, 0}}},
      {"allowed IPs without replace are added, the endpoint kept",
       WgDeviceConfig{.peers = {aMore}},
       {{1, "10.9.0.9:52000", {"10.4.0.0/16", "10.5.0.1/32"}, 5}, {3, "", {"10.3.0.1/32"}, 0}}},
      {"removing an unknown peer changes nothing",
       WgDeviceConfig{.peers = {unknownRemoved}},
       {{1, "10.9.0.9:52000", {"10.4.0.0/16", "10.5.0.1/32"}, 5}, {3, "", {"10.3.0.1/32"}, 0}}},
  };
}

// Keys are matched against testKey(0) to testKey(9), so an unknown key stays -1. Allowed IPs and
// peers are sorted so that the order of the device's answer does not matter.
std::vector<ExpectedPeer> observed(const WgDevice& dev) {
  std::vector<ExpectedPeer> out;
  for (const auto& p : dev.peers) {
    ExpectedPeer e{-1, p.endpoint ? p.endpoint->String() : "", {}, static_cast<int>(p.keepalive.count())};
    for (int i = 0; i < 10; ++i) {
      if (testKey(i) == p.publicKey) e.key = i;
    }
    for (const auto& a : p.allowedIps) e.allowed.push_back(a.String());
    std::sort(e.allowed.begin(), e.allowed.end());
    out.push_back(e);
  }
  std::sort(out.begin(), out.end(), [](auto& x, auto& y) { return x.key < y.key; });
  return out;
}

// Peers are compared as text, so a failing step prints both peer lists in full.
std::string describe(const std::vector<ExpectedPeer>& peers) {
  std::ostringstream s;
  for (const auto& p : peers) {
    s << "{key " << p.key << " ep '" << p.endpoint << "' ka " << p.keepalive << " ips";
    for (const auto& a : p.allowed) s << " " << a;
    s << "} ";
  }
  return s.str();
}

class WireGuardControlTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    name_ = qn::testing::UniqueName("qnwgt");
    // The fake gets two devices: name_ for the scenario and name_ + "b" beside it.
    if (!GetParam()) {
      auto fake = std::make_shared<FakeWireGuardControl>();
      fake->AddDevice(name_);
      fake->AddDevice(name_ + "b");
      control_ = fake;
      return;
    }
    std::string why = qn::testing::RealDeviceUnavailableReason();
    // An empty reason means a real wireguard-go device can be run; otherwise the real-device
    // instance is skipped.
    if (!why.empty()) GTEST_SKIP() << why;
    ns_ = std::make_unique<NetNs>(qn::testing::UniqueName("qnwgdev"));
    ASSERT_TRUE(ns_->Ok());
    device_ = std::make_unique<RealDevice>(*ns_, name_);
    ASSERT_TRUE(device_->Ready()) << "wireguard-go did not open its control socket";
    control_ = NewWireGuardControl();
  }

  std::string name_;
  std::unique_ptr<NetNs> ns_;
  std::unique_ptr<RealDevice> device_;
  std::shared_ptr<WireGuardControl> control_;
};

TEST_P(WireGuardControlTest, ConfigureNamesPeersAndLeavesOthersAlone) {
  for (const auto& step : scenario()) {
    SCOPED_TRACE(step.what);
    // The private key and listen port come only from the first step and must survive every later
    // step.
    ASSERT_TRUE(control_->ConfigureDevice(name_, step.config).ok());
    auto dev = control_->ReadDevice(name_);
    ASSERT_TRUE(dev.ok()) << dev.error().Text();
    EXPECT_EQ(dev->listenPort, 42101);
    ASSERT_TRUE(dev->privateKey.has_value());
    EXPECT_EQ(*dev->privateKey, testKey(0));
    auto want = step.peers;
    // Sorted like observed() sorts, so the string comparison ignores allowed-IP order.
    for (auto& p : want) std::sort(p.allowed.begin(), p.allowed.end());
    EXPECT_EQ(describe(observed(*dev)), describe(want));
  }
}

TEST_P(WireGuardControlTest, UnknownDeviceIsNotFound) {
  auto read = control_->ReadDevice("qnnodev");
  ASSERT_FALSE(read.ok());
  // Both reading and configuring a missing device must give kNotFound, on the fake as on the real
  // device.
  EXPECT_EQ(read.error().kind(), ErrorKind::kNotFound);
  auto set = control_->ConfigureDevice("qnnodev", WgDeviceConfig{.listenPort = 1});
  ASSERT_FALSE(set.ok());
  EXPECT_EQ(set.error().kind(), ErrorKind::kNotFound);
}

INSTANTIATE_TEST_SUITE_P(Devices, WireGuardControlTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "WireGuardGo" : "Fake"; });

TEST(WireGuardControlRealTest, WgShowReadsWhatWasSet) {
  std::string why = qn::testing::RealDeviceUnavailableReason();
  if (!why.empty()) GTEST_SKIP() << why;
  NetNs ns(qn::testing::UniqueName("qnwgshow"));
  ASSERT_TRUE(ns.Ok());
  std::string name = qn::testing::UniqueName("qnwgs");
  RealDevice dev(ns, name);
  ASSERT_TRUE(dev.Ready());
  auto control = NewWireGuardControl();
  ASSERT_TRUE(control->ConfigureDevice(name, scenario()[0].config).ok());

  // In wg's dump, the first line is the interface (private key first, then public key and listen
  // port). Each following line is a peer, whose fields include public key, endpoint, allowed IPs
  // and keepalive.
  auto shown = RunIn(ns.Name(), {"wg", "show", name, "dump"});
  ASSERT_EQ(shown.exitCode, 0) << shown.err;
  std::istringstream lines(shown.out);
  std::string line;
  std::getline(lines, line);
  EXPECT_EQ(line.substr(0, line.find('\t')), Base64Encode(testKey(0).data(), 32));
  // The tabs on both sides make this match the whole port field rather than part of another
  // number.
  EXPECT_NE(line.find("\t42101\t"), std::string::npos) << line;
  std::map<std::string, std::string> peers;  // key -> "endpoint allowed"
  while (std::getline(lines, line)) {
    std::vector<std::string> f;
    std::istringstream fields(line);
    for (std::string x; std::getline(fields, x, '\t');) f.push_back(x);
    ASSERT_GE(f.size(), 8u) << line;
    // Peer fields: 0 is the public key, 2 the endpoint, 3 the allowed IPs (comma-separated) and 7
    // the keepalive.
    peers[f[0]] = f[2] + " " + f[3] + " " + f[7];
  }
  EXPECT_EQ(peers[Base64Encode(testKey(1).data(), 32)], "10.9.0.1:51000 10.1.0.5/32,10.2.0.0/24 5");
  EXPECT_EQ(peers[Base64Encode(testKey(2).data(), 32)], "[fd00::2]:51001 fd10::/64 5");
  // "(none)" and "off" are how wg shows a missing endpoint and a disabled keepalive.
  EXPECT_EQ(peers[Base64Encode(testKey(3).data(), 32)], "(none) 10.3.0.1/32 off");
}

TEST(WireGuardControlRealTest, FailedSetKeepsItsEarlierLines) {
  std::string why = qn::testing::RealDeviceUnavailableReason();
  if (!why.empty()) GTEST_SKIP() << why;
  NetNs ns(qn::testing::UniqueName("qnwgpart"));
  ASSERT_TRUE(ns.Ok());
  // Two devices in one namespace, so the second can ask for the port the first holds. A failed set
  // is not rolled back, and its earlier lines stay in effect.
  std::string first = qn::testing::UniqueName("qnwgp"), second = first + "b";
  RealDevice devA(ns, first), devB(ns, second);
  ASSERT_TRUE(devA.Ready() && devB.Ready());
  auto control = NewWireGuardControl();
  ASSERT_TRUE(control->ConfigureDevice(first, WgDeviceConfig{.listenPort = 42102}).ok());
  // The port is taken in this namespace: the set fails after the key line.
  auto set = control->ConfigureDevice(second, WgDeviceConfig{.privateKey = testKey(5), .listenPort = 42102});
  ASSERT_FALSE(set.ok());
  auto read = control->ReadDevice(second);
  ASSERT_TRUE(read.ok()) << read.error().Text();
  ASSERT_TRUE(read->privateKey.has_value());
  EXPECT_EQ(*read->privateKey, testKey(5));
}

TEST(FakeWireGuardControlTest, FailedSetKeepsItsEarlierPeers) {
  FakeWireGuardControl fake;
  fake.AddDevice("qntunnel");
  // Armed as shown, the failure lets the private key and the first peer through but not the
  // second, matching what the real device keeps on a failed set.
  fake.FailNextConfigure("qntunnel", 1, Error("refused"));
  WgDeviceConfig cfg{.privateKey = testKey(0),
                     .peers = {{.publicKey = testKey(1)}, {.publicKey = testKey(2)}}};
  EXPECT_FALSE(fake.ConfigureDevice("qntunnel", cfg).ok());
  auto dev = fake.ReadDevice("qntunnel");
  ASSERT_TRUE(dev.ok());
  EXPECT_EQ(*dev->privateKey, testKey(0));
  ASSERT_EQ(dev->peers.size(), 1u);
  EXPECT_EQ(dev->peers[0].publicKey, testKey(1));
  EXPECT_TRUE(fake.ConfigureDevice("qntunnel", cfg).ok()) << "the failure is for one set only";
}

// A device on a Unix socket of this test that follows a script for one connection.
class ScriptedDevice {
 public:
  // The socket is qnscript.sock inside folder_, so a control pointed at Folder() reaches it as the
  // device named "qnscript".
  explicit ScriptedDevice(std::function<void(int)> script)
      : folder_(std::filesystem::temp_directory_path() / qn::testing::UniqueName("qnwgscript")) {
    std::filesystem::create_directories(folder_);
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", (folder_ / "qnscript.sock").c_str());
    ok_ = ::bind(listener_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 && ::listen(listener_, 4) == 0;
    if (ok_) {
      // Exactly one connection is accepted. The script runs on it, and it is closed once the
      // script returns.
      task_ = std::thread([this, script = std::move(script)] {
        int fd = ::accept(listener_, nullptr, nullptr);
        if (fd < 0) return;
        script(fd);
        ::close(fd);
      });
    }
  }
  ~ScriptedDevice() {
    ::shutdown(listener_, SHUT_RDWR);
    if (task_.joinable()) task_.join();
    ::close(listener_);
    std::filesystem::remove_all(folder_);
  }
  bool Ok() const { return ok_; }
  std::string Folder() const { return folder_.string(); }

  // Reads until the request's blank line, chunk bytes at a time with a pause between reads.
  static void ReadRequest(int fd, std::size_t chunk, std::chrono::milliseconds pause) {
    std::string got;
    std::string buf(chunk, '\0');
    // Only the last 64 bytes are kept: enough to see the closing "\n\n" across chunk boundaries
    // without holding the whole request. A closed or failed connection ends the read early.
    while (!got.ends_with("\n\n")) {
      ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
      if (n <= 0) return;
      got.append(buf.data(), static_cast<std::size_t>(n));
      if (got.size() > 64) got.erase(0, got.size() - 64);
      // The pause after each read slows the reader, so a large request takes several progress
      // limits to deliver.
      std::this_thread::sleep_for(pause);
    }
  }
  // Waits until the other side closes.
  static void AwaitClose(int fd) {
    char c;
    while (::recv(fd, &c, 1, 0) > 0) {
    }
  }
  // MSG_NOSIGNAL turns writing to a closed peer into an error return instead of a SIGPIPE.
  static void Write(int fd, const std::string& text) { ::send(fd, text.data(), text.size(), MSG_NOSIGNAL); }
  // Waits until the other side has read everything written so far, so that the next write
  // reaches it as a piece of its own however busy the machine is.
  static void AwaitRead(int fd) {
    // SIOCOUTQ gives the bytes still queued on this side. A failing ioctl also ends the wait
    // rather than spinning.
    qn::testing::Eventually([fd] {
      int unread = 0;
      return ::ioctl(fd, SIOCOUTQ, &unread) != 0 || unread == 0;
    });
  }

 private:
  std::filesystem::path folder_;
  int listener_ = -1;
  bool ok_ = false;
  std::thread task_;
};

// Every peer carries the same endpoint, keepalive and two prefixes. With 5000 peers the request
// exceeds 900 KB, as asserted below.
WgDeviceConfig manyPeers(int n) {
  WgDeviceConfig c{.privateKey = testKey(0), .listenPort = 42103};
  for (int i = 0; i < n; ++i) {
    c.peers.push_back(WgPeerConfig{.publicKey = testKey(i + 1),
                                   .endpoint = endpoint("10.9.0.1", 51000),
                                   .keepalive = 5s,
                                   .replaceAllowedIps = true,
                                   .allowedIps = {prefix("10.1.0.5/32"), prefix("10.2.0.0/24")}});
  }
  return c;
}

TEST(WireGuardControlProgressTest, ExchangesThatMoveAreNeverCutOff) {
  // Every case takes about three progress limits or more in all; only a pause without a byte
  // either way may end it.
  constexpr auto kLimit = 1000ms;
  // read chooses between reading the device and sending the big set. failure and text give the
  // expected error kind and a fragment of its message.
  struct Case {
    const char* what;
    bool read;  // a get, else a set of many peers
    std::function<void(int)> script;
    std::optional<ErrorKind> failure;  // none: succeeds
    const char* text;
  } cases[] = {
      {"a device that takes a long request slowly", false,
       [](int fd) {
         // 32 KiB reads with 100 ms pauses: 900,000 / 32,768 ≈ 27.5, so at least 28 reads, about
         // 2.8 s in total. Yet no single gap between bytes reaches the 1 s limit.
         ScriptedDevice::ReadRequest(fd, 32 << 10, 100ms);
         ScriptedDevice::Write(fd, "errno=0\n\n");
       },
       std::nullopt, ""},
      {"a device that gives a long answer slowly", true,
       [](int fd) {
         ScriptedDevice::ReadRequest(fd, 4096, 0ms);
         ScriptedDevice::Write(fd, "listen_port=42103\n");
         for (int i = 1; i <= 30; ++i) {
           ScriptedDevice::Write(fd, "public_key=" + HexEncode(testKey(i).data(), 32) + "\n");
           std::this_thread::sleep_for(100ms);
         }
         ScriptedDevice::Write(fd, "errno=0\n\n");
       },
       std::nullopt, ""},
      {"a device that answers in pieces that split its lines and keeps the connection open", true,
       [](int fd) {
         ScriptedDevice::ReadRequest(fd, 4096, 0ms);
         std::string answer = "listen_port=42103\n";
         for (int i = 1; i <= 30; ++i) answer += "public_key=" + HexEncode(testKey(i).data(), 32) + "\n";
         answer += "errno=0\n\n";
         // 97-byte pieces end in the middle of lines. AwaitRead makes each piece arrive on its
         // own.
         for (std::size_t at = 0; at < answer.size(); at += 97) {
           ScriptedDevice::Write(fd, answer.substr(at, 97));
           ScriptedDevice::AwaitRead(fd);
         }
         // A device serves further requests on the same connection: the read ends at the
         // blank line, not when the device closes.
         ScriptedDevice::AwaitClose(fd);
       },
       std::nullopt, ""},
      {"a device that stops answering", true,
       [](int fd) {
         // The request is read but never answered while the connection stays open, so only the
         // progress limit can end the read.
         ScriptedDevice::ReadRequest(fd, 4096, 0ms);
         ScriptedDevice::AwaitClose(fd);
       },
       ErrorKind::kDeadlineExceeded, "no progress for 1000 ms"},
      {"a device that refuses a line while the request is still being written", false,
       [](int fd) {
         // Takes just one piece of the large request and refuses at once. The control must report
         // the refusal rather than fail while still writing.
         char head[4096];
         (void)::recv(fd, head, sizeof head, 0);
         ScriptedDevice::Write(fd, "errno=22\n\n");
       },
       ErrorKind::kIo, "request refused (errno=22)"},
  };
  WgDeviceConfig big = manyPeers(5000);
  ASSERT_GT(WgSetRequest(big).size(), 900'000u) << "the request must outlast the limit";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedDevice device(c.script);
    ASSERT_TRUE(device.Ok());
    // The device name "qnscript" matches the socket in the folder, and the 1 s progress limit
    // applies to every case.
    auto control = NewWireGuardControl({.socketFolder = device.Folder(), .progressTimeout = kLimit});
    Status result = Ok();
    std::size_t peers = 0;
    if (c.read) {
      auto dev = control->ReadDevice("qnscript");
      if (dev.ok()) peers = dev->peers.size();
      result = dev.ok() ? Ok() : Status(dev.error());
    } else {
      result = control->ConfigureDevice("qnscript", big);
    }
    if (!c.failure) {
      ASSERT_TRUE(result.ok()) << result.error().Text();
      if (c.read) {
        // The answer has 30 public_key lines, so 30 peers.
        EXPECT_EQ(peers, 30u);
      }
      continue;
    }
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().kind(), *c.failure) << result.error().Text();
    EXPECT_NE(result.error().Text().find(c.text), std::string::npos) << result.error().Text();
  }
}

TEST(WireGuardAnswerTest, HandshakeTimesOutsideATimePointAreRefused) {
  std::string key = "public_key=" + HexEncode(testKey(1).data(), 32) + "\n";
  // sec and nsec are sent as text. A value below zero, an nsec of a full second or more, or a time
  // past what a signed 64-bit nanosecond count holds must be refused.
  struct Case {
    const char* sec;
    const char* nsec;
    bool ok;
    std::int64_t wantSec;  // of the parsed time, when ok
  } cases[] = {
      {"0", "0", true, 0},
      {"1700000000", "999999999", true, 1700000000},
      {"9223372035", "0", true, 9223372035},
      {"9300000000", "0", false, 0},  // past what a nanosecond count holds
      {"9223372036", "854775807", false, 0},
      {"-1", "0", false, 0},
      {"1700000000", "-1", false, 0},
      {"1700000000", "1000000000", false, 0},
      {"99999999999999999999", "0", false, 0},  // not even a 64-bit number
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.sec) + "." + c.nsec);
    // The answer gives one peer with the handshake time under test, followed by rx_bytes, so a
    // refused time stops the parse before the byte count is used.
    std::string answer = key + "last_handshake_time_sec=" + c.sec + "\nlast_handshake_time_nsec=" + c.nsec +
                         "\nrx_bytes=7\nerrno=0\n\n";
    auto dev = ParseWgGetAnswer("qntunnel", answer);
    if (!c.ok) {
      ASSERT_FALSE(dev.ok());
      EXPECT_EQ(dev.error().kind(), ErrorKind::kDecode);
      EXPECT_EQ(dev.error().Text().find(c.sec), std::string::npos) << "the value is not echoed";
      continue;
    }
    ASSERT_TRUE(dev.ok()) << dev.error().Text();
    ASSERT_EQ(dev->peers.size(), 1u);
    // Floored to whole seconds, so the nanosecond part of a valid time does not change the
    // compared value.
    EXPECT_EQ(std::chrono::floor<std::chrono::seconds>(dev->peers[0].lastHandshake.time_since_epoch()).count(),
              c.wantSec);
    EXPECT_EQ(dev->peers[0].rxBytes, 7);
  }
}

// Peer keys are shortened to their first 8 hex characters, and a missing private key or endpoint
// shows as "-".
std::string describeDevice(const WgDevice& dev) {
  std::ostringstream s;
  s << "key " << (dev.privateKey ? HexEncode(dev.privateKey->data(), 32) : "-") << " port " << dev.listenPort;
  for (const auto& p : dev.peers) {
    s << " {" << HexEncode(p.publicKey.data(), 32).substr(0, 8) << " ep " << (p.endpoint ? p.endpoint->String() : "-")
      << " hs " << p.lastHandshake.time_since_epoch().count() << " rx " << p.rxBytes << " tx " << p.txBytes << " ka "
      << p.keepalive.count() << " ips";
    for (const auto& a : p.allowedIps) s << " " << a.String();
    s << "}";
  }
  return s.str();
}

// A read is taken as it arrives, in pieces that may end anywhere, also inside a line: every
// split reads as the whole answer does, and what decides a failure (the errno line first,
// then the first malformed line) is the same whatever the pieces.
TEST(WireGuardAnswerTest, AnAnswerInPiecesReadsAsTheWhole) {
  std::string k0 = HexEncode(testKey(0).data(), 32), k1 = HexEncode(testKey(1).data(), 32),
              k2 = HexEncode(testKey(2).data(), 32);
  std::string twoPeers = "private_key=" + k0 + "\nlisten_port=42101\nfwmark=0\npublic_key=" + k1 +
                         "\nprotocol_version=1\nendpoint=[fd00::2]:51000\nlast_handshake_time_sec=1700000000\n"
                         "last_handshake_time_nsec=5\ntx_bytes=9\nrx_bytes=7\npersistent_keepalive_interval=5\n"
                         "allowed_ip=10.1.0.5/32\nallowed_ip=10.2.0.0/24\npublic_key=" + k2 +
                         "\nlast_handshake_time_sec=0\nlast_handshake_time_nsec=0\nallowed_ip=fd10::/64\nerrno=0\n\n";
  struct Case {
    const char* what;
    std::string answer;
    std::optional<ErrorKind> failure;  // none: read
    const char* text;                  // in the failure's text
    std::string device;                // what is read, when it succeeds
  } cases[] = {
      {"two peers", twoPeers, std::nullopt, "",
       "key " + k0 + " port 42101 {" + k1.substr(0, 8) +
           " ep [fd00::2]:51000 hs 1700000000000000005 rx 7 tx 9 ka 5 ips 10.1.0.5/32 10.2.0.0/24} {" +
           k2.substr(0, 8) + " ep - hs 0 rx 0 tx 0 ka 0 ips fd10::/64}"},
      {"a refusal decides before a malformed line", "public_key=zz\nerrno=22\n\n", ErrorKind::kIo,
       "request refused (errno=22)", ""},
      {"the first malformed line", "public_key=" + k1 + "\nendpoint=nowhere\nrx_bytes=x\nerrno=0\n\n",
       ErrorKind::kDecode, "(endpoint)", ""},
      {"a handshake time of the last peer", "public_key=" + k1 + "\nlast_handshake_time_sec=-1\nerrno=0\n\n",
       ErrorKind::kDecode, "(last_handshake_time)", ""},
      {"no errno line", "public_key=" + k1 + "\n\n", ErrorKind::kDecode, "(errno)", ""},
      {"what follows the blank line is not read", "listen_port=1\nerrno=0\n\npublic_key=zz\nerrno=1\n\n",
       std::nullopt, "", "key - port 1"},
  };
  for (const auto& c : cases) {
    // Piece sizes run from one byte to the whole answer, so splits fall inside keys, values and
    // the final blank line.
    for (std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{7}, std::size_t{64}, std::size_t{65},
                              c.answer.size()}) {
      SCOPED_TRACE(std::string(c.what) + ", pieces of " + std::to_string(piece));
      WgGetAnswerReader reader("qntunnel");
      bool done = false;
      // Feeding stops once Feed reports the blank line. With the whole answer in a single piece,
      // the text after the blank line arrives in that same piece and must be ignored by the
      // reader.
      for (std::size_t at = 0; at < c.answer.size() && !done; at += piece) {
        done = reader.Feed(std::string_view(c.answer).substr(at, piece));
      }
      EXPECT_TRUE(done) << "the blank line ends the answer";
      auto dev = reader.Finish();
      if (c.failure) {
        ASSERT_FALSE(dev.ok());
        EXPECT_EQ(dev.error().kind(), *c.failure);
        EXPECT_NE(dev.error().Text().find(c.text), std::string::npos) << dev.error().Text();
        continue;
      }
      ASSERT_TRUE(dev.ok()) << dev.error().Text();
      EXPECT_EQ(describeDevice(*dev), c.device);
    }
    // The one-shot parser must agree with the piecewise reader on success and on the device read.
    auto whole = ParseWgGetAnswer("qntunnel", c.answer);
    ASSERT_EQ(whole.ok(), !c.failure) << c.what;
    if (whole.ok()) {
      EXPECT_EQ(describeDevice(*whole), c.device) << c.what;
    }
  }
}

// The Windows driver's 100-ns ticks since 1601 pass the same range check as the text form.
TEST(WireGuardAnswerTest, DriverHandshakeTicksOutsideATimePointAreRefused) {
  constexpr std::uint64_t kEpoch = 116444736000000000ULL;  // 1970 in ticks
  constexpr std::uint64_t kSecond = 10'000'000;
  // Ticks are 100 ns each. A time must be no earlier than 1970 and fit a signed 64-bit nanosecond
  // count, apart from 0, which means no handshake yet.
  struct Case {
    const char* what;
    std::uint64_t ticks;
    bool ok;
    std::int64_t wantNanos;  // since 1970, when ok
  } cases[] = {
      {"none yet", 0, true, 0},
      {"1970 itself", kEpoch, true, 0},
      {"a recent one", kEpoch + 1700000000 * kSecond + 7, true, 1700000000LL * 1'000'000'000 + 700},
      {"last second a nanosecond count holds", kEpoch + 9223372035 * kSecond, true, 9223372035LL * 1'000'000'000},
      {"past what a nanosecond count holds", kEpoch + 9223372036 * kSecond, false, 0},
      {"largest tick count", ~std::uint64_t{0}, false, 0},
      {"before 1970", kEpoch - 1, false, 0},
      {"1601", 1, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Worked example: kEpoch + 1700000000 s of ticks + 7 ticks gives 1700000000 s and 7 × 100 =
    // 700 ns since 1970.
    auto t = WgHandshakeFromTicks(c.ticks);
    ASSERT_EQ(t.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(std::chrono::duration_cast<std::chrono::nanoseconds>(t->time_since_epoch()).count(), c.wantNanos);
    }
    // The text form of the same time reads the same, or is refused the same.
    if (c.ticks >= kEpoch) {
      // The ticks after 1970 are split into whole seconds and a remainder, each remaining tick
      // being 100 ns. This gives the sec and nsec pair the text form carries.
      std::uint64_t since = c.ticks - kEpoch;
      auto text = WgHandshakeTime(static_cast<std::int64_t>(since / kSecond),
                                  static_cast<std::int64_t>(since % kSecond) * 100);
      EXPECT_EQ(text, t);
    }
  }
}

}  // namespace
}  // namespace qn::platform
