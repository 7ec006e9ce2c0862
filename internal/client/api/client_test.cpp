#include "internal/client/api/client.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <thread>

#include "internal/client/api/wire.h"
#include "internal/platform/utf8_path.h"
#include "internal/util/certificate/tls_config.h"
#include "internal/util/debug/panic.h"

#include "tests/fakes/controlplane/fake_components.h"
#include "tests/support/captured_log.h"
#include "tests/support/wait.h"
#include "tests/fakes/controlplane/fake_control_plane.h"
#include "tests/support/nested_json.h"
#include "tests/support/plant_link.h"

namespace qn::client {

// Outside the anonymous namespace so that the stack names it.
[[gnu::noinline]] void FailInsideARelayTask() { Panic("relay endpoint lost"); }

namespace {

using qn::testing::Answer;
using qn::testing::FakeControlPlane;
using qn::testing::Fault;
using qn::testing::Received;

constexpr const char* kAssetID = "2a7c1d7e-8f3b-4c5d-9e6f-0a1b2c3d4e5f";

TEST(PlanTick, ScheduleByUptime) {
  struct Case {
    std::uint32_t u;
    bool stats, ping, timeout, posture, tokens, monitor;
  } cases[] = {
      {3, false, true, false, false, false, false},    {24, false, false, true, false, false, false},
      {30, true, false, false, false, false, false},   {33, false, true, false, false, false, false},
      {60, true, false, false, false, false, true},    {180, true, false, false, true, false, true},
      {1800, true, false, false, true, true, true},    {1803, false, true, false, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.u);
    auto p = PlanTick(c.u);
    EXPECT_EQ(p.heartbeatWithStatistics, c.stats);
    EXPECT_EQ(p.triggerPing, c.ping);
    EXPECT_EQ(p.checkPingTimeouts, c.timeout);
    EXPECT_EQ(p.refreshPosture, c.posture);
    EXPECT_EQ(p.forceClientInfo, c.posture);
    EXPECT_EQ(p.refreshTokens, c.tokens);
    EXPECT_EQ(p.monitorPeers, c.monitor);
  }
}

TEST(InfoQueue, FullQueueKeepsTheLatestRecordWithoutWaiting) {
  InfoQueue q(3);
  for (int i = 0; i < 10; ++i) {
    ipc::Information info;
    info.Status = interfaces::ClientStatus{.Status = interfaces::StatusType::Connected, .User = std::to_string(i)};
    q.Push(info);
  }
  EXPECT_EQ(q.Size(), 3u);
  std::optional<ipc::Information> last;
  while (auto v = q.TryReceive()) last = v;
  ASSERT_TRUE(last && last->Status);
  EXPECT_EQ(last->Status->User, "9");
}

// Every scenario runs on the in-process stand-in and on the real HTTP/2 TLS stack.
class ClientScenario : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    cp = std::make_shared<FakeControlPlane>();
    if (GetParam()) tls = std::make_unique<qn::testing::TlsControlPlane>(cp);
    cp->AddDevice(kAssetID, "s3cret");
    cp->basic.Enabled = true;
    cp->uris = models::ServerUris{"broker.test:443", "relay.test:443", {}, cp->logHost};
    cp->config.Enabled = true;
    cp->config.IpAddress = "100.64.0.2";
    cp->config.ListenPort = 51820;
    options = std::make_shared<qn::testing::MemoryOptions>(world.log);
    options->api = cp->Api();
    options->clientId = kAssetID;
    options->secret = "s3cret";
    options->mode = models::AuthMode::Asset;
  }
  void TearDown() override {
    run.Cancel();
    if (client) client->WaitMainLoop();
    client.reset();
    tls.reset();
  }
  void Start() {
    std::shared_ptr<HttpFactory> http =
        tls ? tls->Http() : std::make_shared<qn::testing::InProcessHttp>(cp);
    client = Client::New(options, "1.065.0", nullptr, world.Deps(clock, http));
    run = Scope::Root(clock).Child();
    client->Run(run);
  }
  // Advances the clock by 3 s and waits until the session loop finished that tick.
  // timers: how many clock timers are pending while the session waits for its next tick.
  bool Tick(std::size_t timers = 1) {
    auto before = client->TicksDone();
    if (!clock.WaitForTimers(timers)) return false;
    clock.Advance(std::chrono::seconds(3));
    return qn::testing::Eventually([&] { return client->TicksDone() > before; });
  }
  bool WaitRoute(const std::string& route, std::size_t n = 1) {
    return cp->WaitFor([&](const std::vector<Received>& log) {
      std::size_t c = 0;
      for (const auto& r : log) c += (r.method + " " + r.path) == route;
      return c >= n;
    });
  }
  // Five failing ticks leave the session up; the sixth ends it with status disconnected.
  void SixFailingTicksShowDisconnected() {
    while (client->InfoChannel().TryReceive()) {
    }
    auto sawDisconnected = [&] {
      bool seen = false;
      while (auto r = client->InfoChannel().TryReceive()) {
        seen = seen || (r->Status && r->Status->Status == interfaces::StatusType::Disconnected);
      }
      return seen;
    };
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(Tick()) << i;
    EXPECT_FALSE(sawDisconnected());
    ASSERT_TRUE(Tick());
    // The session loop shows the status once the tick that ended it has returned.
    EXPECT_TRUE(WaitFor(sawDisconnected));
  }
  static bool WaitFor(const std::function<bool()>& pred) { return qn::testing::Eventually(pred); }
  bool WaitEvent(const std::string& e) {
    return qn::testing::Eventually([&] { return world.log->Has(e); });
  }
  bool WaitEventCount(const std::string& e, std::size_t n) {
    return qn::testing::Eventually([&] {
      auto ev = world.log->Events();
      return static_cast<std::size_t>(std::count(ev.begin(), ev.end(), e)) >= n;
    });
  }
  // A user signs in on this computer and the registered user client reaches its first session.
  void SignInUntilFirstSession() {
    options->mode = models::AuthMode::User;
    options->email = "a@b.test";
    options->clientId = "";
    options->secret = "";
    cp->basic.AuthSecret = "user-secret";
    Start();
    client->Login(Scope::Root(clock));
    ASSERT_TRUE(WaitEvent("broker.UpdatePeers"));
  }
  bool HasLine(const std::string& part) { return capturedLog.Has(part); }
  std::size_t LinesEnding(const std::string& end) const {
    auto lines = capturedLog.Lines();
    return static_cast<std::size_t>(
        std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.ends_with(end); }));
  }
  std::size_t EventCount(const std::string& e) const {
    auto ev = world.log->Events();
    return static_cast<std::size_t>(std::count(ev.begin(), ev.end(), e));
  }
  // A fresh client, control plane and event log for the next case of a table; the clock and
  // the captured lines go on.
  void Restart() {
    TearDown();
    world.log = std::make_shared<qn::testing::EventLog>();
    SetUp();
  }
  // Puts a signal the login loop knows no meaning for behind the others and waits until the
  // loop has logged it: every signal before it has then been judged, at the clock's time now.
  bool SignalsJudged() {
    const std::string line = ": Unexpected AuthSignal received: 7\n";
    const auto before = LinesEnding(line);
    if (!client->SignalChannel().Send(Scope::Root(clock), static_cast<AuthSignal>(7))) return false;
    return WaitFor([&] { return LinesEnding(line) > before; });
  }

  qn::testing::CapturedLog capturedLog;
  ManualClock clock;
  qn::testing::FakeWorld world;
  std::shared_ptr<FakeControlPlane> cp;
  std::unique_ptr<qn::testing::TlsControlPlane> tls;
  std::shared_ptr<qn::testing::MemoryOptions> options;
  std::unique_ptr<Client> client;
  Scope run;
};

