// The collector, the posture and the statistics store driven by the client's own schedule on
// a ManualClock: what reaches the control plane at which uptime.
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "internal/client/info/info.h"
#include "internal/client/info/machine_id.h"
#include "internal/client/interfaces/tunnel_manager.h"
#include "internal/client/statistics/statistics.h"
#include "internal/util/wg-tools/key.h"
#include "tests/fakes/controlplane/fake_components.h"
#include "tests/fakes/controlplane/fake_control_plane.h"
#include "tests/support/powershell_table.h"

namespace qn::info {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qn::testing::Received;

constexpr const char* kAssetID = "2a7c1d7e-8f3b-4c5d-9e6f-0a1b2c3d4e5f";
const Uuid kPeerId = *Uuid::Parse("6f1d3a52-2b7e-4f0c-8e61-5a9d2c4b7e10");

// Builds the JSON the table returns for the security-products script. Only the antivirus display
// name varies, so changing it makes the collected product list differ from the stored one.
std::string products(const std::string& antivirus) {
  return R"({"firewall":[],"antiSpyware":[],"antiVirus":[{"DisplayName":")" + antivirus +
         R"(","InstanceGUID":"{A1}","ProductState":397568}]})";
}

// The recording tunnel manager, asking the lifetime's statistics store as the real one does.
class StatisticsTunnelManager : public qn::testing::FakeTunnelManager {
 public:
  StatisticsTunnelManager(std::shared_ptr<qn::testing::EventLog> log, std::shared_ptr<statistics::Statistics> store,
                          std::string peerKey)
      : FakeTunnelManager(std::move(log)), store_(std::move(store)), peerKey_(std::move(peerKey)) {}
  // Reads from the store made for this lifetime, with the one peer's base64 public key mapped to
  // kPeerId. That mapping is why the heartbeat bodies carry that peer_id.
  Result<std::vector<api::TunnelStatistics>> GetTunnelStatistics() override {
    return store_->GetTunnelStatistics({{peerKey_, kPeerId}});
  }

 private:
  std::shared_ptr<statistics::Statistics> store_;
  std::string peerKey_;
};

class ReportScheduleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("QN_PLATFORM_ROOT", (folder_ / "machine").c_str(), 1);
    ASSERT_TRUE(platform::SetSecurityCenterState({}, false).ok());
    auto logon = hive_.CreateKey(posture::kLogonUIKey);
    ASSERT_TRUE(logon->SetStringValue("LastLoggedOnUser", ".\\alice").ok());
    ASSERT_TRUE(logon->SetStringValue("LastLoggedOnUserSID", "S-1-5-21-1-2-3-1001").ok());
    ASSERT_TRUE(hive_.CreateKey(kQuenloftKey).ok());
    table_.Answer(kBiosCommand, R"({"SerialNumber":"PF3ABC12"})");
    table_.Answer(kComputerSystemCommand, R"({"Manufacturer":"Lenovo","Model":"M70q"})");
    table_.Answer(posture::kProductsScript, products("Shield AV"));

    // The adapter with one peer that has moved traffic.
    device_->AddDevice(interfaces::kTunnelName);
    auto priv = wgtools::GeneratePrivateKey();
    auto peerPriv = wgtools::GeneratePrivateKey();
    peerKey_ = peerPriv->PublicKey()->Bytes();
    platform::WgPeerConfig peer{.publicKey = peerKey_, .endpoint = platform::WgEndpoint{ip::Addr::V4(203, 0, 113, 9), 51820}};
    ASSERT_TRUE(device_->ConfigureDevice(interfaces::kTunnelName, {.privateKey = priv->Bytes(), .peers = {peer}}).ok());
    // The counters are set once and never change, so every heartbeat that carries statistics must
    // show rx 4096 and tx 8192.
    device_->SetPeerCounters(interfaces::kTunnelName, peerKey_, 4096, 8192, clock_.WallNow());

    // The same identifier and secret go into options_ below, so the client logs in as this
    // registered asset.
    cp_->AddDevice(kAssetID, "s3cret");
    cp_->basic.Enabled = true;
    cp_->uris = models::ServerUris{"broker.test:443", "relay.test:443", {}, cp_->logHost};
    cp_->config.Enabled = true;
    cp_->config.IpAddress = "100.64.0.2";
    cp_->config.ListenPort = 51820;
    options_->api = cp_->Api();
    options_->clientId = kAssetID;
    options_->secret = "s3cret";
    options_->mode = models::AuthMode::Asset;
  }
  // The scope is cancelled first so the main loop can end and WaitMainLoop returns. The client is
  // released before the runner because the collector's powershell callback dereferences runner_.
  void TearDown() override {
    run_.Cancel();
    if (client_) client_->WaitMainLoop();
    client_.reset();
    runner_.reset();
    ::unsetenv("QN_PLATFORM_ROOT");
    fs::remove_all(folder_);
  }
  // Clears anything left from an earlier process with the same pid. It runs in folder_'s
  // initializer, before table_ is built from folder_, so folder_ must stay declared before table_.
  static fs::path fresh(fs::path p) {
    fs::remove_all(p);
    return p;
  }

  // The runner is created before the client runs because the collector calls runner_->Run for
  // every PowerShell query.
  void start() {
    runner_ = std::make_unique<clientos::PowerShellRunner>(
        clientos::PowerShellRunner::Config{.program = qn::testing::PowerShellTable::Program()});
    auto deps = world_.Deps(clock_, std::make_shared<qn::testing::InProcessHttp>(cp_));
    // The collector gets fixed host facts, no network interfaces, the table-backed PowerShell and
    // the manual clock. Only the product answer changes during the test.
    deps.newHostInfo = [this](interfaces::ClientLogger& logger) {
      return std::make_shared<Collector>(
          logger, CollectorDeps{.hive = hive_,
                                .hostFacts = [] {
                                  return Result<platform::HostFacts>(platform::HostFacts{
                                      .hostname = "desk-17", .productName = "Windows 10 Pro", .majorVersion = 10,
                                      .buildNumber = 19045, .processorArchitecture = platform::kProcessorArchitectureAmd64});
                                },
                                .interfaces = [] { return Result<std::vector<platform::NetInterface>>(
                                                       std::vector<platform::NetInterface>{}); },
                                .powershell = [this](const std::string& c) { return runner_->Run(c); },
                                .clock = &clock_,
                                .posture = {}});
    };
    deps.newStatistics = [this] { return statistics::New(device_, &clock_); };
    deps.newTunnelManager = [this](interfaces::ClientLogger&, std::shared_ptr<statistics::Statistics> s,
                                   std::shared_ptr<client::ConditionMonitor>) {
      // Passes the peer key as base64 text, the same form the heartbeat check expects in "pubkey".
      return std::make_shared<StatisticsTunnelManager>(world_.log, s, wgtools::Key(peerKey_).String());
    };
    client_ = client::Client::New(options_, "1.065.0", nullptr, std::move(deps));
    // The run scope lives on the manual clock and is cancelled in TearDown.
    run_ = Scope::Root(clock_).Child();
    client_->Run(run_);
  }

  // Counts requests whose path ends with path and whose body contains part. The default empty part
  // matches every body, since find("") returns 0.
  static std::size_t count(const std::vector<Received>& log, const std::string& path, const std::string& part = "") {
    return static_cast<std::size_t>(std::count_if(log.begin(), log.end(), [&](const Received& r) {
      return r.path.ends_with(path) && r.body.find(part) != std::string::npos;
    }));
  }
  // Runs the session up to the uptime, tick by tick: each tick sends one heartbeat.
  void runUntil(std::uint32_t uptime) {
    // Each step waits until the client has armed a timer, then advances 3 s and waits for the
    // heartbeat total to reach heartbeatsAtStart_ + uptime_/3. For example, uptime 177 means 59
    // steps and 60 heartbeats.
    while (uptime_ < uptime) {
      ASSERT_TRUE(clock_.WaitForTimers(1, 60s));
      clock_.Advance(3s);
      uptime_ += 3;
      auto want = heartbeatsAtStart_ + uptime_ / 3;
      ASSERT_TRUE(cp_->WaitFor([&](const auto& log) { return count(log, "/client/heartbeat") >= want; }, 60000))
          << "no heartbeat at uptime " << uptime_;
    }
  }

  // The pid in the name keeps concurrent test processes from sharing one folder.
  fs::path folder_ = fresh(fs::temp_directory_path() / ("qn-schedule-" + std::to_string(::getpid())));
  qn::testing::PowerShellTable table_{folder_ / "powershell"};
  platform::Registry hive_ = platform::MemoryRegistry();
  ManualClock clock_;
  qn::testing::FakeWorld world_;
  std::shared_ptr<qn::testing::FakeControlPlane> cp_ = std::make_shared<qn::testing::FakeControlPlane>();
  std::shared_ptr<qn::testing::MemoryOptions> options_ = std::make_shared<qn::testing::MemoryOptions>(world_.log);
  std::shared_ptr<platform::FakeWireGuardControl> device_ = std::make_shared<platform::FakeWireGuardControl>();
  platform::WgKey peerKey_{};
  std::unique_ptr<clientos::PowerShellRunner> runner_;
  std::unique_ptr<client::Client> client_;
  Scope run_;
  std::uint32_t uptime_ = 0;
  std::size_t heartbeatsAtStart_ = 1;  // the session's first, before the ticks
};

