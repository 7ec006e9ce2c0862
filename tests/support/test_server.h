// An in-process TLS server on 127.0.0.1 (ephemeral port) for tests of everything that talks
// to the outside: HTTP/2 (the normal case), a minimal HTTP/1.1 responder, or raw TLS bytes
// handed to a test-written handler. Fault switches make it misbehave in the ways a real
// server or network can. It is the base of the fake control plane, broker and relay.
//
//   qn::testing::TestPki pki = qn::testing::TestPki::Create();
//   qn::testing::TestServer server(pki);
//   server.Handle("GET", "/v1/ping", [](const TestRequest& r) {
//     return TestResponse{200, {{"content-type", "application/json"}}, "{}"};
//   });
//   ... client requests server.BaseUrl() + "/v1/ping" trusting pki.caCertPem ...
//   EXPECT_EQ(server.Requests().at(0).path, "/v1/ping");
//
// Every connection runs on a task of its own; Stop (or the destructor) wakes and joins them
// all, so handlers and delays never outlive the server.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "internal/util/errors/error.h"
#include "tests/support/test_pki.h"
#include "tests/support/wait.h"

typedef struct x509_st X509;
typedef struct ssl_ctx_st SSL_CTX;

namespace qn::testing {

// A certificate's subject as RFC 2253 text ("CN=device,O=Example"); empty for none.
std::string CertificateSubject(X509* cert);
// Puts the PEM certificate and key into ctx; aborts the test program when they do not load.
void UseCertificate(SSL_CTX* ctx, const std::string& certPem, const std::string& keyPem);
// Makes ctx verify client certificates against the PEM CA; aborts when it does not load.
void TrustClientCa(SSL_CTX* ctx, const std::string& caPem);

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One request as the server received it; header names are lower case.
struct TestRequest {
  std::string method;
  std::string path;   // without the query
  std::string query;  // after "?", empty when there is none
  HeaderList headers;
  std::string body;
  std::string protocol;           // "HTTP/2" or "HTTP/1.1"
  std::string clientCertSubject;  // RFC 2253 text, empty without a client certificate