TEST_P(ClientScenario, AssetStartRunsToAppliedConfigurationInOrder) {
  Start();
  ASSERT_TRUE(WaitEvent("broker.UpdatePeers"));
  const std::string v = "/v1.0";
  std::vector<std::string> expected = {
      "POST " + v + "/tenants/auth/asset",
      "GET " + v + "/assets/" + kAssetID + "/basic_config",
      "GET " + v + "/client/" + kAssetID + "/certificate",
      "GET " + v + "/client/" + kAssetID + "/uris",
      "POST " + v + "/client/state/broker",
      "GET " + v + "/client/" + kAssetID + "/certificate",
      "POST " + v + "/client/info",
      "GET " + v + "/client/heartbeat",
      "GET " + v + "/assets/" + kAssetID + "/config",
  };
  auto routes = cp->Routes();
  ASSERT_GE(routes.size(), expected.size());
  routes.resize(expected.size());
  EXPECT_EQ(routes, expected);
  // Every request after authentication carries the bearer token; JSON bodies carry no type.
  auto log = cp->Log();
  EXPECT_EQ(log[0].authorization, "");  // device authentication carries no token
  EXPECT_NE(log[0].body.find("\"auth_secret\":\"s3cret\""), std::string::npos);
  for (std::size_t i = 1; i < expected.size(); ++i) {
    EXPECT_EQ(log[i].authorization.rfind("Bearer access-", 0), 0u) << expected[i];
    EXPECT_EQ(log[i].contentType, "") << expected[i];
  }
  // The components in the order of a lifetime and of the configuration's application.
  auto ev = world.log->Events();
  std::vector<std::string> order = {"services.RunBasic",     "tunnel.New",         "tunnel.AddExceptionUri broker.test:443",
                                    "tunnel.AddExceptionUri relay.test:443", "relay.New", "broker.New broker.test:443",
                                    "broker.Classify 0",     "relay.UpdateWireguardPort 51820", "pinger.Start",
                                    "broker.UpdateCert",     "relay.Start",        "broker.StartPeering",
                                    "tunnel.Manage 100.64.0.2", "services.Run",    "relay.UseConfig",
                                    "broker.UpdatePeers"};
  int last = -1;
  for (const auto& e : order) {
    int i = world.log->IndexOf(e);
    ASSERT_GE(i, 0) << e;
    EXPECT_GT(i, last) << e;
    last = i;
  }
  auto info = client->LastInfo();
  ASSERT_TRUE(info.Config);
  EXPECT_EQ(info.Config->IpAddress, "100.64.0.2");
  ASSERT_TRUE(info.Status);
  EXPECT_EQ(info.Status->Status, interfaces::StatusType::Connected);

  // The lifetime's end: status, broker clean-up, services, pinger, tunnel, in that order.
  run.Cancel();
  client->WaitMainLoop();
  std::vector<std::string> exitOrder = {"broker.Cleanup", "services.Stop", "pinger.Stop", "tunnel.Shutdown"};
  last = world.log->IndexOf("broker.UpdatePeers");
  for (const auto& e : exitOrder) {
    int i = world.log->IndexOf(e);
    ASSERT_GE(i, 0) << e;
    EXPECT_GT(i, last) << e;
    last = i;
  }
  EXPECT_EQ(client->LastInfo().Status->Status, interfaces::StatusType::Disconnected);
  EXPECT_FALSE(client->IsRunning());
}

TEST_P(ClientScenario, ConfigurationWhoseTunnelSettingsTheTunnelFileCannotCarryIsNotApplied) {
  // Written into the tunnel file as it stands, this would add a script to it.
  cp->config.IpAddress = "100.64.0.2/10\nPostUp = calc.exe";
  Start();
  ASSERT_TRUE(WaitFor([&] { return HasLine("invalid ip address configured"); }));
  auto ev = world.log->Events();
  EXPECT_TRUE(std::none_of(ev.begin(), ev.end(), [](const std::string& e) { return e.starts_with("tunnel.Manage"); }));
  EXPECT_FALSE(client->LastInfo().Config);
}

// Each step answers one configuration request of a running session with a configuration that
// differs from the applied one; what the step leaves applied, kept, logged and ended is read
// from the recording components, the information records and the log. A step that ends the
// lifetime is looked at before the next lifetime authenticates.
TEST_P(ClientScenario, ConfigurationChecksDecideWhatIsAppliedKeptLoggedAndEnded) {
  const std::string config = "GET /v1.0/assets/" + std::string(kAssetID) + "/config";
  const std::string proposedAddress = "100.64.0.9";
  struct Hold {
    std::mutex mu;
    std::condition_variable cv;
    bool holding = false, held = false;
  };
  auto hold = std::make_shared<Hold>();
  cp->OnRequest([hold](const Received& r) {
    if (!r.path.starts_with("/v1.0/tenants/auth/")) return;
    std::unique_lock lk(hold->mu);
    if (!hold->holding) return;
    hold->held = true;
    hold->cv.notify_all();
    hold->cv.wait(lk, [&] { return !hold->holding; });
  });
  auto release = [hold] {
    std::lock_guard lk(hold->mu);
    hold->holding = false;
    hold->cv.notify_all();
  };
  struct Finish {
    std::function<void()> fn;
    ~Finish() { fn(); }
  } finish{[&] {
    release();
    cp->OnRequest(nullptr);
  }};

  Start();
  ASSERT_TRUE(WaitEvent("broker.UpdatePeers"));
  ASSERT_TRUE(Tick());  // the fetch for the tokens of the authentication

  struct Step {
    const char* what;
    int status;
    std::function<void(models::ClientConfig&)> change;  // of the proposed configuration
    bool refusedByTunnel;
    std::vector<std::string> logged;
    std::vector<std::string> notLogged;
    bool managed;  // the tunnel manager was given it
    bool applied;  // services, relays, broker and the user-interface record
    bool taken;    // its logout aggressiveness and logging settings
    bool ends;     // the connection lifetime
  } steps[] = {
      {"not modified", 304, nullptr, false, {"status code: 304 Not Modified"}, {"config applied"},
       false, false, false, false},
      {"disabled, with another port too", 200,
       [](models::ClientConfig& c) {
         c.Enabled = false;
         c.ListenPort = 51821;
       },
       false, {"client is disabled"}, {"ListenPort changed", "config applied"}, false, false, false, true},
      {"another listen port, without an address too", 200,
       [](models::ClientConfig& c) {
         c.ListenPort = 51821;
         c.IpAddress = "";
       },
       false, {"ListenPort changed from 51820 to 51821, go to re-authentication", "Port config changed"},
       {"no ip address configured", "config applied"}, false, false, false, true},
      {"another fixed-port flag", 200, [](models::ClientConfig& c) { c.PortFixated = true; }, false,
       {"ListenPort changed from 51820 to 51820, go to re-authentication", "Port config changed"},
       {"config applied"}, false, false, false, true},
      {"no tunnel address", 200, [](models::ClientConfig& c) { c.IpAddress = ""; }, false,
       {"no ip address configured"}, {"config applied"}, false, false, false, false},
      {"refused by the tunnel manager", 200, nullptr, true, {"adapter cannot be configured"}, {"config applied"},
       true, false, true, true},
      {"accepted", 200, nullptr, false, {"config applied"}, {}, true, true, true, false},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    models::ClientConfig proposed = cp->config;
    proposed.IpAddress = proposedAddress;
    proposed.Security = models::ClientSecurityConfig{.UserLogoutAggressivity = 3};
    proposed.Logging = models::ClientLoggingConfig{models::LogLevel::Info, false, ""};
    if (s.change) s.change(proposed);
    cp->Script(config, s.status == 304 ? Answer{304, ""} : Answer{200, client::ToJson(proposed)});
    if (s.refusedByTunnel) {
      std::lock_guard lk(world.mu);
      world.lastManager->SetManageResult(Error("adapter cannot be configured"));
    }
    while (client->InfoChannel().TryReceive()) {
    }
    const auto loggingBefore = client->Logging();
    const auto eventsBefore = world.log->Events().size();
    const auto linesBefore = capturedLog.Lines().size();
    const auto applications = [&] {
      auto ev = world.log->Events();
      return static_cast<std::size_t>(std::count(ev.begin(), ev.end(), std::string("broker.UpdatePeers")));
    }();
    {
      std::lock_guard lk(hold->mu);
      hold->holding = s.ends;
      hold->held = false;
    }

    cp->SignalConfigChange(kAssetID);
    ASSERT_TRUE(Tick());
    if (s.ends) {
      std::unique_lock lk(hold->mu);
      ASSERT_TRUE(hold->cv.wait_for(lk, qn::testing::kHangLimit, [&] { return hold->held; }))
          << "no new lifetime";
    }

    // What the step did, up to the end of its lifetime.
    auto all = world.log->Events();
    std::vector<std::string> events(all.begin() + static_cast<std::ptrdiff_t>(eventsBefore), all.end());
    auto shutdown = std::find(events.begin(), events.end(), "tunnel.Shutdown");
    EXPECT_EQ(shutdown != events.end(), s.ends);
    events.erase(shutdown, events.end());
    auto has = [&](const std::string& e) { return std::find(events.begin(), events.end(), e) != events.end(); };
    auto manages = std::count_if(events.begin(), events.end(),
                                 [](const std::string& e) { return e.starts_with("tunnel.Manage "); });
    EXPECT_EQ(manages, s.managed ? 1 : 0) << "a configuration went to the tunnel manager";
    EXPECT_EQ(has("tunnel.Manage " + proposedAddress), s.managed);
    EXPECT_EQ(has("services.Run"), s.applied);
    EXPECT_EQ(has("relay.UseConfig"), s.applied);
    EXPECT_EQ(has("broker.UpdatePeers"), s.applied);
    bool shown = false;
    while (auto r = client->InfoChannel().TryReceive()) {
      shown = shown || (r->Config && r->Config->IpAddress == proposedAddress);
    }
    EXPECT_EQ(shown, s.applied);
    // The lifetime's end takes the record's configuration away with the tunnel.
    auto last = client->LastInfo().Config;
    if (!s.ends) {
      ASSERT_TRUE(last);
      EXPECT_EQ(last->IpAddress, s.applied ? proposedAddress : cp->config.IpAddress);
    } else {
      EXPECT_FALSE(last && last->IpAddress == proposedAddress);
    }

    EXPECT_EQ(client->Logging().LogLevel, s.taken ? models::LogLevel::Info : loggingBefore.LogLevel);
    bool screenLockStops = false;
    client->OSSessionUpdate(4, [&] { screenLockStops = true; });
    EXPECT_EQ(screenLockStops, s.taken) << "logout aggressiveness 3";

    auto lines = capturedLog.Lines();
    lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(linesBefore));
    auto logged = [&](const std::string& part) {
      return std::any_of(lines.begin(), lines.end(),
                         [&](const std::string& l) { return l.find(part) != std::string::npos; });
    };
    for (const auto& l : s.logged) EXPECT_TRUE(logged(l)) << l;
    for (const auto& l : s.notLogged) EXPECT_FALSE(logged(l)) << l;

    if (s.ends) {
      // The next lifetime applies the control plane's own configuration again; its last line
      // marks the end of that, before the next step looks.
      auto appliedLines = [&] {
        auto all = capturedLog.Lines();
        return std::count_if(all.begin(), all.end(),
                             [](const std::string& l) { return l.find("config applied") != std::string::npos; });
      };
      const auto before = appliedLines();
      release();
      ASSERT_TRUE(WaitEventCount("broker.UpdatePeers", applications + 1));
      ASSERT_TRUE(WaitFor([&] { return appliedLines() > before; }));
    }
  }
}

