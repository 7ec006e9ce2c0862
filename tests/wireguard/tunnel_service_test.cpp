// The tunnel configuration file and the tunnel service program's own command line.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "internal/client/util/net_interfaces.h"
#include "internal/client/wireguard/fakes_test.h"
#include "internal/platform/event_log.h"
#include "internal/platform/registry.h"
#include "internal/platform/tunnel_service_library.h"
#include "internal/util/wg-tools/tunnel_service_control.h"
#include "tests/wireguard/netns_fixture.h"

namespace qn {
namespace {

namespace fs = std::filesystem;

models::ClientConfig fileConfig(std::int64_t mtu) {
  models::ClientConfig c;
  c.IpAddress = "100.64.0.7";
  c.Netmask = 10;
  c.ListenPort = 51820;
  c.MTU = mtu;
  return c;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

TEST(TunnelConfigFileTest, OneInterfaceSectionWithAPlaceholderKey) {
  struct Case {
    std::int64_t mtu;
    std::vector<std::string> withoutKey;  // the key line shown as "PrivateKey = *"
  } cases[] = {
      {1380, {"[Interface]", "MTU = 1380", "PrivateKey = *", "ListenPort = 51820", "Address = 100.64.0.7/10"}},
      {0, {"[Interface]", "PrivateKey = *", "ListenPort = 51820", "Address = 100.64.0.7/10"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mtu);
    std::string text = wgtools::GetBasicConfigString(fileConfig(c.mtu));
    EXPECT_EQ(text.back(), '\n');
    auto got = lines(text);
    std::string key;
    for (auto& l : got) {
      if (l.rfind("PrivateKey = ", 0) == 0) {
        key = l.substr(13);
        l = "PrivateKey = *";
      }
    }
    EXPECT_EQ(got, c.withoutKey);
    EXPECT_EQ(key.size(), 44u);
    // The tunnel service reads what the manager writes.
    auto parsed = platform::ParseTunnelConfig(text);
    ASSERT_TRUE(parsed.ok()) << parsed.error().Text();
    EXPECT_EQ(parsed->mtu, c.mtu);
  }
  EXPECT_NE(wgtools::GetBasicConfigString(fileConfig(0)), wgtools::GetBasicConfigString(fileConfig(0)))
      << "every write has a new placeholder key";
}

TEST(TunnelConfigFileTest, WrittenIntoTheInstallationFolderOrLogged) {
  wireguard::testing::RecordingLogger logger;
  auto folder = fs::temp_directory_path() / qn::testing::UniqueName("qnconf");
  fs::create_directories(folder);
  struct Case {
    const char* what;
    bool key, value;
    const char* logged;  // nullptr: written
  } cases[] = {
      {"no key", false, false, "Failed reading registry key: SOFTWARE\\Quenloft"},
      {"no value", true, false, "Failed reading registry value: SOFTWARE\\Quenloft\\ConfigPath"},
      {"written", true, true, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    logger.Clear();
    auto registry = platform::MemoryRegistry();
    if (c.key) {
      auto k = registry.CreateKey("SOFTWARE\\Quenloft");
      ASSERT_TRUE(k.ok());
      if (c.value) {
        ASSERT_TRUE(k->SetStringValue("ConfigPath", folder.string() + "/").ok());
      }
    }
    wgtools::TunnelServiceControl control(logger, {.programPath = "x", .registry = registry});
    control.WriteConfigFile(fileConfig(1380));
    if (c.logged) {
      EXPECT_TRUE(logger.Has("error", c.logged));
      EXPECT_FALSE(fs::exists(folder / "qntunnel.conf"));
    } else {
      EXPECT_TRUE(logger.Lines("error").empty());
      std::ifstream in(folder / "qntunnel.conf");
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      EXPECT_TRUE(platform::ParseTunnelConfig(text).ok());
    }
  }
  fs::remove_all(folder);
}

// The adapter's settings go into the key the system keeps for the adapter, never into a key of
// our own making: a missing adapter or a missing key fails the attempt and leaves no key.
TEST(AdapterSettingsTest, OnlyIntoTheAdaptersOwnKey) {
  qn::testing::NetNs ns(qn::testing::UniqueName("qnkey"));
  if (!ns.Ok()) GTEST_SKIP() << "needs network namespaces";
  const std::string interfaces = "SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces";
  struct Case {
    const char* what;
    bool adapter, key;
  } cases[] = {
      {"no adapter", false, false},
      {"an adapter without its key", true, false},
      {"an adapter with its key", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.adapter) {
      auto added =
          qn::testing::RunIn(ns.Name(), {"ip", "link", "add", "qntunnel", "type", "veth", "peer", "name", "qntpeer"});
      ASSERT_EQ(added.exitCode, 0) << added.err;
    }
    wireguard::testing::RecordingLogger logger;
    auto registry = platform::MemoryRegistry();
    std::string keyPath;
    Status result = Error("not run");
    // The adapter is looked up in the namespace of the calling thread.
    std::thread([&] {
      int fd = ::open(("/run/netns/" + ns.Name()).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) return;
      ::close(fd);
      if (c.adapter) {
        auto luid = clientutil::GetLuid("qntunnel");
        if (!luid) return;
        auto guid = platform::InterfaceLuidToGuid(*luid);
        if (!guid) return;
        keyPath = interfaces + "\\" + clientutil::GuidRegistryText(*guid);
        if (c.key && !registry.CreateKey(keyPath).ok()) return;
      }
      wgtools::TunnelServiceControl control(logger, {.programPath = "x", .registry = registry});
      result = control.configureGeneralRegistryForInterface();
    }).join();
    if (c.adapter) {
      EXPECT_FALSE(keyPath.empty());
    }

    if (c.key) {
      ASSERT_TRUE(result.ok()) << result.error().Text();
      auto key = registry.OpenKey(keyPath, platform::RegistryAccess::kRead);
      ASSERT_TRUE(key.ok());
      EXPECT_EQ(key->GetIntegerValue("RegistrationEnabled").value_or(9), 0u);
      EXPECT_EQ(key->GetIntegerValue("DisableDynamicUpdate").value_or(9), 1u);
      EXPECT_EQ(key->GetIntegerValue("MaxNumberOfAddressesToRegister").value_or(9), 0u);
    } else {
      EXPECT_FALSE(result.ok()) << "the settings went nowhere, yet the attempt succeeded";
      EXPECT_TRUE(logger.Has("error", "Failed opening registry TCP key for interface: "));
      auto parent = registry.OpenKey(interfaces, platform::RegistryAccess::kRead);
      auto made = parent ? parent->ReadSubKeyNames().value_or(std::vector<std::string>{}) : std::vector<std::string>{};
      EXPECT_TRUE(made.empty()) << "a key was made: " << made.front();
    }
    if (c.adapter) qn::testing::RunIn(ns.Name(), {"ip", "link", "del", "qntunnel"});
  }
}

fs::path program() { return fs::read_symlink("/proc/self/exe").parent_path() / "qnTunnelService"; }

class TunnelProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(program())) GTEST_SKIP() << "needs qnTunnelService beside the test";
    root_ = fs::temp_directory_path() / qn::testing::UniqueName("qnprog");
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }
  qn::testing::Ran run(std::vector<std::string> args, bool asService = false) {
    std::vector<std::string> argv = {"env", "QN_PLATFORM_ROOT=" + root_.string()};
    if (asService) argv.push_back("QN_SERVICE_NAME=WireGuardTunnel$qntunnel");
    argv.push_back(program().string());
    argv.insert(argv.end(), args.begin(), args.end());
    return qn::testing::Run(argv);
  }
  std::string events() {
    ::setenv("QN_PLATFORM_ROOT", root_.c_str(), 1);
    std::ifstream in(platform::EventLogPath());
    ::unsetenv("QN_PLATFORM_ROOT");
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  fs::path root_;
};

TEST_F(TunnelProgramTest, CommandLine) {
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* err;
  } cases[] = {
      {{}, 2, "invalid command \n\nusage: "},
      {{"install"}, 2, "invalid command install\n\nusage: "},
      {{"REMOVE"}, 1, "failed to remove qnTunnelService: service WireGuardTunnel$qntunnel is not installed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "no word" : c.args[0]);
    auto r = run(c.args);
    EXPECT_EQ(r.exitCode, c.status);
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
  }
}

TEST_F(TunnelProgramTest, MissingInstallFolderIsReportedAndNothingRuns) {
  struct Case {
    bool key;
    const char* event;
  } cases[] = {
      {false, "Failed reading registry key: SOFTWARE\\\\Quenloft"},
      {true, "Failed reading registry value: SOFTWARE\\\\Quenloft\\\\ConfigPath"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.event);
    fs::remove_all(root_);
    fs::create_directories(root_);
    if (c.key) {
      ASSERT_TRUE(platform::LocalMachineAt(root_).CreateKey("SOFTWARE\\Quenloft").ok());
    }
    auto r = run({"/startTunnel"}, true);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    auto log = events();
    EXPECT_NE(log.find(c.event), std::string::npos) << log;
    EXPECT_NE(log.find("qnTunnelService"), std::string::npos) << log;
  }
}

}  // namespace
}  // namespace qn
