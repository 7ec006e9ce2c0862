// The control-plane requests and the application of a received configuration.
#include <filesystem>

#include "internal/client/api/client.h"
#include "internal/client/api/wire.h"
#include "internal/platform/file_io.h"
#include "internal/platform/utf8_path.h"

namespace qn::client {

namespace {

// Splits on either slash or backslash, so "C:\logs\a.zip" and "/tmp/a.zip" both give "a.zip". A
// path that ends in a separator gives an empty name.
std::string baseName(const std::string& path) {
  auto p = path.find_last_of("/\\");
  return p == std::string::npos ? path : path.substr(p + 1);
}

// The whole of a regular file reached through no link at all: the desktop program names the
// files it wants uploaded, some in folders that their users control, so a link planted after
// the path was checked must not lead anywhere else.
Result<std::string> readWithoutLinks(const std::string& path) {
  std::error_code ec;
  // The path is made absolute first so that it can be split into a root and a relative part for
  // OpenRegularBeneath.
  std::filesystem::path p = std::filesystem::absolute(platform::Utf8Path(path), ec);
  if (ec) return qn::Error("open " + path + ": " + ec.message(), ErrorKind::kIo);
  auto file = platform::File::OpenRegularBeneath(p.root_path(), p.relative_path());
  if (!file) return file.error();
  std::string content;
  char buf[65536];
  while (true) {
    // Passes content.size() as the offset, so each pass continues where the last one stopped. A
    // zero-byte read ends the loop and returns everything read so far.
    auto n = file->ReadAt(content.size(), buf);
    if (!n) return n.error();
    if (*n == 0) return content;
    content.append(buf, *n);
  }
}

// host[:port] with nothing else: no scheme, path, query, user part or white space.
bool isHostPort(const std::string& s) {
  // Only letters, digits, '.', '-', ':' and brackets are allowed, so any '/', '@', '?', '#' or
  // space fails. For example, "[::1]:8443" and "logs.local:443" pass, but "h/x" does not.
  if (s.empty()) return false;
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
              c == ':' || c == '[' || c == ']';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

// api_ is copied under stateMu_, and the lock is released before getAccessToken runs.
HttpRequest Client::request(const std::string& method, const std::string& path, std::string body) {
  std::string api;
  {
    std::lock_guard lk(stateMu_);
    api = api_;
  }
  auto token = getAccessToken();
  return JsonRequest(method, api + path, std::move(body), &token);
}

// Fails with kInvalidArgument while no HTTP client is set; otherwise it hands off to sendWith.
Result<HttpResponse> Client::send(const Scope& scope, const HttpRequest& req, bool logFailure) {
  auto http = httpClient();
  if (!http) return qn::Error("no HTTP client", ErrorKind::kInvalidArgument);
  return sendWith(scope, *http, req, logFailure);
}

Result<HttpResponse> Client::sendWith(const Scope& scope, HttpDoer& http, const HttpRequest& req, bool logFailure) {
  // A logout forgets the tokens before it tells the control plane, and the authentication
  // after it brings new ones; a request in between would go without a token and be refused
  // with 401, which ends the session (on the configuration, the lifetime) although the
  // tunnel is to stay up. So nothing is sent while no token exists; the session loop counts
  // the failure and the next tick goes out with the new token.
  for (const auto& [name, value] : req.headers) {
    // Only the exact value "Bearer ", a bearer header with nothing after it, is refused. The check
    // runs before Do, so nothing reaches the network.
    if (name == "Authorization" && value == "Bearer ") {
      auto e = qn::Error("no access token: request not sent");
      if (logFailure) Error("{}", e.message());
      return e;
    }
  }
  auto r = http.Do(scope, req);
  // Only transport failures are logged, and only when logFailure is set. HTTP error statuses come
  // back inside the response for the caller to judge.
  if (!r.ok() && logFailure) Error("{}", r.error().message());
  return r;
}

// Identifiers go into request paths only in canonical form.
static Status checkPathID(const std::string& id) {
  // getURIs, getBasicConfig, retrieveCertificate and getConfig call this before building a path
  // from ClientID. A canonical UUID holds only hex digits and hyphens, so it cannot add '/' or
  // '..' to the path.
  if (!IsCanonicalUuid(id)) return qn::Error("client identifier is not a canonical UUID", ErrorKind::kInvalidArgument);
  return Ok();
}

Result<models::ServerUris> Client::getURIs(const Scope& scope) {
  auto id = ClientID();
  if (auto s = checkPathID(id); !s.ok()) return s.error();
  auto r = send(scope, request("GET", "/client/" + id + "/uris"), false);
  if (!r.ok()) return r.error();
  // Any status other than 200 is an error; the body is logged at debug level before returning.
  if (r->status != 200) {
    DebugResponseBody(ViewOf(*r));
    return qn::Error("server returned an unexpected status: " + r->statusText, ErrorKind::kHttp);
  }
  models::ServerUris uris;
  if (auto s = DecodeBody(*this, *r, uris); !s.ok()) return s.error();
  return uris;
}

// Registers this host as a new client from info_ and stores the identifier that comes back. A 401
// cancels through the given function, and a 400 becomes a RegistrationFailed outcome carrying the
// server's message.
Outcome Client::createNewUserClient(const Scope& scope, const CancelFunc& cancel) {
  Debug("{}", api_);
  Debug("createNewUserClient");
  if (auto s = updateInfo(); !s.ok()) return Outcome(s.error());
  auto r = send(scope, request("POST", "/clients", ToJson(info_)));
  if (!r.ok()) return Outcome(r.error());
  if (r->status == 401) {
    Error("unauthorized");
    cancel();
    return Outcome(qn::Error("unauthorized"));
  }
  if (r->status == 200) {
    NewClientResponse answer;
    if (auto s = DecodeBody(*this, *r, answer); !s.ok()) return Outcome(qn::Error(r->statusText));
    // An empty ID is let through and stored; getConfig counts an empty ClientID after registration
    // as a failure.
    if (!answer.ID.empty() && !IsCanonicalUuid(answer.ID)) {
      Error("refusing client identifier from the control plane that is not a UUID");
      return Outcome(qn::Error("server sent an invalid client identifier", ErrorKind::kDecode));
    }
    {
      std::lock_guard lk(stateMu_);
      clientID_ = answer.ID;
    }
    // The authenticator and the options are told only after clientID_ is set, so ClientID()
    // already returns the new value when updateOptions reads it.
    authenticator_->SetClientID(answer.ID);
    updateOptions();
    return Outcome();
  }
  if (r->status == 400) {
    models::ErrorResponse e;
    (void)json::Unmarshal(r->body, e);
    return Outcome::Auth(AuthErrorType::RegistrationFailed, {}, e.Message);
  }
  DebugResponseBody(ViewOf(*r));
  return Outcome(qn::Error(r->statusText, ErrorKind::kHttp));
}

void Client::updateOptions() {
  // The options in memory are the state to keep: reloading here could drop unsaved changes
  // (the refresh token of a first sign-in), so the identifier is set and saved directly.
  options_->SetClientID(ClientID());
  if (auto s = options_->Save(); !s.ok()) Error("{}", s.error().message());
}

// Uses its own 5 s root scope, independent of any session scope, and discards the answer.
void Client::sendBrokerState(const models::ClientBrokerStatus& state) {
  Debug("sendBrokerState");
  Scope scope = Scope::Root(clock()).WithTimeout(std::chrono::seconds(5));
  (void)send(scope, request("POST", "/client/state/broker", ToJson(state)));
}

void Client::sendClientInfo(const Scope& scope, const CancelFunc& cancel) {
  Debug("sendClientInfo");
  auto r = send(scope, request("POST", "/client/info", ToJson(info_)));
  if (!r.ok()) return;
  if (r->status == 401) {
    Error("unauthorized");
    cancel();
    return;
  }
  models::ClientInfo answer;
  // A body that does not decode ends the call here, even on a 200, and leaves PublicIP unchanged.
  if (auto s = DecodeBody(*this, *r, answer); !s.ok()) return;
  // The public address is only taken from a successful answer, and only an accepted report
  // makes its posture the one to compare with.
  if (r->status == 200) {
    info_.PublicIP = answer.PublicIP;
    if (hostInfo_ && options_) hostInfo_->PostureReported(*options_);
  }
  DebugObject(answer);
}

static HeartbeatFlags flagsOf(const HeartbeatResponse& h) {
  return HeartbeatFlags{h.ConfigChanged, h.LogsRequested, h.AdfsSendGroups, h.AdfsSyncGroups};
}

Result<HeartbeatFlags> Client::sendHeartbeat(const Scope& scope, const CancelFunc& cancel) {
  auto r = send(scope, request("GET", "/client/heartbeat"));
  if (!r.ok()) return r.error();
  if (r->status == 401) {
    Error("unauthorized");
    cancel();
    // A 401 cancels through the caller's function but returns HeartbeatFlags{} as a value, not as
    // an error.
    return HeartbeatFlags{};
  }
  // Whatever the status, a JSON answer is the control plane's answer: control planes answer
  // with a 500 and flags in the body, and counting those would end sessions that are fine.
  // Only an answer that does not decode is a failed heartbeat.
  HeartbeatResponse h;
  if (auto s = DecodeBody(*this, *r, h); !s.ok()) return s.error();
  return flagsOf(h);
}

// Falls back to the plain GET heartbeat when there is no tunnel manager or its statistics fail. On
// every path, errors become HeartbeatFlags{}.
HeartbeatFlags Client::sendHeartbeatWithStatistics(const Scope& scope, const CancelFunc& cancel) {
  Debug("sendHeartbeatWithStatistics");
  auto manager = tunnelManager();
  if (!manager) {
    auto plain = sendHeartbeat(scope, cancel);
    return plain.ok() ? *plain : HeartbeatFlags{};
  }
  auto stats = manager->GetTunnelStatistics();
  if (!stats.ok()) {
    auto plain = sendHeartbeat(scope, cancel);
    return plain.ok() ? *plain : HeartbeatFlags{};
  }
  std::optional<api::ReferenceMetrics> reference;
  if (pinger_) reference = pinger_->RetrievePingResults();
  // The same ping reference, which may be empty, is attached to every tunnel's statistics.
  for (auto& s : *stats) s.ReferenceMetric = reference;
  if (!stats->empty()) {
    // Only the first tunnel's statistics are stored in lastInfo_, which is set and pushed while
    // lastInfoMutex_ is held.
    std::lock_guard lk(lastInfoMutex_);
    lastInfo_.TunnelStatistics = stats->front();
    pushLocked();
  }
  auto body = ToJson(*stats);
  Debug("{}", body);
  auto r = send(scope, request("POST", "/client/heartbeat", body));
  if (!r.ok()) return {};
  if (r->status == 401) {
    Error("unauthorized");
    cancel();
    return {};
  }
  HeartbeatResponse h;
  // Unlike sendHeartbeat, this uses json::Unmarshal rather than DecodeBody, so any status with a
  // decodable body gives flags.
  if (!json::Unmarshal(r->body, h).ok()) return {};
  return flagsOf(h);
}

void Client::startLogUpload(const Scope& scope, const CancelFunc& cancel) {
  if (!logCollector_) return;
  // Runs sendLogs as a task on tasks_ and returns at once.
  tasks_.Go([this, scope, cancel] { sendLogs(scope, cancel); });
}

void Client::sendLogs(const Scope& scope, const CancelFunc& cancel) {
  {
    std::lock_guard lk(logsMu_);
    auto now = clock().Now();
    // A call within 300 s of the last start is skipped. The time is recorded before collection, so
    // a failed attempt also starts the 300 s window.
    if (lastLogsSent_ && now - *lastLogsSent_ < std::chrono::seconds(300)) {
      Info("last sendLogs call was less than 5 minutes ago. skipping...");
      return;
    }
    lastLogsSent_ = now;
  }
  auto path = logCollector_->Collect();
  if (!path.ok()) {
    Error("{}", path.error().message());
    return;
  }
  // The acknowledgement goes out only after a successful upload, and Cleanup runs either way once
  // collection has succeeded.
  if (auto s = SendLogs(*path); !s.ok()) {
    Error("{}", s.error().message());
  } else if (auto a = sendAcknowledgeSendLogs(scope, cancel); !a.ok()) {
    Error("{}", a.error().message());
  }
  if (auto c = logCollector_->Cleanup(); !c.ok()) Error("{}", c.error().message());
}

Status Client::SendLogs(const std::string& path) {
  std::optional<TlsCertificate> cert;
  {
    std::lock_guard lk(certificateMu_);
    cert = certificate_;
  }
  if (!cert) return qn::Error("client has no certificate");
  std::string loggingUrl;
  {
    std::lock_guard lk(stateMu_);
    loggingUrl = loggingUrl_;
  }
  if (!isHostPort(loggingUrl)) return qn::Error("log receiver address is not host[:port]", ErrorKind::kInvalidArgument);
  auto content = readWithoutLinks(path);
  if (!content) return content.error();
  HttpRequest req;
  req.method = "POST";
  req.url = "https://" + loggingUrl + "/";
  req.file = MultipartFile{"file", baseName(path), std::move(*content)};
  auto http = deps_.http->New(std::chrono::seconds(120), cert);
  // A new root scope is used instead of a caller's scope, so ending a session does not cut the
  // upload short.
  auto r = http->Do(Scope::Root(clock()), req);
  if (!r.ok()) return r.error();
  if (r->status != 200) return qn::Error("Unexpected status: " + r->statusText, ErrorKind::kHttp);
  return Ok();
}

Status Client::sendAcknowledgeSendLogs(const Scope& scope, const CancelFunc& cancel) {
  Debug("sendAcknowledgeSendLogs");
  auto r = send(scope, request("POST", "/client/command/logs_sent"));
  if (!r.ok()) return r.error();
  if (r->status == 401) {
    Error("unauthorized");
    cancel();
  }
  return Ok();
}

Status Client::sendGroups(const Scope& scope, const CancelFunc& cancel, const std::vector<models::adfs::ADGroup>& groups) {
  Debug("sendGroups");
  auto r = send(scope, request("POST", "/client/command/adfs_groups", ToJson(groups)));
  if (!r.ok()) return r.error();
  if (r->status == 401) {
    Error("unauthorized");
    cancel();
  }
  return Ok();
}

Status Client::getSyncGroupsData(const Scope& scope, const CancelFunc& cancel, std::vector<std::string>* users,
                                 std::vector<std::string>* groups) {
  Debug("getSyncGroupsData");
  auto r = send(scope, request("GET", "/client/command/sync_adfs_groups"));
  if (!r.ok()) return r.error();
  if (r->status == 401) {
    Error("unauthorized");
    cancel();
    // On a 401, both outputs are emptied and Ok is returned, so callers see no users or groups
    // rather than an error.
    users->clear();
    groups->clear();
    return Ok();
  }
  SyncGroupsData data;
  // A decode failure leaves both outputs as they were.
  if (auto s = DecodeBody(*this, *r, data); !s.ok()) return s;
  *users = data.Users;
  *groups = data.Groups;
  return Ok();
}

Status Client::sendSyncGroupsData(const Scope& scope, const CancelFunc& cancel,
                                  const std::vector<models::adfs::ADGroup>& groups) {
  Debug("sendSyncGroupsData");
  auto r = send(scope, request("POST", "/client/command/sync_adfs_groups", ToJson(groups)));
  if (!r.ok()) return r.error();
  if (r->status == 401) {
    Error("unauthorized");
    cancel();
  }
  return Ok();
}

Result<std::optional<models::BasicClientConfig>> Client::getBasicConfig(const Scope& scope) {
  Debug("getBasicConfig");
  auto id = ClientID();
  if (auto s = checkPathID(id); !s.ok()) return s.error();
  auto req = request("GET", "");
  // The URL is replaced by the authenticator's per-client prefix, so the api_ base from request is
  // dropped while the headers stay.
  req.url = authenticator_->GetEndpointPrefix(id) + "/basic_config";
  auto r = send(scope, req, false);
  if (!r.ok()) return r.error();
  // Unlike the other requests, a 401 here cancels nothing and is only returned as an error.
  if (r->status == 401) {
    Error("unauthorized");
    return qn::Error("unauthorized for Basic Config", ErrorKind::kHttp);
  }
  if (r->status != 200) {
    DebugResponseBody(ViewOf(*r));
    return qn::Error("server returned " + r->statusText, ErrorKind::kHttp);
  }
  // A null answer leaves the configuration absent.
  std::optional<models::BasicClientConfig> basic;
  if (auto s = json::Unmarshal(r->body, basic); !s.ok()) {
    Error("{}", s.error().message());
    return s.error();
  }
  if (basic) InfoObject(*basic);
  return basic;
}

Result<TlsCertificate> Client::retrieveCertificate(const Scope& scope, const CancelFunc& cancel) {
  Debug("retrieveCertificate");
  auto id = ClientID();
  if (auto s = checkPathID(id); !s.ok()) return s.error();
  // A fresh 20 s client with no certificate is used, because this request is what obtains the
  // certificate.
  auto http = deps_.http->New(std::chrono::seconds(20), std::nullopt);
  auto r = sendWith(scope, *http, request("GET", "/client/" + id + "/certificate"));
  if (!r.ok()) return r.error();
  if (r->status == 401) {
    // This 401 is logged only at debug level before cancelling.
    Debug("unauthorized");
    cancel();
    return qn::Error("unauthorized for Certificate", ErrorKind::kHttp);
  }
  if (r->status != 200) {
    DebugResponseBody(ViewOf(*r));
    return qn::Error(fmt::format("received StatusCode: {}", r->status), ErrorKind::kHttp);
  }
  models::ClientCertificate cc;
  if (auto s = DecodeBody(*this, *r, cc); !s.ok()) return s.error();
  TlsCertificate cert{cc.Certificate, cc.Key};
  // The pair must pass ParseCertificate before it replaces certificate_, so a bad pair leaves the
  // previous one in place.
  if (auto s = deps_.http->ParseCertificate(cert); !s.ok()) return s.error();
  std::lock_guard lk(certificateMu_);
  certificate_ = cert;
  return cert;
}

// A 401, a disabled client, a port change or a failing Manage cancel the lifetime. A 304, or a
// successful re-registration after a 400, returns success without applying anything.
Outcome Client::getConfig(const Scope& scope, const CancelFunc& cancelLifetime, const CancelFunc& cancelSession) {
  Info("getConfig");
  auto id = ClientID();
  if (auto s = checkPathID(id); !s.ok()) return Outcome(s.error());
  auto req = request("GET", "");
  req.url = authenticator_->GetConfigEndpoint(id);
  auto r = send(scope, req, false);
  if (!r.ok()) return Outcome(r.error());
  if (r->status == 401) {
    cancelLifetime();
    return Outcome(qn::Error("unauthorized for config", ErrorKind::kHttp));
  }
  if (r->status == 304) {
    Info("status code: {}", r->statusText);
    return Outcome();
  }
  // Outside Asset mode, a 400 is taken as an unknown client ID and leads to re-registration. That
  // registration cancels only the session on its own 401, and this call applies no configuration.
  if (r->status == 400 && options_->GetAuthMode() != models::AuthMode::Asset) {
    Info("Client-id is unknown to server, trying to register new user client");
    auto reg = createNewUserClient(scope, cancelSession);
    // An empty ClientID after registration counts as a failure too and is reported through
    // ReportErrorStatus.
    if (!reg.ok() || ClientID().empty()) {
      ReportErrorStatus({.Message = "Failed to register new user client."});
      Error("failed to register new user client");
      return reg;
    }
    Info("new user client was registered successfully");
    return Outcome();
  }
  if (r->status != 200) {
    DebugResponseBody(ViewOf(*r));
    return Outcome(qn::Error("server returned " + r->statusText, ErrorKind::kHttp));
  }
  models::ClientConfig config;
  if (auto s = DecodeBody(*this, *r, config); !s.ok()) return Outcome(s.error());
  DebugObject(config);
  if (!config.Enabled) {
    Info("client is disabled");
    cancelLifetime();
    return Outcome(qn::Error("client is disabled"));
  }
  // A change in either the listen port or PortFixated cancels the lifetime instead of applying;
  // for example, Port 51820 against ListenPort 51821 does.
  if (config.ListenPort != info_.Port || config.PortFixated != portFixated_) {
    Info("ListenPort changed from {} to {}, go to re-authentication", info_.Port, config.ListenPort);
    cancelLifetime();
    return Outcome(qn::Error("Port config changed"));
  }
  // These checks run before any state changes, so a rejected configuration leaves
  // logoutAggressivity_, the logging settings and runningConfig_ untouched.
  if (config.IpAddress.empty()) return Outcome(qn::Error("no ip address configured"));
  if (auto s = models::CheckTunnelSettings(config); !s.ok()) return Outcome(s.error());
  {
    std::lock_guard lk(stateMu_);
    // Without a Security section, the aggressivity falls back to 0.
    logoutAggressivity_ = config.Security ? config.Security->UserLogoutAggressivity : 0;
  }
  // Logging and runningConfig_ are updated before Manage, so both keep the new values even if
  // Manage then fails.
  if (config.Logging) applyLogging(*config.Logging);
  runningConfig_ = config;

  auto manager = tunnelManager();
  if (!manager) return Outcome(qn::Error("no tunnel manager"));
  if (auto s = manager->Manage(config); !s.ok()) {
    Error("{}", s.error().message());
    cancelLifetime();
    return Outcome(s.error());
  }
  // Services, relay and broker receive the configuration only after Manage succeeds; each one is
  // skipped when it is not set.
  if (deps_.serviceProvider) deps_.serviceProvider->RunServices(config, *this);
  if (relayClient_) relayClient_->UseConfig(scope, config);
  if (brokerClient_) brokerClient_->UpdatePeers(scope, cancelLifetime, cancelSession, config);
  {
    // Peer addresses are read before lastInfoMutex_ is taken, which keeps the manager call outside
    // that lock.
    auto peers = manager->GetPeerAddresses();
    std::lock_guard lk(lastInfoMutex_);
    lastInfo_.Config = config;
    lastInfo_.ClientInfo = clientInformationLocked();
    lastInfo_.PeerAddresses = ToInfoPeerAddresses(peers);
    pushLocked();
  }
  Info("config applied");
  return Outcome();
}

}  // namespace qn::client
