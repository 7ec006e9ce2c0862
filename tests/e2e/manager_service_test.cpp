// The installed manager service end to end: qnManagerService runs under the service manager
// inside a network namespace of this test, authenticates against the fake control plane over
// HTTP/2 TLS, brings the tunnel up through qnTunnelService and reports its status on the
// info pipe; a stop takes the tunnel down again.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <zip.h>

#include "internal/client/info/posture/posture.h"
#include "internal/client/ipc/pipes.h"
#include "internal/client/ipc/records.h"
#include "internal/platform/host_facts.h"
#include "internal/platform/named_pipe.h"
#include "internal/platform/registry.h"
#include "internal/platform/security_center.h"
#include "internal/platform/service_manager.h"
#include "internal/util/json/codec.h"
#include "tests/fakes/broker/fake_broker.h"
#include "tests/fakes/controlplane/fake_control_plane.h"
#include "tests/fakes/relay/fake_relay.h"
#include "tests/support/powershell_table.h"
#include "tests/support/wait.h"
#include "tests/wireguard/netns_fixture.h"

namespace qn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qn::testing::FakeControlPlane;
using qn::testing::Received;

constexpr const char* kClientId = "0b6d7e8a-1111-4c2e-9a55-000000000001";
constexpr const char* kPeerKey = "xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=";
constexpr const char* kPeerId = "6f1d3a52-2b7e-4f0c-8e61-5a9d2c4b7e10";
constexpr const char* kHostsBefore = "127.0.0.1 localhost\n";
constexpr const char* kRuleKey =
    "SYSTEM\\CurrentControlSet\\Services\\Dnscache\\Parameters\\DnsPolicyConfig\\"
    "{0A4E1209-7896-4BA9-B542-35BF1D4A8973}";

fs::path binFolder() { return fs::read_symlink("/proc/self/exe").parent_path(); }

// Reads the info pipe's records, written back to back.
class RecordReader {
 public:
  explicit RecordReader(std::shared_ptr<platform::PipeConnection> conn) : conn_(std::move(conn)) {}
  // The next record; none when the pipe ended.
  std::optional<ipc::Information> Next() {
    while (true) {
      if (auto r = splitter_.Next()) {
        ipc::Information info;
        if (json::Unmarshal(*r, info).ok()) return info;
        ADD_FAILURE() << "unreadable record: " << *r;
        continue;
      }
      std::uint8_t buf[4096];
      auto n = conn_->Read(buf);
      if (!n.ok()) return std::nullopt;
      if (!splitter_.Feed(std::string_view(reinterpret_cast<const char*>(buf), *n))) {
        ADD_FAILURE() << "record over the size limit";
      }
    }
  }

 private:
  std::shared_ptr<platform::PipeConnection> conn_;
  ipc::JsonStreamSplitter splitter_{1 << 20};
};

