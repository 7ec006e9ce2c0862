/*
 * Dials test servers through DialTLSContext and checks what callers of TlsConn rely on: an upgrade
 * exchange followed by frames, the dial limit and scope cancellation, the error kind of each
 * failure, how a refused client certificate shows, TryWrite's leftovers going out first, and Close
 * and peer close ending reads. Helpers build the client config from the shared test PKI, read up
 * to a delimiter while keeping the surplus, and report the first failure that a dial-write-read
 * sequence meets. SplitHostPort's accepted and rejected forms are checked separately.
 */
#include "internal/client/util/tls_dial.h"

#include <future>
#include <span>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/util/certificate/tls_config.h"
#include "tests/support/test_pki.h"
#include "tests/support/test_server.h"
#include "tests/support/wait.h"

namespace qn::clientutil {
namespace {

using namespace std::chrono_literals;
using certificate::IsBadCertificateError;
using certificate::TLSConfig;
using qn::testing::RawTlsConn;
using qn::testing::ServerMode;
using qn::testing::TestPki;
using qn::testing::TestServer;
using qn::testing::TestServerOptions;

class TlsDialTest : public ::testing::Test {
 protected:
  static const TestPki& pki() { return qn::testing::SharedTestPki(); }
  // Without a certificate the config still trusts the test CA, so the server is verified while the
  // client presents nothing. This is how the "certificate required" cases are built.
  static TLSConfig config(bool withCert = true) {
    TLSConfig c = withCert ? TLSConfig(certificate::Certificate{pki().clientCertPem,
                                                                pki().clientKeyPem})
                           : TLSConfig();
    c.rootCaPem = pki().caCertPem;
    return c;
  }
  // Reads until the text holds delimiter or the connection fails.
  static Result<std::string> readUntil(TlsConn& conn, std::string_view delimiter,
                                       std::string& carry) {
    std::uint8_t buf[512];
    while (carry.find(delimiter) == std::string::npos) {
      // Every read is bounded by kHangLimit, so a server that never sends the delimiter fails the
      // test instead of hanging it.
      auto n = conn.Read(Scope().WithTimeout(qn::testing::kHangLimit), buf);
      if (!n.ok()) return n.error();
      carry.append(reinterpret_cast<const char*>(buf), *n);
    }
    // The returned text includes the delimiter; only what follows it stays in carry.
    auto end = carry.find(delimiter) + delimiter.size();
    std::string out = carry.substr(0, end);
    carry.erase(0, end);
    return out;
  }
  // How a refusal of our certificate shows to a caller that dials, writes (when there is
  // something to write) and reads: the first failure on that way.
  static Error firstFailure(const TestServer& server, bool withCert, const std::string& write = "") {
    // The dial itself runs under the default 15 s limit, so a plain Scope cannot hang.
    auto conn = DialTLSContext(Scope(), "tcp", server.Address(), config(withCert));
    if (!conn.ok()) return conn.error();
    if (!write.empty()) {
      if (auto w = (*conn)->Write(Scope(), write); !w.ok()) return w.error();
    }
    std::uint8_t buf[64];
    auto n = (*conn)->Read(Scope().WithTimeout(qn::testing::kHangLimit), buf);
    // A successful read is turned into an error, so the caller's kind and text checks fail
    // visibly.
    return n.ok() ? Error("the read succeeded") : n.error();
  }
};


// The broker and relay way of using a connection: an HTTP/1.1 upgrade, then frames.
TEST_F(TlsDialTest, CarriesAnUpgradeExchangeAndTheBytesAfterIt) {
  // The server demands a client certificate, so the subject it echoes back proves that the client
  // presented one.
  TestServer server(pki(), {.mode = ServerMode::kRawTls, .requireClientCert = true});
  server.HandleRaw([](RawTlsConn& c) {
    auto head = c.ReadUntil("\r\n\r\n", qn::testing::kHangLimit);
    if (!head || !head->starts_with("POST /classify HTTP/1.1\r\n")) return;
    auto body = c.ReadExact(4, qn::testing::kHangLimit);
    if (!body) return;
    c.Write("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n" +
            std::string("\x00\x03", 2) + "abc" + "client:" + c.ClientCertSubject() + "\n");
    // Echo frames until the client leaves.
    while (auto got = c.Read(4096, qn::testing::kHangLimit)) c.Write(*got);
  });

  // The literal address and a localhost name with the same port both have to dial and pass
  // verification.
  for (std::string address : {server.Address(), fmt::format("localhost:{}", server.Port())}) {
    SCOPED_TRACE(address);
    auto conn = DialTLSContext(Scope(), "tcp", address, config());
    ASSERT_TRUE(conn.ok()) << conn.error().message();
    TlsConn& c = **conn;
    EXPECT_EQ(c.PeerIssuer(), pki().caName);
    EXPECT_EQ(c.NegotiatedProtocol(), "");

    ASSERT_TRUE(c.Write(Scope(), "POST /classify HTTP/1.1\r\nHost: broker\r\n"
                                 "Content-Length: 4\r\n\r\n{\"a\"")
                    .ok());
    std::string carry;
    auto head = readUntil(c, "\r\n\r\n", carry);
    ASSERT_TRUE(head.ok()) << head.error().message();
    EXPECT_TRUE(head->starts_with("HTTP/1.1 101 Switching Protocols\r\n"));
    auto rest = readUntil(c, "\n", carry);
    ASSERT_TRUE(rest.ok()) << rest.error().message();
    // The expected line is the 2-byte prefix, "abc", then "client:" and the subject name, up to
    // the first newline.
    EXPECT_EQ(*rest, std::string("\x00\x03", 2) + "abcclient:" + pki().clientName + "\n");

    // 70000 bytes exceed the 16384-byte chunk that one record takes, so Write sends them as 5
    // records.
    std::string frame(70000, 'f');  // more than one TLS record
    ASSERT_TRUE(c.Write(Scope(), frame).ok());
    frame += "|";
    ASSERT_TRUE(c.Write(Scope(), "|").ok());
    // The frame holds no '|', so the echo ends exactly at the marker, and a size of 70001 shows
    // every byte came back.
    auto echoed = readUntil(c, "|", carry);
    ASSERT_TRUE(echoed.ok()) << echoed.error().message();
    EXPECT_EQ(echoed->size(), frame.size());
    c.Close();
  }
}

TEST_F(TlsDialTest, LimitCoversAHandshakeThatNeverCompletes) {
  // A server without TLS accepts the TCP connection but never answers the handshake, so only the
  // limit can end the dial.
  TestServer server(pki(), {.mode = ServerMode::kNoTls});
  ManualClock clock;
  Result<std::unique_ptr<TlsConn>> result = Error("not run");
  std::jthread dialer([&] {
    result = DialTLSContext(Scope::Root(clock), "tcp", server.Address(), config());
  });
  ASSERT_TRUE(server.WaitForConnections(1));
  // Waiting for the dial's timer ensures that advancing the manual clock reaches it.
  ASSERT_TRUE(clock.WaitForTimers(1));
  // 14 s in, the timer is still pending; the final second at 879 fires it.
  clock.Advance(kTlsDialLimit - 1s);
  // Nothing gives up before the limit.
  EXPECT_EQ(clock.PendingTimers(), 1u);
  clock.Advance(1s);
  dialer.join();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().kind(), ErrorKind::kDeadlineExceeded) << result.error().message();
  // The limit is a whole number of seconds, so it is printed as "15s".
  EXPECT_NE(result.error().message().find("did not finish within 15s"), std::string::npos)
      << result.error().message();
  EXPECT_FALSE(IsBadCertificateError(result.error()));
}

TEST_F(TlsDialTest, ShortLimitAndCancelledScopeEndTheDialEarly) {
  TestServer server(pki(), {.mode = ServerMode::kNoTls});
  // With the real clock, 200 ms is not a whole number of seconds, so the message prints it as
  // "200ms".
  auto limited = DialTLSContext(Scope(), "tcp", server.Address(), config(), 200ms);
  ASSERT_FALSE(limited.ok());
  EXPECT_EQ(limited.error().kind(), ErrorKind::kDeadlineExceeded);
  // The given limit ended it, not the default one.
  EXPECT_NE(limited.error().message().find("did not finish within 200ms"), std::string::npos)
      << limited.error().message();

  // The canceller waits for the second connection, which is this dial's, before cancelling.
  // Because the scope itself ended, the error keeps kind kCancelled instead of becoming a time-out
  // of the dial.
  Scope scope = Scope().Child();
  std::jthread canceller([&] {
    if (server.WaitForConnections(2)) scope.Cancel();
  });
  auto cancelled = DialTLSContext(scope, "tcp", server.Address(), config());
  ASSERT_FALSE(cancelled.ok());
  EXPECT_EQ(cancelled.error().kind(), ErrorKind::kCancelled) << cancelled.error().message();
}

TEST_F(TlsDialTest, FailuresCarryTheirKind) {
  // The server is created only to take an address and is then destroyed, so dialing that address
  // is refused.
  auto dead = std::make_unique<TestServer>(pki());
  std::string deadAddress = dead->Address();
  dead.reset();

  struct Case {
    const char* name;
    TestServerOptions options;
    std::string address;  // empty: the server's
    std::string network;
    ErrorKind kind;
    const char* text;
  } cases[] = {
      {"untrusted CA", {.mode = ServerMode::kRawTls, .wrongCa = true}, "", "tcp", ErrorKind::kTls,
       "failed to verify certificate"},
      {"TLS 1.2 only", {.mode = ServerMode::kRawTls, .tls12Only = true}, "", "tcp",
       ErrorKind::kRemoteAlert, "remote error: tls: protocol version not supported"},
      {"no X25519", {.mode = ServerMode::kRawTls, .noX25519 = true}, "", "tcp",
       ErrorKind::kRemoteAlert, "remote error: tls: handshake failure"},
      {"refused", {.mode = ServerMode::kRawTls}, deadAddress, "tcp", ErrorKind::kNetwork,
       "refused"},
      {"name not in the certificate", {.mode = ServerMode::kRawTls, .wrongName = true}, "", "tcp",
       ErrorKind::kTls, "failed to verify certificate"},
      {"unknown network", {.mode = ServerMode::kRawTls}, "", "udp", ErrorKind::kInvalidArgument,
       "unknown network"},
      {"no port", {.mode = ServerMode::kRawTls}, "localhost", "tcp", ErrorKind::kInvalidArgument,
       "missing port"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server(pki(), c.options);
    std::string address = c.address.empty() ? server.Address() : c.address;
    auto conn = DialTLSContext(Scope(), c.network, address, config());
    ASSERT_FALSE(conn.ok());
    EXPECT_EQ(conn.error().kind(), c.kind) << conn.error().message();
    EXPECT_NE(conn.error().message().find(c.text), std::string::npos) << conn.error().message();
    // Failures that are not refusals of the client certificate must not be classed as
    // bad-certificate errors.
    EXPECT_FALSE(IsBadCertificateError(conn.error()));
  }
}

TEST_F(TlsDialTest, RejectedClientCertificateIsABadCertificateError) {
  struct Case {
    const char* name;
    TestServerOptions options;
    bool withCert;
    const char* alert;
  } cases[] = {
      {"rejected", {.mode = ServerMode::kRawTls, .rejectClientCert = true}, true,
       "remote error: tls: bad certificate"},
      {"missing", {.mode = ServerMode::kRawTls, .requireClientCert = true}, false,
       "remote error: tls: certificate required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server(pki(), c.options);
    // The handler's text is not expected on this connection; the read is meant to meet the alert
    // instead.
    server.HandleRaw([](RawTlsConn& conn) { conn.Write("never reached"); });
    // In TLS 1.3 the client finishes its handshake before the server judges its
    // certificate, so the alert may only show on the first read.
    Error err = firstFailure(server, c.withCert);
    EXPECT_EQ(err.kind(), ErrorKind::kRemoteAlert) << err.message();
    EXPECT_NE(err.message().find(c.alert), std::string::npos) << err.message();
    EXPECT_TRUE(IsBadCertificateError(err)) << err.message();
  }
}

// When a write meets the reset, the connection reads for up to 1 s to find an alert that is still
// waiting. If one is there, the error names the refusal; otherwise it stays a network failure.
TEST_F(TlsDialTest, RejectionWhoseResetMeetsTheFirstWriteIsStillARejection) {
  // The server sends its alert and resets at once, while the caller writes its first bytes:
  // now and then the write meets the reset before anything has been read.
  struct Case {
    const char* name;
    TestServerOptions options;
    bool badCertificate;
  } cases[] = {
      {"certificate required, then a reset",
       {.mode = ServerMode::kRawTls, .requireClientCert = true, .resetAfterFailedHandshake = true}, true},
      {"a reset without an alert", {.mode = ServerMode::kRawTls, .resetAfterHandshake = true}, false},
  };
  const std::string request = "GET /connection HTTP/1.1\r\nHost: broker\r\n\r\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server(pki(), c.options);
    server.HandleRaw([](RawTlsConn& conn) { conn.Write("never reached"); });
    // The write and the reset only sometimes meet first, so the sequence repeats 100 times to hit
    // both orders.
    for (int i = 0; i < 100; ++i) {
      // The second case dials without a certificate too, but that server resets without an alert,
      // so the error must not count as a bad certificate.
      Error err = firstFailure(server, false, request);
      ASSERT_EQ(IsBadCertificateError(err), c.badCertificate) << i << ": " << err.message();
    }
  }
}

// A server that does not read yet: TryWrite takes every chunk without waiting until the socket
// is full, then says it left bytes behind; Flush and the next Write send those first, so the
// server reads every chunk whole and in order.
TEST_F(TlsDialTest, TryWriteNeverWaitsAndWhatItLeftGoesOutFirst) {
  // 16000 bytes stay below the 16384-byte chunk, so each TryWrite encrypts its chunk as one
  // record.
  constexpr std::size_t kChunk = 16000;
  // Letters cycling a to z make a reordered or dropped chunk show up in the server's comparison.
  auto chunkOf = [](int i) { return std::string(kChunk, static_cast<char>('a' + i % 26)); };
  std::promise<int> written;
  std::shared_future<int> count = written.get_future().share();
  TestServer server(pki(), {.mode = ServerMode::kRawTls});
  // The server reads nothing until it learns the chunk count, so the socket fills and TryWrite has
  // to leave bytes behind.
  server.HandleRaw([&chunkOf, count](RawTlsConn& c) {
    int n = count.get();
    std::string expected;
    for (int i = 0; i < n; ++i) expected += chunkOf(i);
    expected += "|";
    auto got = c.ReadExact(expected.size(), qn::testing::kHangLimit);
    c.Write(got && *got == expected ? "same\n" : "different\n");
  });

  auto conn = DialTLSContext(Scope(), "tcp", server.Address(), config());
  ASSERT_TRUE(conn.ok()) << conn.error().message();
  TlsConn& c = **conn;
  int n = 0;
  bool leftBehind = false;
  // The cap of 20000 chunks, about 320 MB, bounds the loop if the socket never fills.
  while (!leftBehind && n < 20000) {
    std::string chunk = chunkOf(n++);
    auto all = c.TryWrite(std::span(reinterpret_cast<const std::uint8_t*>(chunk.data()), chunk.size()));
    ASSERT_TRUE(all.ok()) << all.error().message();
    leftBehind = !*all;
  }
  ASSERT_TRUE(leftBehind) << "the socket never ran full";
  written.set_value(n);
  // Flush sends the leftovers first, and the "|" written next follows them, so the server's
  // expected stream ends with the marker.
  ASSERT_TRUE(c.Flush(Scope().WithTimeout(qn::testing::kHangLimit)).ok());
  ASSERT_TRUE(c.Write(Scope().WithTimeout(qn::testing::kHangLimit), "|").ok());
  std::string carry;
  auto verdict = readUntil(c, "\n", carry);
  ASSERT_TRUE(verdict.ok()) << verdict.error().message();
  EXPECT_EQ(*verdict, "same\n");

}

TEST_F(TlsDialTest, CloseWakesABlockedReadAndPeerCloseIsEof) {
  TestServer server(pki(), {.mode = ServerMode::kRawTls});
  server.HandleRaw([](RawTlsConn& c) {
    auto cmd = c.ReadUntil("\n", qn::testing::kHangLimit);
    if (cmd && *cmd == "bye\n") {
      c.Write("later");
      c.Close();
      return;
    }
    // The one-byte read holds the connection open until the client closes it.
    c.Read(1, qn::testing::kHangLimit);  // holds the connection open until the client leaves
  });

  {
    auto conn = DialTLSContext(Scope(), "tcp", server.Address(), config());
    ASSERT_TRUE(conn.ok()) << conn.error().message();
    ASSERT_TRUE((*conn)->Write(Scope(), "bye\n").ok());
    std::string carry;
    auto got = readUntil(**conn, "later", carry);
    ASSERT_TRUE(got.ok()) << got.error().message();
    std::uint8_t buf[16];
    // The server closed after "later", so the next read reports kind kClosed.
    auto eof = (*conn)->Read(Scope().WithTimeout(qn::testing::kHangLimit), buf);
    ASSERT_FALSE(eof.ok());
    EXPECT_EQ(eof.error().kind(), ErrorKind::kClosed) << eof.error().message();
  }
  {
    auto conn = DialTLSContext(Scope(), "tcp", server.Address(), config());
    ASSERT_TRUE(conn.ok()) << conn.error().message();
    TlsConn* c = conn->get();
    Result<std::size_t> blocked = Error("not run");
    std::jthread reader([&] {
      std::uint8_t buf[16];
      // Without a deadline, only Close can end this read.
      blocked = c->Read(Scope(), buf);  // no deadline: only Close can end it
    });
    ASSERT_TRUE(c->Write(Scope(), "wait\n").ok());
    // The second connection means the server holds this dial's connection, so the read is waiting
    // when Close runs.
    ASSERT_TRUE(server.WaitForConnections(2));
    c->Close();
    reader.join();
    ASSERT_FALSE(blocked.ok());
    EXPECT_EQ(blocked.error().kind(), ErrorKind::kClosed) << blocked.error().message();
    // Once closed, writes fail with the closed error.
    EXPECT_FALSE(c->Write(Scope(), "x").ok());
  }
}

// "::1:443" fails because an unbracketed host may not contain a colon, "host:65536" exceeds 65535,
// "host:12a" has trailing characters, and ":443" has an empty host.
TEST(SplitHostPortTest, Forms) {
  struct Case {
    const char* in;
    bool ok;
    const char* host;
    std::uint16_t port;
  } cases[] = {
      {"broker.example.com:443", true, "broker.example.com", 443},
      {"127.0.0.1:8443", true, "127.0.0.1", 8443},
      {"[::1]:443", true, "::1", 443},
      {"::1:443", false, "", 0},
      {"host", false, "", 0},
      {"host:", false, "", 0},
      {"host:65536", false, "", 0},
      {"host:12a", false, "", 0},
      {":443", false, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = SplitHostPort(c.in);
    ASSERT_EQ(r.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(r->first, c.host);
      EXPECT_EQ(r->second, c.port);
    } else {
      EXPECT_EQ(r.error().kind(), ErrorKind::kInvalidArgument);
    }
  }
}

}  // namespace
}  // namespace qn::clientutil
