// The Windows manager end to end under Wine: the fake control plane, broker and relay run
// here on loopback, qnManagerService.exe runs as a service under Wine's service manager in a
// Wine prefix of this run's own, and the checks wait for what each side sees (requests at
// the fakes, the records of the stand-ins, the info pipe as a Windows client reads it).
// Where Wine lacks a system library's calls, a stand-in built here takes its place in the
// installed programs' folder (the IP helper, the filter engine's library; the WireGuard
// adapter DLL's stand-in is the programs' own resource): the stand-ins share the machine's
// adapters between the processes and keep what they were given, which the checks read.
//
// Environment (set by the ctest entry of the Windows build):
//   QN_E2E_WINDOWS_BIN  folder of the Windows programs (qnManagerService.exe, ...)
//   QN_E2E_WINEPREFIX   the Wine prefix to use (made when missing)
//   QN_E2E_WINE_RUN     scripts/wine-run.sh
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>

#include <gtest/gtest.h>

#include "internal/client/ipc/pipe_records.h"
#include "internal/client/ipc/records.h"
#include "internal/util/json/codec.h"
#include "tests/fakes/broker/fake_broker.h"
#include "tests/fakes/controlplane/fake_control_plane.h"
#include "tests/fakes/relay/fake_relay.h"
#include "tests/support/wait.h"

namespace qn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qn::testing::FakeControlPlane;
using qn::testing::Received;

constexpr const char* kClientId = "0b6d7e8a-1111-4c2e-9a55-000000000001";
constexpr const char* kPeerKey = "xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=";
constexpr const char* kPeerId = "6f1d3a52-2b7e-4f0c-8e61-5a9d2c4b7e10";
constexpr const char* kInstall = "C:\\qn-e2e\\";
constexpr const char* kWineServer = "/usr/lib/wine/wineserver";
constexpr const char* kEnvironmentKey = "HKLM\\System\\CurrentControlSet\\Control\\Session Manager\\Environment";
constexpr const char* kRuleKey =
    "HKLM\\SYSTEM\\CurrentControlSet\\Services\\Dnscache\\Parameters\\DnsPolicyConfig\\"
    "{0A4E1209-7896-4BA9-B542-35BF1D4A8973}";
constexpr const char* kTcpipInterfaces = "HKLM\\SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces\\";
constexpr const char* kAppDefaults = "HKCU\\Software\\Wine\\AppDefaults\\";
// The stand-ins' settings in the machine's environment, which the services take theirs from.
const std::vector<std::pair<std::string, std::string>> kStandinEnvironment = {
    {"QN_WIREGUARD_STANDIN_LOG", "C:\\qn-e2e-wireguard.log"},
    {"QN_STANDIN_NETWORK", "Global\\qn-e2e-network"},
    {"QN_IPHLPAPI_STANDIN_LOG", "C:\\qn-e2e-iphlpapi.log"},
    {"QN_FWPUCLNT_STANDIN_DUMP", "C:\\qn-e2e-filters.txt"},
};
// Which program takes which stand-in in place of Wine's library (Wine's overrides go by the
// program's file name). The Windows client's copy beside the programs, under a name of its
// own, reads the machine's interfaces through the IP helper's stand-in too.
const std::vector<std::pair<std::string, std::vector<std::string>>> kStandinPrograms = {
    {"qnManagerService.exe", {"iphlpapi", "fwpuclnt"}},
    {"qnTunnelService.exe", {"iphlpapi"}},
    {"qn-e2e-standin-client.exe", {"iphlpapi"}},
};

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