  // The first value of a header (name in any case); empty when absent.
  std::string Header(std::string_view name) const;
};

// A failure of the transport in place of an answer.
enum class TransportFault {
  kNone,
  // The handshake fails with a "handshake failure" alert.
  kHandshakeFailure,
  // The handshake fails with a "bad certificate" alert, as when the client certificate is
  // refused.
  kRejectClientCertificate,
};

struct TestResponse {
  int status = 200;
  HeaderList headers;
  std::string body;
  // The answer is held back this long (real time; Stop ends the wait).
  std::chrono::milliseconds delay{0};
  // Not kNone: nothing is answered, and the request fails in the client's transport instead.
  // A TLS fault can only strike a handshake, and the request arrived on a connection whose
  // handshake is over, so the server refuses the request's HTTP/2 stream (REFUSED_STREAM:
  // "not processed, retry it on a new connection") and fails the next handshake it accepts
  // in this way; later ones succeed again. The client's retry of this very request is what
  // makes that next handshake, so the request that was faulted is the one that fails,
  // provided no other client connects to this server meanwhile. Both faults end the
  // handshake at the client's hello, before a certificate is seen: a client retries a
  // request that failed after connecting (curl does so once when the connection was
  // reused), never one whose connection could not be made.
  // HTTP/1.1 has no such refusal: there the connection closes without an answer and no
  // handshake is armed.
  TransportFault transportFault = TransportFault::kNone;
};

using Handler = std::function<TestResponse(const TestRequest&)>;

// The raw side of one TLS connection for RawTls mode. Waits end when the server stops.
class RawTlsConn {
 public:
  virtual ~RawTlsConn() = default;
  // Up to max bytes, at least one; nullopt on end of stream, error or time-out.
  virtual std::optional<std::string> Read(std::size_t max, std::chrono::milliseconds timeout) = 0;
  // Exactly n bytes, or nullopt.
  virtual std::optional<std::string> ReadExact(std::size_t n, std::chrono::milliseconds timeout) = 0;
  // Up to and including delimiter (e.g. "\r\n\r\n"), or nullopt.
  virtual std::optional<std::string> ReadUntil(std::string_view delimiter,
                                               std::chrono::milliseconds timeout) = 0;
  virtual bool Write(std::string_view bytes) = 0;
  // Sends close_notify and closes the socket.
  virtual void Close() = 0;
  // True once a read met the end of the stream, a failure or the server's stop.
  virtual bool Ended() const = 0;
  virtual std::string NegotiatedAlpn() const = 0;
  virtual std::string ClientCertSubject() const = 0;
};

using RawHandler = std::function<void(RawTlsConn&)>;

enum class ServerMode {
  kHttp2,    // ALPN "h2" and HTTP/2 framing
  kHttp1,    // ALPN "http/1.1" (or none) and a minimal HTTP/1.1 responder
  kRawTls,   // TLS only; every connection goes to the raw handler
  kNoTls,    // accepts TCP and never answers: a handshake that never completes
};

struct TestServerOptions {
  ServerMode mode = ServerMode::kHttp2;
  // Present the server certificate of the unrelated CA.
  bool wrongCa = false;
  // Present a certificate from the test CA that names another host.
  bool wrongName = false;
  // Speak TLS 1.2 at most.
  bool tls12Only = false;
  // Offer P-256 as the only key-exchange group.
  bool noX25519 = false;
  // Demand a client certificate signed by the test CA.
  bool requireClientCert = false;
  // Ask for a client certificate and reject whatever comes with a "bad certificate" alert.
  bool rejectClientCert = false;
  // Complete the TLS handshake, then neither read nor write until the client leaves.
  bool stallAfterHandshake = false;
  // Send the head and half of each body, then close the connection.
  bool closeMidAnswer = false;
  // After a failed handshake, close at once with a reset instead of draining what the client
  // still sends: the alert and the reset reach the client together, as from a server that
  // does not wait for its peer.
  bool resetAfterFailedHandshake = false;
  // Complete the handshake, then reset the connection without reading anything.
  bool resetAfterHandshake = false;
  // The IPv4 address to listen on (an address of the network namespace the server is made
  // in); the certificate must then name it (serverCertPem).
  std::string bindAddress = "127.0.0.1";
  // Present this certificate and key instead of the PKI's "localhost" one.
  std::string serverCertPem;
  std::string serverKeyPem;
};

class TestServer {
 public:
  explicit TestServer(const TestPki& pki, TestServerOptions options = {});
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  // Routes by method and exact path; unrouted requests get 404. May be called while serving.
  void Handle(std::string method, std::string path, Handler handler);
  // Answers every request that no route matches (instead of 404).
  void HandleDefault(Handler handler);
  void HandleRaw(RawHandler handler);

  std::uint16_t Port() const { return port_; }
  // "<bind address>:<port>"
  std::string Address() const;
  // "https://localhost:<port>" (the certificate holds both the name and the address).
  std::string BaseUrl() const;

  // Every request received so far, in order of arrival.
  std::vector<TestRequest> Requests() const;
  // Waits in real time until at least n requests arrived; false after timeout.
  bool WaitForRequests(std::size_t n, std::chrono::milliseconds timeout = kHangLimit) const;
  // TCP connections accepted so far.
  std::size_t Connections() const { return accepted_.load(); }
  // Waits in real time until at least n connections were accepted.
  bool WaitForConnections(std::size_t n, std::chrono::milliseconds timeout = kHangLimit) const;

  // Stops listening, ends every connection and joins every task. Idempotent.
  void Stop();

  struct Impl;

 private:
  void acceptLoop();
  void serve(std::intptr_t fd, TransportFault handshakeFault);
  TestResponse dispatch(TestRequest request);

  TestServerOptions options_;
  std::unique_ptr<Impl> impl_;
  std::uint16_t port_ = 0;
  std::atomic<std::size_t> accepted_{0};
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::map<std::pair<std::string, std::string>, Handler> routes_;
  RawHandler rawHandler_;
  Handler fallback_;
  std::vector<TestRequest> requests_;
  // Faults for the next handshakes, in order of acceptance.
  std::deque<TransportFault> handshakeFaults_;
  std::vector<std::jthread> connections_;
  std::jthread acceptor_;
  bool stopped_ = false;
};

}  // namespace qn::testing