std::string readFile(const fs::path& p) {
  std::ifstream in(p);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The entry of a zip archive held in memory; none when the archive or the entry is unreadable.
std::optional<std::string> zipEntry(const std::string& archive, const std::string& name) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(archive.data(), archive.size(), 0, &error);
  zip_t* za = source != nullptr ? zip_open_from_source(source, ZIP_RDONLY, &error) : nullptr;
  if (za == nullptr) {
    if (source != nullptr) zip_source_free(source);
    zip_error_fini(&error);
    return std::nullopt;
  }
  std::optional<std::string> out;
  if (zip_file_t* f = zip_fopen(za, name.c_str(), 0)) {
    std::string text;
    char buf[4096];
    for (zip_int64_t n; (n = zip_fread(f, buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
    zip_fclose(f);
    out = std::move(text);
  }
  zip_discard(za);
  zip_error_fini(&error);
  return out;
}

class ManagerServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = qn::testing::RealDeviceUnavailableReason(); !why.empty()) GTEST_SKIP() << why;
    root_ = fs::temp_directory_path() / ("qn-e2e-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "install" / "config");
    fs::create_directories(root_ / "wg");
    fs::create_directories(root_ / "certificates" / "Root");
    // The service and every program it starts find this stand-in machine.
    ::setenv("QN_PLATFORM_ROOT", root_.c_str(), 1);
    ::setenv("QN_WIREGUARD_SOCKET_DIR", (root_ / "wg").c_str(), 1);
    ns_ = std::make_unique<qn::testing::NetNs>(qn::testing::UniqueName("qne2e"));
    ASSERT_TRUE(ns_->Ok());

    cp_ = std::make_shared<FakeControlPlane>();
    // The control plane listens on the namespace's loopback, where the service looks for it.
    ASSERT_TRUE(qn::testing::InNetns(ns_->Name(), [&] {
      tls_ = std::make_unique<qn::testing::TlsControlPlane>(cp_);
      broker_ = std::make_unique<qn::testing::FakeBroker>(tls_->Pki());
      relay_ = std::make_unique<qn::testing::FakeRelay>(tls_->Pki(), qn::testing::FakeRelayOptions{.echo = true});
    }));
    cp_->AddDevice(kClientId, "s3cret");
    cp_->basic.Enabled = true;
    // The broker and the relay check the client certificate that the control plane hands out.
    cp_->certPem = tls_->Pki().clientCertPem;
    cp_->keyPem = tls_->Pki().clientKeyPem;
    cp_->uris = models::ServerUris{broker_->Host(), relay_->Host(), {}, cp_->logHost};
    cp_->config.Enabled = true;
    cp_->config.IpAddress = "100.64.0.2";
    cp_->config.Netmask = 10;
    cp_->config.MTU = 1380;
    cp_->config.ListenPort = 51820;
    models::PeerConfig peer;
    peer.Id = *Uuid::Parse(kPeerId);
    peer.PubKey = kPeerKey;
    peer.Hostname = "peer";
    peer.AllowedIps = "100.64.0.3";
    cp_->config.Peers.emplace_back(peer);

    // The host's own hosts file, and the stand-in for netsh in the folder that the Windows host
    // below puts first on the search path the service inherits.
    fs::create_directories(hostsFile().parent_path());
    std::ofstream(hostsFile()) << kHostsBefore;
    fs::create_directories(root_ / "bin");
    fs::create_symlink(QN_NETSH_STANDIN, root_ / "bin" / "netsh.exe");

    std::ofstream(root_ / "certificates" / "Root" / "test-ca.pem") << tls_->Pki().caCertPem;
    auto key = platform::LocalMachine().CreateKey("SOFTWARE\\Quenloft");
    ASSERT_TRUE(key.ok());
    ASSERT_TRUE(key->SetStringValue("ConfigPath", (root_ / "install").string() + "/").ok());
    ASSERT_NO_FATAL_FAILURE(setUpWindowsHost());
  }

  // What the stand-in machine holds as a Windows computer would: its version and processor
  // in the registry, the last user who logged on, a network address, and PowerShell (the
  // stand-in answering from this test's table, with its DNS Server model and the rule listing
  // from the registry, first on the search path).
  void setUpWindowsHost() {
    auto hive = platform::LocalMachine();
    auto cv = hive.CreateKey(platform::kCurrentVersionKey);
    ASSERT_TRUE(cv.ok());
    ASSERT_TRUE(cv->SetStringValue("ProductName", "Windows 10 Pro").ok());
    ASSERT_TRUE(cv->SetStringValue("CurrentBuildNumber", "22631").ok());
    ASSERT_TRUE(cv->SetDWordValue("UBR", 3296).ok());
    ASSERT_TRUE(cv->SetDWordValue("CurrentMajorVersionNumber", 10).ok());
    ASSERT_TRUE(cv->SetDWordValue("CurrentMinorVersionNumber", 0).ok());
    auto env = hive.CreateKey(platform::kProcessorEnvironmentKey);
    ASSERT_TRUE(env.ok());
    ASSERT_TRUE(env->SetStringValue("PROCESSOR_ARCHITECTURE", "AMD64").ok());
    ASSERT_TRUE(env->SetStringValue("PROCESSOR_LEVEL", "6").ok());
    auto logon = hive.CreateKey("SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Authentication\\LogonUI");
    ASSERT_TRUE(logon.ok());
    ASSERT_TRUE(logon->SetStringValue("LastLoggedOnUser", ".\\tester").ok());
    ASSERT_TRUE(logon->SetStringValue("LastLoggedOnUserSID", "S-1-5-21-1-2-3-1001").ok());
    for (const auto& argv : std::vector<std::vector<std::string>>{
             {"ip", "link", "add", "lan0", "type", "veth", "peer", "name", "lan1"},
             {"ip", "addr", "add", "10.77.0.5/24", "dev", "lan0"},
             {"ip", "link", "set", "lan1", "up"},
             {"ip", "link", "set", "lan0", "up"}}) {
      ASSERT_EQ(qn::testing::RunIn(ns_->Name(), argv).exitCode, 0);
    }
    powershell_ = std::make_unique<qn::testing::PowerShellTable>(root_ / "powershell");
    powershell_->Answer("Get-WmiObject Win32_BIOS | ConvertTo-Json -Depth 1", R"({"SerialNumber":"PF3ABC12"})");
    powershell_->Answer("Get-WmiObject Win32_ComputerSystem | ConvertTo-Json -Depth 1",
                        R"({"Manufacturer":"Lenovo","Model":"ThinkCentre M70q"})");
    answerProducts("Shield AV");
    fs::create_directories(root_ / "bin");
    fs::create_symlink(qn::testing::PowerShellTable::Program(), root_ / "bin" / "powershell.exe");
    const char* path = std::getenv("PATH");
    path_ = path ? path : "";
    ::setenv("PATH", ((root_ / "bin").string() + ":" + path_).c_str(), 1);
  }
  void answerProducts(const std::string& antivirus) {
    powershell_->Answer(posture::kProductsScript, R"({"firewall":[],"antiSpyware":[],"antiVirus":[{"DisplayName":")" +
                                                      antivirus + R"(","InstanceGUID":"{A1}","ProductState":397568}]})");
  }

  void TearDown() override {
    if (!ns_) return;
    if (HasFailure()) {
      std::cerr << "--- service log\n" << readFile(root_ / "install" / "qnService.log");
      for (const auto& e : fs::recursive_directory_iterator(root_, fs::directory_options::skip_permission_denied)) {
        if (e.path().filename() == "output.log") std::cerr << "--- " << e.path() << "\n" << readFile(e.path());
      }
    }
    qn::testing::Run({program(), "stop"});
    qn::testing::KillProcessesIn(ns_->Name());
    relay_.reset();
    broker_.reset();
    tls_.reset();
    ns_.reset();
    powershell_.reset();
    if (!path_.empty()) ::setenv("PATH", path_.c_str(), 1);
    ::unsetenv("QN_WIREGUARD_SOCKET_DIR");
    ::unsetenv("QN_PLATFORM_ROOT");
    fs::remove_all(root_);
  }

  fs::path hostsFile() const { return root_ / "Windows" / "System32" / "drivers" / "etc" / "hosts"; }

  // The netsh command lines the service ran, arguments joined by blanks.
  std::vector<std::string> netshRuns() {
    std::vector<std::string> out;
    std::ifstream in(root_ / "netsh.log");
    for (std::string line; std::getline(in, line);) {
      std::string joined;
      std::istringstream args(line);
      for (std::string a; std::getline(args, a, '\t');) joined += (joined.empty() ? "" : " ") + a;
      out.push_back(joined);
    }
    return out;
  }
  bool ran(const std::string& netshLine) {
    auto runs = netshRuns();
    return std::find(runs.begin(), runs.end(), netshLine) != runs.end();
  }

  // The search list on the tunnel adapter's TCP/IP key; empty when none is set.
  std::string searchList() {
    auto interfaces = platform::LocalMachine().OpenKey(
        "SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces", platform::RegistryAccess::kRead);
    if (!interfaces) return "";
    for (const auto& name : interfaces->ReadSubKeyNames().value_or(std::vector<std::string>{})) {
      auto key = platform::LocalMachine().OpenKey(interfaces->Path() + "\\" + name, platform::RegistryAccess::kRead);
      if (!key) continue;
      if (auto list = key->GetStringValue("SearchList"); list.ok()) return *list;
    }
    return "";
  }

  std::string digPrinter() {
    return qn::testing::RunIn(ns_->Name(), {"dig", "@100.64.0.2", "+tries=1", "+time=5", "+short", "printer.hosts.qn"}).out;
  }

  static std::string program() { return (binFolder() / "qnManagerService").string(); }

  void writeOptions(const std::string& fileName, const std::string& json) {
    std::ofstream(root_ / "install" / "config" / fileName) << json;
  }

  // Installs and starts the service inside the namespace and connects to its info pipe, as
  // the desktop program does.
  void startService() {
    auto installed = qn::testing::Run({program(), "install"});
    ASSERT_EQ(installed.exitCode, 0) << installed.out << installed.err;
    auto started = qn::testing::RunIn(ns_->Name(), {program(), "start"});
    ASSERT_EQ(started.exitCode, 0) << started.out << started.err;
    ASSERT_NO_FATAL_FAILURE(connectInfoPipe());
  }

  // A watchdog ends the reads of a test that waits in vain.
  void connectInfoPipe() {
    auto conn = dial(ipc::kInfoPipe);
    ASSERT_TRUE(conn.ok()) << conn.error().Text();
    reader_ = std::make_unique<RecordReader>(*conn);
    watchdog_ = std::jthread([c = *conn](std::stop_token stop) {
      std::mutex mu;
      std::condition_variable_any cv;
      std::unique_lock lk(mu);
      if (!cv.wait_for(lk, stop, qn::testing::kHangLimit, [] { return false; })) c->Close();
    });
  }

  std::unique_ptr<platform::Service> openService() {
    auto scm = platform::ServiceManager::Connect();
    if (!scm.ok()) return nullptr;
    auto service = (*scm)->OpenService("qnService");
    return service.ok() ? std::move(*service) : nullptr;
  }

  static Result<std::shared_ptr<platform::PipeConnection>> dial(const std::string& pipe) {
    Result<std::shared_ptr<platform::PipeConnection>> conn = Error("not dialled");
    qn::testing::Eventually([&] {
      conn = platform::DialPipe(pipe);
      return conn.ok();
    });
    return conn;
  }

  // The first record on the info pipe that pred accepts.
  std::optional<ipc::Information> waitForRecord(const std::function<bool(const ipc::Information&)>& pred) {
    while (auto info = reader_->Next()) {
      if (pred(*info)) return info;
    }
    return std::nullopt;
  }

  bool received(const std::string& pathEnd, const std::string& bodyPart = "",
                int realMillis = std::chrono::milliseconds(qn::testing::kHangLimit).count()) {
    return cp_->WaitFor(
        [&](const std::vector<Received>& log) {
          for (const auto& r : log) {
            if (r.path.ends_with(pathEnd) && r.body.find(bodyPart) != std::string::npos) return true;
          }
          return false;
        },
        realMillis);
  }

  // Stops the service; the tunnel goes down and the info pipe ends with a disconnection.
  void stopService() {
    auto service = openService();
    ASSERT_TRUE(service);
    // A service takes a stop only once its handler loop has said it accepts one.
    EXPECT_TRUE(qn::testing::Eventually([&] {
      auto s = service->Query();
      return s.ok() && (s->acceptedControls & platform::kAcceptStop) != 0;
    }));
    auto stopped = qn::testing::Run({program(), "stop"});
    EXPECT_EQ(stopped.exitCode, 0) << stopped.out << stopped.err;
    auto status = service->Query();
    ASSERT_TRUE(status.ok());
    EXPECT_EQ(status->state, platform::ServiceState::kStopped);
    EXPECT_EQ(status->win32ExitCode, 0u);
    EXPECT_EQ(wgDump(), "");
    std::optional<ipc::Information> last;
    while (auto info = reader_->Next()) last = info;
    ASSERT_TRUE(last && last->Status);
    EXPECT_EQ(last->Status->Status, interfaces::StatusType::Disconnected);
  }

  void writeAssetOptions() {
    writeOptions(std::string("qnna_") + kClientId + ".qnconfig",
                 std::string(R"({"ClientID":")") + kClientId + R"(","Mode":1,"AuthSecret":"s3cret","Api":")" +
                     cp_->Api() + R"("})");
  }

  std::string wgDump() {
    return qn::testing::RunWithSocketFolder((root_ / "wg").string(), {"wg", "show", "qntunnel", "dump"}).out;
  }

  fs::path root_;
  std::unique_ptr<qn::testing::NetNs> ns_;
  std::shared_ptr<FakeControlPlane> cp_;
  std::unique_ptr<qn::testing::TlsControlPlane> tls_;
  std::unique_ptr<qn::testing::FakeBroker> broker_;
  std::unique_ptr<qn::testing::FakeRelay> relay_;
  std::unique_ptr<RecordReader> reader_;
  std::jthread watchdog_;
  std::unique_ptr<qn::testing::PowerShellTable> powershell_;
  std::string path_;
};