TEST_P(ClientScenario, OneStatisticsStorePerLifetimeServesTheTunnelManagerBrokerAndRelay) {
  Start();
  ASSERT_TRUE(WaitEvent("broker.UpdatePeers"));
  std::lock_guard lk(world.mu);
  ASSERT_TRUE(world.stores.made);
  EXPECT_EQ(world.stores.manager, world.stores.made);
  EXPECT_EQ(world.stores.relay, world.stores.made);
  EXPECT_EQ(world.stores.broker, world.stores.made);
}

TEST_P(ClientScenario, SixFailedHeartbeatsEndTheSessionWithStatusDisconnected) {
  Start();
  ASSERT_TRUE(WaitEvent("broker.UpdatePeers"));
  // An answer that is not JSON is a failed heartbeat.
  cp->Always("GET /v1.0/client/heartbeat", Answer{500, "", "text/plain"});
  ASSERT_NO_FATAL_FAILURE(SixFailingTicksShowDisconnected());
  // The next session starts after a token refresh.
  cp->Clear("GET /v1.0/client/heartbeat");
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(std::chrono::seconds(3));
  EXPECT_TRUE(WaitRoute("POST /v1.0/tenants/auth/refresh"));
  EXPECT_TRUE(WaitRoute("GET /v1.0/client/" + std::string(kAssetID) + "/certificate", 3));
}

// A control plane may answer a heartbeat with a server error and its flags in JSON: that is an
// answer, which carries its flags and sets the failure count back like any other.
TEST_P(ClientScenario, JsonHeartbeatAnswerWithAServerErrorIsAValidAnswer) {
  Start();
  ASSERT_TRUE(WaitEvent("broker.UpdatePeers"));
  const std::string heartbeat = "GET /v1.0/client/heartbeat";
  const std::string config = "GET /v1.0/assets/" + std::string(kAssetID) + "/config";
  const std::string certificate = "GET /v1.0/client/" + std::string(kAssetID) + "/certificate";
  ASSERT_TRUE(Tick());  // fetches the configuration for the tokens of the authentication
  for (int i = 0; i < 5; ++i) cp->Script(heartbeat, Answer{500, "", "text/plain"});
  cp->Script(heartbeat, Answer{500, R"({"config_changed":true})"});
  for (int i = 0; i < 2; ++i) cp->Script(heartbeat, Answer{500, "", "text/plain"});
  while (client->InfoChannel().TryReceive()) {
  }
  const auto configs = cp->Count(config);
  const auto certificates = cp->Count(certificate);
  // Eight plain heartbeats (U = 6 to 27): five failures, the answer, two failures.
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(Tick()) << i;
  EXPECT_EQ(cp->Count(config), configs + 1);  // its flag was taken
  EXPECT_EQ(cp->Count(certificate), certificates);  // still the same session
  while (auto r = client->InfoChannel().TryReceive()) {
    EXPECT_FALSE(r->Status && r->Status->Status == interfaces::StatusType::Disconnected);
  }
}

TEST_P(ClientScenario, ConfigurationStaysWantedUntilAFetchSucceeds) {
  Start();
  ASSERT_TRUE(WaitEvent("broker.UpdatePeers"));
  const std::string config = "GET /v1.0/assets/" + std::string(kAssetID) + "/config";
  cp->Script("GET /v1.0/client/heartbeat", Answer{200, R"({"config_changed":true})"});
  cp->Script(config, Answer{503, "{}"});
  ASSERT_TRUE(Tick());
  EXPECT_EQ(cp->Count(config), 2u);
  ASSERT_TRUE(Tick());  // no flag now: the failed fetch is retried
  EXPECT_EQ(cp->Count(config), 3u);
  ASSERT_TRUE(Tick());  // fetched: nothing more wanted
  EXPECT_EQ(cp->Count(config), 3u);
}

TEST_P(ClientScenario, TokenRefreshAtHalfAnHourKeepsRefreshTokenWhenAnswerHasNone) {
  cp->refreshReturnsToken = false;
  Start();
  ASSERT_TRUE(WaitEvent("broker.UpdatePeers"));
  auto firstRefreshToken = cp->Log()[0];  // authentication
  for (int i = 0; i < 599; ++i) ASSERT_TRUE(Tick()) << i;
  EXPECT_EQ(cp->Count("POST /v1.0/tenants/auth/refresh"), 0u);
  ASSERT_TRUE(Tick());  // U = 1800
  ASSERT_EQ(cp->Count("POST /v1.0/tenants/auth/refresh"), 1u);
  // The new access token is used and, as the answer had no refresh token, the old one kept.
  ASSERT_TRUE(Tick());
  auto log = cp->Log();
  EXPECT_EQ(log.back().authorization, "Bearer " + cp->AccessToken());
  ASSERT_TRUE(WaitEvent("broker.UpdatePeers"));
}

// The refresh between two sessions: a refresh that never reached the control plane keeps the
// user's stored refresh token; one that the control plane refused clears it.
TEST_P(ClientScenario, OnlyARefusedRefreshClearsTheStoredRefreshToken) {
  SignInUntilFirstSession();
  const std::string stored = options->GetRefreshToken();
  ASSERT_FALSE(stored.empty());
  cp->Always("GET /v1.0/client/heartbeat", Answer{500, "", "text/plain"});
  const std::string refresh = "POST /v1.0/tenants/auth/refresh";
  struct Step {
    const char* what;
    Answer answer;
    bool kept;
  } steps[] = {
      {"transport failure", Answer{.fault = Fault::kTlsFailure}, true},
      {"refused", Answer{401, "{}"}, false},
  };
  std::size_t lifetimes = 1;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    cp->Script(refresh, s.answer);
    auto before = cp->Count(refresh);
    for (int i = 0; i < 6; ++i) ASSERT_TRUE(Tick()) << i;  // six failed heartbeats end the session
    ASSERT_TRUE(WaitRoute(refresh, before + 1));
    ASSERT_TRUE(WaitEventCount("tunnel.Shutdown", lifetimes));  // the failed refresh ends the lifetime
    EXPECT_EQ(options->GetRefreshToken(), s.kept ? stored : "");
    // The next lifetime refreshes with the client's own copy and reaches a session again.
    ++lifetimes;
    ASSERT_TRUE(WaitEventCount("broker.StartPeering", lifetimes));
  }
}

