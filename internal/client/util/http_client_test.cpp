/*
 * Checks HttpClient against a local TestServer whose options make it misbehave in chosen ways,
 * asserting the error kind, whether IsBadCertificateError holds and what reached the server. The
 * fixture's client() builds the production TLS settings but trusts the test CA. The Get* factories
 * are checked against the machine's root store, which QN_PLATFORM_ROOT and SSL_CERT_FILE redirect
 * into temporary folders. Further tests cover cancellation and deadlines, the client time-out,
 * proxy variables, multipart forms, the body cap, redirects, the https rule, connection reuse,
 * concurrent calls and StatusText.
 */
#include "internal/client/util/http_client.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/util/certificate/tls_config.h"
#include "tests/support/machine_trust.h"
#include "tests/support/test_env.h"
#include "tests/support/test_pki.h"
#include "tests/support/test_server.h"
#include "tests/support/wait.h"

namespace qn::clientutil {
namespace {

using namespace std::chrono_literals;
using certificate::IsBadCertificateError;
using certificate::TLSConfig;
using qn::testing::ServerMode;
using qn::testing::TestPki;
using qn::testing::TestRequest;
using qn::testing::TestResponse;
using qn::testing::TestServer;
using qn::testing::TestServerOptions;

// Helpers shared by the tests below; each test makes its own servers and clients.
class HttpClientTest : public ::testing::Test {
 protected:

  // One PKI for every test, so servers, client certificates and the trusted CA all come from the
  // same authority.
  static const TestPki& pki() { return qn::testing::SharedTestPki(); }
  // The server reports this certificate's subject as pki().clientName.
  static certificate::Certificate clientCert() {
    return {pki().clientCertPem, pki().clientKeyPem};
  }
  // The production settings, trusting the test CA instead of the system's roots.
  static std::shared_ptr<HttpClient> client(bool withCert = false,
                                            std::optional<Duration> timeout = 15s) {
    TLSConfig config = withCert ? TLSConfig(clientCert()) : TLSConfig();
    // Replaces the default config's roots with the test CA alone.
    config.rootCaPem = pki().caCertPem;
    return NewHttpClient(config, timeout);
  }
  // A GET, the default method, to the server's base URL plus the path.
  static HttpRequest get(const TestServer& server, std::string path) {
    HttpRequest r;
    r.url = server.BaseUrl() + path;
    return r;
  }

};


// The server requires the client certificate. The query is echoed back to show it arrives still
// percent-encoded, and header lookups in other letter cases show that names compare without regard
// to case.
TEST_F(HttpClientTest, Http2RequestWithClientCertificateReachesTheHandler) {
  TestServer server(pki(), {.requireClientCert = true});
  server.Handle("POST", "/v1.0/items", [](const TestRequest& r) {
    return TestResponse{201, {{"X-Echo-Query", r.query}, {"Content-Type", "application/json"}},
                        "{\"ok\":true}"};
  });
  HttpRequest req;
  req.method = "POST";
  req.url = server.BaseUrl() + "/v1.0/items?email=a%2Bb%40example.com";
  req.headers.Add("Authorization", "Bearer token-1");
  req.body = "{\"name\":\"x\"}";

  // A plain Scope() has no deadline, so only the client's 15-second time-out bounds the call.
  auto resp = client(true)->Do(Scope(), req);

  ASSERT_TRUE(resp.ok()) << resp.error().message();
  EXPECT_EQ(resp->statusCode, 201);
  EXPECT_EQ(resp->status, "201 Created");
  EXPECT_EQ(resp->protocol, "HTTP/2");
  EXPECT_EQ(resp->body, "{\"ok\":true}");
  EXPECT_EQ(resp->headers.Get("content-type"), "application/json");
  EXPECT_EQ(resp->headers.Get("X-ECHO-QUERY"), "email=a%2Bb%40example.com");

  auto seen = server.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].protocol, "HTTP/2");
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].path, "/v1.0/items");
  EXPECT_EQ(seen[0].body, "{\"name\":\"x\"}");
  EXPECT_EQ(seen[0].Header("authorization"), "Bearer token-1");
  EXPECT_EQ(seen[0].clientCertSubject, pki().clientName);
  // JSON bodies go out without a content type, and without headers nobody asked for.
  EXPECT_EQ(seen[0].Header("content-type"), "");
  EXPECT_EQ(seen[0].Header("accept"), "");
}