// An asset shows itself connected, a signed-in user authenticated.
bool shownWithConfig(const ipc::Information& info, interfaces::StatusType status) {
  return info.Status && info.Status->Status == status && info.Config;
}

TEST_F(ManagerServiceTest, AssetConnectsBringsTheTunnelUpReportsOnTheInfoPipeAndStopsCleanly) {
  // Host settings around the tunnel: a DNS rule, a hosts section, a policy, a peer network
  // and the local DNS server.
  auto& peer = *cp_->config.Peers[0];
  peer.IsAsset = true;
  peer.Hostname = "peer.corp.example";
  peer.AllowedIps = "100.64.0.3,10.78.0.0/24";
  cp_->config.Network = models::ClientNetworkConfig{.DNSServers = {{"10.53.0.1", false, "corp.example"}}};
  cp_->config.Hosts = {{{"printer"}, "10.8.0.5"}};
  models::PolicyConfig policy;
  policy.Id = *Uuid::Parse("7a2e9c40-3b1d-4e5f-9a6b-0c1d2e3f4a5b");
  policy.PeerIDs = {peer.Id};
  policy.LocalServices = {{"22", "tcp"}};
  cp_->config.Policies.emplace_back(policy);
  cp_->config.DNSProvider = models::DNSProviderConfig{.Network = "100.64.0.0/10", .Hosts = {{{"printer"}, "10.8.0.5"}}};
  writeAssetOptions();
  ASSERT_NO_FATAL_FAILURE(startService());

  auto shown = waitForRecord([](const auto& i) { return shownWithConfig(i, interfaces::StatusType::Connected); });
  ASSERT_TRUE(shown) << "no record with the configuration and a connected status";
  EXPECT_EQ(shown->Config->IpAddress, "100.64.0.2");
  ASSERT_TRUE(shown->ClientInfo);
  EXPECT_EQ(shown->ClientInfo->ClientID.String(), kClientId);
  EXPECT_EQ(shown->ClientInfo->Mode, models::AuthMode::Asset);

  // The adapter holds what the control plane configured, under the key the device report named.
  std::istringstream dump(wgDump());
  std::string privateKey, publicKey, listenPort;
  dump >> privateKey >> publicKey >> listenPort;
  EXPECT_EQ(listenPort, "51820");
  EXPECT_NE(dump.str().find(kPeerKey), std::string::npos) << dump.str();
  EXPECT_NE(dump.str().find("100.64.0.3/32"), std::string::npos) << dump.str();
  EXPECT_TRUE(received("/client/info", publicKey)) << "no device report with the adapter's key " << publicKey;
  // The relay carries the configured peer.
  EXPECT_TRUE(relay_->WaitUntil([&](const auto& conns) {
    return !conns.empty() && conns.back().ids.contains(*Uuid::Parse(kPeerId));
  })) << "the relay never registered the configured peer";
  // The session loop runs on the real clock: the statistics of the real adapter come with the
  // heartbeat 30 seconds into the lifetime.
  EXPECT_TRUE(received("/client/heartbeat"));
  EXPECT_TRUE(received("/client/heartbeat", R"("interface":"qntunnel","pubkey":")" + publicKey, 120000))
      << "no heartbeat with the statistics of the adapter";

  // The host is configured around the tunnel.
  auto rule = platform::LocalMachine().OpenKey(kRuleKey, platform::RegistryAccess::kRead);
  ASSERT_TRUE(rule.ok()) << rule.error().Text();
  EXPECT_EQ(rule->GetStringsValue("Name").value_or(std::vector<std::string>{}), std::vector<std::string>{".corp.example"});
  EXPECT_EQ(rule->GetStringValue("GenericDNSServers").value_or(""), "10.53.0.1");
  EXPECT_EQ(searchList(), "corp.example");
  std::string hosts = readFile(hostsFile());
  EXPECT_NE(hosts.find("100.64.0.3       peer.corp.example peer\n10.8.0.5         printer\n"), std::string::npos) << hosts;
  auto routes = qn::testing::RunIn(ns_->Name(), {"ip", "route", "show"}).out;
  EXPECT_NE(routes.find("10.78.0.0/24 via 100.64.0.3 dev qntunnel"), std::string::npos) << routes;
  EXPECT_TRUE(ran("advfirewall firewall add rule name=Quenloft-Incoming dir=in action=allow localip=100.64.0.2/32 "
                  "profile=any enable=yes"));
  EXPECT_TRUE(ran("advfirewall firewall add rule name=Quenloft-Service dir=in action=allow edge=yes program=" +
                  program() + " protocol=udp profile=any enable=yes"));
  EXPECT_EQ(digPrinter(), "10.8.0.5\n");
  // Two seconds after the rule was written the service asks which rules are in force.
  bool checked = false;
  for (auto until = std::chrono::steady_clock::now() + 60s; !checked && std::chrono::steady_clock::now() < until;) {
    checked = readFile(root_ / "powershell.log").find("Get-DnsClientNrptPolicy") != std::string::npos;
    if (!checked) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(checked);

  stopService();

  // ... and back as it was after the stop.
  EXPECT_FALSE(platform::LocalMachine().OpenKey(kRuleKey, platform::RegistryAccess::kRead).ok());
  EXPECT_EQ(searchList(), "");
  EXPECT_EQ(readFile(hostsFile()), kHostsBefore);
  routes = qn::testing::RunIn(ns_->Name(), {"ip", "route", "show"}).out;
  EXPECT_EQ(routes.find("10.78.0.0/24"), std::string::npos) << routes;
  EXPECT_EQ(netshRuns().back(), "advfirewall firewall delete rule name=Quenloft-Incoming dir=in");
  EXPECT_EQ(digPrinter().find("10.8.0.5"), std::string::npos);
}

TEST_F(ManagerServiceTest, DeviceReportCarriesTheHostAndEachPostureChangeReachesTheControlPlaneOnce) {
  writeOptions(std::string("qnna_") + kClientId + ".qnconfig",
               std::string(R"({"ClientID":")") + kClientId + R"(","Mode":1,"AuthSecret":"s3cret","Api":")" +
                   cp_->Api() + R"("})");
  ASSERT_NO_FATAL_FAILURE(startService());
  char host[256] = {};
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  std::string hostname(host);
  hostname = hostname.substr(0, hostname.find('.'));

  auto reports = [&](const std::string& part) {
    std::size_t n = 0;
    for (const auto& r : cp_->Log()) n += r.path.ends_with("/client/info") && r.body.find(part) != std::string::npos;
    return n;
  };
  for (const std::string& part : std::vector<std::string>
       {R"("v4_ips":["10.77.0.5"],"v6_ips":[])", R"("os":"windows","platform":"11 Pro")",
        R"("platform_version":"10.0.22631.3296","architecture":"x86_64")", R"("hostname":")" + hostname + "\"",
        R"("version":"1.065.0")", R"("serial_number":"PF3ABC12","manufacturer":"Lenovo","model":"ThinkCentre M70q")",
        R"("windows_security_products":[{"type":"antivirus","guid":"{A1}","name":"Shield AV")",
        R"("windows_security_provider_health":{"firewall":"good")",
        R"("windows_domain_information":{"type":"workgroup","name":"WORKGROUP","sid":""})"}) {
    EXPECT_TRUE(received("/client/info", part)) << "no device report with " << part;
  }

  // A Security Center event that changes the antivirus health is reported on a tick of its
  // own, once.
  ASSERT_TRUE(platform::SetSecurityCenterState({.health = {{platform::kWscProviderAntivirus, 2}}}).ok());
  ASSERT_TRUE(received("/client/info", R"("anti_virus":"poor")")) << "the health change never came";
  auto heartbeats = [](const std::vector<Received>& log) {
    return std::count_if(log.begin(), log.end(), [](const Received& r) { return r.path.ends_with("/client/heartbeat"); });
  };
  auto before = heartbeats(cp_->Log());
  ASSERT_TRUE(cp_->WaitFor([&](const auto& log) { return heartbeats(log) >= before + 3; }, 60000));
  EXPECT_EQ(reports(R"("anti_virus":"poor")"), 1u);
  EXPECT_EQ(reports(R"("name":"Shield AV")"), 1u) << "an unchanged product list is reported again";

  // A changed products answer comes with the next collection, here made by the next event.
  answerProducts("Bastion AV");
  ASSERT_TRUE(platform::SetSecurityCenterState({.health = {{platform::kWscProviderAntivirus, 0}}}).ok());
  EXPECT_TRUE(received("/client/info", R"("name":"Bastion AV")")) << "the changed products never came";
  ASSERT_TRUE(platform::SetSecurityCenterState({.health = {{platform::kWscProviderAntispyware, 2}}}).ok());
  ASSERT_TRUE(received("/client/info", R"("anti_spyware":"poor")"));
  EXPECT_EQ(reports(R"("name":"Bastion AV")"), 1u);

  stopService();
}

