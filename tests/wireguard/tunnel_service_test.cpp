// The tunnel configuration file and the tunnel service program's own command line.
#include <fcntl.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "internal/client/util/net_interfaces.h"
#include "internal/client/wireguard/fakes_test.h"
#include "internal/platform/event_log.h"
#include "internal/platform/registry.h"
#include "internal/platform/service_database_linux.h"
#include "internal/platform/service_manager.h"
#include "internal/platform/tunnel_service_library.h"
#include "internal/util/wg-tools/tunnel_service_control.h"
#include "tests/support/wait.h"
#include "tests/wireguard/netns_fixture.h"

namespace qn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Builds the client settings every config-file case shares. Only the MTU varies, and an MTU of 0
// is expected to leave the MTU line out of the file entirely.
models::ClientConfig fileConfig(std::int64_t mtu) {
  models::ClientConfig c;
  c.IpAddress = "100.64.0.7";
  c.Netmask = 10;
  c.ListenPort = 51820;
  c.MTU = mtu;
  return c;
}

// Splits at newlines with getline, which drops each '\n' and yields no empty entry after a final
// newline. A text that ends in '\n' therefore gives exactly its lines.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

TEST(TunnelConfigFileTest, OneInterfaceSectionWithAPlaceholderKey) {
  // Each case gives the whole file line by line with the key replaced by '*'. A freshly generated
  // key cannot be part of a fixed expectation.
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
    // This is checked on the raw text, because lines() would hide whether the last line ends in a
    // newline.
    EXPECT_EQ(text.back(), '\n');
    auto got = lines(text);
    std::string key;
    for (auto& l : got) {
      // rfind at position 0 can only match at the very start, so this is a prefix test. substr(13)
      // drops the 13 characters of "PrivateKey = " and keeps the key itself.
      if (l.rfind("PrivateKey = ", 0) == 0) {
        key = l.substr(13);
        l = "PrivateKey = *";
      }
    }
    EXPECT_EQ(got, c.withoutKey);
    // 44 characters is the base64 length of a 32-byte key: ceil(32/3) groups of 4 give 11 × 4 =
    // 44, the last group carrying one '=' of padding.
    EXPECT_EQ(key.size(), 44u);
    // The tunnel service reads what the manager writes.
    auto parsed = platform::ParseTunnelConfig(text);
    ASSERT_TRUE(parsed.ok()) << parsed.error().Text();
    // For the case without an MTU line, the parser must give back 0, the same value that made the
    // writer omit the line.
    EXPECT_EQ(parsed->mtu, c.mtu);
  }
  // The two configs are identical, so only the newly generated key can make the two texts differ.
  EXPECT_NE(wgtools::GetBasicConfigString(fileConfig(0)), wgtools::GetBasicConfigString(fileConfig(0)))
      << "every write has a new placeholder key";
}

// The folder comes from the ConfigPath value under SOFTWARE\Quenloft. A missing key or a missing
// value must be logged as an error, and no qntunnel.conf may appear.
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
    // One logger serves all cases, so it is cleared to stop an earlier case's error line from
    // satisfying this one.
    logger.Clear();
    // A fresh in-memory registry per case, so a key created for one case is gone in the next.
    auto registry = platform::MemoryRegistry();
    if (c.key) {
      auto k = registry.CreateKey("SOFTWARE\\Quenloft");
      ASSERT_TRUE(k.ok());
      if (c.value) {
        // The stored folder carries a trailing '/', and the file is expected directly inside it as
        // qntunnel.conf.
        ASSERT_TRUE(k->SetStringValue("ConfigPath", folder.string() + "/").ok());
      }
    }
    wgtools::TunnelServiceControl control(logger, {.programPath = "x", .registry = registry});
    control.WriteConfigFile(fileConfig(1380));
    if (c.logged) {
      EXPECT_TRUE(logger.Has("error", c.logged));
      // This check depends on the case order: "written" comes last, so no earlier case can have
      // left the file behind.
      EXPECT_FALSE(fs::exists(folder / "qntunnel.conf"));
    } else {
      EXPECT_TRUE(logger.Lines("error").empty());
      std::ifstream in(folder / "qntunnel.conf");
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      // The text is round-tripped through the service's parser rather than compared, since its key
      // differs on every write.
      EXPECT_TRUE(platform::ParseTunnelConfig(text).ok());
    }
  }
  // Removes the folder and the file the last case wrote, so repeated runs start clean.
  fs::remove_all(folder);
}