bool hasLine(const std::string& text, const std::string& line) {
  auto all = lines(text);
  return std::find(all.begin(), all.end(), line) != all.end();
}

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::string readFile(const fs::path& p) {
  std::ifstream in(p);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

struct Ran {
  int exitCode = -1;
  std::string out;
};

// A Windows program under Wine, its output (standard output and error) read line by line
// as it comes. The output goes to a file, never to a pipe of ours: a program may start Wine's
// service manager, which outlives it and would hold a pipe open to the end of the run.
class WineProcess {
 public:
  explicit WineProcess(const std::vector<std::string>& args) {
    static std::atomic<int> counter{0};
    out_ = fs::temp_directory_path() /
           ("qn-windows-e2e-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + ".out");
    std::vector<std::string> argv = {env("QN_E2E_WINE_RUN")};
    argv.insert(argv.end(), args.begin(), args.end());
    pid_ = ::fork();
    if (pid_ == 0) {
      int null = ::open("/dev/null", O_RDONLY);
      int out = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(null, 0);
      ::dup2(out, 1);
      ::dup2(out, 2);
      ::close_range(3, ~0U, 0);
      std::vector<char*> cargv;
      for (auto& a : argv) cargv.push_back(a.data());
      cargv.push_back(nullptr);
      ::execv(cargv[0], cargv.data());
      ::_exit(127);
    }
  }
  ~WineProcess() {
    Kill();
    Wait();
    std::error_code ec;
    fs::remove(out_, ec);
  }
  // The next whole line; none once the program ended and its lines are read, or after the limit.
  std::optional<std::string> NextLine(std::chrono::milliseconds limit = qn::testing::kHangLimit) {
    std::optional<std::string> line;
    qn::testing::Eventually(
        [&] {
          bool ended = Ended();
          std::string text = readFile(out_);
          std::size_t nl = text.find('\n', offset_);
          if (nl == std::string::npos && ended && offset_ < text.size()) nl = text.size();
          if (nl != std::string::npos) {
            line = text.substr(offset_, nl - offset_);
            if (line->ends_with('\r')) line->pop_back();
            offset_ = std::min(nl + 1, text.size());
            return true;
          }
          return ended;
        },
        limit);
    return line;
  }
  bool Ended() {
    if (pid_ > 0) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        pid_ = -1;
      }
    }
    return pid_ <= 0;
  }
  int Wait() {
    if (pid_ > 0) {
      int status = 0;
      ::waitpid(pid_, &status, 0);
      code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      pid_ = -1;
    }
    return code_;
  }
  void Kill() {
    if (pid_ > 0) ::kill(pid_, SIGKILL);
  }
  std::string Output() const { return readFile(out_); }

 private:
  fs::path out_;
  pid_t pid_ = -1;
  int code_ = -1;
  std::size_t offset_ = 0;
};

Ran wine(const std::vector<std::string>& args) {
  WineProcess p(args);
  Ran r;
  r.exitCode = p.Wait();
  // Windows programs end their lines with CR LF.
  for (char c : p.Output()) {
    if (c != '\r') r.out += c;
  }
  return r;
}

