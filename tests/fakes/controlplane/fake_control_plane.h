// A control plane for tests: every endpoint the client calls, with a small model of clients
// and tokens, scripted answers and faults per route, and a log of every request received so
// that tests assert order, headers and bodies. Reached in-process through InProcessHttp.
#pragma once

#include <chrono>

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "internal/client/api/http.h"
#include "internal/client/api/records.h"
#include "tests/support/test_pki.h"
#include "tests/support/test_server.h"
#include "tests/support/wait.h"

namespace qn::testing {

struct Received {
  std::string method;
  std::string host;
  std::string path;
  std::string authorization;
  std::string contentType;
  std::string body;
  bool multipart = false;
  std::string fileName;
  bool withCertificate = false;
  // The device whose access token the request carried; empty without a valid one.
  std::string clientId;
  // When the request reached the model.
  std::chrono::steady_clock::time_point at{};
};

enum class Fault { kNone, kStall, kTlsFailure, kBadClientCertificate };

struct Answer {
  int status = 200;
  std::string body;
  std::string contentType = "application/json";
  Fault fault = Fault::kNone;
};

class FakeControlPlane {
 public:
  static constexpr const char* kHost = "cp.test";
  static constexpr const char* kLogHost = "logs.test:8443";
  static constexpr const char* kErrorUrl = "https://errors.test/upload";
  // Where the client finds each service; the TLS variant points them at its servers.
  std::string host = kHost;
  std::string logHost = kLogHost;
  std::string errorUrl = kErrorUrl;
  std::string errorHost = "errors.test";
  std::string Api() const { return "https://" + host + "/v1.0"; }

  // The model. Every device holds its own tokens; a request is answered for the device whose
  // access token it carries.
  struct Device {
    std::string secret;
    bool asset = true;
  };
  void AddDevice(const std::string& clientId, const std::string& secret, bool asset = true);
  std::string registeredId = "5b0c6a54-1c5e-4d8a-9a43-6f0e2d1c7a10";  // what /clients hands out
  models::BasicClientConfig basic;
  models::ServerUris uris;
  models::ClientConfig config;
  client::HeartbeatResponse heartbeat;
  std::string certPem = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";
  std::string keyPem = "-----BEGIN PRIVATE KEY-----\nMIIE\n-----END PRIVATE KEY-----\n";
  int signInPollsBeforeToken = 0;
  bool refreshReturnsToken = true;
  // A device's own configuration and client certificate, in place of config and
  // certPem/keyPem; set before the device connects, later through Change. As a real control
  // plane does, the configurations carry, for every peer that is a device here, the public
  // key of that device's last device report (a peer that reported none yet is left out), and a device whose peer reports a new key is
  // told on its next heartbeat that its configuration changed. A device's own listen port is
  // the port its last device report gave (the one its NAT classification found), as the
  // control plane expects it.
  std::map<std::string, models::ClientConfig> configs;
  struct Certificate {
    std::string certPem, keyPem;
  };
  std::map<std::string, Certificate> certificates;

  // Runs change under the model's lock, for changes while clients are served.
  void Change(const std::function<void(FakeControlPlane&)>& change);
  // The device's next heartbeat answers that its configuration changed.
  void SignalConfigChange(const std::string& clientId);

  // Scripting: answers queued for "METHOD /path" are used once each, before the model;
  // Always sets an answer for every later request to the route.
  void Script(const std::string& route, Answer a);
  void Always(const std::string& route, Answer a);
  void Clear(const std::string& route);

  // Runs on every request after its answer was chosen and before it is given, outside the
  // model's lock: a test moves its clock there, as time passes while a request is under way.
  // A test sets it to nothing, with no request under way, before what it captures goes.
  void OnRequest(std::function<void(const Received&)> hook);

  Answer Handle(const Received& r, bool* stalled);

  std::vector<Received> Log() const;
  std::vector<std::string> Routes() const;  // "METHOD /path" in order
  std::size_t Count(const std::string& route) const;
  // Waits in real time until pred holds on the log; false after the limit, whose default only
  // catches a hang.
  bool WaitFor(const std::function<bool(const std::vector<Received>&)>& pred,
               int realMillis = std::chrono::milliseconds(kHangLimit).count()) const;
  std::string AccessToken() const;

 private:
  std::string route(const Received& r) const;
  Answer model(const Received& r);
  std::string issue(const char* kind);
  // By value: the id may be an entry of the owner maps it clears.
  void issueTokens(std::string clientId, bool withRefresh);
  void learnReport(const Received& r);
  models::ClientConfig configFor(const std::string& clientId) const;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::map<std::string, Device> devices_;
  std::map<std::string, std::deque<Answer>> scripted_;
  std::map<std::string, Answer> always_;
  std::function<void(const Received&)> onRequest_;
  std::vector<Received> log_;
  std::string access_, refresh_;  // the last issued
  std::map<std::string, std::string> accessOwner_, refreshOwner_;  // token -> client
  std::set<std::string> configChanged_;
  std::map<std::string, std::string> reportedKeys_;  // client -> public key
  std::map<std::string, std::uint16_t> reportedPorts_;  // client -> port
  int tokenCounter_ = 0;
  int polls_ = 0;
};

// An HttpFactory whose clients hand each request to the fake control plane. Faults act like
// the real transport's failures; the answer size cap is enforced.
class InProcessHttp : public client::HttpFactory {
 public:
  explicit InProcessHttp(std::shared_ptr<FakeControlPlane> cp) : cp_(std::move(cp)) {}
  std::shared_ptr<client::HttpDoer> New(Duration timeout,
                                        const std::optional<client::TlsCertificate>& certificate) override;
  Status ParseCertificate(const client::TlsCertificate& certificate) override;

 private:
  std::shared_ptr<FakeControlPlane> cp_;
};

// The same control plane on the real HTTP/2 TLS stack: the API, the log receiver and the
// error receiver each on a TLS server of its own on loopback, which the model's addresses
// name. A stall holds the answer until the server stops; a TLS failure or a bad client
// certificate fails that request's retried handshake (TransportFault of TestServer) with a
// "handshake failure" or "bad certificate" alert, so the request is logged once, as in
// process, and the requests after it are served.
struct TlsControlPlaneOptions {
  // An IPv4 address of the network namespace the servers are made in; the addresses handed
  // to clients then name it instead of "localhost", and so does the servers' certificate.
  std::string bindAddress = "127.0.0.1";
};

class TlsControlPlane {
 public:
  explicit TlsControlPlane(std::shared_ptr<FakeControlPlane> cp, TlsControlPlaneOptions options = {});
  ~TlsControlPlane();
  // The client's transport, trusting the test CA.
  std::shared_ptr<client::HttpFactory> Http() const;
  const TestPki& Pki() const { return pki_; }

 private:
  std::shared_ptr<FakeControlPlane> cp_;
  TestPki pki_;
  std::unique_ptr<TestServer> api_, logs_, errors_;
};

}  // namespace qn::testing