// A logout forgets the tokens before it tells the control plane; until the authentication
// after it brings new ones (here it fails, so none come) nothing may go out without a token:
// the 401 it would meet ends the session, and on the configuration the lifetime.
TEST_P(ClientScenario, NoRequestGoesOutWithoutATokenAfterALogout) {
  ASSERT_NO_FATAL_FAILURE(SignInUntilFirstSession());
  const std::string heartbeat = "GET /v1.0/client/heartbeat";
  const std::string reauthentication = "POST /v1.0/tenants/auth/client";
  cp->Script(reauthentication, Answer{500, "{}"});
  const auto before = cp->Log().size();
  const auto reauthentications = cp->Count(reauthentication);
  const auto heartbeats = cp->Count(heartbeat);
  client->Logout(Scope::Root(clock));
  ASSERT_TRUE(WaitRoute(reauthentication, reauthentications + 1));
  ASSERT_TRUE(Tick());  // wants a configuration too: the tokens changed
  auto log = cp->Log();
  ASSERT_GT(log.size(), before);
  EXPECT_EQ(log[before].path, "/v1.0/tenants/logout");
  for (std::size_t i = before; i < log.size(); ++i) {
    if (log[i].path.starts_with("/v1.0/tenants/")) continue;
    ADD_FAILURE() << log[i].method << " " << log[i].path << " sent with \"" << log[i].authorization << "\"";
  }
  EXPECT_EQ(cp->Count(heartbeat), heartbeats);
  // Held back, not refused: an empty bearer breaks HTTP/2's rules on the real stack.
  EXPECT_TRUE(HasLine("no access token: request not sent"));
  EXPECT_FALSE(HasLine("PROTOCOL_ERROR"));
  EXPECT_FALSE(HasLine("unauthorized"));
}

// What a logout forgets and sends. In user mode it forgets the tokens, the record shown and the
// stored refresh token before it tells the control plane with the token it held, then
// authenticates again at device level; a logout that cannot be sent leaves the client without
// tokens and without a new authentication. In asset mode it does nothing.
TEST_P(ClientScenario, LogoutForgetsTokensAndRecordThenTellsTheControlPlane) {
  using interfaces::StatusType;
  struct Case {
    const char* what;
    models::AuthMode mode;
    bool sendFails;
  } cases[] = {
      {"user", models::AuthMode::User, false},
      {"user, logout not sent", models::AuthMode::User, true},
      {"asset", models::AuthMode::Asset, false},
  };
  const std::string logout = "POST /v1.0/tenants/logout";
  const std::string deviceAuth = "POST /v1.0/tenants/auth/client";
  bool first = true;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (!first) Restart();
    first = false;
    const bool user = c.mode == models::AuthMode::User;
    if (user) {
      options->domain = "corp";
      ASSERT_NO_FATAL_FAILURE(SignInUntilFirstSession());
      cp->AddDevice(cp->registeredId, "user-secret", false);  // the registered client may authenticate
    } else {
      Start();
      ASSERT_TRUE(WaitEvent("broker.UpdatePeers"));
    }
    if (c.sendFails) cp->Script(logout, Answer{.fault = Fault::kTlsFailure});
    const std::string held = cp->Log().back().authorization;
    ASSERT_EQ(held.rfind("Bearer access-", 0), 0u) << held;
    const auto deviceAuths = cp->Count(deviceAuth);
    std::size_t saves = 0;
    {
      std::lock_guard lk(options->mu);
      saves = options->saved.size();
    }
    // What the client holds when the control plane hears of the logout.
    struct AtSend {
      std::mutex mu;
      std::optional<ipc::Information> shown;
      std::string storedRefresh;
      std::size_t saves = 0;
    };
    auto at = std::make_shared<AtSend>();
    cp->OnRequest([this, at](const Received& r) {
      if (r.path != "/v1.0/tenants/logout") return;
      auto shown = client->LastInfo();
      auto refresh = options->GetRefreshToken();
      std::lock_guard olk(options->mu);
      std::lock_guard lk(at->mu);
      at->shown = shown;
      at->storedRefresh = refresh;
      at->saves = options->saved.size();
    });
    const auto logoutLines = LinesEnding(": Logout\n");
    const auto withoutToken = LinesEnding(": Logout called without access token\n");
    client->Logout(Scope::Root(clock));

    if (!user) {
      ASSERT_TRUE(SignalsJudged());
      EXPECT_EQ(LinesEnding(": Logout\n"), logoutLines + 1);  // taken, and nothing done
      EXPECT_EQ(cp->Count(logout), 0u);
      ASSERT_TRUE(Tick());  // the tokens stay
      EXPECT_EQ(cp->Log().back().authorization, held);
      EXPECT_EQ(client->LastInfo().Status->Status, StatusType::Connected);
      cp->OnRequest(nullptr);
      continue;
    }

    ASSERT_TRUE(WaitRoute(logout));
    if (c.sendFails) {
      // The next logout finds no token: the first forgot them and authenticated no more.
      client->Logout(Scope::Root(clock));
      ASSERT_TRUE(WaitFor([&] { return LinesEnding(": Logout called without access token\n") > withoutToken; }));
      EXPECT_EQ(cp->Count(deviceAuth), deviceAuths);
      EXPECT_TRUE(HasLine("remote error: tls: handshake failure"));
    } else {
      ASSERT_TRUE(WaitRoute(deviceAuth, deviceAuths + 1));
      EXPECT_TRUE(WaitFor([&] {
        return client->LastInfo().Status ==
               interfaces::ClientStatus{.Status = StatusType::Connected, .User = "a@b.test", .Domain = "corp"};
      }));
      ASSERT_TRUE(Tick());  // goes out with the token of the new authentication
      EXPECT_EQ(cp->Log().back().authorization, "Bearer " + cp->AccessToken());
      EXPECT_NE(cp->Log().back().authorization, held);
    }
    cp->OnRequest(nullptr);
    EXPECT_EQ(cp->Count(logout), 1u);
    for (const auto& r : cp->Log()) {
      if (r.path != "/v1.0/tenants/logout") continue;
      EXPECT_EQ(r.method, "POST");
      EXPECT_EQ(r.authorization, held);
      EXPECT_EQ(r.body, "");
      EXPECT_EQ(r.contentType, "");
    }
    std::lock_guard lk(at->mu);
    ASSERT_TRUE(at->shown);
    EXPECT_EQ(at->shown->Status, interfaces::ClientStatus{.Status = StatusType::Connected});
    EXPECT_FALSE(at->shown->Config);
    EXPECT_FALSE(at->shown->ClientInfo);
    EXPECT_FALSE(at->shown->TunnelStatistics);
    EXPECT_TRUE(at->shown->PeerAddresses.empty());
    EXPECT_EQ(at->storedRefresh, "");
    EXPECT_GT(at->saves, saves);
  }
}

// Sign-in attempts start at most once every 30 seconds, counted from the start of the last
// attempt: a login command sooner is dropped, and the first one at 30 s ends the attempt still
// polling, which shows no error, and starts the next.
TEST_P(ClientScenario, SignInAttemptsStartAtMostOnceEveryThirtySeconds) {
  options->mode = models::AuthMode::User;
  options->email = "a@b.test";
  options->clientId = "";
  options->secret = "";
  cp->signInPollsBeforeToken = 1 << 30;  // an attempt polls for as long as it lasts
  Start();
  client->Login(Scope::Root(clock));
  ASSERT_TRUE(WaitRoute("POST /v1.0/tenants/auth/token"));
  // Each judged at its own time; attempts start at 0, 30 and 60 s only.
  int at = 0;
  for (int next : {10, 20, 29, 30, 40, 50, 59, 60}) {
    clock.Advance(std::chrono::seconds(next - at));
    at = next;
    client->Login(Scope::Root(clock));
    ASSERT_TRUE(SignalsJudged()) << at;
  }
  run.Cancel();
  client->WaitMainLoop();  // every attempt is over
  EXPECT_EQ(LinesEnding(": Login\n"), 3u);  // each attempt starts with this line
  while (auto r = client->InfoChannel().TryReceive()) {
    EXPECT_FALSE(r->Status && r->Status->Status == interfaces::StatusType::Error);
  }
}

