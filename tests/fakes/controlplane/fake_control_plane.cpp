/*
 * Answers the client under test from a scripted model of the control-plane API, either in process
 * through an HttpDoer or through real TLS test servers. Both paths turn a request into a Received
 * and pass it to FakeControlPlane::Handle, which logs it, attributes it to a device by bearer
 * token, and answers from the route's scripted queue, else its standing answer, else the built-in
 * model. The model issues and rotates tokens, serves per-device configs adjusted by what devices
 * report about themselves, and flags config changes through heartbeats. An answer's fault becomes
 * a cancelled call, a TLS error or a long delay, depending on the path.
 */
#include "tests/fakes/controlplane/fake_control_plane.h"

#include <chrono>

#include <nlohmann/json.hpp>

#include "internal/client/api/transport.h"
#include "internal/client/api/wire.h"

namespace qn::testing {

namespace {
// Every model answer is sent with the JSON content type.
Answer json(int status, std::string body) { return Answer{status, std::move(body), "application/json"}; }
}  // namespace

void FakeControlPlane::AddDevice(const std::string& clientId, const std::string& secret, bool asset) {
  std::lock_guard lk(mu_);
  // Adding an id again replaces its secret and asset flag.
  devices_[clientId] = Device{secret, asset};
}

void FakeControlPlane::Script(const std::string& route, Answer a) {
  std::lock_guard lk(mu_);
  // Queued per route key "METHOD path"; each matching request takes the front answer, so two
  // Script calls give two answers in order before the fallback applies.
  scripted_[route].push_back(std::move(a));
}
void FakeControlPlane::Always(const std::string& route, Answer a) {
  std::lock_guard lk(mu_);
  // Applies whenever the route's queue is empty; a later Always replaces an earlier one.
  always_[route] = std::move(a);
}
// The hook runs after the answer is chosen and with the lock released.
void FakeControlPlane::OnRequest(std::function<void(const Received&)> hook) {
  std::lock_guard lk(mu_);
  onRequest_ = std::move(hook);
}
// Drops both the queue and the standing answer, so the route falls back to the model.
void FakeControlPlane::Clear(const std::string& route) {
  std::lock_guard lk(mu_);
  always_.erase(route);
  scripted_.erase(route);
}

// Runs change with the lock held, so requests see all of its edits or none of them.
void FakeControlPlane::Change(const std::function<void(FakeControlPlane&)>& change) {
  std::lock_guard lk(mu_);
  change(*this);
}

// The next heartbeat from that client reports ConfigChanged, and only that one.
void FakeControlPlane::SignalConfigChange(const std::string& clientId) {
  std::lock_guard lk(mu_);
  configChanged_.insert(clientId);
}

// E.g. "GET /v1.0/clients/abc/config"; on the TLS path the path keeps its query string.
std::string FakeControlPlane::route(const Received& r) const { return r.method + " " + r.path; }

// One counter serves every kind, so tokens never repeat: "access-1", "refresh-2", "access-3".
std::string FakeControlPlane::issue(const char* kind) { return std::string(kind) + "-" + std::to_string(++tokenCounter_); }

// A device holds only the tokens issued last.
void FakeControlPlane::issueTokens(std::string clientId, bool withRefresh) {
  // Old access tokens of the device are always dropped, its refresh tokens only when a new one is
  // issued. E.g. a refresh without rotation replaces access-1 with access-3 while refresh-2 keeps
  // working.
  for (auto* owners : {&accessOwner_, &refreshOwner_}) {
    if (owners == &refreshOwner_ && !withRefresh) break;
    std::erase_if(*owners, [&](const auto& entry) { return entry.second == clientId; });
  }
  // access_ and refresh_ hold the newest tokens overall, whichever device received them.
  access_ = issue("access");
  accessOwner_[access_] = clientId;
  if (withRefresh) {
    refresh_ = issue("refresh");
    refreshOwner_[refresh_] = clientId;
  }
}

std::string FakeControlPlane::AccessToken() const {
  std::lock_guard lk(mu_);
  return access_;
}

// A bearer token issued by the fake sets clientId to its owner; other tokens leave clientId as
// received. The request is logged and waiters woken before the answer is chosen, so WaitFor sees
// even requests that then stall.
Answer FakeControlPlane::Handle(const Received& received, bool* stalled) {
  std::unique_lock lk(mu_);
  Received r = received;
  if (r.authorization.rfind("Bearer ", 0) == 0) {
    if (auto it = accessOwner_.find(r.authorization.substr(7)); it != accessOwner_.end()) r.clientId = it->second;
  }
  // Real steady time, not the test clock.
  r.at = std::chrono::steady_clock::now();
  log_.push_back(r);
  cv_.notify_all();
  Answer a;
  auto key = route(r);
  if (auto it = scripted_.find(key); it != scripted_.end() && !it->second.empty()) {
    a = it->second.front();
    it->second.pop_front();
  } else if (auto al = always_.find(key); al != always_.end()) {
    a = al->second;
  } else {
    a = model(r);
  }
  *stalled = a.fault == Fault::kStall;
  // Copied under the lock so the hook can run unlocked.
  auto hook = onRequest_;
  lk.unlock();
  if (hook) hook(r);
  return a;
}

// Runs with mu_ held, called only from Handle.
Answer FakeControlPlane::model(const Received& r) {
  const std::string p = r.path;
  const std::string v = "/v1.0";
  // Passes when the token mapped to a device, or when it is the latest access token even if no
  // device owns it, as after the sign-in poll.
  auto bearerOk = [&] { return !r.clientId.empty() || (!access_.empty() && r.authorization == "Bearer " + access_); };
  // Uploads to the log and error hosts succeed with an empty body, whatever the path.
  if (r.host == logHost) return Answer{200, "", "text/plain"};
  if (r.host == errorHost) return Answer{200, "", "text/plain"};
  // Both auth routes compare ClientID and AuthSecret with the AddDevice entries; a match rotates
  // both tokens of that device.
  if (p == v + "/tenants/auth/asset" || p == v + "/tenants/auth/client") {
    client::HeadlessAuthenticationRequest req;
    if (!json::Unmarshal(r.body, req).ok()) return json(400, R"({"message":"bad request"})");
    auto it = devices_.find(req.ClientID);
    if (it == devices_.end() || it->second.secret != req.AuthSecret) {
      return json(404, R"({"id":"00000000-0000-0000-0000-000000000000","message":"unknown client","client_id":""})");
    }
    issueTokens(req.ClientID, true);
    return json(200, R"({"access_token":")" + access_ + R"(","refresh_token":")" + refresh_ + R"("})");
  }
  if (p == v + "/tenants/auth/refresh") {
    // The refresh token arrives as the bearer; only a token still listed in refreshOwner_ is
    // accepted.
    auto owner = r.authorization.rfind("Bearer ", 0) == 0 ? refreshOwner_.find(r.authorization.substr(7))
                                                          : refreshOwner_.end();
    if (owner == refreshOwner_.end()) return json(401, "{}");
    // refreshReturnsToken decides both whether the refresh token rotates and whether the body
    // carries it.
    issueTokens(owner->second, refreshReturnsToken);
    std::string body = R"({"access_token":")" + access_ + "\"";
    if (refreshReturnsToken) body += R"(,"refresh_token":")" + refresh_ + "\"";
    return json(200, body + "}");
  }
  if (p == v + "/tenants/auth/init") {
    return json(200, R"({"authentication_url":"https://signin.test/page","authentication_session":"sess-1"})");
  }
  if (p == v + "/tenants/auth/token") {
    // The first signInPollsBeforeToken polls get an empty access token; with 2, the third poll
    // gets tokens, owned by the empty client id.
    if (polls_++ < signInPollsBeforeToken) return json(200, R"({"access_token":""})");
    issueTokens("", true);
    return json(200, R"({"access_token":")" + access_ + R"(","refresh_token":")" + refresh_ + R"("})");
  }
  if (p == v + "/tenants/logout") return json(200, "{}");
  if (!bearerOk()) return json(401, "{}");
  // Registration creates registeredId as a device without secret and hands every token of the
  // caller to it; a caller still on sign-in tokens has an empty clientId, so the tokens owned by
  // "" move.
  if (p == v + "/clients" && r.method == "POST") {
    devices_[registeredId] = Device{"", false};
    for (auto* owners : {&accessOwner_, &refreshOwner_}) {
      for (auto& [token, owner] : *owners) {
        if (owner == r.clientId) owner = registeredId;
      }
    }
    return json(200, R"({"ID":")" + registeredId + "\"}");
  }
  // Suffix checks accept any client id in the path; "/basic_config" is tested first because it
  // also ends in "/config".
  auto endsWith = [&](const std::string& s) { return p.size() >= s.size() && p.compare(p.size() - s.size(), s.size(), s) == 0; };
  if (endsWith("/basic_config")) return json(200, client::ToJson(basic));
  if (endsWith("/config")) return json(200, client::ToJson(configFor(r.clientId)));
  if (endsWith("/uris")) return json(200, client::ToJson(uris));
  // A certificate stored for the caller wins over the shared certPem and keyPem.
  if (endsWith("/certificate")) {
    models::ClientCertificate c;
    auto own = certificates.find(r.clientId);
    c.Certificate = own != certificates.end() ? own->second.certPem : certPem;
    c.Key = own != certificates.end() ? own->second.keyPem : keyPem;
    return json(200, client::ToJson(c));
  }
  if (p == v + "/client/heartbeat") {
    client::HeartbeatResponse answer = heartbeat;
    // erase yields 1 only the first time, so a signalled change shows in exactly one heartbeat.
    if (configChanged_.erase(r.clientId) > 0) answer.ConfigChanged = true;
    return json(200, client::ToJson(answer));
  }
  if (p == v + "/client/info") {
    learnReport(r);
    return json(200, R"({"public_ip":"203.0.113.7"})");
  }
  if (p == v + "/client/state/broker") return json(200, "{}");
  if (p == v + "/client/command/logs_sent") return json(200, "{}");
  if (p == v + "/client/command/adfs_groups") return json(200, "{}");
  if (p == v + "/client/command/sync_adfs_groups") {
    if (r.method == "GET") return json(200, R"({"users":["S-1"],"groups":["g"]})");
    return json(200, "{}");
  }
  return json(404, "{}");
}