// Table-driven, with each server breaking one rule. HTTP/1.1 only is refused through ALPN as
// kHttp. TLS 1.2 only, and a server without X25519, answer the client's offer with an alert. An
// untrusted CA, or a certificate for another host, fails verification as kTls.
TEST_F(HttpClientTest, RefusesServersThatDoNotMeetTheTlsAndProtocolRules) {
  struct Case {
    const char* name;
    TestServerOptions options;
    ErrorKind kind;
    const char* text;
  } cases[] = {
      {"HTTP/1.1 only", {.mode = ServerMode::kHttp1}, ErrorKind::kHttp,
       "did not negotiate \"h2\" (ALPN: none)"},
      {"TLS 1.2 only", {.tls12Only = true}, ErrorKind::kRemoteAlert, "protocol version"},
      {"no X25519", {.noX25519 = true}, ErrorKind::kRemoteAlert, "handshake failure"},
      {"untrusted CA", {.wrongCa = true}, ErrorKind::kTls, "failed to verify certificate"},
      {"certificate for another host", {.wrongName = true}, ErrorKind::kTls,
       "failed to verify certificate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server(pki(), c.options);
    server.Handle("GET", "/", [](const TestRequest&) { return TestResponse{200, {}, "hello"}; });

    auto resp = client()->Do(Scope(), get(server, "/"));

    // Prints the status if a response came back where none should have.
    ASSERT_FALSE(resp.ok()) << "status " << resp->status;
    EXPECT_EQ(resp.error().kind(), c.kind) << resp.error().message();
    EXPECT_NE(resp.error().message().find(c.text), std::string::npos) << resp.error().message();
    // None of these refusals is taken for a rejection of the client's certificate.
    EXPECT_FALSE(IsBadCertificateError(resp.error()));
    // Refused before a request was written.
    EXPECT_TRUE(server.Requests().empty());
  }
}

// The factories use the default TLSConfig, whose roots do not include the test CA, so each of the
// four fails the handshake with kTls and sends nothing.
TEST_F(HttpClientTest, ProductionClientsTrustOnlyTheSystemRoots) {
  TestServer server(pki());
  server.Handle("GET", "/", [](const TestRequest&) { return TestResponse{}; });
  std::shared_ptr<HttpClient> clients[] = {
      GetHttpClient(), GetHttpClientWithTimeout(20s), GetHttpClientWithCertificate(clientCert()),
      GetHttpClientWithCertificateAndTimeout(clientCert(), 120s)};
  for (const auto& c : clients) {
    auto resp = c->Do(Scope(), get(server, "/"));
    ASSERT_FALSE(resp.ok());
    EXPECT_EQ(resp.error().kind(), ErrorKind::kTls) << resp.error().message();
  }
  // The plain factory gets the 15-second default; an explicit time-out is kept as given.
  EXPECT_EQ(clients[0]->Timeout(), Duration(15s));
  EXPECT_EQ(clients[3]->Timeout(), Duration(120s));
  EXPECT_TRUE(clients[2]->Config().clientCertificate.has_value());
  EXPECT_TRUE(server.Requests().empty());
}

// The production clients trust the machine's root store (on Windows its "ROOT" store, the
// whole trust there), and a root placed in it or taken from it counts from the next client on.
TEST_F(HttpClientTest, TheMachineRootStoreIsTrustedFromTheNextClientOn) {
  TestServer server(pki());
  server.Handle("GET", "/", [](const TestRequest&) { return TestResponse{}; });
  // On Linux an empty stand-in machine, whose only root is the one placed below.
  auto folder = std::filesystem::temp_directory_path() / fmt::format("qn-machine-roots-{}", qn::testing::ProcessId());
  // Points the machine store at a folder that belongs to this process alone, so parallel runs do
  // not share it.
  qn::testing::SetEnv("QN_PLATFORM_ROOT", (folder / "machine").string());
  // Each call builds a new client, so it sees the store as it is at that moment; any failure must
  // be a TLS one.
  auto reaches = [&] {
    auto resp = GetHttpClient()->Do(Scope(), get(server, "/"));
    if (!resp.ok()) {
      EXPECT_EQ(resp.error().kind(), ErrorKind::kTls) << resp.error().message();
    }
    return resp.ok();
  };
  EXPECT_FALSE(reaches()) << "the test CA is trusted before it is in the machine's store";
  {
    // The root is in the machine store while this object lives and is gone afterwards, as the
    // third check expects.
    qn::testing::MachineTrustedRoot root(pki().caCertPem);
    EXPECT_TRUE(reaches());
  }
  EXPECT_FALSE(reaches()) << "the test CA is still trusted after it left the machine's store";
  // Clears the variable and removes the folder so later tests see the real machine store.
  qn::testing::UnsetEnv("QN_PLATFORM_ROOT");
  std::filesystem::remove_all(folder);
}

// The roots prepared ahead of the first connection are only a head start: a client made after
// the machine's store changed trusts what the store holds then, whichever roots were prepared.
TEST_F(HttpClientTest, PreparedRootsGiveWayToTheMachineStoreOfTheMoment) {
  TestServer server(pki());
  server.Handle("GET", "/", [](const TestRequest&) { return TestResponse{}; });
  auto folder = std::filesystem::temp_directory_path() / fmt::format("qn-prepared-roots-{}", qn::testing::ProcessId());
  qn::testing::SetEnv("QN_PLATFORM_ROOT", (folder / "machine").string());
  auto reaches = [&] { return GetHttpClient()->Do(Scope(), get(server, "/")).ok(); };
  {
    qn::testing::MachineTrustedRoot root(pki().caCertPem);
    // Prepared while the test CA is in the store.
    certificate::PrepareTrustedRoots();
    EXPECT_TRUE(reaches()) << "the prepared store holds the test CA";
  }
  // Once the CA has left the store, a new client must not go on trusting it through the prepared
  // roots.
  EXPECT_FALSE(reaches()) << "the store prepared with the test CA outlived its removal";
  // Prepared without the test CA this time.
  certificate::PrepareTrustedRoots();
  {
    qn::testing::MachineTrustedRoot root(pki().caCertPem);
    // A client made after the CA was added must trust it, even though the prepared roots lack it.
    EXPECT_TRUE(reaches()) << "the store prepared without the test CA hid its arrival";
  }
  qn::testing::UnsetEnv("QN_PLATFORM_ROOT");
  std::filesystem::remove_all(folder);
}

#ifndef _WIN32
// A machine that adds no root of its own trusts the TLS library's root file (SSL_CERT_FILE
// names it here), and curl's own bundle plays no part: the context holds every root we trust.
// (Windows has no such file: the machine's store is the whole trust.)
TEST_F(HttpClientTest, WithoutMachineRootsTheLibraryRootFileIsTrusted) {
  TestServer server(pki());
  server.Handle("GET", "/", [](const TestRequest&) { return TestResponse{}; });
  auto folder = std::filesystem::temp_directory_path() / fmt::format("qn-roots-{}", qn::testing::ProcessId());
  // An empty machine folder, so the machine adds no roots and only the roots in SSL_CERT_FILE can
  // be trusted.
  std::filesystem::create_directories(folder / "machine");
  struct Case {
    const char* name;
    std::string rootFile;  // what SSL_CERT_FILE holds
    bool reaches;
  } cases[] = {
      {"the test CA", pki().caCertPem, true},
      {"no certificate at all", "not a certificate\n", false},
  };
  // Puts a variable back as it was: set to its old value, or unset when there was none.
  auto restore = [](const char* name, const char* old) {
    if (old != nullptr) ::setenv(name, old, 1);
    else ::unsetenv(name);
  };
  // An unset variable is saved as "", which restore turns back into unset.
  std::string oldRoot = std::getenv("QN_PLATFORM_ROOT") ? std::getenv("QN_PLATFORM_ROOT") : "";
  std::string oldFile = std::getenv("SSL_CERT_FILE") ? std::getenv("SSL_CERT_FILE") : "";
  ::setenv("QN_PLATFORM_ROOT", (folder / "machine").c_str(), 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto file = folder / "roots.pem";
    // The file is rewritten for each case before SSL_CERT_FILE names it.
    std::ofstream(file) << c.rootFile;
    ::setenv("SSL_CERT_FILE", file.c_str(), 1);
    // Two clients, so two connections: the second one gets the same roots as the first.
    for (int i = 0; i < 2; ++i) {
      auto resp = GetHttpClient()->Do(Scope(), get(server, "/"));
      // A file without a certificate trusts nothing, so both clients must fail, and with kTls.
      EXPECT_EQ(resp.ok(), c.reaches) << (resp.ok() ? "" : resp.error().message());
      if (!resp.ok()) {
        EXPECT_EQ(resp.error().kind(), ErrorKind::kTls);
      }
    }
  }
  restore("QN_PLATFORM_ROOT", oldRoot.empty() ? nullptr : oldRoot.c_str());
  restore("SSL_CERT_FILE", oldFile.empty() ? nullptr : oldFile.c_str());
  std::filesystem::remove_all(folder);
}
#endif

TEST_F(HttpClientTest, CertificateRejectionIsToldFromOtherFailures) {
  // Starting and then destroying a server leaves a local port with nothing listening, used for the
  // refused connection at the end.
  auto dead = std::make_unique<TestServer>(pki());
  std::string deadUrl = dead->BaseUrl() + "/";
  dead.reset();  // nothing listens on that port any more

  // A rejected and a missing client certificate both come back as the server's alert and count as
  // bad-certificate errors. A server that stalls after the handshake only hits the 300 ms client
  // time-out and is no certificate problem.
  struct Case {
    const char* name;
    TestServerOptions options;
    bool withCert;
    std::optional<Duration> timeout;
    bool badCertificate;
    ErrorKind kind;
  } cases[] = {
      {"client certificate rejected", {.rejectClientCert = true}, true, 15s, true,
       ErrorKind::kRemoteAlert},
      {"client certificate missing", {.requireClientCert = true}, false, 15s, true,
       ErrorKind::kRemoteAlert},
      {"server stalls after the handshake", {.stallAfterHandshake = true}, true, 300ms, false,
       ErrorKind::kDeadlineExceeded},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server(pki(), c.options);
    auto resp = client(c.withCert, c.timeout)->Do(Scope(), get(server, "/"));
    ASSERT_FALSE(resp.ok());
    EXPECT_EQ(resp.error().kind(), c.kind) << resp.error().message();
    EXPECT_EQ(IsBadCertificateError(resp.error()), c.badCertificate) << resp.error().message();
  }

  HttpRequest refused;
  refused.url = deadUrl;
  // A refused connection is a network error, not a certificate problem.
  auto resp = client(true)->Do(Scope(), refused);
  ASSERT_FALSE(resp.ok());
  EXPECT_EQ(resp.error().kind(), ErrorKind::kNetwork) << resp.error().message();
  EXPECT_FALSE(IsBadCertificateError(resp.error()));
}

TEST_F(HttpClientTest, RejectionWhoseResetMeetsTheRequestIsStillARejection) {
  // The server sends its alert and resets at once, while the request is on its way: about
  // every other time the request's write meets the reset before the alert has been read.
  struct Case {
    const char* name;
    TestServerOptions options;
    bool badCertificate;
    int requests;
  } cases[] = {
      {"certificate required, then a reset", {.requireClientCert = true, .resetAfterFailedHandshake = true}, true, 60},
      {"a reset without an alert", {.resetAfterHandshake = true}, false, 20},
  };
  // The race goes either way, so each case repeats: 60 tries for the rejection and 20 for the
  // plain reset. Every rejection must still count as a bad certificate, held by the write-failure
  // handling the context callback turns on, and every reset without an alert must stay kNetwork.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server(pki(), c.options);
    for (int i = 0; i < c.requests; ++i) {
      auto resp = client()->Do(Scope(), get(server, "/"));
      ASSERT_FALSE(resp.ok()) << "status " << resp->status;
      ASSERT_EQ(IsBadCertificateError(resp.error()), c.badCertificate) << i << ": " << resp.error().message();
      if (!c.badCertificate) {
        ASSERT_EQ(resp.error().kind(), ErrorKind::kNetwork) << i << ": " << resp.error().message();
      }
    }
  }
}