TEST_F(ReportScheduleTest, StatisticsEveryThirtySecondsAndAChangedProductListOnceAtTheNextCollection) {
  start();
  // The first report must carry the original product name before the answer is changed.
  ASSERT_TRUE(cp_->WaitFor([](const auto& log) { return count(log, "/client/info", "\"name\":\"Shield AV\"") >= 1; }))
      << "no first report with the products";
  ASSERT_TRUE(cp_->WaitFor([](const auto& log) { return count(log, "/config") >= 1; }));
  // The answer changes only after the first report and the config fetch have been seen, so the
  // first collection still saw "Shield AV".
  table_.Answer(posture::kProductsScript, products("Bastion AV"));

  ASSERT_NO_FATAL_FAILURE(runUntil(177));
  auto log = cp_->Log();
  // Nothing changed on the host: no report between the session's first and the 180-second one.
  EXPECT_EQ(count(log, "/client/info"), 1u);
  EXPECT_EQ(count(log, "/client/info", "Bastion AV"), 0u);
  const std::string stats = R"("peers":[{"pubkey":")" + wgtools::Key(peerKey_).String() + R"(","peer_id":")" +
                            kPeerId.String() + R"(","ip":"203.0.113.9","port":51820,"relay":false)";
  // Five heartbeats with statistics by uptime 177 match one every 30 s, at 30 through 150.
  EXPECT_EQ(count(log, "/client/heartbeat", stats), 5u);
  EXPECT_EQ(count(log, "/client/heartbeat", R"("rx_bytes":4096,"tx_bytes":8192)"), 5u);

  ASSERT_NO_FATAL_FAILURE(runUntil(360));
  // The report due at 360 can arrive after the heartbeat that runUntil waited for, hence the extra
  // wait.
  ASSERT_TRUE(cp_->WaitFor([](const auto& log) { return count(log, "/client/info") >= 3; }));
  log = cp_->Log();
  // Twelve heartbeats with statistics match uptimes 30, 60 and so on through 360.
  EXPECT_EQ(count(log, "/client/heartbeat", stats), 12u);
  // The changed list went with the 180-second report; the 360-second one finds it stored.
  EXPECT_EQ(count(log, "/client/info", "Bastion AV"), 1u);
  // Only the first report and the 180-second one include the product list; the 360-second report
  // has the same total of three but leaves the unchanged list out.
  EXPECT_EQ(count(log, "/client/info", "windows_security_products"), 2u);
  EXPECT_EQ(count(log, "/client/info"), 3u);
}

}  // namespace
}  // namespace qn::info