// Only a known device with a JSON object body counts; parsing without exceptions turns bad JSON
// into a non-object. Ports outside 1 to 65535 or not unsigned are ignored. A new pub_key marks
// every device whose config lists this client as a peer, so its next heartbeat says ConfigChanged;
// a repeated key marks none.
void FakeControlPlane::learnReport(const Received& r) {
  auto report = nlohmann::json::parse(r.body, nullptr, false);
  if (r.clientId.empty() || !report.is_object()) return;
  if (report.contains("port") && report["port"].is_number_unsigned()) {
    auto port = report["port"].get<std::uint64_t>();
    if (port > 0 && port <= 65535) reportedPorts_[r.clientId] = static_cast<std::uint16_t>(port);
  }
  if (!report.contains("pub_key") || !report["pub_key"].is_string()) return;
  std::string key = report["pub_key"].get<std::string>();
  if (key.empty() || reportedKeys_[r.clientId] == key) return;
  reportedKeys_[r.clientId] = key;
  for (const auto& [device, c] : configs) {
    for (const auto& peer : c.Peers) {
      if (peer && peer->Id.String() == r.clientId) configChanged_.insert(device);
    }
  }
}

// A device without its own entry gets the shared config unchanged. Otherwise its reported port
// replaces ListenPort, each peer takes its reported key, and peers still lacking a key are
// removed.
models::ClientConfig FakeControlPlane::configFor(const std::string& clientId) const {
  auto own = configs.find(clientId);
  if (own == configs.end()) return config;
  models::ClientConfig c = own->second;
  if (auto port = reportedPorts_.find(clientId); port != reportedPorts_.end()) c.ListenPort = port->second;
  for (auto& peer : c.Peers) {
    if (!peer) continue;
    if (auto key = reportedKeys_.find(peer->Id.String()); key != reportedKeys_.end()) peer->PubKey = key->second;
  }
  // A peer that has not reported a key yet cannot be configured.
  std::erase_if(c.Peers, [](const auto& peer) { return peer && peer->PubKey.empty(); });
  return c;
}