TEST_F(HttpClientTest, EndOfScopeEndsARequestTheServerHoldsBack) {
  TestServer server(pki());
  // Holds its answer back for an hour, so only the scope or the client time-out can end the call.
  server.Handle("GET", "/slow", [](const TestRequest&) {
    return TestResponse{200, {}, "late", std::chrono::milliseconds(1h)};
  });

  // Cancelled by hand.
  {
    Scope scope = Scope().Child();
    std::jthread canceller([&] {
      // Cancels only once the server has the request, so the cancel hits a transfer in flight.
      if (server.WaitForRequests(1)) scope.Cancel();
    });
    auto start = std::chrono::steady_clock::now();
    // No client time-out, so only the scope can end the call.
    auto resp = client(false, std::nullopt)->Do(scope, get(server, "/slow"));
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(resp.ok());
    EXPECT_EQ(resp.error().kind(), ErrorKind::kCancelled) << resp.error().message();
    EXPECT_LT(took, qn::testing::kHangLimit);  // long before the held-back answer
  }
  // The scope's deadline, on a clock the test moves.
  {
    ManualClock clock;
    // A root scope on a manual clock with a 10-second deadline; no time passes on it until the
    // mover advances the clock.
    Scope scope = Scope::Root(clock).WithTimeout(10s);
    std::jthread mover([&] {
      // Waits for two requests because the server has already counted the one from the cancelled
      // block; the clock moves only once this call's request has arrived.
      if (server.WaitForRequests(2)) clock.Advance(10s);
    });
    auto resp = client(false, std::nullopt)->Do(scope, get(server, "/slow"));
    ASSERT_FALSE(resp.ok());
    EXPECT_EQ(resp.error().kind(), ErrorKind::kDeadlineExceeded) << resp.error().message();
  }
}