// A Linux program (wineserver), output dropped.
int runQuiet(const std::vector<std::string>& argv) {
  pid_t pid = ::fork();
  if (pid == 0) {
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::close_range(3, ~0U, 0);
    std::vector<char*> cargv;
    for (auto a : argv) cargv.push_back(::strdup(a.c_str()));
    cargv.push_back(nullptr);
    ::execvp(cargv[0], cargv.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Everything the run shares: the fakes, the prefix, the installed service.
struct Machine {
  fs::path bin = env("QN_E2E_WINDOWS_BIN");
  fs::path prefix = env("QN_E2E_WINEPREFIX");
  fs::path drive = prefix / "drive_c";
  fs::path install = drive / "qn-e2e";
  std::shared_ptr<FakeControlPlane> cp = std::make_shared<FakeControlPlane>();
  std::unique_ptr<qn::testing::TlsControlPlane> tls;
  std::unique_ptr<qn::testing::FakeBroker> broker;
  std::unique_ptr<qn::testing::FakeRelay> relay;
  std::string setupFailure;
  std::unique_ptr<WineProcess> infoPipe;

  static std::string windowsPath(const std::string& name) { return std::string(kInstall) + name; }
  Ran manager(const std::string& word) { return wine({windowsPath("qnManagerService.exe"), word}); }
  Ran reg(const std::vector<std::string>& args) {
    std::vector<std::string> a = {"reg"};
    a.insert(a.end(), args.begin(), args.end());
    return wine(a);
  }

  void fail(const std::string& what) {
    if (setupFailure.empty()) setupFailure = what;
  }

  void SetUp() {
    if (bin.empty() || prefix.empty() || env("QN_E2E_WINE_RUN").empty()) {
      fail("QN_E2E_WINDOWS_BIN, QN_E2E_WINEPREFIX and QN_E2E_WINE_RUN must be set");
      return;
    }
    ::setenv("QN_WINEPREFIX", prefix.c_str(), 1);
    ::setenv("WINEPREFIX", prefix.c_str(), 1);
    tls = std::make_unique<qn::testing::TlsControlPlane>(cp);
    broker = std::make_unique<qn::testing::FakeBroker>(tls->Pki());
    relay = std::make_unique<qn::testing::FakeRelay>(tls->Pki(), qn::testing::FakeRelayOptions{.echo = true});
    cp->AddDevice(kClientId, "s3cret");
    cp->basic.Enabled = true;
    cp->certPem = tls->Pki().clientCertPem;
    cp->keyPem = tls->Pki().clientKeyPem;
    cp->uris = models::ServerUris{broker->Host(), relay->Host(), {}, cp->logHost};
    cp->config.Enabled = true;
    cp->config.IpAddress = "100.64.0.2";
    cp->config.Netmask = 10;
    cp->config.MTU = 1380;
    cp->config.ListenPort = 51820;
    models::PeerConfig peer;
    peer.Id = *Uuid::Parse(kPeerId);
    peer.PubKey = kPeerKey;
    peer.Hostname = "peer";
    peer.AllowedIps = "100.64.0.3,10.78.0.0/24";
    peer.IsAsset = true;
    cp->config.Peers.emplace_back(peer);
    cp->config.Network = models::ClientNetworkConfig{.DNSServers = {{.DNSServer = "100.64.0.53", .Domains = "corp.example"}}};
    models::PolicyConfig policy;
    policy.Id = *Uuid::Parse("7a2e9c40-3b1d-4e5f-9a6b-0c1d2e3f4a5b");
    policy.PeerIDs = {peer.Id};
    policy.LocalServices = {{"22", "tcp"}};
    cp->config.Policies.emplace_back(policy);

    // A prefix of this run's own: the service, its registry values and its environment
    // touch no other test's machine.
    if (!fs::exists(prefix / "system.reg")) {
      fs::create_directories(prefix);
      if (wine({"wineboot", "--init"}).exitCode != 0) return fail("wineboot --init failed");
    }
    // One server for the prefix for the whole run, so that its service manager (and with it
    // the service) lives on between the commands; a server an earlier run left goes first.
    runQuiet({kWineServer, "-k"});
    runQuiet({kWineServer, "-w"});
    if (runQuiet({kWineServer, "-p"}) != 0) return fail("wineserver -p failed");
    // Whatever an earlier run left: its services.
    stopService();
    (void)manager("remove");
    (void)wine({"sc", "delete", "WireGuardTunnel$qntunnel"});
    std::error_code ec;
    fs::remove_all(install, ec);
    fs::create_directories(install / "config");
    // The programs, the stand-ins beside them, and Wine's own IP helper under the name the
    // stand-in forwards the calls it does not make itself to.
    const std::vector<std::pair<fs::path, std::string>> files = {
        {bin / "qnManagerService.exe", "qnManagerService.exe"},
        {bin / "qnTunnelService.exe", "qnTunnelService.exe"},
        {bin / "qn-e2e-windows-client.exe", "qn-e2e-standin-client.exe"},
        {bin / "iphlpapi-standin" / "iphlpapi.dll", "iphlpapi.dll"},
        {bin / "fwp-standin" / "fwpuclnt.dll", "fwpuclnt.dll"},
        {drive / "windows" / "system32" / "iphlpapi.dll", "wineiphlpapi.dll"},
    };
    for (const auto& [from, name] : files) {
      fs::copy_file(from, install / name, fs::copy_options::overwrite_existing, ec);
      if (ec) return fail("copy " + from.string() + ": " + ec.message());
    }
    // What the stand-ins record and share, for every process that loads them (the services
    // take their environment from the machine's, the Windows client from this process).
    std::error_code rm;
    for (const char* record : {"qn-e2e-wireguard.log", "qn-e2e-iphlpapi.log", "qn-e2e-filters.txt"}) {
      fs::remove(drive / record, rm);
    }
    for (const auto& [name, value] : kStandinEnvironment) {
      if (reg({"add", kEnvironmentKey, "/v", name, "/t", "REG_SZ", "/d", value, "/f"}).exitCode != 0) {
        return fail("reg add " + name + " failed");
      }
      ::setenv(name.c_str(), value.c_str(), 1);
    }
    for (const auto& [program, dlls] : kStandinPrograms) {
      for (const auto& dll : dlls) {
        if (reg({"add", std::string(kAppDefaults) + program + "\\DllOverrides", "/v", dll, "/t", "REG_SZ", "/d", "native",
                 "/f"}).exitCode != 0) {
          return fail("reg add the DLL override of " + program + " failed");
        }
      }
    }
    // The service manager hands its own environment, read from the machine's when it
    // started, to the services: a new server starts it again.
    runQuiet({kWineServer, "-k"});
    runQuiet({kWineServer, "-w"});
    if (runQuiet({kWineServer, "-p"}) != 0) return fail("wineserver -p failed");
    // A crash ends the process without starting Wine's debugger.
    (void)reg({"delete", "HKLM\\Software\\Microsoft\\Windows NT\\CurrentVersion\\AeDebug", "/v", "Debugger", "/f"});
    if (reg({"add", "HKLM\\SOFTWARE\\Quenloft", "/v", "ConfigPath", "/t", "REG_SZ", "/d", kInstall, "/f"}).exitCode != 0) {
      return fail("reg add ConfigPath failed");
    }
    std::ofstream(drive / "qn-e2e-ca.pem") << tls->Pki().caCertPem;
    if (auto r = client({"add-root", "C:\\qn-e2e-ca.pem"}); r.exitCode != 0) return fail("add-root: " + r.out);
    if (auto r = manager("install"); r.exitCode != 0) return fail("install: " + r.out);
    if (auto r = manager("start"); r.exitCode != 0) return fail("start: " + r.out);
    // The desktop program's view: the info pipe's records from before the sign-in on.
    infoPipe = std::make_unique<WineProcess>(std::vector<std::string>{(bin / "qn-e2e-windows-client.exe").string(), "info-pipe"});
    // The options come as the desktop program installs them, over the command pipe: Wine's
    // CreateSymbolicLinkW makes no link, so the options folder's link "selected_config" is
    // never made and an options file laid down beforehand is never selected.
    std::ofstream(drive / "qn-e2e-options.json")
        << R"({"ClientID":")" << kClientId << R"(","Mode":1,"AuthSecret":"s3cret","Api":")" << cp->Api() << R"("})";
    if (auto r = client({"command", std::to_string(ipc::kInstallConfig), "C:\\qn-e2e-options.json"}); r.exitCode != 0) {
      return fail("the options were not installed: " + r.out);
    }
  }

  // The service's state as Wine's "sc query" names it ("RUNNING", "STOPPED", ...); empty
  // when it is not installed.
  std::string serviceState(const std::string& name) {
    auto r = wine({"sc", "query", name});
    auto at = r.out.find("STATE");
    if (r.exitCode != 0 || at == std::string::npos) return "";
    std::istringstream line(r.out.substr(at));
    std::string word, colon, number, state;
    line >> word >> colon >> number >> state;
    return state;
  }

  // Stops the manager: it takes a stop only once its handler loop accepts one.
  bool stopService() {
    return qn::testing::Eventually(
        [&] {
          auto state = serviceState("qnService");
          if (state.empty() || state == "STOPPED") return true;
          (void)manager("stop");
          return false;
        },
        qn::testing::kHangLimit);
  }

  Ran client(const std::vector<std::string>& args) {
    std::vector<std::string> a = {(bin / "qn-e2e-windows-client.exe").string()};
    a.insert(a.end(), args.begin(), args.end());
    return wine(a);
  }

  // The next info-pipe record that pred accepts, as the Windows client read it.
  std::optional<ipc::Information> waitForRecord(const std::function<bool(const ipc::Information&)>& pred) {
    while (auto line = infoPipe->NextLine()) {
      ipc::Information info;
      if (!json::Unmarshal(*line, info).ok()) {
        ADD_FAILURE() << "unreadable record: " << *line;
        continue;
      }
      if (pred(info)) return info;
    }
    return std::nullopt;
  }

  std::string standinCalls() { return readFile(drive / "qn-e2e-wireguard.log"); }
  std::string ipHelperCalls() { return readFile(drive / "qn-e2e-iphlpapi.log"); }

  // The Windows client beside the programs, which sees the machine through the stand-ins.
  Ran installedClient(const std::vector<std::string>& args) {
    std::vector<std::string> a = {windowsPath("qn-e2e-standin-client.exe")};
    a.insert(a.end(), args.begin(), args.end());
    return wine(a);
  }
  // The tunnel adapter as the IP helper reports it ("interface" of the Windows client).
  Ran adapterInterface() { return installedClient({"interface", "qntunnel"}); }
  // A line of the adapter's report that starts with the word, without it.
  std::string adapterValue(const std::string& word) {
    for (const auto& l : lines(adapterInterface().out)) {
      if (l.starts_with(word + " ")) return l.substr(word.size() + 1);
    }
    return "";
  }
  // The filter engine's objects that the manager's process holds.
  std::string filters() { return installedClient({"filters", "C:\\qn-e2e-filters.txt"}).out; }

  void TearDown() {
    if (::testing::UnitTest::GetInstance()->failed_test_count() > 0) {
      std::cerr << "--- qnService.log\n" << readFile(install / "qnService.log");
    }
    infoPipe.reset();
    stopService();
    (void)manager("remove");
    (void)wine({"sc", "delete", "WireGuardTunnel$qntunnel"});
    for (const auto& [name, value] : kStandinEnvironment) (void)reg({"delete", kEnvironmentKey, "/v", name, "/f"});
    for (const auto& [program, dlls] : kStandinPrograms) (void)reg({"delete", std::string(kAppDefaults) + program, "/f"});
    // The prefix's own server, which this run started.
    runQuiet({kWineServer, "-k"});
    relay.reset();
    broker.reset();
    tls.reset();
  }

  bool received(const std::string& pathEnd, const std::string& bodyPart = "", std::size_t count = 1) {
    return cp->WaitFor([&](const std::vector<Received>& log) {
      std::size_t n = 0;
      for (const auto& r : log) n += r.path.ends_with(pathEnd) && r.body.find(bodyPart) != std::string::npos;
      return n >= count;
    });
  }
};

Machine* machine = nullptr;

class ManagerUnderWine : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    machine = new Machine;
    machine->SetUp();
  }
  static void TearDownTestSuite() {
    machine->TearDown();
    delete machine;
    machine = nullptr;
  }
  void SetUp() override { ASSERT_EQ(machine->setupFailure, "") << "the machine was not set up"; }
  Machine& m() { return *machine; }
};

TEST_F(ManagerUnderWine, SignsInAsTheAssetOverTheMachinesTrustedRoots) {
  // The control plane's certificate comes from the test CA, which only the machine's root
  // store trusts: an answered sign-in proves the store was read.
  EXPECT_TRUE(m().received("/tenants/auth/asset", kClientId)) << "no sign-in";
  EXPECT_TRUE(m().cp->WaitFor([](const std::vector<Received>& log) {
    for (const auto& r : log) {
      if (r.path.ends_with("/basic_config") && r.authorization.starts_with("Bearer access-")) return true;
    }
    return false;
  })) << "no request with the issued token";
}

TEST_F(ManagerUnderWine, FetchesItsCertificateAndServicesAndReachesBrokerAndRelay) {
  EXPECT_TRUE(m().received("/certificate"));
  EXPECT_TRUE(m().received("/uris"));
  EXPECT_TRUE(m().broker->WaitForRequests("/classify", 1, qn::testing::kHangLimit)) << "no classification";
  EXPECT_TRUE(m().relay->WaitUntil([](const auto& conns) { return !conns.empty(); }, qn::testing::kHangLimit))
      << "no relay connection";
}

TEST_F(ManagerUnderWine, ReportsTheDeviceSendsAHeartbeatAndFetchesTheConfiguration) {
  // The device report as the Windows build makes it: its system, the version text and the
  // tunnel key the manager generated.
  EXPECT_TRUE(m().received("/client/info", R"("pub_key":")")) << "no device report";
  for (const char* part : {R"("os":"windows")", R"("version":"1.065.0")"}) {
    EXPECT_TRUE(m().received("/client/info", part)) << "no device report with " << part;
  }
  EXPECT_TRUE(m().received("/client/state/broker")) << "the broker's classification was not reported";
  EXPECT_TRUE(m().received("/client/heartbeat")) << "no heartbeat";
  EXPECT_TRUE(m().cp->WaitFor([](const std::vector<Received>& log) {
    for (const auto& r : log) {
      if (r.path.ends_with("/config") && !r.path.ends_with("/basic_config")) return true;
    }
    return false;
  })) << "the configuration was never fetched";
}


TEST_F(ManagerUnderWine, StartsTheTunnelServiceWhichLoadsTheAdapterDllFromItsResource) {
  // The service the manager made: its program beside the manager's, on demand.
  ASSERT_TRUE(qn::testing::Eventually([&] { return !m().serviceState("WireGuardTunnel$qntunnel").empty(); }))
      << "the manager never made the tunnel service";
  auto config = m().client({"service-config", "WireGuardTunnel$qntunnel"});
  EXPECT_EQ(config.out, "C:\\qn-e2e\\qnTunnelService.exe /startTunnel\n3\n");
  // The tunnel program read the configuration file the manager wrote ...
  std::string file = readFile(m().install / "qntunnel.conf");
  EXPECT_NE(file.find("Address = 100.64.0.2/10"), std::string::npos) << file;
  EXPECT_NE(file.find("ListenPort = 51820"), std::string::npos) << file;
  EXPECT_NE(file.find("MTU = 1380"), std::string::npos) << file;
  // ... and brought the adapter up through the DLL it carries, under the fixed identifier.
  EXPECT_TRUE(qn::testing::Eventually([&] {
    std::string calls = m().standinCalls();
    return calls.find("WireGuardCreateAdapter qntunnel Quenloft fixed-guid") != std::string::npos &&
           calls.find("WireGuardSetConfiguration qntunnel flags=6 port=51820 peers=0") != std::string::npos &&
           calls.find("WireGuardSetAdapterState qntunnel 1") != std::string::npos;
  })) << m().standinCalls();
  EXPECT_TRUE(qn::testing::Eventually([&] { return m().serviceState("WireGuardTunnel$qntunnel") == "RUNNING"; }))
      << m().serviceState("WireGuardTunnel$qntunnel");
}

TEST_F(ManagerUnderWine, TheTunnelGivesTheAdapterItsAddressAndMtuAndTheManagerItsSettings) {
  ASSERT_TRUE(qn::testing::Eventually([&] { return m().adapterInterface().exitCode == 0; }))
      << "the IP helper never showed the adapter: " << m().adapterInterface().out << m().ipHelperCalls();
  std::string shown = m().adapterInterface().out;
  for (const char* line : {"address 100.64.0.2/10", "mtu ipv4 1380", "mtu ipv6 1380"}) {
    EXPECT_TRUE(hasLine(shown, line)) << line << " in\n" << shown;
  }
  EXPECT_NE(shown.find(" up 1\n"), std::string::npos) << shown;
  // The manager's settings for the adapter, in its TCP/IP key, which the start waits for.
  std::string key = std::string(kTcpipInterfaces) + m().adapterValue("guid");
  EXPECT_TRUE(qn::testing::Eventually([&] {
    return m().reg({"query", key, "/v", "MaxNumberOfAddressesToRegister"}).exitCode == 0;
  })) << key;
  auto values = m().reg({"query", key}).out;
  for (const char* value : {"RegistrationEnabled", "DisableDynamicUpdate", "MaxNumberOfAddressesToRegister"}) {
    EXPECT_NE(values.find(value), std::string::npos) << value << " in\n" << values;
  }
  EXPECT_NE(values.find("DisableDynamicUpdate    REG_DWORD    0x1"), std::string::npos) << values;
  EXPECT_NE(values.find("RegistrationEnabled    REG_DWORD    0x0"), std::string::npos) << values;
  // The adapter's network profile, public when the adapter came, made private.
  std::string profile = "HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\NetworkList\\Profiles\\" +
                        m().adapterValue("guid");
  EXPECT_TRUE(qn::testing::Eventually([&] {
    return m().reg({"query", profile, "/v", "Category"}).out.find("Category    REG_DWORD    0x1") != std::string::npos;
  })) << m().reg({"query", profile}).out;
}

TEST_F(ManagerUnderWine, TheAdapterHoldsTheConfigurationsPeersAndTheHeartbeatsGoOn) {
  // Read through the adapter DLL's stand-in in another process than the one that made it.
  EXPECT_TRUE(qn::testing::Eventually([&] {
    return m().client({"adapter", "qntunnel"}).out == std::string(kPeerKey) + " 100.64.0.3/32,10.78.0.0/24\n";
  })) << m().client({"adapter", "qntunnel"}).out;
  EXPECT_TRUE(m().received("/client/heartbeat", "", 3)) << "the heartbeats stopped";
}

TEST_F(ManagerUnderWine, ThePolicysInboundFiltersAreInForceWhileTheTunnelRuns) {
  std::string luid = m().adapterValue("luid");
  ASSERT_NE(luid, "") << "no adapter";
  luid = luid.substr(0, luid.find(' '));
  // The policy's peer may reach its service (22/tcp) on the adapter; everything else arriving
  // there is blocked, by a filter of lower weight.
  const std::string permit = "filter Quenloft allow TCP PortRange 22|weight=0xfffffffffffffffe action=permit "
                             "local-interface=" + luid + " protocol=6 local-port=22 remote-address=100.64.0.3";
  const std::string block = "filter Quenloft block All|weight=0xfffffffffffffffd action=block local-interface=" + luid;
  // The device's own address, once its Windows Firewall rule is made (Wine's netsh takes it).
  const std::string local = "filter Quenloft local connection|weight=0xfffffffffffffffe action=permit local-interface=" +
                            luid + " remote-address=100.64.0.2";
  EXPECT_TRUE(qn::testing::Eventually([&] {
    std::string f = m().filters();
    return hasLine(f, permit) && hasLine(f, block) && hasLine(f, local);
  })) << "expected\n" << permit << "\n" << block << "\n" << local << "\nin\n" << m().filters();
  std::string f = m().filters();
  for (const char* line : {"session Quenloft firewall dynamic=1", "provider Quenloft provider", "sublayer Quenloft filters weight=0"}) {
    EXPECT_TRUE(hasLine(f, line)) << line << " in\n" << f;
  }
}

TEST_F(ManagerUnderWine, RoutesThePeersNetworkAndResolvesTheOverlaysNames) {
  // The network the peer offers goes through the tunnel via the peer's address; its own
  // address needs no route.
  EXPECT_TRUE(qn::testing::Eventually([&] {
    return hasLine(m().adapterInterface().out, "route 10.78.0.0/24 via 100.64.0.3 metric 400");
  })) << m().adapterInterface().out << m().ipHelperCalls();
  EXPECT_EQ(m().adapterInterface().out.find("route 100.64.0.3"), std::string::npos);
  // The name-resolution rule for the DNS server's domain, the domain in the adapter's search
  // list, and the asset peer's name in the hosts file.
  EXPECT_TRUE(qn::testing::Eventually([&] { return m().reg({"query", kRuleKey}).exitCode == 0; })) << "no rule";
  std::string rule = m().reg({"query", kRuleKey}).out;
  for (const char* part : {"GenericDNSServers    REG_SZ    100.64.0.53", "Name    REG_MULTI_SZ    .corp.example",
                           "Version    REG_DWORD    0x2", "ConfigOptions    REG_DWORD    0x8"}) {
    EXPECT_NE(rule.find(part), std::string::npos) << part << " in\n" << rule;
  }
  std::string key = std::string(kTcpipInterfaces) + m().adapterValue("guid");
  EXPECT_NE(m().reg({"query", key, "/v", "SearchList"}).out.find("SearchList    REG_SZ    corp.example"), std::string::npos)
      << m().reg({"query", key}).out;
  std::string hosts = readFile(m().drive / "windows" / "system32" / "drivers" / "etc" / "hosts");
  EXPECT_NE(hosts.find("\n# Quenloft Tunnel Hosts\n100.64.0.3       peer\n\n# End of Quenloft Tunnel Hosts"),
            std::string::npos) << hosts;
}

TEST_F(ManagerUnderWine, TheInfoPipeShowsTheDeviceConnectedToAWindowsClient) {
  auto shown = m().waitForRecord([](const ipc::Information& i) {
    return i.Status && i.Status->Status == interfaces::StatusType::Connected;
  });
  ASSERT_TRUE(shown) << "no connected status on the info pipe";
}

TEST_F(ManagerUnderWine, TheInfoPipeShowsTheAppliedConfiguration) {
  auto shown = m().waitForRecord([](const ipc::Information& i) { return i.Config.has_value(); });
  ASSERT_TRUE(shown) << "no record with the configuration";
  EXPECT_EQ(shown->Config->IpAddress, "100.64.0.2");
  ASSERT_EQ(shown->Config->Peers.size(), 1u);
  ASSERT_TRUE(shown->Config->Peers[0]);
  EXPECT_EQ(shown->Config->Peers[0]->PubKey, kPeerKey);
  ASSERT_TRUE(shown->ClientInfo);
  EXPECT_EQ(shown->ClientInfo->ClientID.String(), kClientId);
}

TEST_F(ManagerUnderWine, StopsCleanlyWithTheTunnelServiceAndLeavesNothingBehind) {
  std::string guid = m().adapterValue("guid");
  auto stopped = m().manager("stop");
  // A stop that came before the handler loop took stops is retried.
  if (stopped.exitCode != 0) {
    ASSERT_TRUE(m().stopService()) << stopped.out;
  }
  EXPECT_EQ(m().serviceState("qnService"), "STOPPED");
  EXPECT_TRUE(qn::testing::Eventually([&] { return m().serviceState("WireGuardTunnel$qntunnel") == "STOPPED"; }))
      << m().serviceState("WireGuardTunnel$qntunnel");
  // The info pipe ends with the service.
  while (m().infoPipe->NextLine()) {
  }
  EXPECT_TRUE(m().infoPipe->Ended());
  // The adapter went with the tunnel service, the filters with the manager's session; the
  // manager took its route back itself.
  EXPECT_NE(m().adapterInterface().exitCode, 0) << m().adapterInterface().out;
  EXPECT_EQ(m().filters(), "");
  EXPECT_NE(m().ipHelperCalls().find("DeleteIpForwardEntry2 qntunnel 10.78.0.0/24 via 100.64.0.3 metric 400 -> 0"),
            std::string::npos) << m().ipHelperCalls();
  EXPECT_NE(m().reg({"query", kRuleKey}).exitCode, 0) << "a name-resolution rule was left";
  ASSERT_NE(guid, "");
  EXPECT_NE(m().reg({"query", std::string(kTcpipInterfaces) + guid, "/v", "SearchList"}).exitCode, 0)
      << "the search list was left";
  std::string hosts = readFile(m().drive / "windows" / "system32" / "drivers" / "etc" / "hosts");
  EXPECT_EQ(hosts.find("# Quenloft Tunnel Hosts"), std::string::npos) << hosts;
}

}  // namespace
}  // namespace qn