std::vector<Received> FakeControlPlane::Log() const {
  std::lock_guard lk(mu_);
  return log_;
}

// Route key of each logged request, in arrival order.
std::vector<std::string> FakeControlPlane::Routes() const {
  std::lock_guard lk(mu_);
  std::vector<std::string> out;
  for (const auto& r : log_) out.push_back(route(r));
  return out;
}

std::size_t FakeControlPlane::Count(const std::string& key) const {
  std::lock_guard lk(mu_);
  std::size_t n = 0;
  for (const auto& r : log_) n += route(r) == key;
  return n;
}

// realMillis is wall time; pred runs with the lock held against the whole log, once at the start
// and again after each request arrives.
bool FakeControlPlane::WaitFor(const std::function<bool(const std::vector<Received>&)>& pred, int realMillis) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, std::chrono::milliseconds(realMillis), [&] { return pred(log_); });
}

namespace {

// Serves requests by calling Handle directly, without sockets; cert_ only records whether a
// certificate was supplied.
class inProcessDoer : public client::HttpDoer {
 public:
  inProcessDoer(std::shared_ptr<FakeControlPlane> cp, bool cert) : cp_(std::move(cp)), cert_(cert) {}
  Result<client::HttpResponse> Do(const Scope& scope, const client::HttpRequest& req) override {
    if (scope.Done()) return Error::Cancelled();
    if (req.url.rfind("https://", 0) != 0) return Error("unsupported protocol scheme", ErrorKind::kInvalidArgument);
    auto rest = req.url.substr(8);
    auto slash = rest.find('/');
    Received r;
    r.method = req.method;
    r.host = rest.substr(0, slash);
    r.path = slash == std::string::npos ? "/" : rest.substr(slash);
    for (const auto& [k, v] : req.headers) {
      if (k == "Authorization") r.authorization = v;
      if (k == "Content-Type") r.contentType = v;
    }
    // For a file upload the file content becomes the body, the same as readFilePart produces on
    // the TLS path.
    r.body = req.file ? req.file->content : req.body;
    r.multipart = req.file.has_value();
    if (req.file) r.fileName = req.file->fileName;
    r.withCertificate = cert_;
    bool stalled = false;
    auto a = cp_->Handle(r, &stalled);
    // TLS faults fail the call before any status or body exists.
    if (a.fault == Fault::kTlsFailure) {
      return Error("remote error: tls: handshake failure", ErrorKind::kRemoteAlert);
    }
    if (a.fault == Fault::kBadClientCertificate) {
      return Error("remote error: tls: bad certificate", ErrorKind::kRemoteAlert);
    }
    if (stalled) {
      // Waits for the scope, as a server that never answers would.
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock lk(m);
      // The predicate is never true, so only a stop request on the scope's token ends the wait.
      cv.wait(lk, scope.Token(), [] { return false; });
      return Error::Cancelled();
    }
    // An answer above the request's limit fails as an HTTP error instead of being truncated.
    if (a.body.size() > req.maxBodyBytes) return Error("answer body exceeds the size limit", ErrorKind::kHttp);
    client::HttpResponse resp;
    resp.status = a.status;
    resp.statusText = client::StatusText(a.status);
    resp.headers.emplace_back("Content-Type", a.contentType);
    resp.body = a.body;
    resp.target = client::TargetOf(req.url);
    return resp;
  }

