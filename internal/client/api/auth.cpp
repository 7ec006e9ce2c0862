// Authentication: the two authenticators, the token store, the login loop, login and logout.
#include <memory>

#include "internal/client/api/client.h"
#include "internal/client/api/wire.h"

namespace qn::client {

namespace {

// Used for every non-200 answer, so error texts share one "status code: ..." form.
std::string statusError(const HttpResponse& r) { return "status code: " + r.statusText; }

// Holds what both authenticators share: token refresh, device authentication and the settable
// identity fields. The mutex guards the fields the setters can change; hostID_ and logger_ are
// only set at construction.
class authenticatorBase : public Authenticator {
 public:
  authenticatorBase(std::string clientId, std::string hostId, std::string secret, std::string api,
                    interfaces::ClientLogger* logger)
      : clientID_(std::move(clientId)), hostID_(std::move(hostId)), authSecret_(std::move(secret)),
        api_(std::move(api)), logger_(logger) {}

  // Reports three kinds of outcome. A transport error is returned as a plain error. A non-200
  // status or an undecodable body becomes RefreshFailed, which Client::refreshTokens uses to drop
  // the stored token. *out is written only on success.
  Outcome RefreshTokens(const Scope& scope, HttpDoer& http, const std::string& refreshToken,
                        RefreshResponse* out) override {
    // Sends an empty body and passes the refresh token through JsonRequest's token argument.
    auto req = JsonRequest("POST", api() + "/tenants/auth/refresh", {}, &refreshToken);
    auto resp = http.Do(scope, req);
    // Only an answer says the refresh token is no longer good: a request that never got one
    // (no connection, the scope's end) must not make the caller forget the stored token.
    if (!resp.ok()) {
      logger_->Error("{}", resp.error().message());
      return Outcome(resp.error());
    }
    if (resp->status != 200) {
      logger_->DebugResponseBody(ViewOf(*resp));
      return Outcome::Auth(AuthErrorType::RefreshFailed, {}, statusError(*resp));
    }
    RefreshResponse r;
    if (auto s = DecodeBody(*logger_, *resp, r); !s.ok()) {
      return Outcome::Auth(AuthErrorType::RefreshFailed, {}, s.error().message());
    }
    *out = r;
    return Outcome();
  }

  // These setters can run while the run thread reads the fields, so both sides copy the strings
  // under mu_.
  void SetApi(const std::string& api) override {
    std::lock_guard lk(mu_);
    api_ = api;
  }
  void SetAuthSecret(const std::string& secret) override {
    std::lock_guard lk(mu_);
    authSecret_ = secret;
  }
  void SetClientID(const std::string& clientId) override {
    std::lock_guard lk(mu_);
    clientID_ = clientId;
  }

 protected:
  // Returns a copy taken under the lock, so the caller keeps a whole value even if a setter runs
  // next.
  std::string api() {
    std::lock_guard lk(mu_);
    return api_;
  }
  std::string clientID() {
    std::lock_guard lk(mu_);
    return clientID_;
  }
  std::string secret() {
    std::lock_guard lk(mu_);
    return authSecret_;
  }

  // Device-level authentication against the given path.
  Outcome deviceAuth(const Scope& scope, HttpDoer& http, const std::string& path, Tokens* out) {
    // Built from the current values on each call, so a client id or secret set after construction
    // is the one sent.
    HeadlessAuthenticationRequest body{clientID(), hostID_, secret()};
    auto resp = http.Do(scope, JsonRequest("POST", api() + path, ToJson(body), nullptr));
    if (!resp.ok()) {
      logger_->Error("{}", resp.error().message());
      return Outcome(resp.error());
    }
    // A 200 answer must decode into tokens. A decode failure is returned as a plain error, not as
    // an auth error.
    if (resp->status == 200) {
      HeadlessAuthenticationResponse r;
      if (auto s = DecodeBody(*logger_, *resp, r); !s.ok()) return Outcome(s.error());
      *out = Tokens{r.AccessToken, r.RefreshToken};
      return Outcome();
    }
    // A 404 carries the control plane's client id. Returning it inside ClientUnknown lets
    // processMainLoopError adopt or reset the identifier.
    if (resp->status == 404) {
      PollAuthenticationErrorResponse r;
      if (auto s = DecodeBody(*logger_, *resp, r); !s.ok()) return Outcome(s.error());
      logger_->Error("retrieved error from api: '{{{} {} {}}}'", r.ID.String(), r.Message, r.ClientID);
      return Outcome::Auth(AuthErrorType::ClientUnknown, r.ClientID, r.Message);
    }
    logger_->DebugResponseBody(ViewOf(*resp));
    // Any other status is an HTTP-kind error that keeps its status code.
    return Outcome(qn::Error(statusError(*resp), ErrorKind::kHttp).WithHttpStatus(resp->status));
  }