// A successful sign-in lets the next login command start an attempt at once, and that attempt
// does nothing while the user is signed in.
TEST_P(ClientScenario, LoginRightAfterASignInStartsAnAttemptThatDoesNothing) {
  options->mode = models::AuthMode::User;
  options->email = "a@b.test";
  Start();
  ASSERT_TRUE(WaitEvent("broker.UpdatePeers"));  // connected at device level
  const auto attempts = LinesEnding(": Login\n");
  client->Login(Scope::Root(clock));
  ASSERT_TRUE(WaitFor([&] {
    auto st = client->LastInfo().Status;
    return st && st->Status == interfaces::StatusType::Authenticated;
  }));
  while (client->InfoChannel().TryReceive()) {
  }
  // The attempt gives up its start time just after it showed the status, and a login taken in
  // between is dropped: logins on the same clock second until one starts an attempt.
  ASSERT_TRUE(WaitFor([&] {
    if (LinesEnding(": Login\n") >= attempts + 2) return true;
    client->Login(Scope::Root(clock));
    return false;
  }));
  ASSERT_TRUE(SignalsJudged());
  // Checked while the client runs: once it stops, a late attempt may find the user signed out.
  EXPECT_EQ(client->LastInfo().Status->Status, interfaces::StatusType::Authenticated);
  EXPECT_EQ(cp->Count("POST /v1.0/tenants/auth/init"), 1u);
  while (auto r = client->InfoChannel().TryReceive()) {
    EXPECT_FALSE(r->Status && r->Status->Status == interfaces::StatusType::Authenticating);
  }
}

// A failed sign-in shows the error of its step, with no user, domain or address, then the
// status it started from; the next attempt starts only 30 s after the failed one started.
TEST_P(ClientScenario, FailedSignInShowsItsErrorThenTheStatusBefore) {
  using interfaces::StatusType;
  struct Case {
    const char* what;
    bool connected;  // authenticated at device level before, or waiting for a first sign-in
    const char* route;
    interfaces::ClientError shown;
    StatusType fallback;
  } cases[] = {
      {"sign-in start refused", true, "POST /v1.0/tenants/auth/init",
       {"Authentication failed. Please check the provided E-Mail address!", "email"}, StatusType::Connected},
      {"token poll refused", false, "POST /v1.0/tenants/auth/token",
       {"Authentication failed you have to use \"Sign in...\" manually again.", ""}, StatusType::Disconnected},
      {"sign-in start refused before a first sign-in", false, "POST /v1.0/tenants/auth/init",
       {"Authentication failed. Please check the provided E-Mail address!", "email"}, StatusType::Disconnected},
  };
  bool first = true;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (!first) Restart();
    first = false;
    options->mode = models::AuthMode::User;
    options->email = "a@b.test";
    options->domain = "corp";
    if (!c.connected) {
      options->clientId = "";
      options->secret = "";
    }
    cp->Script(c.route, Answer{500, "{}"});
    cp->signInPollsBeforeToken = 1 << 30;  // the next attempt polls for as long as it lasts
    Start();
    if (c.connected) {
      ASSERT_TRUE(WaitEvent("broker.UpdatePeers"));
    }
    while (client->InfoChannel().TryReceive()) {
    }
    const auto failed = LinesEnding(": Login failed remain in pre-auth session\n");
    client->Login(Scope::Root(clock));
    ASSERT_TRUE(WaitFor([&] { return LinesEnding(": Login failed remain in pre-auth session\n") > failed; }));
    std::vector<ipc::Information> records;
    while (auto r = client->InfoChannel().TryReceive()) records.push_back(*r);
    auto error = std::find_if(records.begin(), records.end(),
                              [](const ipc::Information& r) { return r.Status && r.Status->Error; });
    ASSERT_NE(error, records.end());
    EXPECT_EQ(error->Status, (interfaces::ClientStatus{.Status = StatusType::Error, .Error = c.shown}));
    EXPECT_FALSE(error->Config);
    ASSERT_EQ(std::next(error) + 1, records.end());
    const interfaces::ClientStatus fallback{.Status = c.fallback, .User = "a@b.test", .Domain = "corp"};
    EXPECT_EQ(std::next(error)->Status, fallback);
    EXPECT_EQ(client->LastInfo().Status, fallback);

    // The failed attempt started at 0 s, the clock's time now: logins at 0 and 29 s are dropped,
    // the one at 30 s starts an attempt.
    const auto attempts = LinesEnding(": Login\n");
    for (int step : {0, 29, 1}) {
      clock.Advance(std::chrono::seconds(step));
      client->Login(Scope::Root(clock));
      ASSERT_TRUE(SignalsJudged()) << step;
    }
    run.Cancel();
    client->WaitMainLoop();
    EXPECT_EQ(LinesEnding(": Login\n"), attempts + 1);
  }
}

// The Windows session events by the logout aggressiveness of the applied configuration: a
// logoff logs a user out, an unlock does from level 2 on, and a lock from level 3 on stops the
// whole client. The logout signal is taken in asset mode too, where the logout does nothing.
TEST_P(ClientScenario, SessionEventsActByLogoutAggressiveness) {
  enum Effect { kNothing, kLogout, kStop };
  constexpr int kLogon = 0, kLogoff = 1, kLock = 4, kUnlock = 5, kOther = 3;
  const auto U = models::AuthMode::User;
  const auto A = models::AuthMode::Asset;
  struct Case {
    models::AuthMode mode;
    int level;  // 0: the configuration has no security settings
    int event;
    Effect effect;
  } cases[] = {
      {U, 0, kLogon, kNothing},   {U, 0, kLogoff, kLogout}, {U, 0, kLock, kNothing},  {U, 0, kUnlock, kNothing},
      {U, 1, kUnlock, kNothing},  {U, 2, kLock, kNothing},  {U, 2, kUnlock, kLogout}, {U, 3, kUnlock, kLogout},
      {U, 3, kOther, kNothing},   {U, 3, kLock, kStop},     {U, 4, kLock, kStop},     {A, 3, kLogoff, kNothing},
      {A, 2, kUnlock, kLogout},   {A, 3, kLock, kStop},
  };
  const std::string logout = "POST /v1.0/tenants/logout";
  bool first = true;
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << (c.mode == U ? "user" : "asset") << ", level " << c.level << ", event "
                                      << c.event);
    if (!first) Restart();
    first = false;
    if (c.level > 0) cp->config.Security = models::ClientSecurityConfig{.UserLogoutAggressivity = c.level};
    if (c.mode == U) {
      ASSERT_NO_FATAL_FAILURE(SignInUntilFirstSession());
      ASSERT_EQ(client->LastInfo().Status->Status, interfaces::StatusType::Authenticated);
    } else {
      Start();
      ASSERT_TRUE(WaitEvent("broker.UpdatePeers"));  // the configuration with its level applied
    }
    const auto logouts = cp->Count(logout);
    const auto taken = LinesEnding(": Logout\n");
    const auto shutdowns = EventCount("tunnel.Shutdown");
    bool cancelled = false;
    client->OSSessionUpdate(c.event, [&cancelled, current = run] {
      cancelled = true;
      current.Cancel();
    });
    ASSERT_EQ(cancelled, c.effect == kStop);
    if (c.effect == kStop) {
      EXPECT_TRUE(WaitEventCount("tunnel.Shutdown", shutdowns + 1));
      EXPECT_TRUE(WaitFor([&] { return !client->IsRunning(); }));
      continue;
    }
    ASSERT_TRUE(SignalsJudged());  // a logout the event queued is over
    EXPECT_EQ(LinesEnding(": Logout\n") - taken, c.effect == kLogout ? 1u : 0u);
    EXPECT_EQ(cp->Count(logout) - logouts, c.effect == kLogout && c.mode == U ? 1u : 0u);
    EXPECT_TRUE(client->IsRunning());
    EXPECT_EQ(EventCount("tunnel.Shutdown"), shutdowns);
  }
}

// A session event while the client is idle queues no logout that its next start would carry out.
TEST_P(ClientScenario, SessionEventWhileTheClientIsIdleLeavesNoLogoutForItsNextStart) {
  options->mode = models::AuthMode::User;
  options->email = "a@b.test";
  options->clientId = "";
  options->secret = "";
  std::shared_ptr<HttpFactory> http = tls ? tls->Http() : std::make_shared<qn::testing::InProcessHttp>(cp);
  client = Client::New(options, "1.065.0", nullptr, world.Deps(clock, http));
  bool cancelled = false;
  client->OSSessionUpdate(1, [&cancelled] { cancelled = true; });  // a logoff
  EXPECT_FALSE(cancelled);
  run = Scope::Root(clock).Child();
  client->Run(run);
  ASSERT_TRUE(SignalsJudged());
  EXPECT_EQ(LinesEnding(": Logout\n"), 0u);
}