 private:
  std::shared_ptr<FakeControlPlane> cp_;
  bool cert_;
};

}  // namespace

// The timeout is ignored; the doer only learns whether a certificate was given.
std::shared_ptr<client::HttpDoer> InProcessHttp::New(Duration, const std::optional<client::TlsCertificate>& cert) {
  return std::make_shared<inProcessDoer>(cp_, cert.has_value());
}

// Only checks for PEM marker text in each part; nothing is decoded.
Status InProcessHttp::ParseCertificate(const client::TlsCertificate& c) {
  if (c.certPem.find("BEGIN CERTIFICATE") == std::string::npos || c.keyPem.find("PRIVATE KEY") == std::string::npos) {
    return Error("tls: failed to find any PEM data in certificate input", ErrorKind::kDecode);
  }
  return Ok();
}

namespace {

// The file part of a multipart form: its file name and content.
void readFilePart(const TestRequest& t, Received& r) {
  // Boundary from the header; the content runs from the blank line after filename=" to the CRLF
  // before the next boundary. If any piece is missing, r keeps the whole form as its body.
  auto type = t.Header("content-type");
  auto at = type.find("boundary=");
  if (at == std::string::npos) return;
  std::string boundary = "--" + type.substr(at + 9);
  auto name = t.body.find("filename=\"");
  if (name == std::string::npos) return;
  auto nameEnd = t.body.find('"', name + 10);
  auto head = t.body.find("\r\n\r\n", name);
  if (nameEnd == std::string::npos || head == std::string::npos) return;
  auto end = t.body.find("\r\n" + boundary, head + 4);
  if (end == std::string::npos) return;
  r.fileName = t.body.substr(name + 10, nameEnd - name - 10);
  r.body = t.body.substr(head + 4, end - head - 4);
}

// Each server gets its own fixed host, so the model can tell API, log and error requests apart.
Handler serveAs(std::shared_ptr<FakeControlPlane> cp, std::string host) {
  return [cp = std::move(cp), host = std::move(host)](const TestRequest& t) {
    Received r;
    r.method = t.method;
    r.host = host;
    // The query is appended again so route keys match what the client sent.
    r.path = t.query.empty() ? t.path : t.path + "?" + t.query;
    r.authorization = t.Header("authorization");
    r.contentType = t.Header("content-type");
    r.body = t.body;
    r.multipart = r.contentType.rfind("multipart/form-data", 0) == 0;
    if (r.multipart) readFilePart(t, r);
    r.withCertificate = !t.clientCertSubject.empty();
    bool stalled = false;
    Answer a = cp->Handle(r, &stalled);
    TestResponse resp{a.status, {{"content-type", a.contentType}}, a.body};
    // An hour outlasts any wait in the tests, so the request behaves as unanswered.
    if (stalled) resp.delay = std::chrono::hours(1);
    if (a.fault == Fault::kTlsFailure) resp.transportFault = TransportFault::kHandshakeFailure;
    if (a.fault == Fault::kBadClientCertificate) resp.transportFault = TransportFault::kRejectClientCertificate;
    return resp;
  };
}

}  // namespace