  std::mutex mu_;
  std::string clientID_;
  std::string hostID_;
  std::string authSecret_;
  std::string api_;
  interfaces::ClientLogger* logger_;
};

// Device-only authentication for asset mode: it authenticates against the asset path, has no email
// or domain, and refuses interactive login.
class headlessAuthenticator : public authenticatorBase {
 public:
  using authenticatorBase::authenticatorBase;
  Outcome Authenticate(const Scope& scope, HttpDoer& http, Tokens* out) override {
    return deviceAuth(scope, http, "/tenants/auth/asset", out);
  }
  std::string GetConfigEndpoint(const std::string& id) override { return GetEndpointPrefix(id) + "/config"; }
  std::string GetDomain() override { return {}; }
  std::string GetEmail() override { return {}; }
  std::string GetEndpointPrefix(const std::string& id) override { return api() + "/assets/" + id; }
  Outcome Login(const Scope&, StatusUpdater&, HttpDoer&, Tokens*) override {
    return Outcome(qn::Error("tried to call login on an Asset"));
  }
};

// Authenticator for user mode. Device authentication uses the client path; Login runs the
// interactive sign-in (init, then polling for tokens).
class userAuthenticator : public authenticatorBase {
 public:
  userAuthenticator(std::string clientId, std::string hostId, std::string email, std::string domain,
                    std::string secret, std::string api, interfaces::ClientLogger* logger)
      : authenticatorBase(std::move(clientId), std::move(hostId), std::move(secret), std::move(api), logger),
        email_(std::move(email)), domain_(std::move(domain)) {}

  Outcome Authenticate(const Scope& scope, HttpDoer& http, Tokens* out) override {
    return deviceAuth(scope, http, "/tenants/auth/client", out);
  }
  std::string GetConfigEndpoint(const std::string& id) override { return GetEndpointPrefix(id) + "/config"; }
  std::string GetDomain() override { return domain_; }
  std::string GetEmail() override { return email_; }
  std::string GetEndpointPrefix(const std::string& id) override { return api() + "/clients/" + id; }

  Outcome Login(const Scope& scope, StatusUpdater& status, HttpDoer& http, Tokens* out) override {
    AuthenticationRequest init;
    init.Email = email_;
    init.Domain = domain_;
    // With no identifier yet, the onboarding identifier is sent so the server can start a new
    // client.
    init.ClientID = clientID().empty() ? kOnboardingClientID : clientID();
    init.HostID = hostID_;
    logger_->DebugObject(init);
    auto resp = http.Do(scope, JsonRequest("POST", api() + "/tenants/auth/init", ToJson(init), nullptr));
    if (!resp.ok()) {
      logger_->Error("{}", resp.error().message());
      return Outcome(resp.error());
    }
    AuthenticationResponse started;
    // A non-200 init answer is InitFailed, which Client::login turns into the message pointing at
    // the email field.
    if (resp->status != 200) {
      logger_->DebugResponseBody(ViewOf(*resp));
      return Outcome::Auth(AuthErrorType::InitFailed, {}, statusError(*resp));
    }
    (void)json::Unmarshal(resp->body, started);
    // Only an https sign-in page is handed to the desktop program.
    std::string url = started.AuthenticationURL;
    if (url.rfind("https://", 0) != 0) {
      if (!url.empty()) logger_->Error("refusing sign-in address that is not an https address");
      url.clear();
    }
    // Reported even when url is empty, so the status shows Authenticating for this email and
    // domain.
    status.ReportStatus({.Status = interfaces::StatusType::Authenticating, .User = email_, .Domain = domain_, .URL = url});

    PollAuthenticationRequest poll{email_, started.AuthenticationSession};
    // Auth outcomes pass through unchanged. Any other failure becomes TokenRetrievalFailed with
    // the original text, so the caller sees one auth type for polling failures.
    auto wrap = [](const Outcome& o) {
      if (o.ok() || o.auth()) return o;
      return Outcome::Auth(AuthErrorType::TokenRetrievalFailed, {}, o.Text());
    };
    // Polls until tokens arrive, a 404 names an unknown client, another status or transport error
    // ends it, or the scope ends. There is no count limit.
    while (true) {
      auto r = http.Do(scope, JsonRequest("POST", api() + "/tenants/auth/token", ToJson(poll), nullptr));
      if (!r.ok()) {
        logger_->Error("{}", r.error().message());
        return wrap(Outcome(r.error()));
      }
      if (r->status == 200) {
        PollAuthenticationResponse tokens;
        if (auto s = DecodeBody(*logger_, *r, tokens); !s.ok()) return wrap(Outcome(s.error()));
        logger_->DebugObject(tokens);
        // A 200 answer without an access token means the sign-in is not finished yet, so polling
        // continues after the pause below.
        if (!tokens.AccessToken.empty()) {
          *out = Tokens{tokens.AccessToken, tokens.RefreshToken};
          return Outcome();
        }
        // Ends with the attempt, so that an ended lifetime can wait for its login task.
        SleepWithContext(scope, std::chrono::seconds(2));
        continue;
      }
      if (r->status == 404) {
        PollAuthenticationErrorResponse e;
        if (auto s = DecodeBody(*logger_, *r, e); !s.ok()) return wrap(Outcome(s.error()));
        logger_->Error("retrieved error from api: '{{{} {} {}}}'", e.ID.String(), e.Message, e.ClientID);
        // Returned unwrapped, keeping the ClientUnknown type and the server's client id for the
        // run loop.
        return Outcome::Auth(AuthErrorType::ClientUnknown, e.ClientID, e.Message);
      }
      logger_->DebugResponseBody(ViewOf(*r));
      return wrap(Outcome(qn::Error(statusError(*r), ErrorKind::kHttp)));
    }
  }