TEST_F(ManagerServiceTest, ClientLinesReachTheServiceLogAndTheUploadedLogBundle) {
  // Two failed heartbeats; the next asks for the logs, so the bundle is made after them.
  cp_->Script("GET /v1.0/client/heartbeat", {500, "", "text/plain"});
  cp_->Script("GET /v1.0/client/heartbeat", {500, "", "text/plain"});
  cp_->heartbeat.LogsRequested = true;
  writeAssetOptions();
  ASSERT_NO_FATAL_FAILURE(startService());

  std::string bundle;
  ASSERT_TRUE(cp_->WaitFor(
      [&](const std::vector<Received>& log) {
        for (const auto& r : log) {
          if (r.host == cp_->logHost && r.multipart) bundle = r.body;
        }
        return !bundle.empty();
      }))
      << "no log bundle uploaded";
  auto uploaded = zipEntry(bundle, "qnService.log");
  ASSERT_TRUE(uploaded) << "no qnService.log in the bundle";
  std::string written = readFile(root_ / "install" / "qnService.log");
  // Authentication, configuration and the failed heartbeats (an answer that is no JSON), each
  // with the caller position.
  for (const char* line : {"): calling reauthenticate", "config applied", "[ERROR] ",
                           "(DecodeBody): json: syntax error at byte 1"}) {
    EXPECT_NE(written.find(line), std::string::npos) << line << " not in the service log";
    EXPECT_NE(uploaded->find(line), std::string::npos) << line << " not in the uploaded log";
  }
  // The host's own lines share the file.
  EXPECT_NE(written.find("\"Creating apiClient\""), std::string::npos);

  stopService();
}

