/*
 * Tests the relay protocol by feeding hand-built byte strings to StreamReader and
 * ParseChannelDatagram and comparing the results as text. It also checks the builders and the
 * upgrade request byte for byte. Frames are made with the local frame and be16 helpers, so the
 * bytes each case expects stay visible in the case itself.
 */
#include "internal/relayprotocol/relayprotocol.h"

#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace qn::relayprotocol {
namespace {

// Writes a type byte, a big-endian 16-bit length and the payload; for example, frame(3, "ab") is
// 03 00 02 'a' 'b'.
std::string frame(std::uint8_t type, const std::string& payload) {
  std::string out;
  out += static_cast<char>(type);
  out += static_cast<char>(payload.size() >> 8);
  out += static_cast<char>(payload.size() & 0xFF);
  return out + payload;
}

std::string be16(std::uint16_t v) { return {static_cast<char>(v >> 8), static_cast<char>(v & 0xFF)}; }

const Uuid kPeer = *Uuid::Parse("0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0");

// The UUID's 16 raw bytes, as a registration or add-peer frame carries them.
std::string uuid16(const Uuid& id) { return std::string(reinterpret_cast<const char*>(id.Bytes().data()), 16); }

// Every message of a stream as text, and how it ended.
std::vector<std::string> readAll(const std::string& stream, std::size_t chunk = 7) {
  // chunk is passed on to FromBytes; readAll calls Next until it returns false and ends the list
  // with that end line.
  brokerprotocol::BufferedReader in(brokerprotocol::FromBytes(stream, chunk));
  StreamReader reader(in);
  std::vector<std::string> out;
  Scope scope;
  for (;;) {
    Message m;
    StreamEnd end;
    if (!reader.Next(scope, m, end)) {
      // The debug line follows after " / " only when there is one, so a single list shows both log
      // lines.
      out.push_back("end: " + end.error + (end.debug.empty() ? "" : " / " + end.debug));
      return out;
    }
    out.push_back(std::visit(
        [](const auto& v) -> std::string {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, Data>) {
            return fmt::format("data {} '{}'", v.id, std::string(v.datagram.begin(), v.datagram.end()));
          } else if constexpr (std::is_same_v<T, EmptyData>) {
            return "empty data";
          } else if constexpr (std::is_same_v<T, ClientRegistered>) {
            return fmt::format("registered {} {}", v.peer.String(), v.id);
          } else if constexpr (std::is_same_v<T, RemovePeer>) {
            return fmt::format("remove {}", v.id);
          } else if constexpr (std::is_same_v<T, PacketCount>) {
            return "packet count";
          } else if constexpr (std::is_same_v<T, PongReply>) {
            return "pong";
          } else {
            // Only the first token byte is printed, which is enough to tell that the token was
            // copied.
            return fmt::format("offer {} {}", v.port, v.token[0]);
          }
        },
        m));
  }
}

TEST(StreamReader, ReadsEachMessageAndEndsWithTheLinesTheConnectionLogs) {
  // Sixteen bytes of 7, so the offer case prints a token byte of 7.
  std::string token(16, '\x07');
  // Each wrong-length case fails before its payload is read. In the removal cut to 4 bytes, only 1
  // of the 2 payload bytes arrives; type 3 is neither data nor registration, so the end keeps its
  // EOF text plus the byte counts. The type 255 frame wraps a whole data frame, which is skipped
  // as payload and never parsed.
  struct Case {
    const char* name;
    std::string stream;
    std::vector<std::string> want;
  } cases[] = {
      {"data", frame(1, be16(0x0102) + "wg!"), {"data 258 'wg!'", "end: EOF"}},
      {"data too short for a datagram", frame(1, be16(7)), {"empty data", "end: EOF"}},
      {"registration", frame(2, uuid16(kPeer) + be16(9)), {"registered " + kPeer.String() + " 9", "end: EOF"}},
      {"registration of 17 bytes", frame(2, std::string(17, 'x')), {"end: Message received with unexpected length"}},
      {"removal", frame(3, be16(4)), {"remove 4", "end: EOF"}},
      {"removal of 3 bytes", frame(3, "abc"), {"end: Message received with unexpected length"}},
      {"offer", frame(6, be16(40000) + token), {"offer 40000 7", "end: EOF"}},
      {"offer of 17 bytes", frame(6, std::string(17, 'x')), {"end: Message received with unexpected length"}},
      // Types 4 and 5 carry no payload; one that comes anyway is skipped, not taken for frames.
      {"count and pong with stray payloads",
       frame(4, "\x01\x00\x05") + frame(5, "zz") + frame(1, be16(1) + "a"),
       {"packet count", "pong", "data 1 'a'", "end: EOF"}},
      {"ignored types are skipped by their length",
       frame(0, std::string(300, '\x01')) + frame(7, "") + frame(255, frame(1, be16(2) + "no")) +
           frame(1, be16(3) + "yes"),
       {"data 3 'yes'", "end: EOF"}},
      {"a length beyond the relay's limit", frame(1, std::string(65528, 'x')),
       {"end: Message with unexpected length received"}},
      {"the longest payload of an ignored type", frame(7, std::string(65527, 'q')) + frame(5, ""),
       {"pong", "end: EOF"}},
      {"end of stream inside a data frame", frame(1, be16(1) + "abcdef").substr(0, 6),
       {"end: Got EOF during read, closing connection to relay for restart"}},
      {"end of stream inside a registration", frame(2, uuid16(kPeer) + be16(1)).substr(0, 10),
       {"end: Got EOF during read, closing connection to relay for restart"}},
      {"end of stream inside a removal", frame(3, be16(1)).substr(0, 4),
       {"end: EOF / Expected message length: 2, but received 1 bytes"}},
      {"end of stream inside a header", std::string("\x01\x00", 2), {"end: EOF"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The values 1, 7 and 70000 are passed as chunk to FromBytes, and each case must give the same
    // list for all three.
    for (std::size_t chunk : {1, 7, 70000}) {
      SCOPED_TRACE(chunk);
      EXPECT_EQ(readAll(c.stream, chunk), c.want);
    }
  }
}

TEST(Frames, BuildersWriteTheBytesTheRelayExpects) {
  auto add = NewAddPeerBytes(kPeer);
  // Type 0x82, length 0x0010, then the peer's 16 bytes.
  EXPECT_EQ(std::string(add.begin(), add.end()), std::string("\x82\x00\x10", 3) + uuid16(kPeer));
  auto ping = NewPingBytes();
  EXPECT_EQ(std::string(ping.begin(), ping.end()), std::string("\x83\x00\x00", 3));
  auto stopped = NewRelayStoppedBytes();
  EXPECT_EQ(std::string(stopped.begin(), stopped.end()), std::string("\x84\x00\x00", 3));
  std::string payload = "abc";
  // NewBytes with a 3-byte payload gives the type, then 00 03, then the payload.
  auto bytes = NewBytes(kRelayUplinkData, std::span(reinterpret_cast<const std::uint8_t*>(payload.data()), 3));
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), std::string("\x81\x00\x03", 3) + "abc");

  std::uint8_t head[5];
  PutUplinkHeader(head, 0xBEEF, 1420);
  EXPECT_EQ(std::string(head, head + 5), std::string("\x81\x05\x8e\xbe\xef", 5));  // 1422 = 0x058e
}