// The service host gives new options once the run task has ended; a sign-in attempt of the
// ended lifetime must be over by then, not still polling through the replaced authenticator.
TEST_P(ClientScenario, StoppedClientHasNoSignInAttemptLeftWhenNewOptionsArrive) {
  options->mode = models::AuthMode::User;
  options->email = "a@b.test";
  cp->signInPollsBeforeToken = 1000;
  Start();
  ASSERT_TRUE(WaitEvent("broker.UpdatePeers"));
  client->Login(Scope::Root(clock));
  ASSERT_TRUE(WaitRoute("POST /v1.0/tenants/auth/token"));  // the attempt now waits to poll again

  run.Cancel();
  client->WaitMainLoop();
  EXPECT_TRUE(HasLine("Login failed remain in pre-auth session"));
  auto next = std::make_shared<qn::testing::MemoryOptions>(world.log);
  next->api = cp->Api();
  next->clientId = kAssetID;
  next->secret = "s3cret";
  next->mode = models::AuthMode::Asset;
  ASSERT_TRUE(client->SetOptions(next).ok());
  // An attempt still waiting would now poll through the authenticator that SetOptions replaced.
  clock.Advance(std::chrono::seconds(2));
}

// While authentication hangs or keeps failing no login loop takes signals; the commands that
// queue one must not hold up the service host once the queue is full.
TEST_P(ClientScenario, SignalsThatFindTheQueueFullDoNotHoldUpTheCaller) {
  cp->Always("POST /v1.0/tenants/auth/asset", Answer{.fault = Fault::kStall});
  Start();
  ASSERT_TRUE(WaitRoute("POST /v1.0/tenants/auth/asset"));
  ASSERT_TRUE(client->IsRunning());
  for (int i = 0; i < 10; ++i) client->Login(Scope::Root(clock));  // fills the queue of 10
  for (bool login : {true, false}) {
    SCOPED_TRACE(login ? "Login" : "Logout");
    Scope caller = Scope::Root(clock).Child();
    auto created = clock.TimersCreated();
    auto sent = std::async(std::launch::async, [&] { login ? client->Login(caller) : client->Logout(caller); });
    EXPECT_TRUE(clock.WaitForTimersCreated(created + 1));
    clock.Advance(std::chrono::seconds(5));
    EXPECT_EQ(sent.wait_for(qn::testing::kHangLimit), std::future_status::ready);
    caller.Cancel();  // frees a caller that still waits, so that the test can end
  }
  EXPECT_TRUE(HasLine("signal 0 dropped: the signal queue is full"));
  EXPECT_TRUE(HasLine("signal 1 dropped: the signal queue is full"));
}

TEST_P(ClientScenario, ErrorsAreUploadedInBatchesEvery180Seconds) {
  options->logging = models::ClientLoggingConfig{models::LogLevel::Debug, true, cp->errorUrl};
  Start();
  ASSERT_TRUE(WaitEvent("broker.UpdatePeers"));
  for (int i = 0; i < 3; ++i) cp->Script("GET /v1.0/client/heartbeat", Answer{200, "not json"});
  ASSERT_TRUE(Tick(2));  // a decode failure is logged as an error and queued
  EXPECT_GE(client->QueuedErrors(), 1u);
  for (int i = 0; i < 58; ++i) ASSERT_TRUE(Tick(2));
  EXPECT_EQ(cp->Count("POST /upload"), 0u);
  ASSERT_TRUE(Tick(2));  // 180 s after the upload task started
  ASSERT_TRUE(WaitRoute("POST /upload"));
  EXPECT_EQ(client->QueuedErrors(), 0u);
  auto log = cp->Log();
  for (const auto& r : log) {
    if (r.path != "/upload") continue;
    EXPECT_EQ(r.body.front(), '[');
    EXPECT_NE(r.body.find("\"msg\""), std::string::npos);
    EXPECT_NE(r.body.find("\"timestamp\""), std::string::npos);
    EXPECT_TRUE(r.withCertificate);
  }
}

// Upload on without an address keeps errors for a later one; they must not take the process's
// memory meanwhile. The newest stay, and the first batch says how many went.
TEST_P(ClientScenario, ErrorQueueWithoutAnAddressKeepsTheNewestAndTheNextBatchCountsTheDropped) {
  options->logging = models::ClientLoggingConfig{models::LogLevel::Debug, true, ""};
  Start();
  ASSERT_TRUE(WaitEvent("broker.UpdatePeers"));
  constexpr std::size_t kOver = 500;
  for (std::size_t i = 0; i < Client::kMaxQueuedErrors + kOver; ++i) client->Error("fault {}", i);
  EXPECT_EQ(client->QueuedErrors(), Client::kMaxQueuedErrors);
  auto lines = capturedLog.Lines();
  auto full = [](const std::string& l) { return l.find("error upload queue is full") != std::string::npos; };
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), full), 1);

  cp->Change([](FakeControlPlane& c) {
    c.config.Logging = models::ClientLoggingConfig{models::LogLevel::Debug, true, c.errorUrl};
  });
  cp->SignalConfigChange(kAssetID);
  // The next tick fetches the changed configuration and applies its logging settings.
  ASSERT_TRUE(Tick(2));
  ASSERT_TRUE(WaitFor([&] { return !client->Logging().SendErrorURI.empty(); }));
  ASSERT_EQ(client->Logging().SendErrorURI, cp->errorUrl);
  client->Error("fault after the address came");  // the queue holds 300 or more: posts at once
  ASSERT_TRUE(WaitRoute("POST /upload"));
  std::string body;
  for (const auto& r : cp->Log()) {
    if (r.path == "/upload") {
      body = r.body;
      break;
    }
  }
  std::vector<ErrorRecord> batch;
  ASSERT_TRUE(json::Unmarshal(body, batch).ok()) << body;
  ASSERT_EQ(batch.size(), 300u);
  // At least those pushed out here, one more by the error that woke the upload.
  std::size_t dropped = 0;
  ASSERT_EQ(std::sscanf(batch[0].Msg.c_str(), "%zu older errors were dropped", &dropped), 1) << batch[0].Msg;
  EXPECT_GE(dropped, kOver + 1);
  EXPECT_TRUE(HasLine(batch[0].Msg));
  EXPECT_EQ(batch[1].Msg.rfind("fault ", 0), 0u) << batch[1].Msg;
}

TEST_P(ClientScenario, EscalatedFailureUnwindsTheLifetimeAndIsLoggedWithTheStackOfItsTask) {
  std::mutex processLogMu;
  std::vector<std::string> processLog;
  auto prevWriter = debug::SetLineWriter([&](std::string_view l) {
    std::lock_guard lk(processLogMu);
    processLog.emplace_back(l);
  });
  Queue<int> taskExits(1);
  auto prevExit = debug::SetExitFunction([&](int status) { taskExits.TrySend(status); });
  struct Restore {
    std::function<void()> fn;
    ~Restore() { fn(); }
  } restore{[&] {
    debug::SetExitFunction(prevExit);
    debug::SetLineWriter(prevWriter);
  }};

  Start();
  ASSERT_TRUE(WaitEvent("broker.UpdatePeers"));
  // A relay task's guard, on a clock of its own so that its grace period is driven apart.
  ManualClock taskClock;
  std::jthread relayTask(
      [&] { debug::PrintPanicEscalateAndExit(client->FailureChannel(), FailInsideARelayTask, taskClock); });
  ASSERT_TRUE(WaitEvent("exit 1"));
  int shutdown = world.log->IndexOf("tunnel.Shutdown");
  ASSERT_GE(shutdown, 0);
  EXPECT_LT(shutdown, world.log->IndexOf("exit 1"));
  EXPECT_LT(world.log->IndexOf("broker.Cleanup"), shutdown);
  {
    // The task's guard and then the run task's each log the value and the task's stack.
    std::lock_guard lk(processLogMu);
    std::vector<std::size_t> at;
    for (std::size_t i = 0; i < processLog.size(); ++i) {
      if (processLog[i].ends_with(" panic: relay endpoint lost\n")) at.push_back(i);
    }
    ASSERT_EQ(at.size(), 2u);
    for (auto i : at) {
      ASSERT_LT(i + 1, processLog.size());
#ifdef _WIN32
      // The Windows build carries no symbols that the system's symbol handler reads (the
      // compiler writes DWARF, not PDB): the program's own frames show as addresses.
      EXPECT_NE(processLog[i + 1].find("[0x"), std::string::npos) << processLog[i + 1];
#else
      EXPECT_NE(processLog[i + 1].find("FailInsideARelayTask"), std::string::npos) << processLog[i + 1];
#endif
    }
  }
  // The task ends the process itself once its grace period is over.
  ASSERT_TRUE(taskClock.WaitForTimersCreated(2));
  ASSERT_TRUE(taskClock.WaitForTimers(1));
  taskClock.Advance(debug::kEscalateGraceTime);
  relayTask.join();
  EXPECT_EQ(taskExits.TryReceive(), 1);
}