TEST_F(ManagerServiceTest, KilledManagerRunsAgainAfterItsRecoveryDelayWithItsTunnelBack) {
  writeAssetOptions();
  ASSERT_NO_FATAL_FAILURE(startService());
  ASSERT_TRUE(waitForRecord([](const auto& i) { return shownWithConfig(i, interfaces::StatusType::Connected); }));
  std::string firstKey;
  std::istringstream(wgDump()) >> firstKey >> firstKey;
  auto service = openService();
  ASSERT_TRUE(service);
  // The service asked for its own restart when it started.
  auto recovery = service->GetRecoveryActions();
  ASSERT_TRUE(recovery.ok());
  ASSERT_EQ(recovery->actions.size(), 1u);
  EXPECT_EQ(recovery->actions[0].type, platform::RecoveryActionType::kRestart);
  const auto delay = std::chrono::milliseconds(recovery->actions[0].delayMs);
  EXPECT_EQ(delay, 1000ms);

  auto before = service->Query();
  ASSERT_TRUE(before.ok() && before->processId > 0);
  ASSERT_EQ(::kill(before->processId, SIGKILL), 0);
  EXPECT_TRUE(qn::testing::Eventually(
      [&] {
        auto s = service->Query();
        return s.ok() && s->state == platform::ServiceState::kRunning && s->processId != before->processId;
      },
      delay + qn::testing::kHangLimit))
      << "the service was not restarted";

  // The new process brings the tunnel up again, under a key of its own.
  ASSERT_NO_FATAL_FAILURE(connectInfoPipe());
  ASSERT_TRUE(waitForRecord([](const auto& i) { return shownWithConfig(i, interfaces::StatusType::Connected); }))
      << "the restarted service did not connect";
  std::istringstream dump(wgDump());
  std::string privateKey, publicKey, listenPort;
  dump >> privateKey >> publicKey >> listenPort;
  EXPECT_NE(publicKey, firstKey);
  EXPECT_EQ(listenPort, "51820");
  EXPECT_NE(dump.str().find(kPeerKey), std::string::npos) << dump.str();
  EXPECT_TRUE(received("/client/info", publicKey)) << "no device report with the new key " << publicKey;

  stopService();
}

