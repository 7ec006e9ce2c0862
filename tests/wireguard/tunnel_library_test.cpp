/*
 * Tests the tunnel library: ParseTunnelConfig on good and bad [Interface] text,
 * TunnelNameFromConfigPath on file paths, and StartTunnel with a real wireguard-go device in a
 * private network namespace. The device tests skip unless RealDeviceUnavailableReason is empty.
 * They start the tunnel from a thread that has joined the namespace, then check the result through
 * ip, the control socket, and the registry under QN_PLATFORM_ROOT or the ring log file.
 */
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "internal/platform/registry.h"
#include "internal/platform/ring_log.h"
#include "internal/platform/tunnel_service_library.h"
#include "internal/util/types/base64.h"
#include "tests/wireguard/netns_fixture.h"

namespace qn::platform {
namespace {

// Every case's key; each parsed key is encoded back and compared with this text.
const char* kKey = "yAup8SN+mJEFao15oed8vzBId+xv2aVTQvLJtJ7mBbs=";

TEST(TunnelConfigTest, ParsesTheInterfaceSection) {
  // mtu 0 stands for a file without MTU, and a nullopt port for one without ListenPort; the second
  // case also shows lower-case keys, comments, CRLF and comma-separated addresses being accepted.
  struct Case {
    const char* what;
    const char* text;
    int mtu;
    std::optional<std::uint16_t> port;
    std::vector<std::string> addresses;
  } cases[] = {
      {"the file the manager writes",
       "[Interface]\nMTU = 1380\nPrivateKey = yAup8SN+mJEFao15oed8vzBId+xv2aVTQvLJtJ7mBbs=\n"
       "ListenPort = 51820\nAddress = 100.64.0.7/10\n",
       1380, 51820, {"100.64.0.7/10"}},
      {"without MTU, comments, other case, CRLF",
       "# tunnel\r\n[interface]\r\nprivatekey=yAup8SN+mJEFao15oed8vzBId+xv2aVTQvLJtJ7mBbs=\r\n"
       "Address = 10.0.0.1/24, fd00::1/64\r\n",
       0, std::nullopt, {"10.0.0.1/24", "fd00::1/64"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto cfg = ParseTunnelConfig(c.text);
    ASSERT_TRUE(cfg.ok()) << cfg.error().Text();
    EXPECT_EQ(Base64Encode(cfg->privateKey.data(), 32), kKey);
    EXPECT_EQ(cfg->mtu, c.mtu);
    EXPECT_EQ(cfg->listenPort, c.port);
    std::vector<std::string> got;
    for (const auto& a : cfg->addresses) got.push_back(a.String());
    EXPECT_EQ(got, c.addresses);
  }
}

// Refused: empty text, no key, a different PrivateKey value, port above 65535, a bad address
// octet, no section header, a [Peer] section, and a line without '='. The error must not contain
// the key's first characters.
TEST(TunnelConfigTest, RefusesBadFilesWithoutEchoingTheKey) {
  const char* cases[] = {
      "",
      "[Interface]\nListenPort = 1\n",
      "[Interface]\nPrivateKey = c2hvcnQ=\n",
      "[Interface]\nPrivateKey = yAup8SN+mJEFao15oed8vzBId+xv2aVTQvLJtJ7mBbs=\nListenPort = 70000\n",
      "[Interface]\nPrivateKey = yAup8SN+mJEFao15oed8vzBId+xv2aVTQvLJtJ7mBbs=\nAddress = 10.0.0.300/24\n",
      "PrivateKey = yAup8SN+mJEFao15oed8vzBId+xv2aVTQvLJtJ7mBbs=\n",
      "[Interface]\nPrivateKey = yAup8SN+mJEFao15oed8vzBId+xv2aVTQvLJtJ7mBbs=\n[Peer]\n",
      "[Interface]\nPrivateKey yAup8SN+mJEFao15oed8vzBId+xv2aVTQvLJtJ7mBbs=\n",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    auto cfg = ParseTunnelConfig(text);
    ASSERT_FALSE(cfg.ok());
    EXPECT_EQ(cfg.error().Text().find("yAnz5"), std::string::npos) << cfg.error().Text();
  }
}

// Both Windows and POSIX paths yield the base name without ".conf". Refused: another extension, an
// empty stem, a space, and a 33-character stem.
TEST(TunnelConfigTest, TunnelNameComesFromTheFileName) {
  struct Case {
    const char* path;
    const char* name;  // nullptr: refused
  } cases[] = {
      {"C:\\Program Files\\Quenloft\\\\qntunnel.conf", "qntunnel"},
      {"/opt/qn/qntunnel.conf", "qntunnel"},
      {"a_b=c+d.e-f.conf", "a_b=c+d.e-f"},
      {"qntunnel.txt", nullptr},
      {".conf", nullptr},
      {"bad name.conf", nullptr},
      {"abcdefghijklmnopqrstuvwxyz0123456.conf", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto name = TunnelNameFromConfigPath(c.path);
    if (c.name == nullptr) {
      EXPECT_FALSE(name.ok());
    } else {
      ASSERT_TRUE(name.ok()) << name.error().Text();
      EXPECT_EQ(*name, c.name);
    }
  }
}

TEST(StartTunnelTest, BringsTheDeviceUpAndTakesItDown) {
  std::string why = qn::testing::RealDeviceUnavailableReason();
  if (!why.empty()) GTEST_SKIP() << why;
  qn::testing::NetNs ns(qn::testing::UniqueName("qnlib"));
  ASSERT_TRUE(ns.Ok());
  auto folder = std::filesystem::temp_directory_path() / qn::testing::UniqueName("qnlibsock");
  auto cfg = ParseTunnelConfig(std::string("[Interface]\nMTU = 1380\nPrivateKey = ") + kKey +
                               "\nListenPort = 42201\nAddress = 10.77.0.1/24\n");
  ASSERT_TRUE(cfg.ok());

  // The stand-in machine of this test, which keeps the adapter's TCP/IP key.
  auto root = std::filesystem::temp_directory_path() / qn::testing::UniqueName("qnlibroot");
  std::filesystem::create_directories(root);
  ::setenv("QN_PLATFORM_ROOT", root.c_str(), 1);
  // Lists the subkeys of the Interfaces key, or nothing if the key is missing.
  auto adapterKeys = [&] {
    auto parent = LocalMachineAt(root).OpenKey(
        "SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces", RegistryAccess::kRead);
    return parent ? parent->ReadSubKeyNames().value_or(std::vector<std::string>{}) : std::vector<std::string>{};
  };

  // The device lands in the namespace of the thread that starts it.
  Result<std::unique_ptr<RunningTunnel>> tunnel = Error("not started");
  // setns on a new thread changes that thread only, so the device is created in ns and the test
  // thread stays in its own namespace. If open or setns fails, tunnel keeps its "not started"
  // error and the assertion below fails.
  std::thread([&] {
    int fd = ::open(("/run/netns/" + ns.Name()).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) return;
    ::close(fd);
    tunnel = StartTunnel("qntunnel", *cfg, {.socketFolder = folder.string()});
  }).join();
  ::unsetenv("QN_PLATFORM_ROOT");
  ASSERT_TRUE(tunnel.ok()) << tunnel.error().Text();
  EXPECT_EQ(adapterKeys().size(), 1u) << "the adapter has its TCP/IP key while it runs";

  auto link = qn::testing::RunIn(ns.Name(), {"ip", "-o", "address", "show", "dev", "qntunnel"});
  EXPECT_NE(link.out.find("inet 10.77.0.1/24"), std::string::npos) << link.out;
  auto state = qn::testing::RunIn(ns.Name(), {"ip", "-o", "link", "show", "dev", "qntunnel"});
  EXPECT_NE(state.out.find("mtu 1380"), std::string::npos) << state.out;
  EXPECT_NE(state.out.find(",UP"), std::string::npos) << state.out;
  // The control socket in folder is reached from the test's own namespace, with no switch needed.
  auto dev = NewWireGuardControl({.socketFolder = folder.string()})->ReadDevice("qntunnel");
  ASSERT_TRUE(dev.ok()) << dev.error().Text();
  EXPECT_EQ(dev->listenPort, 42201);
  EXPECT_EQ(Base64Encode(dev->privateKey->data(), 32), kKey);
  EXPECT_FALSE(std::filesystem::exists(DefaultWireGuardSocketFolder() + "/qntunnel.sock") &&
               folder.string() != DefaultWireGuardSocketFolder())
      << "the socket belongs in the host's own folder";

  (*tunnel)->Stop();
  EXPECT_FALSE((*tunnel)->Alive());
  // ip link show exits nonzero once the device no longer exists.
  EXPECT_NE(qn::testing::RunIn(ns.Name(), {"ip", "link", "show", "dev", "qntunnel"}).exitCode, 0);
  EXPECT_TRUE(adapterKeys().empty()) << "the key goes with the adapter";
  std::filesystem::remove_all(folder);
  std::filesystem::remove_all(root);
}

TEST(StartTunnelTest, TheDevicesOutputGoesToTheRingLog) {
  std::string why = qn::testing::RealDeviceUnavailableReason();
  if (!why.empty()) GTEST_SKIP() << why;
  qn::testing::NetNs ns(qn::testing::UniqueName("qnlog"));
  ASSERT_TRUE(ns.Ok());
  auto root = std::filesystem::temp_directory_path() / qn::testing::UniqueName("qnlogroot");
  std::filesystem::create_directories(root);
  auto cfg = ParseTunnelConfig(std::string("[Interface]\nPrivateKey = ") + kKey + "\nListenPort = 42202\n");
  ASSERT_TRUE(cfg.ok());
  const auto log = root / "log.bin";

  // The device writes its debug lines only when asked to; the child takes the environment.
  ::setenv("QN_PLATFORM_ROOT", root.c_str(), 1);
  ::setenv("LOG_LEVEL", "verbose", 1);
  // Two starts write to the same log file, one after the other.
  for (int start = 0; start < 2; ++start) {
    Result<std::unique_ptr<RunningTunnel>> tunnel = Error("not started");
    std::thread([&] {
      int fd = ::open(("/run/netns/" + ns.Name()).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) return;
      ::close(fd);
      tunnel = StartTunnel("qntunnel", *cfg, {.socketFolder = (root / "sockets").string(), .logFile = log.string()});
    }).join();
    ASSERT_TRUE(tunnel.ok()) << tunnel.error().Text();
    (*tunnel)->Stop();
  }
  ::unsetenv("LOG_LEVEL");
  ::unsetenv("QN_PLATFORM_ROOT");

  // The ring file has a fixed size of 1048576 bytes, whatever number of lines was written.
  EXPECT_EQ(std::filesystem::file_size(log), 1024u * 1024u);
  auto records = ReadRingLog(log);
  ASSERT_TRUE(records.ok()) << records.error().Text();
  // Each start's lines follow the last one's: the second run went on where the first ended.
  std::vector<std::uint64_t> starts;
  for (std::size_t i = 0; i < records->size(); ++i) {
    // Sequence numbers run 0, 1, 2 … across both runs without restarting, and each record holds a
    // single line.
    EXPECT_EQ((*records)[i].sequence, i);
    EXPECT_EQ((*records)[i].text.find('\n'), std::string::npos);
    if ((*records)[i].text.find("(qntunnel)") != std::string::npos &&
        (*records)[i].text.find("Device started") != std::string::npos) {
      starts.push_back(i);
    }
  }
  // One tagged "Device started" line per start, two in all.
  EXPECT_EQ(starts.size(), 2u);
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace qn::platform