// In an outage every request takes until its time-out, so each tick outlasts the 3 s period
// and the next tick is ready whenever the session loop waits. A failure that a relay task
// offers meanwhile must still be taken within its offer, and unwind the lifetime.
TEST_P(ClientScenario, EscalatedFailureIsTakenWhileEveryTickOutlastsItsPeriod) {
  auto prevExit = debug::SetExitFunction([](int) {});
  struct Restore {
    std::function<void()> fn;
    ~Restore() { fn(); }
  } restore{[&] { debug::SetExitFunction(prevExit); }};

  Start();
  ASSERT_TRUE(WaitEvent("broker.UpdatePeers"));
  ManualClock taskClock;  // the relay task's offer and grace period, driven apart
  std::atomic<bool> taskEnded{false};
  std::optional<std::jthread> relayTask;
  std::atomic<bool> offered{false};
  cp->OnRequest([&](const Received& r) {
    if (r.path != "/v1.0/client/heartbeat") return;
    clock.Advance(std::chrono::seconds(4));
    if (offered.exchange(true)) return;
    relayTask.emplace([&] {
      debug::PrintPanicEscalateAndExit(client->FailureChannel(), FailInsideARelayTask, taskClock);
      taskEnded = true;
    });
    // The offer waits while this tick is still under way.
    ASSERT_TRUE(qn::testing::Eventually([&] { return client->FailureChannel().Ready(); }));
  });
  struct Finish {
    std::function<void()> fn;
    ~Finish() { fn(); }
  } finish{[&] {
    cp->OnRequest(nullptr);
    run.Cancel();
    client->WaitMainLoop();
    // Ends the relay task whether or not its offer was taken.
    while (relayTask && !taskEnded) {
      taskClock.Advance(debug::kEscalateGraceTime);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }};

  ASSERT_TRUE(Tick());
  ASSERT_TRUE(WaitEvent("exit 1"));
  int shutdown = world.log->IndexOf("tunnel.Shutdown");
  ASSERT_GE(shutdown, 0);
  EXPECT_LT(shutdown, world.log->IndexOf("exit 1"));
  // Taken: the task sleeps out its grace period (its second timer) before it ends the process.
  EXPECT_TRUE(taskClock.WaitForTimersCreated(2));
}

TEST_P(ClientScenario, UnauthorizedConfigurationRestartsFromAuthentication) {
  const std::string config = "GET /v1.0/assets/" + std::string(kAssetID) + "/config";
  cp->Script(config, Answer{401, "{}"});
  Start();
  ASSERT_TRUE(WaitEvent("tunnel.Shutdown"));
  EXPECT_FALSE(world.log->Has("tunnel.Manage 100.64.0.2") && world.log->IndexOf("tunnel.Manage 100.64.0.2") <
                                                                  world.log->IndexOf("tunnel.Shutdown"));
  // The restart waits out the 3 s spacing on the clock, then authenticates again.
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(std::chrono::seconds(3));
  EXPECT_TRUE(WaitRoute("POST /v1.0/tenants/auth/refresh"));
}

TEST_P(ClientScenario, UnknownAssetWaitsFiveMinutesBeforeTheNextLifetime) {
  options->secret = "wrong";  // the control plane answers 404
  Start();
  ASSERT_TRUE(WaitRoute("POST /v1.0/tenants/auth/asset"));
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(std::chrono::seconds(299));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(cp->Count("POST /v1.0/tenants/auth/asset"), 1u);
  clock.Advance(std::chrono::seconds(1));
  EXPECT_TRUE(WaitRoute("POST /v1.0/tenants/auth/asset", 2));
  EXPECT_EQ(client->LastInfo().Status->Status, interfaces::StatusType::Disconnected);
}

TEST_P(ClientScenario, UserUnknownToControlPlaneAdoptsNamedIdentityAndKeepsOptions) {
  const std::string named = "7d2f0c4e-3b1a-4e8f-9c6d-5a4b3c2d1e0f";
  options->mode = models::AuthMode::User;
  options->email = "a@b.test";
  cp->Script("POST /v1.0/tenants/auth/client",
             Answer{404, R"({"id":"00000000-0000-0000-0000-000000000000","message":"moved","client_id":")" + named + "\"}"});
  Start();
  ASSERT_TRUE(WaitEvent("options.DeleteByID " + std::string(kAssetID)));
  // Saved under the new name before the old file went.
  EXPECT_LT(world.log->IndexOf("options.Save " + named), world.log->IndexOf("options.DeleteByID " + std::string(kAssetID)));
  EXPECT_EQ(options->GetAuthSecret(), "");
  EXPECT_EQ(client->ClientID(), named);
}

TEST_P(ClientScenario, UserSignInRegistersANewClientAndStoresItsIdentifier) {
  options->mode = models::AuthMode::User;
  options->email = "a@b.test";
  options->clientId = "";
  options->secret = "";
  cp->signInPollsBeforeToken = 1;
  Start();
  client->Login(Scope::Root(clock));
  ASSERT_TRUE(WaitRoute("POST /v1.0/tenants/auth/token"));
  // The second poll comes 2 s later.
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(std::chrono::seconds(2));
  ASSERT_TRUE(WaitRoute("POST /v1.0/clients"));
  ASSERT_TRUE(WaitEvent("options.Save " + cp->registeredId));
  EXPECT_EQ(client->ClientID(), cp->registeredId);
  // The refresh token of the sign-in reached the options.
  EXPECT_FALSE(options->GetRefreshToken().empty());
  auto log = cp->Log();
  bool sawAuthenticating = false;
  for (const auto& r : log) {
    if (r.path == "/v1.0/tenants/auth/init") {
      EXPECT_NE(r.body.find("\"email\":\"a@b.test\""), std::string::npos);
      EXPECT_NE(r.body.find(std::string("\"client_id\":\"") + kOnboardingClientID), std::string::npos);
      EXPECT_NE(r.body.find("\"auth_type\":\"\""), std::string::npos);
      sawAuthenticating = true;
    }
  }
  EXPECT_TRUE(sawAuthenticating);
}

TEST_P(ClientScenario, RegistrationRefusedWithBadRequestLeavesTheClientIdle) {
  options->mode = models::AuthMode::User;
  options->email = "a@b.test";
  options->clientId = "";
  options->secret = "";
  cp->Script("POST /v1.0/clients", Answer{400, R"({"id":"00000000-0000-0000-0000-000000000000","message":"quota"})"});
  Start();
  client->Login(Scope::Root(clock));
  ASSERT_TRUE(WaitRoute("POST /v1.0/clients"));
  client->WaitMainLoop();
  auto st = client->LastInfo().Status;
  ASSERT_TRUE(st && st->Error);
  EXPECT_EQ(st->Status, interfaces::StatusType::Error);
  EXPECT_EQ(st->Error->Message, "Failed to register new user client.\nquota");
  EXPECT_FALSE(client->IsRunning());
}

// Over TLS the faults strike the handshake of the request's retry, so each must fail exactly
// the request it was scripted for: six of them end the session, and the next session, whose
// requests are not faulted, goes through.
TEST_P(ClientScenario, TransportFaultsOnTheHeartbeatCountAsFailedHeartbeats) {
  Start();
  ASSERT_TRUE(WaitEvent("broker.UpdatePeers"));
  const std::string heartbeat = "GET /v1.0/client/heartbeat";
  for (int i = 0; i < 6; ++i) {
    cp->Script(heartbeat, Answer{.fault = i % 2 == 0 ? Fault::kTlsFailure : Fault::kBadClientCertificate});
  }
  ASSERT_NO_FATAL_FAILURE(SixFailingTicksShowDisconnected());
  EXPECT_TRUE(HasLine("remote error: tls: handshake failure"));
  EXPECT_TRUE(HasLine("remote error: tls: bad certificate"));

  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(std::chrono::seconds(3));
  ASSERT_TRUE(WaitRoute("POST /v1.0/tenants/auth/refresh"));
  ASSERT_TRUE(WaitRoute(heartbeat, 8));
  ASSERT_TRUE(WaitRoute("GET /v1.0/assets/" + std::string(kAssetID) + "/config", 2));
  EXPECT_EQ(client->LastInfo().Status->Status, interfaces::StatusType::Connected);
}