 private:
  std::string email_;
  std::string domain_;
};

}  // namespace

// Asset mode: identified by client id, host id and pre-shared secret.
std::unique_ptr<Authenticator> NewHeadlessAuthenticator(std::string clientId, std::string hostId, std::string secret,
                                                        std::string api, interfaces::ClientLogger* logger) {
  return std::make_unique<headlessAuthenticator>(std::move(clientId), std::move(hostId), std::move(secret),
                                                 std::move(api), logger);
}

// User mode: the email and domain are also used in login status reports.
std::unique_ptr<Authenticator> NewUserAuthenticator(std::string clientId, std::string hostId, std::string email,
                                                    std::string domain, std::string secret, std::string api,
                                                    interfaces::ClientLogger* logger) {
  return std::make_unique<userAuthenticator>(std::move(clientId), std::move(hostId), std::move(email),
                                             std::move(domain), std::move(secret), std::move(api), logger);
}

// ---- token store ----

std::string Client::getAccessToken() {
  // The tokens are shared by the run thread, login tasks and logout, so every read and write takes
  // tokenMutex_.
  std::lock_guard lk(tokenMutex_);
  return accessToken_;
}
std::string Client::getRefreshToken() {
  std::lock_guard lk(tokenMutex_);
  return refreshToken_;
}
void Client::setRefreshToken(const std::string& token) {
  std::lock_guard lk(tokenMutex_);
  refreshToken_ = token;
}
// Reads and clears the flag in one locked step, so each change is reported to exactly one caller.
bool Client::popTokenChanged() {
  std::lock_guard lk(tokenMutex_);
  bool c = tokenChanged_;
  tokenChanged_ = false;
  return c;
}

void Client::updateTokens(const std::string& access, const std::string& refresh, bool isUser) {
  std::lock_guard lk(tokenMutex_);
  // Setting the same pair again does not mark a change. Example: a refresh that returns identical
  // tokens leaves tokenChanged_ false.
  if (access != accessToken_ || refresh != refreshToken_) tokenChanged_ = true;
  accessToken_ = access;
  refreshToken_ = refresh;
  loggedIn_ = isUser;
  // Only user tokens are persisted; device tokens from authenticate are kept in memory only. A
  // save failure is logged, not returned.
  if (isUser) {
    options_->SetRefreshToken(refresh);
    if (auto s = options_->Save(); !s.ok()) Error("{}", s.error().message());
  }
}

// ---- operations ----

Outcome Client::authenticate(const Scope& scope) {
  Tokens tokens;
  auto http = httpClient();
  // On failure nothing is stored and the status is left as it was.
  auto r = authenticator_->Authenticate(scope, *http, &tokens);
  if (!r.ok()) {
    Error("{}", r.Text());
    return r;
  }
  // Device tokens count as not logged in (isUser false), so the status becomes Connected rather
  // than Authenticated.
  updateTokens(tokens.access, tokens.refresh, false);
  ReportStatus({.Status = interfaces::StatusType::Connected, .User = authenticator_->GetEmail(),
                .Domain = authenticator_->GetDomain()});
  return Outcome();
}

Outcome Client::refreshTokens(const Scope& scope) {
  std::string token = getRefreshToken();
  // After a restart the memory copy is empty, so the persisted token is loaded and cached before
  // refreshing.
  if (token.empty() && !options_->GetRefreshToken().empty()) {
    token = options_->GetRefreshToken();
    setRefreshToken(token);
  }
  if (token.empty()) return Outcome(qn::Error("refreshTokens called without refresh token"));
  RefreshResponse answer;
  auto http = httpClient();
  auto r = authenticator_->RefreshTokens(scope, *http, token, &answer);
  // Only a server-side rejection removes the persisted token. Transport errors keep it for the
  // next try.
  if (r.IsAuth(AuthErrorType::RefreshFailed)) {
    Error("{}", r.Text());
    options_->SetRefreshToken("");
    (void)options_->Save();
    return r;
  }
  if (!r.ok()) {
    Error("{}", r.Text());
    return r;
  }
  // An answer without a refresh token keeps the one we hold.
  std::string refresh = answer.RefreshToken.empty() ? token : answer.RefreshToken;
  // answer.IsUser decides whether the session counts as a user login and whether the token is
  // persisted.
  updateTokens(answer.AccessToken, refresh, answer.IsUser);
  {
    std::lock_guard lk(lastInfoMutex_);
    // The stored status follows the token kind: Authenticated for user tokens, Connected for
    // device tokens.
    interfaces::ClientStatus st{.Status = answer.IsUser ? interfaces::StatusType::Authenticated
                                                        : interfaces::StatusType::Connected,
                                .User = authenticator_->GetEmail(),
                                .Domain = authenticator_->GetDomain()};
    lastInfo_.Status = st;
  }
  updateInformation();
  return Outcome();
}

Outcome Client::reauthenticate(const Scope& scope) {
  auto r = refreshTokens(scope);
  if (r.ok()) return r;
  // Falls back to device authentication only when there is no refresh token or the server rejected
  // it. Other refresh failures are returned as they are.
  if (getRefreshToken().empty() || r.IsAuth(AuthErrorType::RefreshFailed)) {
    Error("{}", r.Text());
    auto a = authenticate(scope);
    if (!a.ok()) {
      Error("{}", a.Text());
      return a;
    }
    updateInformation();
    return Outcome();
  }
  Error("{}", r.Text());
  return r;
}

// While no login loop runs (authentication hanging or failing) nobody takes signals: the
// wait for room is bounded, so that a full queue never holds up the service host for good.
void Client::sendSignal(const Scope& scope, AuthSignal signal) {
  // The send gives up after five seconds. The drop is logged only when the caller's own scope is
  // still live, so shutdown does not produce a drop message.
  if (!authChan_.Send(scope.WithTimeout(std::chrono::seconds(5)), signal) && !scope.Done()) {
    Error("signal {} dropped: the signal queue is full", static_cast<int>(signal));
  }
}

void Client::Login(const Scope& scope) {
  Debug("Sending Login message");
  sendSignal(scope, AuthSignal::Login);
}

void Client::Logout(const Scope& scope) {
  // Without a running client there is no login loop to take the signal.
  if (!IsRunning()) return;
  Debug("Sending Logout message");
  sendSignal(scope, AuthSignal::Logout);
}

void Client::loginLoop(const Scope& scope, bool endAfterLogin) {
  Scope loop = scope.Child();
  // Shared with each attempt task. mu guards both fields, and cancelCurrent is only called with mu
  // held.
  struct State {
    std::mutex mu;
    std::optional<TimePoint> lastAttempt;  // none: the next login starts at once
    std::optional<Scope> current;
  };
  auto st = std::make_shared<State>();
  TaskGroup attempts;
  auto cancelCurrent = [&] {
    if (st->current) st->current->Cancel();
    st->current.reset();
  };
  // Runs until the loop scope ends or Receive returns nothing, which happens when the channel is
  // closed.
  while (!loop.Done()) {
    auto sig = authChan_.Receive(loop);
    if (!sig) break;
    if (*sig == AuthSignal::Logout) {
      {
        std::lock_guard lk(st->mu);
        cancelCurrent();
        // After a logout the next Login starts at once instead of waiting out the 30-second
        // window.
        st->lastAttempt.reset();
      }
      logout(loop);
    } else if (*sig == AuthSignal::Login) {
      std::lock_guard lk(st->mu);
      auto now = clock().Now();
      // Throttles restarts. Example: Login at t=0 starts an attempt; Login at t=10 is ignored;
      // Login at t=31 cancels the first attempt and starts a new one. The window is cleared after
      // a successful login or a logout.
      if (st->lastAttempt && now - *st->lastAttempt < std::chrono::seconds(30)) continue;
      cancelCurrent();
      // Each attempt gets its own child scope, so a later Login or a Logout can cancel just that
      // attempt.
      Scope attempt = loop.Child();
      st->current = attempt;
      st->lastAttempt = now;
      attempts.Go([this, attempt, st, loop, endAfterLogin] {
        auto r = login(attempt);
        if (!r.ok()) {
          Info("Login failed remain in pre-auth session");
          Error("{}", r.Text());
          return;
        }
        {
          std::lock_guard lk(st->mu);
          // A success clears the throttle, so a later Login (for example after a logout) is not
          // delayed.
          st->lastAttempt.reset();
        }
        // With endAfterLogin set, the first successful login ends the loop. mainLoop relies on
        // this to continue into client registration.
        if (endAfterLogin) loop.Cancel();
      });
    } else {
      Error("Unexpected AuthSignal received: {}", static_cast<int>(*sig));
    }
  }
  {
    // Teardown order: cancel the running attempt, end the loop scope, then wait for every attempt
    // task to return.
    std::lock_guard lk(st->mu);
    cancelCurrent();
  }
  loop.Cancel();
  attempts.Join();
}

Outcome Client::login(const Scope& scope) {
  Debug("Login");
  // Outside user mode there is nothing to sign in to, so this counts as success.
  if (options_->GetAuthMode() != models::AuthMode::User) return Outcome();
  interfaces::StatusType shown;
  {
    std::lock_guard lk(lastInfoMutex_);
    shown = lastInfo_.Status ? lastInfo_.Status->Status : interfaces::StatusType::Disconnected;
  }
  if (shown == interfaces::StatusType::Authenticated) return Outcome();
  // The status to restore on failure: Connected stays Connected; anything else, including
  // Authenticating, falls back to Disconnected.
  auto fallback = shown == interfaces::StatusType::Connected ? interfaces::StatusType::Connected
                                                             : interfaces::StatusType::Disconnected;
  auto email = options_->GetEmail();
  auto domain = options_->GetDomain();
  ReportStatus({.Status = interfaces::StatusType::Authenticating, .User = email, .Domain = domain});
  Scope attempt = scope.Child();
  Tokens tokens;
  auto http = httpClient();
  // The client passes itself as the StatusUpdater, which lets the authenticator report the sign-in
  // address.
  auto r = authenticator_->Login(attempt, *this, *http, &tokens);
  if (r.ok()) {
    updateTokens(tokens.access, tokens.refresh, true);
    ReportStatus({.Status = interfaces::StatusType::Authenticated, .User = authenticator_->GetEmail(),
                  .Domain = authenticator_->GetDomain()});
  } else {
    Error("{}", r.Text());
    // A cancelled attempt (replaced by a newer Login or ended by Logout) shows no error and does
    // not reset the status, leaving both to whatever replaced it.
    if (!attempt.Done()) {
      if (r.IsAuth(AuthErrorType::InitFailed)) {
        ReportErrorStatus({.Message = "Authentication failed. Please check the provided E-Mail address!",
                           .Field = "email"});
      } else {
        ReportErrorStatus({.Message = "Authentication failed you have to use \"Sign in...\" manually again."});
      }
      ReportStatus({.Status = fallback, .User = email, .Domain = domain});
    }
  }
  // Ends anything still running under the attempt scope, whether the login succeeded or failed.
  attempt.Cancel();
  return r;
}

void Client::logout(const Scope& scope) {
  Info("Logout");
  if (options_->GetAuthMode() != models::AuthMode::User) return;
  auto access = getAccessToken();
  if (access.empty()) {
    Error("Logout called without access token");
    return;
  }
  // The request is built while the access token is still known, because it is cleared just below.
  auto req = JsonRequest("POST", api_ + "/tenants/logout", {}, &access);
  // Local sign-out happens before the request is sent, so the tokens, status and stored refresh
  // token are cleared even if the server is unreachable.
  updateTokens("", "", false);
  {
    std::lock_guard lk(lastInfoMutex_);
    lastInfo_ = ipc::Information{};
    lastInfo_.Status = interfaces::ClientStatus{.Status = interfaces::StatusType::Connected};
  }
  options_->SetRefreshToken("");
  (void)options_->Save();
  auto http = httpClient();
  auto resp = http->Do(scope, req);
  if (!resp.ok()) {
    Error("{}", resp.error().message());
    return;
  }
  // Device authentication runs only when the logout request got an answer. It gives the client
  // device tokens again.
  if (auto a = authenticate(scope); !a.ok()) Error("{}", a.Text());
}

}  // namespace qn::client