// Content-Length 30 is the size of the JSON body {"capabilities":["udp-relay"]}.
TEST(Frames, UpgradeRequestCarriesTheHostAsConfiguredAndTheCapabilities) {
  std::string key = "AAAAAAAAAAAAAAAAAAAAAA==";
  EXPECT_EQ(BuildUpgradeRequest("relay.example:443", key),
            "POST / HTTP/1.1\r\n"
            "Host: relay.example:443\r\n"
            "User-Agent: qnManagerService\r\n"
            "Content-Length: 30\r\n"
            "Connection: Upgrade\r\n"
            "Sec-Websocket-Key: AAAAAAAAAAAAAAAAAAAAAA==\r\n"
            "Sec-Websocket-Protocol: chat\r\n"
            "Sec-Websocket-Version: 13\r\n"
            "Upgrade: websocket\r\n"
            "\r\n"
            "{\"capabilities\":[\"udp-relay\"]}");
}

// Each case gives the datagram's bytes and, when size is non-zero, a larger reported size, as when
// the socket buffer held only the head of the datagram.
TEST(ChannelDatagram, EachDatagramIsJudgedBySizeAndHeader) {
  using K = ChannelDatagram::Kind;
  struct Case {
    const char* name;
    std::string bytes;
    std::size_t size;  // as the socket reported it; 0: the bytes' size
    K kind;
    std::uint16_t id = 0;
    std::string datagram = "";
    std::uint16_t headerLength = 0;
  } cases[] = {
      {"data", frame(1, be16(0x0a0b) + "wireguard"), 0, K::kData, 0x0a0b, "wireguard"},
      {"data with only an id", frame(1, be16(3)), 0, K::kData, 3, ""},
      {"data too short for an id", frame(1, "x"), 0, K::kIgnored},
      {"pong", frame(5, ""), 0, K::kPong},
      {"another type", frame(4, ""), 0, K::kIgnored},
      {"shorter than a header", std::string("\x01\x00", 2), 0, K::kTooShort},
      {"ten bytes whose header says nine", std::string("\x01\x00\x09", 3) + "abcdefg", 0, K::kLengthMismatch, 0, "", 9},
      {"header longer than the datagram", std::string("\x01\x00\x09", 3) + "ab", 0, K::kLengthMismatch, 0, "", 9},
      {"cut by the buffer", frame(1, be16(1) + "abcdef"), 100, K::kLengthMismatch, 0, "", 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(c.bytes.data()), c.bytes.size());
    // Example: "ten bytes whose header says nine" reports a size of 10, which is not 9 + 3, so the
    // result is kLengthMismatch with headerLength 9.
    auto d = ParseChannelDatagram(bytes, c.size == 0 ? c.bytes.size() : c.size);
    EXPECT_EQ(d.kind, c.kind);
    // id and datagram are compared only for kData, and headerLength only for kLengthMismatch, the
    // kinds the header documents them for.
    if (d.kind == K::kData) {
      EXPECT_EQ(d.id, c.id);
      EXPECT_EQ(std::string(d.datagram.begin(), d.datagram.end()), c.datagram);
    }
    if (d.kind == K::kLengthMismatch) {
      EXPECT_EQ(d.headerLength, c.headerLength);
    }
  }
}

}  // namespace
}  // namespace qn::relayprotocol