TEST_F(HttpClientTest, ClientTimeOutBoundsTheWholeRequest) {
  TestServer server(pki());
  server.Handle("GET", "/slow", [](const TestRequest&) {
    return TestResponse{200, {}, "late", std::chrono::milliseconds(1h)};
  });
  auto start = std::chrono::steady_clock::now();
  // The scope has no deadline here, so the 300 ms client time-out alone ends the call, as
  // kDeadlineExceeded.
  auto resp = client(false, 300ms)->Do(Scope(), get(server, "/slow"));
  ASSERT_FALSE(resp.ok());
  EXPECT_EQ(resp.error().kind(), ErrorKind::kDeadlineExceeded) << resp.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, qn::testing::kHangLimit);  // not the hour
}

TEST_F(HttpClientTest, ProxyVariablesChangeNothing) {
  TestServer server(pki());
  server.Handle("GET", "/", [](const TestRequest&) { return TestResponse{200, {}, "direct"}; });
  // A port with nothing listening, so any request sent through this proxy would fail to connect.
  auto dead = std::make_unique<TestServer>(pki());
  std::string proxy = fmt::format("http://127.0.0.1:{}", dead->Port());
  dead.reset();
  // Sets both spellings of the variables, and clears no_proxy so it cannot be what keeps the proxy
  // out.
  const char* names[] = {"http_proxy", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"};
  for (const char* n : names) qn::testing::SetEnv(n, proxy);
  qn::testing::UnsetEnv("no_proxy");
  qn::testing::UnsetEnv("NO_PROXY");

  auto resp = client()->Do(Scope(), get(server, "/"));

  // Cleared before the assertions, so an assertion that fails and returns at once leaves no proxy
  // for later tests.
  for (const char* n : names) qn::testing::UnsetEnv(n);
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  EXPECT_EQ(resp->body, "direct");
}

// The parts of a multipart/form-data body: name, filename and content of each.
struct FormPart {
  std::string name, filename, contentType, content;
};
// Reads a multipart body just far enough to compare parts. After each "--boundary", a following
// "--" ends the form; otherwise the CRLF is skipped, the part's headers run to the blank line and
// its content to the next CRLF plus delimiter. With boundary X, "--X\r\nContent-Disposition:
// form-data; name=\"a\"\r\n\r\nhi\r\n--X--" gives one part named a with content hi.
std::vector<FormPart> parseForm(const std::string& contentType, const std::string& body) {
  std::vector<FormPart> parts;
  auto b = contentType.find("boundary=");
  if (b == std::string::npos) return parts;
  // 9 is the length of "boundary=", so the rest of the header is the boundary.
  std::string delimiter = "--" + contentType.substr(b + 9);
  std::size_t pos = body.find(delimiter);
  while (pos != std::string::npos) {
    pos += delimiter.size();
    if (body.compare(pos, 2, "--") == 0) break;
    pos += 2;  // CRLF
    auto headEnd = body.find("\r\n\r\n", pos);
    auto next = body.find("\r\n" + delimiter, headEnd);
    if (headEnd == std::string::npos || next == std::string::npos) break;
    std::string head = body.substr(pos, headEnd - pos);
    FormPart p;
    auto field = [&](const std::string& key) {
      auto k = head.find(key + "=\"");
      if (k == std::string::npos) return std::string();
      auto start = k + key.size() + 2;
      return head.substr(start, head.find('"', start) - start);
    };
    p.name = field("name");
    p.filename = field("filename");
    auto ct = head.find("Content-Type: ");
    // 14 is the length of "Content-Type: ".
    if (ct != std::string::npos) p.contentType = head.substr(ct + 14, head.find("\r\n", ct) - ct - 14);
    p.content = body.substr(headEnd + 4, next - headEnd - 4);
    parts.push_back(p);
    // Skips the CRLF so pos lands on the next delimiter.
    pos = next + 2;
  }
  return parts;
}

TEST_F(HttpClientTest, MultipartBodyArrivesAsParts) {
  TestServer server(pki());
  server.Handle("POST", "/", [](const TestRequest&) { return TestResponse{}; });
  // The explicit length keeps the embedded NUL bytes; the content also holds a CRLF and dashes, so
  // it survives only if the form carries it byte for byte.
  std::string zip("PK\x03\x04\0\0binary\r\n--not-a-boundary", 28);
  HttpRequest req;
  req.method = "POST";
  req.url = server.BaseUrl() + "/";
  // The first part has a filename and so gets the default content type; the second is a plain
  // field.
  req.parts = {{"file", "qnlogs_1700000000.zip", zip}, {"note", "", "plain field"}};

  auto resp = client(true)->Do(Scope(), req);

  ASSERT_TRUE(resp.ok()) << resp.error().message();
  ASSERT_EQ(server.Requests().size(), 1u);
  const TestRequest seen = server.Requests()[0];
  std::string contentType = seen.Header("content-type");
  // curl chooses the boundary, so it is read from the header rather than known in advance.
  EXPECT_TRUE(contentType.starts_with("multipart/form-data; boundary=")) << contentType;
  auto parts = parseForm(contentType, seen.body);
  ASSERT_EQ(parts.size(), 2u) << seen.body;
  EXPECT_EQ(parts[0].name, "file");
  EXPECT_EQ(parts[0].filename, "qnlogs_1700000000.zip");
  EXPECT_EQ(parts[0].contentType, "application/octet-stream");
  EXPECT_EQ(parts[0].content, zip);
  EXPECT_EQ(parts[1].name, "note");
  EXPECT_EQ(parts[1].filename, "");
  EXPECT_EQ(parts[1].content, "plain field");
}

TEST_F(HttpClientTest, ResponseBodyCapIsEnforced) {
  TestServer server(pki());
  const std::string body(100000, 'x');
  server.Handle("GET", "/big", [&](const TestRequest&) { return TestResponse{200, {}, body}; });
  struct Case {
    std::size_t cap;
    bool ok;
  } cases[] = {{body.size(), true}, {body.size() - 1, false}, {10, false}};
  // One client serves every case, so a transfer ended by the cap must not keep the next one from
  // succeeding; exactly the body size passes and one byte less fails.
  auto c = client();
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.cap);
    HttpRequest req = get(server, "/big");
    req.maxResponseBytes = tc.cap;
    auto resp = c->Do(Scope(), req);
    ASSERT_EQ(resp.ok(), tc.ok);
    if (tc.ok) {
      EXPECT_EQ(resp->body.size(), body.size());
    } else {
      EXPECT_EQ(resp.error().kind(), ErrorKind::kHttp);
      EXPECT_NE(resp.error().message().find("exceeds the limit"), std::string::npos)
          << resp.error().message();
    }
  }
}