TEST_F(ManagerServiceTest, UserSignsInFromTheDesktopProgramAndIsRegistered) {
  cp_->signInPollsBeforeToken = 1;
  writeOptions("qnna_new.qnconfig", R"({"Mode":2,"Email":"u@test.example","Api":")" + cp_->Api() + R"("})");
  ASSERT_NO_FATAL_FAILURE(startService());

  auto command = dial(ipc::kCommandPipe);
  ASSERT_TRUE(command.ok()) << command.error().Text();
  ASSERT_TRUE((*command)->Write(R"({"Command":3,"Param":""})").ok());

  // The desktop program is shown where to sign in, then the signed-in, registered client.
  auto signIn = waitForRecord([](const ipc::Information& i) {
    return i.Status && i.Status->Status == interfaces::StatusType::Authenticating && !i.Status->URL.empty();
  });
  ASSERT_TRUE(signIn) << "no sign-in address shown";
  EXPECT_EQ(signIn->Status->User, "u@test.example");
  EXPECT_TRUE(signIn->Status->URL.starts_with("https://")) << signIn->Status->URL;
  auto shown =
      waitForRecord([](const auto& i) { return shownWithConfig(i, interfaces::StatusType::Authenticated); });
  ASSERT_TRUE(shown) << "no record with the configuration and an authenticated status";
  EXPECT_EQ(shown->Status->User, "u@test.example");
  ASSERT_TRUE(shown->ClientInfo);
  EXPECT_EQ(shown->ClientInfo->ClientID.String(), cp_->registeredId);
  EXPECT_EQ(shown->ClientInfo->Mode, models::AuthMode::User);
  EXPECT_TRUE(received("/v1.0/clients"));

  // The new identity and its refresh token are stored under the identifier's own name.
  std::string stored = readFile(root_ / "install" / "config" / ("qnna_" + cp_->registeredId + ".qnconfig"));
  EXPECT_NE(stored.find(cp_->registeredId), std::string::npos) << stored;
  EXPECT_NE(stored.find("\"RefreshToken\": \"refresh-"), std::string::npos) << stored;

  stopService();
}

}  // namespace
}  // namespace qn