// The adapter's settings go into the key the system keeps for the adapter, never into a key of
// our own making: a missing adapter or a missing key fails the attempt and leaves no key.
TEST(AdapterSettingsTest, OnlyIntoTheAdaptersOwnKey) {
  // Each run gets its own network namespace, so the veth adapter it adds clashes with nothing on
  // the host. Without namespace support the whole test is skipped.
  qn::testing::NetNs ns(qn::testing::UniqueName("qnkey"));
  if (!ns.Ok()) GTEST_SKIP() << "needs network namespaces";
  // The parent of every adapter's settings key. The failing cases read its subkeys to prove that
  // nothing was created under it.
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
      // A veth pair gives a real interface named qntunnel whose LUID and GUID can be looked up.
      // qntpeer is only the pair's other end.
      auto added =
          qn::testing::RunIn(ns.Name(), {"ip", "link", "add", "qntunnel", "type", "veth", "peer", "name", "qntpeer"});
      ASSERT_EQ(added.exitCode, 0) << added.err;
    }
    wireguard::testing::RecordingLogger logger;
    auto registry = platform::MemoryRegistry();
    // The network list every Windows machine has.
    ASSERT_TRUE(registry.CreateKey("SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\NetworkList\\Profiles").ok());
    std::string keyPath;
    // Starts as an error, so a thread that returns early on a namespace or lookup failure leaves a
    // failing result rather than a false success.
    Status result = Error("not run");
    // The adapter is looked up in the namespace of the calling thread.
    std::thread([&] {
      int fd = ::open(("/run/netns/" + ns.Name()).c_str(), O_RDONLY | O_CLOEXEC);
      // setns changes only the calling thread's namespace. The lookup and the call therefore run
      // on a thread of their own, and the test thread stays in the host namespace after join.
      if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) return;
      ::close(fd);
      if (c.adapter) {
        auto luid = clientutil::GetLuid("qntunnel");
        // An early return here leaves keyPath empty, which the check after join reports for the
        // adapter cases.
        if (!luid) return;
        auto guid = platform::InterfaceLuidToGuid(*luid);
        if (!guid) return;
        // The adapter's key is its GUID, in registry text form, under the Interfaces key.
        keyPath = interfaces + "\\" + clientutil::GuidRegistryText(*guid);
        // Only the last case creates the key. The middle case has a real adapter but no key, which
        // must also fail without one being made.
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
      // value_or(9) makes a missing value fail visibly as 9 instead of passing by accident.
      EXPECT_EQ(key->GetIntegerValue("RegistrationEnabled").value_or(9), 0u);
      EXPECT_EQ(key->GetIntegerValue("DisableDynamicUpdate").value_or(9), 1u);
      EXPECT_EQ(key->GetIntegerValue("MaxNumberOfAddressesToRegister").value_or(9), 0u);
    } else {
      EXPECT_FALSE(result.ok()) << "the settings went nowhere, yet the attempt succeeded";
      EXPECT_TRUE(logger.Has("error", "Failed opening registry TCP key for interface: "));
      auto parent = registry.OpenKey(interfaces, platform::RegistryAccess::kRead);
      // The Interfaces parent may not exist at all, which counts as no subkeys. Any name listed
      // here is a key the failed attempt created.
      auto made = parent ? parent->ReadSubKeyNames().value_or(std::vector<std::string>{}) : std::vector<std::string>{};
      EXPECT_TRUE(made.empty()) << "a key was made: " << made.front();
    }
    // Deleting one end of a veth pair removes both, so the next case starts without an adapter.
    if (c.adapter) qn::testing::RunIn(ns.Name(), {"ip", "link", "del", "qntunnel"});
  }
}