TEST_F(HttpClientTest, RedirectIsReturnedNotFollowed) {
  TestServer server(pki());
  server.Handle("GET", "/old", [&](const TestRequest&) {
    return TestResponse{302, {{"Location", server.BaseUrl() + "/new"}}, ""};
  });
  // A /new handler exists so that a followed redirect would show up as a second request.
  server.Handle("GET", "/new", [](const TestRequest&) { return TestResponse{200, {}, "moved"}; });
  auto resp = client()->Do(Scope(), get(server, "/old"));
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  EXPECT_EQ(resp->statusCode, 302);
  EXPECT_EQ(resp->status, "302 Found");
  EXPECT_EQ(resp->headers.Get("location"), server.BaseUrl() + "/new");
  EXPECT_EQ(server.Requests().size(), 1u);
}

TEST_F(HttpClientTest, OnlyHttpsUrlsAreSent) {
  TestServer server(pki());
  for (std::string url : {fmt::format("http://127.0.0.1:{}/", server.Port()),
                          std::string("ftp://localhost/x"), std::string("localhost/x")}) {
    SCOPED_TRACE(url);
    HttpRequest req;
    req.url = url;
    auto resp = client()->Do(Scope(), req);
    ASSERT_FALSE(resp.ok());
    EXPECT_EQ(resp.error().kind(), ErrorKind::kInvalidArgument);
  }
  // The https check comes before any handle is made, so the server never sees a connection.
  EXPECT_EQ(server.Connections(), 0u);
}

