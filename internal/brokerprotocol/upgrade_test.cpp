/*
 * Checks the exact request bytes and the shape of the upgrade key. It also checks the
 * response-head parser: it stops at the empty line and leaves the frame behind it for ReadFrame,
 * it fails malformed or oversized heads with fixed texts, and it ends reading on a cancelled
 * scope. The last test checks the JSON of the peering request body.
 */
#include "internal/brokerprotocol/upgrade.h"

#include <algorithm>
#include <memory>
#include <set>

#include <gtest/gtest.h>

#include "internal/brokerprotocol/peering.h"
#include "internal/util/json/codec.h"
#include "internal/util/types/base64.h"

namespace qn::brokerprotocol {
namespace {


// Content-Length 14 is the length of the body {"Port":51820}.
TEST(UpgradeRequest, BytesOnTheWire) {
  EXPECT_EQ(BuildUpgradeRequest("broker.example:443", "/classify", "dGhlIHNhbXBsZSBub25jZQ==", R"({"Port":51820})"),
            "POST /classify HTTP/1.1\r\n"
            "Host: broker.example:443\r\n"
            "User-Agent: qnManagerService\r\n"
            "Content-Length: 14\r\n"
            "Connection: Upgrade\r\n"
            "Sec-Websocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
            "Sec-Websocket-Protocol: chat\r\n"
            "Sec-Websocket-Version: 13\r\n"
            "Upgrade: websocket\r\n"
            "\r\n"
            R"({"Port":51820})");
  // An empty body gives Content-Length 0, and the request ends right after the blank line.
  EXPECT_EQ(BuildUpgradeRequest("10.0.0.1:8443", "/connection", "k", ""),
            "POST /connection HTTP/1.1\r\nHost: 10.0.0.1:8443\r\nUser-Agent: qnManagerService\r\nContent-Length: 0\r\n"
            "Connection: Upgrade\r\nSec-Websocket-Key: k\r\nSec-Websocket-Protocol: chat\r\n"
            "Sec-Websocket-Version: 13\r\nUpgrade: websocket\r\n\r\n");
  EXPECT_EQ(BuildRequest("broker.example:443", "/update", "{}"),
            "POST /update HTTP/1.1\r\nHost: broker.example:443\r\nUser-Agent: qnManagerService\r\n"
            "Content-Length: 2\r\n\r\n{}");
}

// 16 raw bytes encode to 24 base64 characters including padding; eight calls are expected to give
// eight different keys.
TEST(UpgradeRequest, KeyIsSixteenBytesInBase64AndChangesEachTime) {
  std::set<std::string> seen;
  for (int i = 0; i < 8; ++i) {
    std::string key = NewWebSocketKey();
    ASSERT_EQ(key.size(), 24u);
    auto raw = Base64Decode(key);
    ASSERT_TRUE(raw.has_value());
    EXPECT_EQ(raw->size(), 16u);
    seen.insert(key);
  }
  EXPECT_EQ(seen.size(), 8u);
}

TEST(ResponseHead, StatusAndHeadersUpToTheEmptyLineAndNothingBeyond) {
  // A SetNatType frame of type 6 with a 3-byte payload, placed after each head to show that the
  // parser reads no further than the head.
  const std::string frame("\x06\x00\x03\x02\x9c\x40", 6);
  struct Case {
    const char* name;
    std::string stream;
    int status;
    std::string reason;
    std::size_t headers;
  } cases[] = {
      {"upgrade then a frame", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n" + frame,
       101, "Switching Protocols", 2},
      {"bare line feeds", "HTTP/1.1 424 Failed Dependency\nContent-Length: 0\n\n" + frame, 424, "Failed Dependency", 1},
      {"no reason phrase", "HTTP/1.0 200\r\n\r\n" + frame, 200, "", 0},
      {"header value with blanks", "HTTP/1.1 503 Service Unavailable\r\nRetry-After:   3  \r\n\r\n" + frame, 503,
       "Service Unavailable", 1},
  };
  // Chunks of 1 split every line, including the CRLF pair, across separate source reads.
  for (std::size_t chunk : {std::size_t{1}, std::size_t{4096}}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " in pieces of " + std::to_string(chunk));
      BufferedReader reader(FromBytes(c.stream, chunk));
      auto head = ReadResponseHead(Scope(), reader);
      ASSERT_TRUE(head.ok()) << head.error().Text();
      EXPECT_EQ(head->status, c.status);
      EXPECT_EQ(head->reason, c.reason);
      EXPECT_EQ(head->headers.size(), c.headers);
      // The frame after the head is still there for the frame reader.
      auto m = ReadFrame(Scope(), reader, kMaxBrokerPayload);
      ASSERT_TRUE(m.ok()) << m.error().Text();
      EXPECT_EQ(m->header.mType, kSetNatType);
      EXPECT_EQ(m->data.size(), 3u);
    }
  }
  // Checks separately that "   3  " is stored as "3" under the name as sent.
  BufferedReader reader(FromBytes("HTTP/1.1 503 Service Unavailable\r\nRetry-After:   3  \r\n\r\n", 4096));
  auto head = ReadResponseHead(Scope(), reader);
  ASSERT_TRUE(head.ok());
  EXPECT_EQ(head->headers.at(0), (std::pair<std::string, std::string>{"Retry-After", "3"}));
}