TlsControlPlane::TlsControlPlane(std::shared_ptr<FakeControlPlane> cp, TlsControlPlaneOptions options)
    : cp_(std::move(cp)), pki_(TestPki::Create()) {
  TestServerOptions api;
  std::string name = "localhost";
  if (options.bindAddress != "127.0.0.1") {
    auto certificate = IssueServerCertificate(pki_, "IP:" + options.bindAddress);
    api.bindAddress = options.bindAddress;
    api.serverCertPem = certificate.certPem;
    api.serverKeyPem = certificate.keyPem;
    name = options.bindAddress;
  }
  api_ = std::make_unique<TestServer>(pki_, api);
  // The uploads authenticate with the client certificate.
  TestServerOptions withCertificate = api;
  withCertificate.requireClientCert = true;
  logs_ = std::make_unique<TestServer>(pki_, withCertificate);
  errors_ = std::make_unique<TestServer>(pki_, withCertificate);
  // Hosts include the port and are set before the handlers, which copy them at installation.
  cp_->host = name + ":" + std::to_string(api_->Port());
  cp_->logHost = name + ":" + std::to_string(logs_->Port());
  cp_->errorHost = name + ":" + std::to_string(errors_->Port());
  cp_->errorUrl = "https://" + cp_->errorHost + "/upload";
  api_->HandleDefault(serveAs(cp_, cp_->host));
  logs_->HandleDefault(serveAs(cp_, cp_->logHost));
  errors_->HandleDefault(serveAs(cp_, cp_->errorHost));
  // Certificates that the real transport can load.
  cp_->certPem = pki_.clientCertPem;
  cp_->keyPem = pki_.clientKeyPem;
}

// Stops every server before the members holding them are destroyed.
TlsControlPlane::~TlsControlPlane() {
  api_->Stop();
  logs_->Stop();
  errors_->Stop();
}

// Each call makes a new transport that trusts the test CA.
std::shared_ptr<client::HttpFactory> TlsControlPlane::Http() const {
  return std::make_shared<client::TransportHttp>(pki_.caCertPem);
}

}  // namespace qn::testing
