// Client core: construction, options, the run task with its restart rules, one connection
// lifetime and its exit.
#include "internal/client/api/client.h"

#include "internal/client/api/store_options.h"

namespace qn::client {

namespace {

// Ends a scope when the guard leaves, so every path out of a lifetime cancels it first.
struct CancelOnExit {
  // Holds its own copy of the Scope and cancels it in the destructor.
  Scope scope;
  ~CancelOnExit() { scope.Cancel(); }
};

// Runs a function when the guard leaves (also while an exception unwinds).
template <class F>
struct OnExit {
  // Called from the destructor, so it runs on every exit path, including an early return.
  F fn;
  ~OnExit() { fn(); }
};
template <class F>
OnExit(F) -> OnExit<F>;

}  // namespace

// Builds the client through its constructor and returns it as a unique_ptr.
std::unique_ptr<Client> Client::New(std::shared_ptr<SystemOptions> options, std::string version,
                                    std::shared_ptr<LogCollector> logCollector, Dependencies deps) {
  std::unique_ptr<Client> c(new Client(std::move(options), std::move(version), std::move(logCollector),
                                       std::move(deps)));
  return c;
}

Client::Client(std::shared_ptr<SystemOptions> options, std::string version,
               std::shared_ptr<LogCollector> logCollector, Dependencies deps)
    : options_(options), deps_(std::move(deps)), logCollector_(std::move(logCollector)),
      version_(std::move(version)) {
  // Without options, the cached id, api, logging and level keep their default values.
  if (options_) {
    clientID_ = options_->GetClientID();
    api_ = options_->GetApi();
    logging_ = options_->GetLogging();
    level_ = static_cast<std::uint32_t>(logging_.LogLevel);
  }
  info_.Version = version_;
  info_.Port = kDefaultWireguardPort;
  // Each component built here receives *this, so it can log and report through the client.
  if (deps_.newHostInfo) hostInfo_ = deps_.newHostInfo(*this);
  if (deps_.newPinger) pinger_ = deps_.newPinger(*this);
  if (deps_.newMonitor) monitor_ = deps_.newMonitor(*this);
  // An injected service provider takes precedence; the factory is used only when none was given.
  if (!deps_.serviceProvider && deps_.newServiceProvider) deps_.serviceProvider = deps_.newServiceProvider(*this);
  if (options_) options_->UpdateLogger(this);
  auto applied = setOptions(options_);
  // Construction continues. With no authenticator, Run returns at once until new options are set
  // successfully.
  if (!applied.ok()) {
    Error("{}", applied.error().message());
    Error("Continuing without authenticator, new options need to be provided before login");
  }
  newHttpClient();
  if (logging_.SendErrors) startSendErrorLoop();
}

Client::~Client() {
  // Detaches the logger first, so the options no longer log through a client that is being
  // destroyed.
  if (options_) options_->UpdateLogger(nullptr);
  stopSendErrorLoop();
  // Closing the channel makes any login loop's Receive return nothing, which lets the run thread
  // finish before the join below.
  authChan_.Close();
  if (runThread_.joinable()) runThread_.join();
  tasks_.Join();
  // Their tasks log through the client: they end while it is whole.
  monitor_.reset();
  pinger_.reset();
  hostInfo_.reset();
}

// Falls back to the system clock when no clock was injected.
Clock& Client::clock() const { return deps_.clock ? *deps_.clock : SystemClock(); }

// Returns a shared copy taken under stateMu_, so a caller keeps a working client even if
// newHttpClient replaces it mid-request.
std::shared_ptr<HttpDoer> Client::httpClient() {
  std::lock_guard lk(stateMu_);
  return httpClient_;
}

void Client::newHttpClient() {
  // Uses a 15-second timeout. Without an HTTP factory the stored client becomes null.
  auto c = deps_.http ? deps_.http->New(std::chrono::seconds(15), std::nullopt) : nullptr;
  std::lock_guard lk(stateMu_);
  httpClient_ = std::move(c);
}

std::string Client::ClientID() const {
  std::lock_guard lk(stateMu_);
  return clientID_;
}

std::uint32_t Client::Uptime() const { return info_.Uptime; }

Status Client::SetOptions(interfaces::Options& options) {
  // Options of the client's own type are used directly; an OptionsStore is adapted first. Any
  // other type is refused and logged.
  if (auto* own = dynamic_cast<SystemOptions*>(&options)) return SetOptions(own->shared_from_this());
  if (auto* store = dynamic_cast<options::OptionsStore*>(&options)) {
    auto adapted = FromStore(store->shared_from_this());
    adapted->UpdateLogger(this);
    return SetOptions(std::move(adapted));
  }
  auto err = qn::Error("invalid options type", ErrorKind::kInvalidArgument);
  Error("{}", err.message());
  return err;
}

Status Client::SetOptions(std::shared_ptr<SystemOptions> options) {
  if (!options) {
    auto err = qn::Error("invalid options: <nil>", ErrorKind::kInvalidArgument);
    Error("{}", err.message());
    return err;
  }
  return setOptions(std::move(options));
}

Status Client::setOptions(std::shared_ptr<SystemOptions> options) {
  // Unlike the public overload, this one does not log; the constructor logs the returned error
  // itself.
  if (!options) return qn::Error("invalid options: <nil>", ErrorKind::kInvalidArgument);
  Debug("{}", options->String());
  // A stored identifier that is not a UUID is refused here, before anything uses it.
  auto id = options->GetClientID();
  if (!id.empty() && !Uuid::Parse(id)) {
    auto err = qn::Error("invalid client_id: " + id, ErrorKind::kInvalidArgument);
    ReportErrorStatus(interfaces::ClientError{.Message = "Invalid client identifier in the options."});
    return err;
  }
  // The new options are adopted only after the identifier check, so refused options leave the old
  // ones in place.
  options_ = options;
  {
    std::lock_guard lk(stateMu_);
    api_ = options_->GetApi();
  }
  // The refresh token held in memory is replaced by the one from the new options.
  setRefreshToken(options_->GetRefreshToken());
  // The identifier that updateInfo compares with is the one the options hold.
  {
    std::lock_guard lk(stateMu_);
    clientID_ = id;
  }
  // Host facts that cannot be read yet do not stop the options: the lifetime tries again.
  if (auto host = hostInfo_ ? hostInfo_->UpdateInfo(info_) : Ok(); !host.ok()) Error("{}", host.error().Text());
  // Updates info_.ClientID from the id just stored; a changed id marks the info as updated.
  if (auto s = updateClientID(); !s.ok()) return s;
  if (info_.HostID.IsNil()) {
    // Shown rather than ending the process: a restart would read the same registry.
    ReportErrorStatus(interfaces::ClientError{.Message = "The machine identifier could not be read."});
    return qn::Error("invalid host id: nil", ErrorKind::kInvalidArgument);
  }
  // The authenticator is rebuilt only once the options, client id and host id have all been
  // accepted.
  return setAuthenticator();
}

Status Client::setAuthenticator() {
  auto mode = options_->GetAuthMode();
  auto hostId = info_.HostID.String();
  auto api = options_->GetApi();
  // Asset mode needs both a client id and a secret. User mode needs only an email; its id may be
  // empty, in which case login sends the onboarding id.
  if (mode == models::AuthMode::Asset) {
    auto id = options_->GetClientID();
    if (id.empty()) {
      return qn::Error("to use asset authentication mode the client id needs to be specified");
    }
    auto secret = options_->GetAuthSecret();
    if (secret.empty()) return qn::Error("to use asset authentication mode the psk needs to be specified");
    {
      std::lock_guard lk(stateMu_);
      clientID_ = id;
    }
    authenticator_ = NewHeadlessAuthenticator(id, hostId, secret, api, this);
    return Ok();
  }
  if (mode == models::AuthMode::User) {
    auto email = options_->GetEmail();
    if (email.empty()) return qn::Error("to use user authentication mode the email needs to be specified");
    auto id = options_->GetClientID();
    {
      std::lock_guard lk(stateMu_);
      clientID_ = id;
    }
    authenticator_ = NewUserAuthenticator(id, hostId, email, options_->GetDomain(), options_->GetAuthSecret(),
                                          api, this);
    return Ok();
  }
  return qn::Error("unknown authentication mode");
}

Status Client::updateInfo() {
  // The host update runs even if the id check then fails. An id error is returned in preference to
  // a host error.
  Status host = hostInfo_ ? hostInfo_->UpdateInfo(info_) : Ok();
  if (auto s = updateClientID(); !s.ok()) return s;
  return host;
}

Status Client::updateClientID() {
  auto id = ClientID();
  Uuid parsed;
  // An empty id leaves parsed default-constructed; only a non-empty id must parse as a UUID.
  if (!id.empty()) {
    auto p = Uuid::Parse(id);
    if (!p) {
      // Refused instead of ending the process: a restart would only meet the same data.
      auto err = qn::Error("invalid client_id: " + id, ErrorKind::kInvalidArgument);
      Error("{}", err.message());
      return err;
    }
    parsed = *p;
  }
  // A changed identifier clears the options hash and marks the info as updated, so the new id is
  // sent.
  if (parsed != info_.ClientID) {
    info_.ClientID = parsed;
    if (options_) options_->ClearHash();
    info_.Updated = true;
  }
  return Ok();
}

bool Client::IsRunning() { return running_.Held(); }

void Client::WaitMainLoop() { running_.WaitFree(); }

void Client::Run(const Scope& runScope) {
  // No authenticator means setOptions failed; nothing starts and the running lock is not taken.
  if (!authenticator_) {
    Info("No authenticator set, thus we can not start api_client yet.");
    return;
  }
  // Blocks until a previous run has released the lock; that thread is then joined before it is
  // replaced.
  running_.Lock();
  if (runThread_.joinable()) runThread_.join();
  runThread_ = std::thread([this, runScope] { runTask(runScope); });
}

void Client::runTask(Scope runScope) {
  // The body runs under PrintPanicAndExit with the injected exit function.
  debug::PrintPanicAndExit(
      [&] {
        // Let go before the guard runs, as on a normal end.
        struct Release {
          RunningLock& lock;
          ~Release() { lock.Unlock(); }
        } release{running_};
        // Each pass is one connection lifetime; processMainLoopError decides whether another pass
        // follows.
        while (!runScope.Done()) {
          auto start = clock().Now();
          auto result = mainLoop(runScope);
          if (!processMainLoopError(runScope, result, start)) break;
        }
      },
      deps_.exitProcess);
}

bool Client::processMainLoopError(const Scope& runScope, const Outcome& result, TimePoint start) {
  // A rejected refresh shows Disconnected. The next lifetime then falls back to device
  // authentication or login.
  if (result.IsAuth(AuthErrorType::RefreshFailed)) {
    ReportStatus({.Status = interfaces::StatusType::Disconnected});
  } else if (result.IsAuth(AuthErrorType::ClientUnknown)) {
    if (options_->GetAuthMode() == models::AuthMode::Asset) {
      ReportStatus({.Status = interfaces::StatusType::Disconnected});
      // An unknown asset waits five minutes before the next attempt.
      SleepWithContext(runScope, std::chrono::seconds(300));
    } else {
      std::string previous = ClientID();
      std::string next = result.auth()->clientID;
      // Adopts the server's identifier only if it differs from the current one, is not the
      // onboarding id, and is either empty or a canonical UUID; otherwise onboarding is used.
      // Example: current A, server B (canonical) gives B; server A gives onboarding.
      if (next == previous || next == kOnboardingClientID || !(next.empty() || IsCanonicalUuid(next))) {
        if (!next.empty() && !IsCanonicalUuid(next)) {
          Error("refusing client identifier from the control plane that is not a UUID");
        }
        Info("setting clientID to OnboardingClientID");
        next = kOnboardingClientID;
      }
      {
        std::lock_guard lk(stateMu_);
        clientID_ = next;
      }
      authenticator_->SetClientID(next);
      options_->SetClientID(next);
      // Clearing the secret sends the next lifetime down the login path, because mainLoop
      // reauthenticates only when a secret is stored.
      authenticator_->SetAuthSecret("");
      options_->SetAuthSecret("");
      // The new identity is saved under its own name before the old file goes.
      if (auto s = options_->Save(); !s.ok()) {
        Error("saving options failed: {}", s.error().message());
      } else if (!previous.empty() && previous != next && IsCanonicalUuid(previous)) {
        if (auto d = options_->DeleteByID(previous); !d.ok()) {
          Error("deleting options failed: {}", d.error().message());
        }
      }
      ReportStatus({.Status = interfaces::StatusType::Disconnected});
    }
  } else if (result.IsAuth(AuthErrorType::RegistrationFailed)) {
    std::string cause = result.Text();
    const std::string prefix = "Authentication Error: ";
    // Drops a leading "Authentication Error: " from the text before showing it.
    if (cause.rfind(prefix, 0) == 0) cause = cause.substr(prefix.size());
    ReportErrorStatus({.Message = "Failed to register new user client.\n" + cause});
    Error("failed to register new user client: {}", cause);
    // A registration failure stops the run loop instead of retrying.
    return false;
  }
  auto elapsed = clock().Now() - start;
  // Keeps lifetimes at least three seconds apart. Example: a lifetime that failed after one second
  // waits two more.
  if (elapsed < std::chrono::seconds(3)) SleepWithContext(runScope, std::chrono::seconds(3) - elapsed);
  return true;
}

struct Client::Lifetime {};

// Returns a copy taken under stateMu_. It is null between lifetimes, after exitLifetime has taken
// the manager.
std::shared_ptr<interfaces::TunnelManager> Client::tunnelManager() {
  std::lock_guard lk(stateMu_);
  return wgManager_;
}

void Client::setTunnelManager(std::shared_ptr<interfaces::TunnelManager> m) {
  std::lock_guard lk(stateMu_);
  wgManager_ = std::move(m);
}

Outcome Client::mainLoop(const Scope& runScope) {
  Outcome result;
  // The lifetime's own tasks are joined last, so that nothing of an ended lifetime still uses
  // the authenticator or the options when the service host replaces them.
  TaskGroup lifetimeTasks;
  // Order of the guards: the lifetime scope is cancelled first, then the exit handler runs.
  OnExit exit{[this, &result] { exitLifetime(result); }};
  // Each lifetime starts with a new HTTP client.
  newHttpClient();
  Scope lifetime = runScope.Child();
  CancelOnExit cancelGuard{lifetime};
  CancelFunc cancelLifetime = [lifetime] { lifetime.Cancel(); };

  auto body = [&]() -> Outcome {
    // A stored secret means the client is already registered, so the lifetime starts by refreshing
    // tokens or authenticating with the device secret.
    if (!options_->GetAuthSecret().empty()) {
      Info("calling reauthenticate");
      auto r = reauthenticate(runScope);
      if (!r.ok()) {
        Error("{}", r.Text());
        return r;
      }
    } else {
      Debug("waiting for login signal");
      // Blocks until a login succeeds or the lifetime ends. Without a client id, registration
      // follows.
      loginLoop(lifetime, true);
      if (lifetime.Done()) return Outcome();
      auto r = createNewUserClient(lifetime, cancelLifetime);
      if (!r.ok()) return r;
      if (lifetime.Done()) return Outcome(lifetime.Err());
      auto id = ClientID();
      // Still no real identifier: the lifetime ends successfully and runTask starts a new one
      // after the minimum gap.
      if (id.empty() || id == kOnboardingClientID) return Outcome();
      Debug("new user client was registered successfully");
    }

    // This second login loop, running alongside the lifetime, takes later Login and Logout
    // signals.
    lifetimeTasks.Go([this, lifetime] { loginLoop(lifetime, false); });

    if (runScope.Done()) {
      auto err = runScope.Err();
      Error("{}", err.error().message());
      return Outcome(err);
    }
    info_.Uptime = 0;

    models::BasicClientConfig basic;
    // Waits until the configuration enables the client; it also copies out the port and other
    // basic settings.
    if (auto r = disabledLoop(lifetime, &basic); !r.ok()) return r;
    if (lifetime.Done()) return Outcome(lifetime.Err());
    // A non-zero configured port counts as fixed.
    portFixated_ = basic.Port != 0;

    auto cert = retrieveCertificate(lifetime, cancelLifetime);
    if (!cert.ok()) return Outcome(cert.error());

    auto uris = getURIs(lifetime);
    if (!uris.ok()) {
      Error("{}", uris.error().message());
      return Outcome(uris.error());
    }
    Info("uris received from server: {}, {}, {}", uris->BrokerUrl, uris->RelayUrl, uris->LoggingUrl);

    if (basic.LogsRequested) startLogUpload(lifetime, cancelLifetime);
    if (deps_.serviceProvider) deps_.serviceProvider->RunBasicServices(basic, *this);
    {
      std::lock_guard lk(stateMu_);
      loggingUrl_ = uris->LoggingUrl;
    }

    auto statistics = deps_.newStatistics ? deps_.newStatistics() : nullptr;
    auto manager = deps_.newTunnelManager(*this, statistics, monitor_);
    setTunnelManager(manager);

    std::vector<std::string> exceptions{uris->BrokerUrl, uris->RelayUrl};
    for (const auto& r : uris->RelayUrls) exceptions.push_back(r);
    exceptions.push_back(uris->LoggingUrl);
    // Every service address is registered with the tunnel manager as an exception; the first
    // failure ends the lifetime.
    for (const auto& e : exceptions) {
      if (auto s = manager->AddExceptionUri(e); !s.ok()) {
        Error("{}", s.error().message());
        return Outcome(s.error());
      }
    }
    info_.PubKey = manager->GetPublicKey();

    // The multi-relay list is used when present; otherwise the single relay address becomes a
    // one-item list.
    std::vector<std::string> relays = uris->RelayUrls;
    if (!relays.empty()) {
      Info("Multi relay uris: {}", fmt::join(relays, " "));
    } else {
      relays = {uris->RelayUrl};
    }
    auto updater = manager->Updater();
    // The relay and broker clients report failures into panicChan_ and share the tunnel manager's
    // updater and statistics.
    relayClient_ = deps_.newRelayClient(RelayClientArgs{.logger = this,
                                                        .relays = relays,
                                                        .updater = updater,
                                                        .statistics = statistics,
                                                        .wireguardPort = basic.Port,
                                                        .failures = &panicChan_});
    brokerClient_ = deps_.newBrokerClient(BrokerClientArgs{
        .host = uris->BrokerUrl,
        .certificate = *cert,
        .updater = updater,
        .statistics = statistics,
        .ports = deps_.serviceProvider ? deps_.serviceProvider->Receiver() : nullptr,
        .relay = relayClient_,
        .failures = &panicChan_,
        .logger = this});
    // Without a topology, or if the lifetime has ended, the lifetime ends successfully and runTask
    // starts another.
    auto topology = brokerClient_->Classify(basic.Port, lifetime, cancelLifetime);
    sendBrokerState(brokerClient_->GetBrokerStatus());
    if (lifetime.Done() || !topology) return Outcome();

    info_.Port = topology->Port;
    info_.NatType = topology->NatType;
    // The relay client is told the port found by classification, which may differ from the
    // configured one.
    relayClient_->UpdateWireguardPort(topology->Port);
    if (pinger_) pinger_->Start();

    // Each pass is one authenticated session. When a session ends while the lifetime is still
    // live, the tokens are refreshed and a new session starts at least three seconds after the
    // previous one began.
    while (true) {
      if (lifetime.Done()) return Outcome();
      auto start = clock().Now();
      Scope session = lifetime.Child();
      CancelFunc cancelSession = [session] { session.Cancel(); };
      // Each session gets a new HTTP client.
      newHttpClient();
      {
        // The guard cancels the session scope as soon as authenticatedLoop returns, ending that
        // session's tasks.
        CancelOnExit sessionGuard{session};
        authenticatedLoop(session, cancelLifetime, cancelSession);
      }
      if (lifetime.Done()) return Outcome(lifetime.Err());
      // A failed refresh ends the lifetime; processMainLoopError then acts on its kind.
      if (auto r = refreshTokens(runScope); !r.ok()) {
        Error("{}", r.Text());
        return r;
      }
      auto elapsed = clock().Now() - start;
      if (elapsed < std::chrono::seconds(3)) SleepWithContext(runScope, std::chrono::seconds(3) - elapsed);
    }
  };
  result = body();
  // The lifetime's tasks end with its scope before the exit handler tears down.
  lifetime.Cancel();
  return result;
}

Outcome Client::disabledLoop(const Scope& lifetime, models::BasicClientConfig* out) {
  while (true) {
    auto basic = getBasicConfig(lifetime);
    if (!basic.ok()) return Outcome(basic.error());
    // Loops until a configuration exists and is enabled, polling every six seconds. A fetch error
    // or the end of the lifetime returns early.
    if (basic->has_value() && (*basic)->Enabled) {
      *out = **basic;
      break;
    }
    SleepWithContext(lifetime, std::chrono::seconds(6));
    if (lifetime.Done()) return Outcome(lifetime.Err());
  }
  // A new secret from the configuration goes to both the authenticator and the saved options; a
  // save failure ends the lifetime.
  if (!out->AuthSecret.empty() && out->AuthSecret != options_->GetAuthSecret()) {
    authenticator_->SetAuthSecret(out->AuthSecret);
    options_->SetAuthSecret(out->AuthSecret);
    if (auto s = options_->Save(); !s.ok()) return Outcome(s.error());
  }
  // A new tenant id is saved the same way; a nil tenant id in the configuration is ignored.
  if (!out->TenantID.IsNil() && out->TenantID.String() != options_->GetTenantID()) {
    options_->SetTenantID(out->TenantID.String());
    if (auto s = options_->Save(); !s.ok()) return Outcome(s.error());
  }
  return Outcome();
}

void Client::exitLifetime(const Outcome& result) {
  // Teardown order: broker first, then services, pinger, tunnel manager and relay client.
  ReportStatus({.Status = interfaces::StatusType::Disconnected});
  if (brokerClient_) {
    brokerClient_->Cleanup();
    brokerClient_.reset();
  }
  if (deps_.serviceProvider) deps_.serviceProvider->StopServices();
  if (pinger_) pinger_->Stop();
  std::shared_ptr<interfaces::TunnelManager> manager;
  {
    std::lock_guard lk(stateMu_);
    // The manager is taken out under the lock, so tunnelManager() returns null from now on; it is
    // shut down outside the lock.
    manager = std::move(wgManager_);
    wgManager_.reset();
  }
  if (manager) manager->Shutdown();
  relayClient_.reset();
  if (result.ok()) {
    Info("api client exiting");
  } else {
    Info("api client exiting - {}", result.Text());
  }
}

void Client::Shutdown() {
  Info("Shutdown");
  // Shuts down the current manager if there is one, without ending the lifetime itself.
  std::shared_ptr<interfaces::TunnelManager> manager = tunnelManager();
  if (manager) manager->Shutdown();
}

}  // namespace qn::client