// "HTTP/1.1 20" is 11 characters, below the 12-character minimum. Each "X-A: b\r\n" line is 8
// bytes, so 3000 of them give 24000 bytes, past the 16384-byte default. The 20000-byte header line
// exceeds the allowance inside ReadLine instead.
TEST(ResponseHead, MalformedOrEndlessHeadsFail) {
  struct Case {
    const char* name;
    std::string stream;
    std::string text;
  } cases[] = {
      {"not HTTP/1", "HTTP/2 200 OK\r\n\r\n", "malformed HTTP response: bad status line"},
      {"status too short", "HTTP/1.1 20\r\n\r\n", "malformed HTTP response: bad status line"},
      {"status not a number", "HTTP/1.1 2x0 OK\r\n\r\n", "malformed HTTP response: bad status code"},
      {"status run into the reason", "HTTP/1.1 2000K\r\n\r\n", "malformed HTTP response: bad status code"},
      {"header without colon", "HTTP/1.1 101 Switching\r\nUpgrade websocket\r\n\r\n",
       "malformed HTTP response: bad header line"},
      {"stream ends in the head", "HTTP/1.1 101 Switching\r\nUpgr", "EOF"},
      {"nothing at all", "", "EOF"},
      {"one endless header", "HTTP/1.1 101 x\r\nX-Pad: " + std::string(20000, 'a') + "\r\n\r\n",
       "response head larger than 16384 bytes"},
      {"endless short headers", "HTTP/1.1 101 x\r\n" + [] {
         std::string s;
         for (int i = 0; i < 3000; ++i) s += "X-A: b\r\n";
         return s;
       }() + "\r\n",
       "response head larger than 16384 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BufferedReader reader(FromBytes(c.stream, 4096));
    auto head = ReadResponseHead(Scope(), reader);
    ASSERT_FALSE(head.ok());
    EXPECT_EQ(head.error().Text(), c.text);
  }
}

// The source returns the scope's own error once the scope is done, so the failure must come back
// with kCancelled rather than the "unexpected read" error.
TEST(ResponseHead, ReadsEndWithTheirScope) {
  Scope scope;
  BufferedReader reader([](const Scope& s, std::span<std::uint8_t>) -> Result<std::size_t> {
    // The source honours the scope it is handed, as the TLS connection does.
    if (s.Done()) return s.Err().error();
    return Error("unexpected read", ErrorKind::kIo);
  });
  Scope ended = scope.Child();
  ended.Cancel();
  auto head = ReadResponseHead(ended, reader);
  ASSERT_FALSE(head.ok());
  EXPECT_TRUE(head.error().HasKind(ErrorKind::kCancelled));
}

// Gives a Uuid whose first byte is 0xAA and whose last byte is last, so that its text ends in that
// number.
models::PeerConfig peer(std::uint8_t last) {
  std::array<std::uint8_t, 16> b{};
  b[0] = 0xAA;
  b[15] = last;
  models::PeerConfig p;
  p.Id = Uuid(b);
  return p;
}

// The absent record between the two peers is skipped, and the remaining peers keep the
// configuration's order: 2, then 1.
TEST(PeeringRequestBody, CarriesTunnelAddressAddressesAndPeersInOrder) {
  models::ClientConfig withPeers;
  withPeers.IpAddress = "100.64.0.7";
  withPeers.Peers.emplace_back(peer(2));
  withPeers.Peers.emplace_back(std::nullopt);
  withPeers.Peers.emplace_back(peer(1));
  std::vector<models::Address> addresses = {models::TranslateAddress("192.168.1.10/24")};

  models::ClientConfig bare;
  // An address that does not parse leaves TunnelIP empty; with no peers and no addresses, the JSON
  // shows "" for TunnelIP, [] for Addresses and null for Peers.
  bare.IpAddress = "not-an-address";
  struct Case {
    const char* name;
    PeeringRequest request;
    std::string json;
  } cases[] = {
      {"peers and an address", NewPeeringRequest(withPeers, addresses),
       R"({"TunnelIP":"100.64.0.7","Addresses":[{"IP":"192.168.1.10","Network":{"IP":"192.168.1.0","Mask":"////AA=="}}],)"
       R"("Peers":["aa000000-0000-0000-0000-000000000002","aa000000-0000-0000-0000-000000000001"]})"},
      {"no address, no peers", NewPeeringRequest(bare, {}), R"({"TunnelIP":"","Addresses":[],"Peers":null})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto text = json::Marshal(c.request);
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(*text, c.json);
  }
}

}  // namespace
}  // namespace qn::brokerprotocol
