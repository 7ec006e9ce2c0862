/*
 * Tests for the test server itself: one drives the HTTP/1.1 responder by hand over a TLS
 * connection, one checks that Stop cuts short a held-back answer, and one checks that each
 * transport fault fails only the request it was given for. Each test makes its own PKI and server,
 * lets the client side finish, and then checks what the server logged through Requests().
 */
#include "tests/support/test_server.h"

#include <gtest/gtest.h>

#include "internal/client/util/http_client.h"
#include "internal/util/certificate/tls_config.h"
#include "internal/client/util/tls_dial.h"
#include "tests/support/wait.h"

namespace qn::testing {
namespace {

using namespace std::chrono_literals;

// The HTTP/1.1 responder, spoken to by hand over a TLS connection that offers http/1.1.
TEST(TestServerTest, Http1ResponderRoutesAndLogsRequests) {
  TestPki pki = TestPki::Create();
  TestServer server(pki, {.mode = ServerMode::kHttp1});
  // The answer echoes the request body after a 101 head; the check on "\r\n\r\nhello" below shows
  // that the body follows the head directly.
  server.Handle("POST", "/classify", [](const TestRequest& r) {
    return TestResponse{101, {{"Upgrade", "websocket"}, {"Connection", "Upgrade"}}, r.body};
  });
  certificate::TLSConfig config;
  config.rootCaPem = pki.caCertPem;
  config.nextProtos = {"http/1.1"};
  auto conn = clientutil::DialTLSContext(Scope(), "tcp", server.Address(), config);
  ASSERT_TRUE(conn.ok()) << conn.error().message();
  EXPECT_EQ((*conn)->NegotiatedProtocol(), "http/1.1");
  // Two requests are pipelined in one write. The first carries a 5-byte body ("hello") and a
  // query; the second has no body and no route, so it must get a 404.
  ASSERT_TRUE((*conn)
                  ->Write(Scope(),
                          "POST /classify?x=1 HTTP/1.1\r\nHost: b\r\nSec-Websocket-Version: 13\r\n"
                          "Content-Length: 5\r\n\r\nhello"
                          "GET /nothing HTTP/1.1\r\nHost: b\r\n\r\n")
                  .ok());
  std::string got;
  std::uint8_t buf[1024];
  // A single read may return only part of either answer, so reading goes on until the 404 of the
  // second answer has arrived and the text ends in a newline.
  while (got.find("404 Not Found") == std::string::npos || !got.ends_with("\n")) {
    auto n = (*conn)->Read(Scope().WithTimeout(kHangLimit), buf);
    ASSERT_TRUE(n.ok()) << n.error().message() << " after: " << got;
    got.append(reinterpret_cast<const char*>(buf), *n);
  }
  EXPECT_TRUE(got.starts_with("HTTP/1.1 101 Switching Protocols\r\n")) << got;
  EXPECT_NE(got.find("\r\n\r\nhello"), std::string::npos) << got;

  auto seen = server.Requests();
  // Both requests are logged in order of arrival, including the unrouted one.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].protocol, "HTTP/1.1");
  EXPECT_EQ(seen[0].path, "/classify");
  EXPECT_EQ(seen[0].query, "x=1");
  // The header is looked up in upper case, so this passes only if Header ignores case.
  EXPECT_EQ(seen[0].Header("SEC-WEBSOCKET-VERSION"), "13");
  EXPECT_EQ(seen[0].body, "hello");
  EXPECT_EQ(seen[1].method, "GET");
  EXPECT_EQ(seen[1].path, "/nothing");
}

TEST(TestServerTest, StopEndsHeldBackAnswersAndStalledConnections) {
  TestPki pki = TestPki::Create();
  auto server = std::make_unique<TestServer>(pki);
  server->Handle("GET", "/slow", [](const TestRequest&) {
    // The hour-long delay means the test finishes only if Stop ends the wait.
    return TestResponse{200, {}, "late", std::chrono::milliseconds(1h)};
  });
  certificate::TLSConfig config;
  config.rootCaPem = pki.caCertPem;
  auto client = clientutil::NewHttpClient(config, std::nullopt);
  // Result has no empty state, so it holds an error until the requester thread assigns the real
  // outcome.
  Result<clientutil::HttpResponse> resp = Error("not run");
  std::jthread requester([&] {
    clientutil::HttpRequest r;
    r.url = server->BaseUrl() + "/slow";
    resp = client->Do(Scope(), r);
  });
  // Waiting for the request first ensures that Stop meets an answer being held back, not a
  // connection still being made.
  ASSERT_TRUE(server->WaitForRequests(1));
  server->Stop();  // must not wait for the hour
  requester.join();
  EXPECT_FALSE(resp.ok());
}

// A transport fault must strike the request it was given for, whether that request opened its
// connection or reused one, and the server must serve normally right after.
TEST(TestServerTest, TransportFaultFailsExactlyTheFaultedRequest) {
  // withCert says whether the client presents the PKI's client certificate. Faults strike at the
  // client hello, so the outcome must not depend on it. reuseConnection sends /ok first, so the
  // faulted request travels on an open connection.
  struct Case {
    const char* name;
    TransportFault fault;
    bool withCert;
    bool reuseConnection;
    const char* alert;
    bool badCertificate;
  } cases[] = {
      {"handshake failure on a reused connection", TransportFault::kHandshakeFailure, false, true,
       "remote error: tls: handshake failure", false},
      {"handshake failure on a new connection", TransportFault::kHandshakeFailure, true, false,
       "remote error: tls: handshake failure", false},
      {"certificate refused on a reused connection", TransportFault::kRejectClientCertificate,
       true, true, "remote error: tls: bad certificate", true},
      {"certificate refused on a new connection", TransportFault::kRejectClientCertificate,
       false, false, "remote error: tls: bad certificate", true},
  };
  TestPki pki = TestPki::Create();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh server, so no armed handshake fault or logged request carries over to
    // the next case.
    TestServer server(pki);
    server.Handle("GET", "/ok", [](const TestRequest&) { return TestResponse{200, {}, "fine"}; });
    server.Handle("POST", "/fault", [&](const TestRequest&) {
      TestResponse r;
      r.transportFault = c.fault;
      return r;
    });
    certificate::TLSConfig config;
    config.rootCaPem = pki.caCertPem;
    if (c.withCert) config.clientCertificate = certificate::Certificate{pki.clientCertPem, pki.clientKeyPem};
    auto client = clientutil::NewHttpClient(config, std::chrono::seconds(10));
    clientutil::HttpRequest ok;
    ok.url = server.BaseUrl() + "/ok";
    clientutil::HttpRequest fault;
    fault.method = "POST";
    fault.url = server.BaseUrl() + "/fault";
    fault.body = "{}";

    if (c.reuseConnection) {
      ASSERT_TRUE(client->Do(Scope(), ok).ok());
    }
    // The server refuses this request's stream and arms the fault. The client's retry makes the
    // next handshake, which fails with the alert.
    auto failed = client->Do(Scope(), fault);
    ASSERT_FALSE(failed.ok());
    EXPECT_NE(failed.error().message().find(c.alert), std::string::npos) << failed.error().message();
    EXPECT_EQ(certificate::IsBadCertificateError(failed.error()), c.badCertificate);
    // The retry used up the one armed fault, so this request connects and is served normally.
    auto after = client->Do(Scope(), ok);
    ASSERT_TRUE(after.ok()) << after.error().message();
    EXPECT_EQ(after->body, "fine");

    std::vector<std::string> paths;
    for (const auto& r : server.Requests()) paths.push_back(r.path);
    std::vector<std::string> want = {"/fault", "/ok"};
    // With reuse, the log is /ok, /fault, /ok: three entries, because the retry of /fault failed
    // in its handshake and never reached the handler.
    if (c.reuseConnection) want.insert(want.begin(), "/ok");
    EXPECT_EQ(paths, want);  // the retry of the faulted request never got through
  }
}

}  // namespace
}  // namespace qn::testing