// The tunnel service's steps on a stand-in machine of the test's own: the service database
// under QN_PLATFORM_ROOT records what was registered, started and stopped, a memory hive what
// was written to the registry. Waits run on a manual clock.
class TunnelServiceControlTest : public ::testing::Test {
 protected:
  static constexpr const char* kProfiles = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\NetworkList\\Profiles";

  // Clears and recreates a per-test root, then points QN_PLATFORM_ROOT at it. Service
  // registrations and status records made by one test cannot reach another.
  void SetUp() override {
    root_ = fs::temp_directory_path() / qn::testing::UniqueName("qnsvc");
    fs::remove_all(root_);
    fs::create_directories(root_);
    ::setenv("QN_PLATFORM_ROOT", root_.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("QN_PLATFORM_ROOT");
    fs::remove_all(root_);
  }

  // A manager program file in a folder of the machine; its path.
  std::string managerIn(const std::string& folder) {
    // Only the file's existence matters, and an empty one suffices. Its folder decides where the
    // registered tunnel program is expected, as folder/qnTunnelService.
    fs::create_directories(root_ / folder);
    auto path = root_ / folder / "qnManagerService";
    std::ofstream(path) << "";
    return path.string();
  }
  static Result<platform::ServiceConfig> recorded() {
    // Reads back the tunnel service's registration over a fresh connection. If the service is not
    // registered, the error from connecting or opening is returned instead.
    auto scm = platform::ServiceManager::Connect();
    if (!scm.ok()) return scm.error();
    auto service = (*scm)->OpenService(wgtools::kTunnelServiceName);
    if (!service.ok()) return service.error();
    return (*service)->Config();
  }
  static void reportState(platform::ServiceState state) {
    // Writes the status record directly, as a running service would, so tests can move the service
    // between states without a real process. It advertises kAcceptStop as its accepted controls.
    ASSERT_TRUE(platform::servicedb::WriteStatus(
                    wgtools::kTunnelServiceName,
                    platform::ServiceStatus{.state = state, .acceptedControls = platform::kAcceptStop})
                    .ok());
  }
  void addProfile(const std::string& subkey, const std::string& name, std::optional<std::uint32_t> category) {
    // A profile given no category gets no Category value at all, which category() reports as 99.
    auto key = registry_.CreateKey(std::string(kProfiles) + "\\" + subkey);
    ASSERT_TRUE(key.ok());
    ASSERT_TRUE(key->SetStringValue("ProfileName", name).ok());
    if (category) {
      ASSERT_TRUE(key->SetDWordValue("Category", *category).ok());
    }
  }
  // The profile's Category; 99 when it has none.
  std::uint64_t category(const std::string& subkey) const {
    auto key = registry_.OpenKey(std::string(kProfiles) + "\\" + subkey, platform::RegistryAccess::kRead);
    // Returns 99 both when the profile key is missing and when it has no Category value.
    return key ? key->GetIntegerValue("Category").value_or(99) : 99;
  }

  // Runs op on a thread of its own and moves the clock on each time op sleeps: before the
  // n-th sleep ends, beforeWake(n, time at its end) may change what the stand-in reports.
  // The time op waited.
  Duration driveSleeps(ManualClock& clock, const std::function<void()>& op,
                       const std::function<Duration(int)>& sleepOf,
                       const std::function<void(int, Duration)>& beforeWake) {
    // Set by the worker thread when op returns. The loop below treats it as the signal to stop
    // advancing the clock.
    std::atomic<bool> done{false};
    std::thread t([&] {
      op();
      done = true;
    });
    const TimePoint start = clock.Now();
    // n counts sleeps. The loop waits until op has created its n-th timer (or finished), lets
    // beforeWake act, then advances exactly that sleep's length, so op wakes without any real
    // waiting.
    for (std::size_t n = 1;; ++n) {
      // If op neither finishes nor sleeps again within Eventually's limit, a failure is recorded
      // and the loop stops advancing the clock.
      if (!qn::testing::Eventually([&] { return done || clock.TimersCreated() >= n; })) {
        ADD_FAILURE() << "neither asleep nor done";
        break;
      }
      if (done) break;
      Duration d = sleepOf(static_cast<int>(n));
      // Worked example: with sleeps of n × 100 ms, the third sleep ends at 100 + 200 + 300 = 600
      // ms after start. That value is what beforeWake receives before the clock moves.
      beforeWake(static_cast<int>(n), clock.Now() + d - start);
      clock.Advance(d);
    }
    t.join();
    // The result is manual-clock time, the sum of all sleeps advanced, not wall time.
    return clock.Now() - start;
  }

  fs::path root_;
  // Shared by the helpers and by every control the tests build, so what addProfile writes is what
  // the control reads.
  platform::Registry registry_ = platform::MemoryRegistry();
  wireguard::testing::RecordingLogger logger_;
};

TEST_F(TunnelServiceControlTest, RegistrationParametersAndAnExistingRegistrationLeftAlone) {
  // The earlier registration differs from a fresh one in display name, start type, path and SID
  // type, so any change to it would show.
  platform::ServiceConfig other;
  other.name = wgtools::kTunnelServiceName;
  other.displayName = "an older registration";
  other.startType = 2;
  other.binaryPathName = "/elsewhere/qnTunnelService";
  other.sidType = 0;
  struct Case {
    const char* what;
    std::string folder;
    std::optional<platform::ServiceConfig> before;
    bool programExists = true;
    std::string binaryPathName;  // "" with before: left as it was; with a failure: none made
    bool fails = false;
  } cases[] = {
      {"a folder with a blank is quoted", "Program Files/qn", std::nullopt, true,
       "\"" + (root_ / "Program Files/qn/qnTunnelService").string() + "\" /startTunnel"},
      {"so is one with a tab", "tab\tfolder", std::nullopt, true,
       "\"" + (root_ / "tab\tfolder/qnTunnelService").string() + "\" /startTunnel"},
      {"a plain folder is not", "bin", std::nullopt, true, (root_ / "bin/qnTunnelService").string() + " /startTunnel"},
      {"an existing registration is never changed", "bin", other, true, ""},
      {"no manager program: nothing is registered", "missing", std::nullopt, false, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Only the services folder is cleared between cases, so each case starts unregistered while
    // manager folders from earlier cases remain.
    fs::remove_all(root_ / "services");
    // Without the file, the path still points into the folder, so only the missing program file
    // can make this case fail.
    std::string program = c.programExists ? managerIn(c.folder) : (root_ / c.folder / "qnManagerService").string();
    auto scm = platform::ServiceManager::Connect();
    ASSERT_TRUE(scm.ok());
    if (c.before) {
      ASSERT_TRUE((*scm)->CreateService(*c.before).ok());
    }
    wgtools::TunnelServiceControl control(logger_, {.programPath = program, .registry = registry_});
    Status s = control.installTunnelService(**scm);
    auto got = recorded();
    if (c.fails) {
      EXPECT_FALSE(s.ok());
      // The failure must also leave nothing registered, not just report an error.
      EXPECT_FALSE(got.ok()) << "registered: " << got->binaryPathName;
      continue;
    }
    ASSERT_TRUE(s.ok()) << s.error().Text();
    ASSERT_TRUE(got.ok()) << got.error().Text();
    if (c.before) {
      EXPECT_EQ(got->displayName, c.before->displayName);
      EXPECT_EQ(got->startType, c.before->startType);
      EXPECT_EQ(got->binaryPathName, c.before->binaryPathName);
      EXPECT_EQ(got->sidType, c.before->sidType);
      continue;
    }
    // For a fresh registration every field is checked. The binary path is quoted exactly when the
    // folder contains whitespace (a blank in one case, a tab in another) and is followed by
    // /startTunnel.
    EXPECT_EQ(got->name, "WireGuardTunnel$qntunnel");
    EXPECT_EQ(got->displayName, "WireGuard Tunnel for qnService");
    EXPECT_EQ(got->serviceType, 0x10u);
    EXPECT_EQ(got->startType, 3u) << "on demand";
    EXPECT_EQ(got->errorControl, 1u);
    EXPECT_EQ(got->binaryPathName, c.binaryPathName);
    EXPECT_EQ(got->dependencies, (std::vector<std::string>{"Nsi", "TcpIp"}));
    EXPECT_EQ(got->account, "") << "the local system account";
    EXPECT_EQ(got->description, "");
    EXPECT_EQ(got->sidType, 1u) << "unrestricted";
    EXPECT_FALSE(got->delayedAutoStart);
  }
}

// A start attempt waits for the service with growing pauses and gives up at the query after
// 3 s; only an attempt that saw it running in time sets the adapter up.
TEST_F(TunnelServiceControlTest, StartAttemptWaitsThreeSecondsThenSetsUpTheAdapter) {
  qn::testing::NetNs ns(qn::testing::UniqueName("qnstart"));
  if (!ns.Ok()) GTEST_SKIP() << "needs network namespaces";
  auto added =
      qn::testing::RunIn(ns.Name(), {"ip", "link", "add", "qntunnel", "type", "veth", "peer", "name", "qntpeer"});
  ASSERT_EQ(added.exitCode, 0) << added.err;
  std::string adapterKey;
  // RunInNetns performs the lookup inside the namespace where the adapter exists. The adapter's
  // key is then created in the memory registry, so the setup that follows a successful start has
  // somewhere to write.
  ASSERT_TRUE(qn::testing::RunInNetns(ns.Name(), [&] {
    auto luid = clientutil::GetLuid("qntunnel");
    if (!luid) return;
    auto guid = platform::InterfaceLuidToGuid(*luid);
    if (!guid) return;
    adapterKey = "SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces\\" +
                 clientutil::GuidRegistryText(*guid);
  }));
  ASSERT_FALSE(adapterKey.empty());
  ASSERT_TRUE(registry_.CreateKey(adapterKey).ok());
  // Both profiles start public (0). {0002} carries the adapter's name and must become private on
  // success, while {0001} belongs to another network and must stay public.
  ASSERT_NO_FATAL_FAILURE(addProfile("{0001}", "home", 0));
  ASSERT_NO_FATAL_FAILURE(addProfile("{0002}", "qntunnel", 0));

  wgtools::TunnelServiceControl control(logger_, {.programPath = managerIn("Program Files/qn"), .registry = registry_});
  {
    auto scm = platform::ServiceManager::Connect();
    ASSERT_TRUE(scm.ok());
    ASSERT_TRUE(control.installTunnelService(**scm).ok());
  }
  // The attempts share one control and one registration and run in order. Pauses grow by 100 ms
  // per sleep, so the wakes fall at 0.1, 0.3, 0.6, 1.0, 1.5, 2.1, 2.8 and 3.6 s; the eight pauses
  // sum to 3.6 s.
  struct Attempt {
    const char* what;
    std::optional<Duration> runningFrom;  // after the start request; none: never
    const char* error;                    // nullptr: succeeds
    Duration waited;
  } attempts[] = {
      {"running at 2.9 s is too late", 2900ms, "tunnel did not come online after: 3.6s, trying to start again", 3600ms},
      {"the next attempt finds it running at once", 0ms, nullptr, 100ms},
      {"running by the query at 2.8 s", 2800ms, nullptr, 3600ms},
      {"never running", std::nullopt, "tunnel did not come online after: 3.6s, trying to start again", 3600ms},
  };
  for (const auto& a : attempts) {
    SCOPED_TRACE(a.what);
    logger_.Clear();
    // An earlier attempt's start is still under way (or done), so this start request fails.
    bool runningNow = a.runningFrom && *a.runningFrom == 0ms;
    // A service already running reports kRunning from the outset. Otherwise it sits in
    // kStartPending until beforeWake moves it on.
    ASSERT_NO_FATAL_FAILURE(reportState(runningNow ? platform::ServiceState::kRunning
                                                   : platform::ServiceState::kStartPending));
    {
      // Each attempt starts from an adapter key without the three settings and the adapter's
      // profile back at public. A later attempt therefore cannot pass on what an earlier one
      // wrote.
      auto key = registry_.OpenKey(adapterKey, platform::RegistryAccess::kReadWrite);
      ASSERT_TRUE(key.ok());
      for (const char* v : {"RegistrationEnabled", "DisableDynamicUpdate", "MaxNumberOfAddressesToRegister"}) {
        (void)key->DeleteValue(v);
      }
      auto profile = registry_.OpenKey(std::string(kProfiles) + "\\{0002}", platform::RegistryAccess::kReadWrite);
      ASSERT_TRUE(profile.ok());
      ASSERT_TRUE(profile->SetDWordValue("Category", 0).ok());
    }

    ManualClock clock;
    // A root scope on the manual clock, so every wait inside Start runs on that clock and is
    // advanced by driveSleeps.
    Scope scope = Scope::Root(clock);
    Status result = Error("not run");
    Duration waited = driveSleeps(
        clock,
        [&] {
          // Start looks the adapter up in the calling thread's namespace, so it runs inside the
          // namespace. A failure to enter becomes an error result.
          if (!qn::testing::RunInNetns(ns.Name(), [&] { result = control.Start(scope); })) {
            result = Error("could not enter the namespace");
          }
        },
        [](int n) { return n * 100ms; },
        [&](int, Duration at) {
          if (a.runningFrom && at >= *a.runningFrom) reportState(platform::ServiceState::kRunning);
        });

    EXPECT_EQ(waited, a.waited);
    EXPECT_TRUE(logger_.Has("error", "could not start service, maybe already running: ")) << logger_.All();
    EXPECT_TRUE(logger_.Has("debug", "Tunnel Service not yet started, waiting and checking again."));
    auto key = registry_.OpenKey(adapterKey, platform::RegistryAccess::kRead);
    ASSERT_TRUE(key.ok());
    if (a.error) {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error().Text(), a.error);
      // A failed attempt must leave both the adapter settings and the profile category untouched.
      EXPECT_FALSE(key->GetIntegerValue("RegistrationEnabled").ok()) << "set up before the service ran";
      EXPECT_EQ(category("{0002}"), 0u);
    } else {
      ASSERT_TRUE(result.ok()) << result.error().Text() << "\n" << logger_.All();
      EXPECT_EQ(key->GetIntegerValue("RegistrationEnabled").value_or(9), 0u);
      EXPECT_EQ(key->GetIntegerValue("DisableDynamicUpdate").value_or(9), 1u);
      EXPECT_EQ(key->GetIntegerValue("MaxNumberOfAddressesToRegister").value_or(9), 0u);
      EXPECT_EQ(category("{0002}"), 1u) << "private";
    }
    EXPECT_EQ(category("{0001}"), 0u) << "another network's profile";
  }
}

TEST_F(TunnelServiceControlTest, OnlyThePublicProfileOfTheAdapterIsMadePrivate) {
  // One profile under the network list: its subkey, ProfileName, optional Category, and the
  // Category expected afterwards.
  struct Profile {
    const char* subkey;
    const char* name;
    std::optional<std::uint32_t> category;
    std::uint64_t after;  // 99: still none
  };
  struct Case {
    const char* what;
    bool listKey;
    std::vector<Profile> profiles;
    bool ok;
    const char* logged;  // "level: text"
  } cases[] = {
      {"public", true, {{"{A}", "home", 0, 0}, {"{B}", "qntunnel", 0, 1}}, true, nullptr},
      {"no category counts as public", true, {{"{B}", "qntunnel", std::nullopt, 1}}, true, nullptr},
      {"already domain", true, {{"{B}", "qntunnel", 2, 2}}, true, "debug: Profile was already not public"},
      {"the first of two decides", true, {{"{A}", "qntunnel", 1, 1}, {"{B}", "qntunnel", 0, 0}}, true,
       "debug: Profile was already not public"},
      {"no profile for the adapter yet", true, {{"{A}", "home", 0, 0}}, true, "debug: Subkey: {A}"},
      {"no network list", false, {}, false, "error: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    logger_.Clear();
    // Replaced per case, so profiles from earlier cases do not linger.
    registry_ = platform::MemoryRegistry();
    if (c.listKey) {
      ASSERT_TRUE(registry_.CreateKey(kProfiles).ok());
    }
    for (const auto& p : c.profiles) ASSERT_NO_FATAL_FAILURE(addProfile(p.subkey, p.name, p.category));
    wgtools::TunnelServiceControl control(logger_, {.programPath = "x", .registry = registry_});
    Status s = control.makeInterfacePrivate();
    EXPECT_EQ(s.ok(), c.ok) << logger_.All();
    if (c.logged) {
      EXPECT_TRUE(logger_.Has(std::string_view(c.logged))) << logger_.All();
    }
    // Every profile is checked, including those the call must leave alone, such as another
    // network's or the second of two matches.
    for (const auto& p : c.profiles) EXPECT_EQ(category(p.subkey), p.after) << p.subkey;
  }
}

// The stop polls every 300 ms, 30 times at most; the service stays registered.
TEST_F(TunnelServiceControlTest, StopWaitsAtMostThirtyPollsForStopped) {
  // Polls are 300 ms apart. "Stopped by the third poll" is expected after 3 × 300 = 900 ms, and
  // "never stops" after 30 × 300 = 9 s.
  struct Case {
    const char* what;
    bool installed;
    platform::ServiceState state;
    int stoppedAtPoll;  // 0: never
    const char* error;  // the start of the error text; nullptr: succeeds
    Duration waited;
  } cases[] = {
      {"not installed", false, platform::ServiceState::kStopped, 0, "could not access service: ", 0ms},
      {"not running", true, platform::ServiceState::kStopped, 0, "could not send stop request: ", 0ms},
      {"stopped by the third poll", true, platform::ServiceState::kRunning, 3, nullptr, 900ms},
      {"never stops", true, platform::ServiceState::kRunning, 0, "timeout waiting for service to go to Stopped state",
       9s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Removes the previous case's registration and status, so the "not installed" case really
    // finds nothing.
    fs::remove_all(root_ / "services");
    ManualClock clock;
    // The clock is handed to the control through its options, so its poll sleeps are the timers
    // driveSleeps counts.
    wgtools::TunnelServiceControl control(
        logger_, {.programPath = managerIn("bin"), .registry = registry_, .clock = &clock});
    // Stands in for the running service's dispatcher: it takes the controls.
    int dispatcher = -1;
    if (c.installed) {
      auto scm = platform::ServiceManager::Connect();
      ASSERT_TRUE(scm.ok());
      ASSERT_TRUE(control.installTunnelService(**scm).ok());
      ASSERT_NO_FATAL_FAILURE(reportState(c.state));
      // A datagram socket bound at the service's control socket path takes the place of the
      // dispatcher. A control sent to the service arrives there as one datagram.
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::string path = platform::servicedb::ControlSocketPath(wgtools::kTunnelServiceName);
      // sun_path must also hold the terminating NUL copied below, hence strictly less than its
      // size.
      ASSERT_LT(path.size(), sizeof addr.sun_path);
      std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
      dispatcher = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      ASSERT_GE(dispatcher, 0);
      ASSERT_EQ(::bind(dispatcher, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
    }
    Status result = Error("not run");
    Duration waited = driveSleeps(
        clock, [&] { result = control.Stop(); }, [](int) { return Duration(300ms); },
        [&](int poll, Duration) {
          // poll counts sleeps from 1, so stoppedAtPoll 3 reports stopped just before the third
          // wake, at 900 ms. The value 0 never matches, which leaves the service running until the
          // 30 polls run out.
          if (poll == c.stoppedAtPoll) reportState(platform::ServiceState::kStopped);
        });
    EXPECT_EQ(waited, c.waited);
    if (c.error) {
      ASSERT_FALSE(result.ok());
      // rfind at position 0 makes this a prefix check, since the error text continues with details
      // that vary.
      EXPECT_EQ(result.error().Text().rfind(c.error, 0), 0u) << result.error().Text();
    } else {
      EXPECT_TRUE(result.ok()) << result.error().Text();
    }
    if (dispatcher >= 0) {
      char got[32] = {};
      // MSG_DONTWAIT makes an empty socket return -1 at once instead of blocking. The size leaves
      // one byte of the buffer unused.
      ssize_t n = ::recv(dispatcher, got, sizeof got - 1, MSG_DONTWAIT);
      if (c.state == platform::ServiceState::kRunning) {
        EXPECT_EQ(n > 0 ? std::string(got, static_cast<std::size_t>(n)) : "", "1 0") << "the stop control";
      } else {
        EXPECT_LT(n, 0) << "a control went to a service that does not run";
      }
      ::close(dispatcher);
      // Stopping, whether it succeeded or failed, must not unregister the service.
      EXPECT_TRUE(recorded().ok()) << "the service stays registered";
    }
  }
}

// /proc/self/exe names the running test binary, so the tunnel program is looked for in the same
// folder.
fs::path program() { return fs::read_symlink("/proc/self/exe").parent_path() / "qnTunnelService"; }

class TunnelProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skips when the tunnel program was not built beside the test, and otherwise gives each test
    // an empty root.
    if (!fs::exists(program())) GTEST_SKIP() << "needs qnTunnelService beside the test";
    root_ = fs::temp_directory_path() / qn::testing::UniqueName("qnprog");
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }
  qn::testing::Ran run(std::vector<std::string> args, bool asService = false) {
    // Runs the program through env, so QN_PLATFORM_ROOT, and QN_SERVICE_NAME when running as the
    // service, are set only in the child and never in the test process.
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
  // A missing or unknown command gives status 2 and the usage text. The upper-case word REMOVE is
  // taken as the remove command and fails with 1, since nothing is installed under the fresh root.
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
    // A substring check, because the usage text after "usage: " is not pinned.
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
  }
}

TEST_F(TunnelProgramTest, MissingInstallFolderIsReportedAndNothingRuns) {
  struct Case {
    bool key;
    // The expected event texts carry doubled backslashes, so each backslash of the registry path
    // appears escaped in the event log.
    const char* event;
  } cases[] = {
      {false, "Failed reading registry key: SOFTWARE\\\\Quenloft"},
      {true, "Failed reading registry value: SOFTWARE\\\\Quenloft\\\\ConfigPath"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.event);
    // A fresh root per case, so the key created for the second case is absent in the first.
    fs::remove_all(root_);
    fs::create_directories(root_);
    if (c.key) {
      // LocalMachineAt opens the registry kept under the root, which the child program reads
      // through QN_PLATFORM_ROOT.
      ASSERT_TRUE(platform::LocalMachineAt(root_).CreateKey("SOFTWARE\\Quenloft").ok());
    }
    auto r = run({"/startTunnel"}, true);
    // The program exits with 0 even though it could not find its folder. The failure is reported
    // only in the event log.
    EXPECT_EQ(r.exitCode, 0) << r.err;
    auto log = events();
    EXPECT_NE(log.find(c.event), std::string::npos) << log;
    EXPECT_NE(log.find("qnTunnelService"), std::string::npos) << log;
  }
}

}  // namespace
}  // namespace qn
