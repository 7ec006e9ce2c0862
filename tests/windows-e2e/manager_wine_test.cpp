// The Windows manager end to end under Wine: the fake control plane, broker and relay run
// here on loopback, qnManagerService.exe runs as a service under Wine's service manager in a
// Wine prefix of this run's own, and the checks wait for what each side sees (requests at
// the fakes, the records of the stand-ins, the info pipe as a Windows client reads it).
// A check that needs a call Wine lacks says so and is skipped; the others still run.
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
// The IP helper calls the tunnel program brings the adapter's addresses and MTU up with.
const std::vector<std::string> kTunnelCalls = {"InitializeUnicastIpAddressEntry", "CreateUnicastIpAddressEntry",
                                               "InitializeIpInterfaceEntry", "GetIpInterfaceEntry"};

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
  // Of kTunnelCalls, those Wine has only as a stub.
  std::vector<std::string> lacking;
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
    cp->config.Peers.emplace_back(peer);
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
    for (const char* program : {"qnManagerService.exe", "qnTunnelService.exe"}) {
      fs::copy_file(bin / program, install / program, fs::copy_options::overwrite_existing, ec);
      if (ec) return fail("copy " + std::string(program) + ": " + ec.message());
    }
    // What the adapter DLL's stand-in records, from every process that loads it (the
    // services take their environment from the machine's).
    std::error_code rm;
    fs::remove(drive / "qn-e2e-wireguard.log", rm);
    if (reg({"add", kEnvironmentKey, "/v", "QN_WIREGUARD_STANDIN_LOG", "/t", "REG_SZ", "/d", "C:\\qn-e2e-wireguard.log", "/f"})
            .exitCode != 0) {
      return fail("reg add QN_WIREGUARD_STANDIN_LOG failed");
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
    std::vector<std::string> probe = {"lacks"};
    probe.insert(probe.end(), kTunnelCalls.begin(), kTunnelCalls.end());
    auto lacks = client(probe);
    // Wine's own lines about the stubs come in the same output.
    std::istringstream names(lacks.out);
    for (std::string n; std::getline(names, n);) {
      if (std::find(kTunnelCalls.begin(), kTunnelCalls.end(), n) != kTunnelCalls.end()) lacking.push_back(n);
    }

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

  void TearDown() {
    if (::testing::UnitTest::GetInstance()->failed_test_count() > 0) {
      std::cerr << "--- qnService.log\n" << readFile(install / "qnService.log");
    }
    infoPipe.reset();
    stopService();
    (void)manager("remove");
    (void)wine({"sc", "delete", "WireGuardTunnel$qntunnel"});
    (void)reg({"delete", kEnvironmentKey, "/v", "QN_WIREGUARD_STANDIN_LOG", "/f"});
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

  std::string lackingText() const {
    std::string out;
    for (const auto& n : lacking) out += (out.empty() ? "" : ", ") + n;
    return out;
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


// What needs the tunnel to run: the tunnel program gives the adapter its address and MTU
// through IP helper calls that Wine may lack; the test names them and skips.
#define SKIP_WITHOUT_TUNNEL()                                                                         \
  do {                                                                                                \
    if (!m().lacking.empty()) {                                                                       \
      GTEST_SKIP() << "Wine lacks " << m().lackingText()                                             \
                   << " (IP helper), with which the tunnel program gives the adapter its address and " \
                      "MTU: the tunnel service ends there, never runs, and the manager's tunnel start "  \
                      "waits for it";                                                                 \
    }                                                                                                 \
  } while (false)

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
           calls.find("WireGuardSetConfiguration qntunnel flags=6 port=51820 peers=0") != std::string::npos;
  })) << m().standinCalls();
}

TEST_F(ManagerUnderWine, TheAdapterHoldsTheConfigurationsPeersAndTheHeartbeatsGoOn) {
  SKIP_WITHOUT_TUNNEL();
  EXPECT_TRUE(m().received("/client/heartbeat", "", 3)) << "the heartbeats stopped";
  auto peers = m().client({"adapter", "qntunnel"});
  EXPECT_EQ(peers.out, std::string(kPeerKey) + " 100.64.0.3/32,10.78.0.0/24\n");
}

TEST_F(ManagerUnderWine, TheInfoPipeShowsTheDeviceConnectedToAWindowsClient) {
  auto shown = m().waitForRecord([](const ipc::Information& i) {
    return i.Status && i.Status->Status == interfaces::StatusType::Connected;
  });
  ASSERT_TRUE(shown) << "no connected status on the info pipe";
}

TEST_F(ManagerUnderWine, TheInfoPipeShowsTheAppliedConfiguration) {
  SKIP_WITHOUT_TUNNEL();
  auto shown = m().waitForRecord([](const ipc::Information& i) { return i.Config.has_value(); });
  ASSERT_TRUE(shown) << "no record with the configuration";
  EXPECT_EQ(shown->Config->IpAddress, "100.64.0.2");
  ASSERT_TRUE(shown->ClientInfo);
  EXPECT_EQ(shown->ClientInfo->ClientID.String(), kClientId);
}

TEST_F(ManagerUnderWine, StopsCleanlyWithTheTunnelServiceAndLeavesNoDnsRule) {
  auto stopped = m().manager("stop");
  // A stop that came before the handler loop took stops is retried.
  if (stopped.exitCode != 0) {
    ASSERT_TRUE(m().stopService()) << stopped.out;
  }
  EXPECT_EQ(m().serviceState("qnService"), "STOPPED");
  std::string tunnel = m().serviceState("WireGuardTunnel$qntunnel");
  if (m().lacking.empty()) {
    EXPECT_TRUE(tunnel == "STOPPED" || tunnel.empty()) << tunnel;
  } else {
    // The tunnel program ends where Wine lacks a call, and Wine's service manager may
    // keep showing the last start as pending: it never ran.
    EXPECT_NE(tunnel, "RUNNING");
  }
  // The info pipe ends with the service.
  while (m().infoPipe->NextLine()) {
  }
  EXPECT_TRUE(m().infoPipe->Ended());
  EXPECT_NE(m().reg({"query", kRuleKey}).exitCode, 0) << "a name-resolution rule was left";
  std::string hosts = readFile(m().drive / "windows" / "system32" / "drivers" / "etc" / "hosts");
  EXPECT_EQ(hosts.find("# Quenloft Tunnel Hosts"), std::string::npos) << hosts;
}

}  // namespace
}  // namespace qn