TEST_F(HttpClientTest, AnswerCutShortIsAnErrorNotABody) {
  // The server closes the connection part way through the 5000-byte body.
  TestServer server(pki(), {.closeMidAnswer = true});
  server.Handle("GET", "/", [](const TestRequest&) {
    return TestResponse{200, {}, std::string(5000, 'y')};
  });
  auto resp = client()->Do(Scope(), get(server, "/"));
  // If a response came back, the size of its body shows how much arrived.
  ASSERT_FALSE(resp.ok()) << resp->body.size();
  EXPECT_EQ(resp.error().kind(), ErrorKind::kNetwork) << resp.error().message();
}

TEST_F(HttpClientTest, EachClientHasItsOwnConnectionsAndIsSafeAcrossThreads) {
  TestServer server(pki());
  server.Handle("GET", "/n", [](const TestRequest& r) { return TestResponse{200, {}, r.query}; });
  auto shared = client();
  ASSERT_TRUE(shared->Do(Scope(), get(server, "/n?a")).ok());
  ASSERT_TRUE(shared->Do(Scope(), get(server, "/n?b")).ok());
  // The second call took the slot the first one returned, whose multi handle kept the connection.
  EXPECT_EQ(server.Connections(), 1u);  // reused within the client
  ASSERT_TRUE(client()->Do(Scope(), get(server, "/n?c")).ok());
  // A second client has its own slots, so it opens its own connection.
  EXPECT_EQ(server.Connections(), 2u);  // never across clients

  constexpr int kThreads = 4;
  constexpr int kEach = 5;
  // Four threads make five requests each on one client; each body must echo its own query, so no
  // call receives another call's answer.
  std::atomic<int> good{0};
  {
    // The jthreads join when this block ends, before the count is read.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        for (int j = 0; j < kEach; ++j) {
          std::string q = fmt::format("t{}r{}", i, j);
          auto resp = shared->Do(Scope(), get(server, "/n?" + q));
          if (resp.ok() && resp->body == q) ++good;
        }
      });
    }
  }
  EXPECT_EQ(good.load(), kThreads * kEach);
}

TEST(StatusTextTest, CodeAndReasonPhrase) {
  struct Case {
    int code;
    const char* want;
  } cases[] = {{200, "200 OK"},
               {304, "304 Not Modified"},
               {401, "401 Unauthorized"},
               {404, "404 Not Found"},
               {424, "424 Failed Dependency"},
               {503, "503 Service Unavailable"},
               {299, "299"}};
  // 299 has no reason phrase and gives the bare number.
  for (const auto& c : cases) EXPECT_EQ(StatusText(c.code), c.want);
}

}  // namespace
}  // namespace qn::clientutil
