/*
 * Tests the collector against a memory registry, a manual clock, fixed host facts and interfaces,
 * and a PowerShell runner whose answers are set per command in table_. The fixture builds its
 * Collector lazily, so each test can change those inputs first. The dependency lambdas read the
 * fixture fields on every call, so changes made between calls are seen too. asked() counts the
 * commands the table received, which the retry and cache tests compare against the intervals in
 * info.cpp.
 */
#include "internal/client/info/info.h"

#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "internal/client/info/machine_id.h"
#include "tests/support/powershell_table.h"
#include "tests/support/recording_logger.h"

namespace qn::info {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Covers each named architecture, plus Intel levels below, inside and above the 3..6 range.
TEST(KernelArchTest, NamedByProcessorArchitectureAndLevel) {
  struct Case {
    std::uint16_t arch, level;
    const char* want;
  } cases[] = {
      {platform::kProcessorArchitectureAmd64, 6, "x86_64"}, {platform::kProcessorArchitectureArm64, 8, "aarch64"},
      {platform::kProcessorArchitectureArm, 0, "arm"},      {platform::kProcessorArchitectureIa64, 0, "ia64"},
      {platform::kProcessorArchitectureIntel, 2, "i386"},   {platform::kProcessorArchitectureIntel, 5, "i586"},
      {platform::kProcessorArchitectureIntel, 15, "i686"},  {platform::kProcessorArchitectureUnknown, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(KernelArch(c.arch, c.level), c.want);
  }
}

// A host whose registry product still says "Windows 10"; build 22631 is at or past 22000, so the
// report names Windows 11.
platform::HostFacts windows11() {
  return platform::HostFacts{.hostname = "desk-17",
                             .productName = "Windows 10 Pro",
                             .csdVersion = std::nullopt,
                             .majorVersion = 10,
                             .minorVersion = 0,
                             .buildNumber = 22631,
                             .updateBuildRevision = 3296,
                             .processorArchitecture = platform::kProcessorArchitectureAmd64,
                             .processorLevel = 6};
}

// Interfaces are up unless up is false, which clears the flags so a test can add a down adapter.
platform::NetInterface netInterface(int index, std::string name, std::vector<std::string> addrs, bool up = true) {
  return platform::NetInterface{.Index = index,
                                .MTU = 1500,
                                .Name = std::move(name),
                                .HardwareAddr = {},
                                .Flags = up ? platform::kIfFlagUp : 0u,
                                .Addrs = std::move(addrs)};
}

class CollectorTest : public ::testing::Test {
 protected:
  // The key is made here because MachineID does not create it. The default WMI answers give a
  // serial that is a placeholder with blanks and in another case, and a system object with no
  // Model.
  void SetUp() override {
    ::setenv("QN_PLATFORM_ROOT", (folder_ / "machine").c_str(), 1);
    ASSERT_TRUE(hive_.CreateKey(kQuenloftKey).ok());
    table_.Answer(kBiosCommand, R"({"SerialNumber":"  To Be Filled By O.E.M.  ","Version":"1"})" "\r\n");
    table_.Answer(kComputerSystemCommand, R"({"Manufacturer":"Lenovo","Name":"DESK-17"})" "\r\n");
  }
  // The collector is released before the runner its lambda calls, and both before the temporary
  // folder is removed.
  void TearDown() override {
    collector_.reset();
    runner_.reset();
    ::unsetenv("QN_PLATFORM_ROOT");
    fs::remove_all(folder_);
  }
  // Clears any folder left under the same process id by an earlier run.
  static fs::path fresh(fs::path p) {
    fs::remove_all(p);
    return p;
  }
  // Built on first use, so a test can change facts_, interfaces_ or the table beforehand;
  // resetting collector_ forces a fresh collector that reads the host facts again.
  Collector& collector() {
    if (!collector_) {
      runner_ = std::make_unique<clientos::PowerShellRunner>(
          clientos::PowerShellRunner::Config{.program = testing::PowerShellTable::Program()});
      collector_ = std::make_unique<Collector>(
          logger_, CollectorDeps{.hive = hive_,
                                 .hostFacts = [this] { return facts_; },
                                 .interfaces = [this] { return interfaces_; },
                                 .powershell = [this](const std::string& c) { return runner_->Run(c); },
                                 .clock = &clock_,
                                 .posture = {}});
    }
    return *collector_;
  }
  // Counts how often a command reached the table.
  int asked(const std::string& command) {
    auto all = table_.Received();
    return static_cast<int>(std::count(all.begin(), all.end(), command));
  }

  fs::path folder_ = fresh(fs::temp_directory_path() / ("qn-info-" + std::to_string(::getpid())));
  testing::PowerShellTable table_{folder_ / "powershell"};
  platform::Registry hive_ = platform::MemoryRegistry();
  ManualClock clock_;
  testing::RecordingLogger logger_;
  Result<platform::HostFacts> facts_ = windows11();
  Result<std::vector<platform::NetInterface>> interfaces_ = std::vector<platform::NetInterface>{
      netInterface(1, "lo", {"127.0.0.1/8", "::1/128"}),
      netInterface(2, "eth0", {"192.168.1.20/24", "fe80::1/64", "2001:db8::5/64"}),
      netInterface(3, "eth1", {"10.0.0.5/8", "192.168.1.20/24", "::ffff:172.16.0.9/112"}),
      netInterface(4, "qntunnel", {"100.64.0.2/10"}),
      netInterface(5, "eth2", {"10.9.9.9/8"}, false),
  };
  std::unique_ptr<clientos::PowerShellRunner> runner_;
  std::unique_ptr<Collector> collector_;
};

TEST_F(CollectorTest, ReportCarriesTheHostInTheFormsTheControlPlaneReads) {
  models::ClientInfo info;
  ASSERT_TRUE(collector().UpdateInfo(info).ok());
  EXPECT_TRUE(info.Updated);
  EXPECT_FALSE(info.HostID.IsNil());
  EXPECT_EQ(info.Hostname.Name, "desk-17");
  const auto& c = info.ConditionRelevantClientInfo;
  EXPECT_EQ(c.OS, "windows");
  // "Windows 10 Pro" at build 22631 becomes "Microsoft Windows 11 Pro", and cutPrefix then leaves
  // "11 Pro"; the version is cut before " Build ".
  EXPECT_EQ(c.Platform, "11 Pro");
  EXPECT_EQ(c.PlatformVersion, "10.0.22631.3296");
  EXPECT_EQ(c.Architecture, "x86_64");
  // Each address once, in address order; the tunnel, loopback, link-local and down ones left out.
  EXPECT_EQ(info.V4IPs, "10.0.0.5;172.16.0.9;192.168.1.20;");
  EXPECT_EQ(info.V6IPs, "2001:db8::5;");
  EXPECT_EQ(info.Virtualization, "");
  // "Not set" in another case and with blanks is empty; a missing model is no failure.
  EXPECT_EQ(info.SerialNumber, "");
  EXPECT_EQ(info.Manufacturer, "Lenovo");
  EXPECT_EQ(info.Model, "");
  EXPECT_FALSE(info.WindowsServerInfo);
  EXPECT_TRUE(logger_.Lines("error").empty()) << logger_.All();
  // The debug dump of the system object, logged because Model is missing, contains its Name field.
  EXPECT_TRUE(logger_.Has("debug", "DESK-17"));
}

TEST_F(CollectorTest, PlatformTextFollowsProductBuildAndServicePack) {
  struct Case {
    const char* product;
    std::uint32_t build;
    std::optional<std::string> csd;
    const char* want;
  } cases[] = {
      {"Windows 10 Pro", 19045, std::nullopt, "10 Pro"},
      {"Windows 10 Enterprise", 22000, std::nullopt, "11 Enterprise"},
      {"Microsoft Windows 7 Professional", 7601, std::string("Service Pack 1"), "7 Professional Service Pack 1"},
  };
  // Build 19045 is below 22000, so the name stays; exactly 22000 switches to 11. A name already
  // starting with "Microsoft" gets no second prefix, and the service pack follows after a space.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.product);
    auto f = windows11();
    f.productName = c.product;
    f.buildNumber = c.build;
    f.csdVersion = c.csd;
    EXPECT_EQ(FromHostFacts(f).Platform, std::string("Microsoft Windows ") + c.want);
  }
}

TEST_F(CollectorTest, UpdatedIsSetAfreshOncePerTick) {
  models::ClientInfo info;
  ASSERT_TRUE(collector().UpdateInfo(info).ok());
  struct Step {
    std::uint32_t uptime;
    std::function<void()> change;
    bool updatedBefore;
    bool want;
  } steps[] = {
      {3, [] {}, true, false},  // unchanged on a new tick: nothing to send
      {3, [] {}, true, true},   // same tick again: left as it is
      {6, [&] { interfaces_ = std::vector<platform::NetInterface>{netInterface(2, "eth0", {"10.1.1.1/8"})}; }, false,
       true},                    // a new address: to be sent
      {9, [] {}, false, false},
      {0, [] {}, false, true},  // new lifetime: always sent
  };
  // Trace: after the first call, LastUpdated is 0. Uptime 3 differs and nothing changed, so
  // Updated becomes false. Uptime 3 again returns early and keeps the true set before the call.
  // Uptime 6 sees a new address, uptime 9 sees none, and uptime 0 always refreshes and sets
  // Updated.
  for (const auto& s : steps) {
    SCOPED_TRACE(s.uptime);
    s.change();
    info.Uptime = s.uptime;
    info.Updated = s.updatedBefore;
    ASSERT_TRUE(collector().UpdateInfo(info).ok());
    EXPECT_EQ(info.Updated, s.want);
  }
  EXPECT_EQ(info.V4IPs, "10.1.1.1;");
}

TEST_F(CollectorTest, HostThatCannotBeReadFailsOnlyTheFirstCallOfALifetime) {
  struct Case {
    const char* what;
    std::function<void()> breakIt;
    const char* line;
  } cases[] = {
      {"host facts", [&] { facts_ = Error("host facts: ProductName: not found", ErrorKind::kNotFound); },
       "getHostInfo failed: host facts: ProductName: not found"},
      {"addresses", [&] { interfaces_ = Error("getifaddrs: out of memory"); },
       "getLocalIPs() failed : getifaddrs: out of memory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh collector per case forces the host facts to be read again, while hive_ keeps the
    // identifier written by the first case.
    collector_.reset();
    auto goodFacts = facts_;
    auto goodInterfaces = interfaces_;
    c.breakIt();
    models::ClientInfo info;
    auto first = collector().UpdateInfo(info);
    EXPECT_FALSE(first.ok());
    // The machine identifier is known all the same, so the options are still usable.
    EXPECT_FALSE(info.HostID.IsNil());
    EXPECT_TRUE(logger_.Has("error", c.line)) << logger_.All();

    // Later in the lifetime the failure is swallowed: Updated reflects only an identifier change,
    // of which there is none, and OS stays empty since nothing was written.
    info.Uptime = 3;
    EXPECT_TRUE(collector().UpdateInfo(info).ok());
    EXPECT_FALSE(info.Updated);
    EXPECT_EQ(info.ConditionRelevantClientInfo.OS, "");

    facts_ = goodFacts;
    interfaces_ = goodInterfaces;
    // With working sources again the facts are read, every field differs from the empty record,
    // and Updated is true.
    info.Uptime = 6;
    EXPECT_TRUE(collector().UpdateInfo(info).ok());
    EXPECT_TRUE(info.Updated);
    EXPECT_EQ(info.ConditionRelevantClientInfo.OS, "windows");
  }
}

TEST_F(CollectorTest, FailedHardwareQueryIsAskedAgainAfterThreeMinutes) {
  // The BIOS command fails with only an error text, so the system command never runs and the
  // failure time is recorded.
  table_.Answer(kBiosCommand, "", "Get-WmiObject : Access denied");
  models::ClientInfo info;
  ASSERT_TRUE(collector().UpdateInfo(info).ok());
  EXPECT_EQ(info.Manufacturer, "");
  EXPECT_TRUE(logger_.Has("error", "Access denied"));
  table_.Answer(kBiosCommand, R"({"SerialNumber":"PF3ABC12"})" "\r\n");
  table_.Answer(kComputerSystemCommand, R"({"Manufacturer":"Lenovo","Model":"ThinkCentre M70q"})" "\r\n");

  info.Uptime = 3;
  // 179 seconds is below kHardwareRetry, so no new query runs; one more second reaches 180, and
  // the >= test lets the query run.
  clock_.Advance(179s);
  ASSERT_TRUE(collector().UpdateInfo(info).ok());
  EXPECT_EQ(asked(kBiosCommand), 1);
  EXPECT_EQ(info.SerialNumber, "");

  info.Uptime = 6;
  clock_.Advance(1s);
  ASSERT_TRUE(collector().UpdateInfo(info).ok());
  EXPECT_EQ(asked(kBiosCommand), 2);
  EXPECT_TRUE(info.Updated);
  EXPECT_EQ(info.SerialNumber, "PF3ABC12");
  EXPECT_EQ(info.Model, "ThinkCentre M70q");

  // Once read, the hardware is not asked for again in this process.
  info.Uptime = 9;
  clock_.Advance(600s);
  ASSERT_TRUE(collector().UpdateInfo(info).ok());
  EXPECT_EQ(asked(kBiosCommand), 2);
}

TEST_F(CollectorTest, ServerEditionReportsItsDnsServerRole) {
  // A server product name makes isServerEdition true. With no DNS service created yet, the role
  // reads as uninstalled and no DNS command runs.
  facts_->productName = "Windows Server 2022 Standard";
  facts_->buildNumber = 20348;
  models::ClientInfo info;
  ASSERT_TRUE(collector().UpdateInfo(info).ok());
  ASSERT_TRUE(info.WindowsServerInfo);
  EXPECT_EQ(info.WindowsServerInfo->DNS,
            (models::WindowsDNSInfo{.State = "uninstalled", .Zones = "", .ExcludedPortRange = ""}));
  EXPECT_EQ(asked(kDnsSettingsCommand), 0);

  // The role installed but not running: its port ranges and zones are read.
  auto scm = platform::ServiceManager::Connect();
  ASSERT_TRUE(scm.ok());
  // A created but not started service reads as stopped, which is enough for the port ranges and
  // zones to be read.
  ASSERT_TRUE((*scm)->CreateService({.name = "DNS", .binaryPathName = "\"/bin/true\""}).ok());
  table_.Answer(kDnsSettingsCommand, R"({"SocketPoolExcludedPortRanges":["51800-60000","3000-3001"]})" "\r\n");
  table_.Answer(kDnsZonesCommand,
                R"([{"ZoneName":"corp.example","ZoneType":"Primary","IsSigned":false,"IsPaused":false,)"
                R"("IsAutoCreated":false},{"ZoneName":"paused.example","IsPaused":true},)"
                R"({"ZoneName":"auto.example","IsAutoCreated":true},{"ZoneName":"lab.example"}])" "\r\n");
  info.Uptime = 3;
  ASSERT_TRUE(collector().UpdateInfo(info).ok());
  EXPECT_TRUE(info.Updated);
  EXPECT_EQ(info.WindowsServerInfo->DNS,
            (models::WindowsDNSInfo{.State = "stopped", .Zones = "corp.example,lab.example",
                                    .ExcludedPortRange = "51800-60000,3000-3001"}));
  // The caches: ports at most every 60 seconds, zones every 180.
  for (std::uint32_t u = 6; u <= 12; u += 3) {
    // Trace from the read at uptime 3: +30s (30) and +30s (60) are not above 60, but +30s (90) is,
    // so settings are asked twice. 90 is not above 180, so zones are asked once. Nothing differs,
    // so Updated ends false.
    info.Uptime = u;
    clock_.Advance(30s);
    ASSERT_TRUE(collector().UpdateInfo(info).ok());
  }
  EXPECT_EQ(asked(kDnsSettingsCommand), 2);
  EXPECT_EQ(asked(kDnsZonesCommand), 1);
  EXPECT_FALSE(info.Updated);
}

}  // namespace
}  // namespace qn::info