TEST_P(ClientScenario, TlsFailureOnTheLifetimesCertificateFetchStartsANewLifetime) {
  const std::string certificate = "GET /v1.0/client/" + std::string(kAssetID) + "/certificate";
  cp->Script(certificate, Answer{.fault = Fault::kTlsFailure});
  Start();
  ASSERT_TRUE(WaitEvent("pinger.Stop"));
  EXPECT_FALSE(world.log->Has("tunnel.New"));
  EXPECT_EQ(cp->Count("GET /v1.0/client/" + std::string(kAssetID) + "/uris"), 0u);
  // The restart waits out the 3 s spacing, then runs through to the configuration.
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(std::chrono::seconds(3));
  ASSERT_TRUE(WaitEvent("broker.UpdatePeers"));
  EXPECT_EQ(cp->Count(certificate), 3u);
  EXPECT_EQ(cp->Count("POST /v1.0/tenants/auth/refresh"), 1u);
}

// The log receiver checks the client certificate: a refusal is a certificate rejection the
// caller can tell apart, and the upload after it goes through with the certificate. The
// bundle's name is not ASCII, as a user's folder may not be.
TEST_P(ClientScenario, LogUploadRefusedForItsCertificateFailsAndTheNextGoesThrough) {
  Start();
  ASSERT_TRUE(WaitEvent("broker.UpdatePeers"));
  std::random_device rd;
  auto bundle = std::filesystem::temp_directory_path() /
                platform::Utf8Path("qn-logs-Юля-" + std::to_string(rd()) + ".zip");
  std::ofstream(bundle, std::ios::binary) << "PK-bundle";
  cp->Script("POST /", Answer{.fault = Fault::kBadClientCertificate});

  auto refused = client->SendLogs(bundle.string());
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(certificate::IsBadCertificateError(refused.error())) << refused.error().message();
  auto sent = client->SendLogs(bundle.string());
  EXPECT_TRUE(sent.ok()) << sent.error().message();
  std::filesystem::remove(bundle);

  std::vector<Received> uploads;
  for (const auto& r : cp->Log()) {
    if (r.method == "POST" && r.path == "/") uploads.push_back(r);
  }
  ASSERT_EQ(uploads.size(), 2u);
  EXPECT_EQ(uploads[1].fileName, bundle.filename().string());
  EXPECT_EQ(uploads[1].body, "PK-bundle");
  EXPECT_TRUE(uploads[1].withCertificate);
}

// A link on the way or in place of the bundle, or no regular file: nothing is sent.
TEST_P(ClientScenario, LogUploadSendsNoLinkNorSpecialFile) {
  Start();
  ASSERT_TRUE(WaitEvent("broker.UpdatePeers"));
  std::random_device rd;
  namespace fs = std::filesystem;
  auto bundle = fs::temp_directory_path() / ("qn-logs-" + std::to_string(rd()) + ".zip");
  std::ofstream(bundle, std::ios::binary) << "PK-bundle";
  fs::path linkedFolder = bundle.parent_path() / ("qn-logs-folder-" + std::to_string(rd()));
  fs::path linkedFile = bundle.parent_path() / ("qn-logs-file-" + std::to_string(rd()));
  std::vector<fs::path> refused = {linkedFolder / bundle.filename(), linkedFile};
  std::vector<fs::path> made = {linkedFolder, linkedFile, bundle};
  QN_PLANT_LINK(bundle.parent_path(), linkedFolder, qn::testing::LinkTo::kFolder);
  QN_PLANT_LINK(bundle, linkedFile, qn::testing::LinkTo::kFile);
#ifndef _WIN32
  // Windows has no named pipe in the file system to stand for a special file.
  fs::path fifo = bundle.parent_path() / ("qn-logs-fifo-" + std::to_string(rd()));
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  refused.push_back(fifo);
  made.push_back(fifo);
#endif
  for (const auto& path : refused) {
    SCOPED_TRACE(path.string());
    EXPECT_FALSE(client->SendLogs(path.string()).ok());
  }
  std::error_code ignored;
  for (const auto& path : made) fs::remove(path, ignored);
  for (const auto& r : cp->Log()) {
    EXPECT_FALSE(r.method == "POST" && r.path == "/") << "an upload went out";
  }
}

INSTANTIATE_TEST_SUITE_P(Transport, ClientScenario, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "Tls" : "InProcess"; });

// Reads no machine identifier, as when the stored one cannot be used.
class NoMachineId : public qn::testing::FakeHostInfo {
 public:
  Status UpdateInfo(models::ClientInfo&) override { return Ok(); }
};

TEST(ClientOptions, UnusableIdentifiersAreRefusedAndTheClientStaysIdleWithAnError) {
  struct Case {
    const char* what;
    const char* clientId;
    bool machineId;
    const char* error;
    const char* shown;
  } cases[] = {
      {"client identifier that is not a UUID", "../../etc", true, "invalid client_id: ../../etc",
       "Invalid client identifier in the options."},
      {"no machine identifier", "0b6d7e8a-1111-4c2e-9a55-000000000001", false, "invalid host id: nil",
       "The machine identifier could not be read."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ManualClock clock;
    qn::testing::FakeWorld world;
    auto cp = std::make_shared<FakeControlPlane>();
    auto options = std::make_shared<qn::testing::MemoryOptions>(world.log);
    options->api = cp->Api();
    options->clientId = c.clientId;
    options->secret = "x";
    options->mode = models::AuthMode::Asset;
    auto deps = world.Deps(clock, std::make_shared<qn::testing::InProcessHttp>(cp));
    if (!c.machineId) deps.newHostInfo = [](interfaces::ClientLogger&) { return std::make_shared<NoMachineId>(); };
    qn::testing::CapturedLog quiet;
    auto client = Client::New(options, "1.065.0", nullptr, std::move(deps));
    auto s = client->SetOptions(options);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message(), c.error);
    client->Run(Scope::Root(clock));
    EXPECT_FALSE(client->IsRunning());
    EXPECT_TRUE(cp->Log().empty());
    auto st = client->LastInfo().Status;
    ASSERT_TRUE(st && st->Error);
    EXPECT_EQ(st->Status, interfaces::StatusType::Error);
    EXPECT_EQ(st->Error->Message, c.shown);
  }
}

TEST(ClientLoggerTest, AnswerNestedPastTheBoundIsLoggedAsUndecodable) {
  ManualClock clock;
  qn::testing::FakeWorld world;
  auto options = std::make_shared<qn::testing::MemoryOptions>(world.log);
  options->logging.LogLevel = models::LogLevel::Debug;
  auto client = Client::New(options, "1.065.0", nullptr,
                            world.Deps(clock, std::make_shared<qn::testing::InProcessHttp>(
                                                  std::make_shared<FakeControlPlane>())));
  qn::testing::CapturedLog log;
  client->DebugResponseBody(interfaces::ResponseView{
      "/v1.0/client/x", 200, "application/json", qn::testing::NestedArrays(qn::testing::kStackBreakingDepth), ""});
  EXPECT_TRUE(log.Has("failed: json: nested deeper than 64 levels"));
}

// The client's lines reach the process log, and so its file, below their level only.
TEST(ClientLogger, LinesGoToTheProcessLogFromTheirLevelOn) {
  struct Case {
    models::LogLevel level;
    bool debug, info;
  } cases[] = {
      {models::LogLevel::Warning, false, false},
      {models::LogLevel::Info, false, true},
      {models::LogLevel::Debug, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.level));
    ManualClock clock;
    qn::testing::FakeWorld world;
    auto options = std::make_shared<qn::testing::MemoryOptions>(world.log);
    options->logging.LogLevel = c.level;
    auto deps = world.Deps(clock, std::make_shared<qn::testing::InProcessHttp>(std::make_shared<FakeControlPlane>()));
    auto client = Client::New(options, "1.065.0", nullptr, std::move(deps));
    qn::testing::CapturedLog log;
    client->Debug("debug {}", 1);
    client->Info("info {}", 2);
    client->Error("error {}", 3);
    auto lines = log.Lines();
    auto find = [&](const std::string& end) -> std::string {
      for (const auto& l : lines) {
        if (l.ends_with(end)) return l;
      }
      return "";
    };
    EXPECT_EQ(!find(": debug 1\n").empty(), c.debug);
    EXPECT_EQ(!find(": info 2\n").empty(), c.info);
    std::string error = find(": error 3\n");
    ASSERT_FALSE(error.empty());
    // The date, then "[ERROR] " and the position of this call, not of the logger.
    EXPECT_NE(error.find(" [ERROR] "), std::string::npos) << error;
    EXPECT_NE(error.find("client_test.cpp: "), std::string::npos) << error;
    EXPECT_NE(error.find(" (TestBody): error 3"), std::string::npos) << error;
  }
}

}  // namespace
}  // namespace qn::client
