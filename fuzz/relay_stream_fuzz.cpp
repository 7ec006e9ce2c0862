// The frames a relay sends on the TLS stream, cut into the pieces that reads return, against
// the message table read independently here: each frame gives the message its type and length
// say (a datagram exactly as sent), frames of other types are skipped, and the reader ends
// exactly where the table says the connection must end.
#include <optional>
#include <string>
#include <variant>

#include "fuzz/fuzz_check.h"
#include "internal/relayprotocol/relayprotocol.h"

namespace {

using namespace qn;
namespace rp = relayprotocol;

// Reads a big-endian 16-bit value from the two bytes at at and at+1, so the caller must first
// check that both are inside s. Each byte is cast to unsigned char before the shift so that a byte
// above 0x7F is not sign-extended; bytes 0x01 0x02 give 258.
std::uint16_t be16(std::string_view s, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(s[at]) << 8 | static_cast<unsigned char>(s[at + 1]));
}

// Views a byte span as text, so that decoded fields can be compared directly with string_view
// slices of the stream.
std::string_view bytes(std::span<const std::uint8_t> s) { return {reinterpret_cast<const char*>(s.data()), s.size()}; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::CutStream cut(data, size, 70000);
  fuzz::PieceReader pieces(cut);
  // The reader pulls its bytes from the cut pieces. An exhausted reader is turned into a kClosed
  // error, because BufferedReader::fill treats a source that returns zero bytes as an I/O fault,
  // not as the end.
  brokerprotocol::BufferedReader reader(
      [&](const Scope&, std::span<std::uint8_t> out) -> Result<std::size_t> {
        if (std::size_t n = pieces.Read(out)) return n;
        return Error("EOF", ErrorKind::kClosed);
      },
      4096);
  rp::StreamReader stream(reader);
  // The table walks the same bytes on its own, consuming one frame per step in step with the
  // reader.
  std::string_view rest = cut.stream;
  Scope scope;
  for (;;) {
    // What the table expects of the next frame that is not skipped.
    std::optional<std::string> end;
    std::uint8_t type = 0;
    std::string_view payload;
    // Skips frames of unknown types and stops at the next frame the reader must return, or at the
    // point where the stream must end.
    for (;;) {
      // With fewer than three bytes there is no whole header, so the reader fails on the read
      // itself; "read" accepts any error line.
      if (rest.size() < 3) {
        end = "read";
        break;
      }
      type = static_cast<std::uint8_t>(rest[0]);
      std::size_t length = be16(rest, 1);
      // The limit is checked before the exact sizes, so an oversized frame of type 2, 3 or 6 still
      // ends the stream with this line.
      if (length > rp::kMaxRelayPayload) {
        end = "Message with unexpected length received";
        break;
      }
      // Types 2 and 6 must be exactly 18 bytes long and type 3 exactly 2; any other length ends
      // the stream.
      bool exact = type == 2 || type == 3 || type == 6;
      std::size_t want = type == 3 ? 2 : 18;
      if (exact && length != want) {
        end = "Message received with unexpected length";
        break;
      }
      if (rest.size() < 3 + length) {
        end = "read";
        break;
      }
      payload = rest.substr(3, length);
      rest.remove_prefix(3 + length);
      // Frames of a type outside 1 to 6 are consumed and skipped here, as the reader is expected
      // to skip them.
      if (type >= 1 && type <= 6) break;
    }

    rp::Message m;
    rp::StreamEnd why;
    bool got = stream.Next(scope, m, why);
    // Where the table expects an end, Next must return false with a non-empty line; only the two
    // length errors fix its exact text.
    if (end) {
      QN_FUZZ_CHECK(!got, "a message where the stream must end");
      if (*end != "read") QN_FUZZ_CHECK(why.error == *end, "the stream ends with another line");
      QN_FUZZ_CHECK(!why.error.empty(), "a stream end without a line");
      return 0;
    }
    QN_FUZZ_CHECK(got, "the stream ends before a whole frame");
    switch (type) {
      case 1:
        // A data frame of 0 to 2 bytes carries no datagram. From 3 bytes on, the first two are the
        // id and the rest is the datagram.
        if (payload.size() < 3) {
          QN_FUZZ_CHECK(std::holds_alternative<rp::EmptyData>(m), "a short data frame is not empty data");
        } else {
          auto* d = std::get_if<rp::Data>(&m);
          QN_FUZZ_CHECK(d != nullptr, "a data frame is another message");
          QN_FUZZ_CHECK(d->id == be16(payload, 0), "a data frame with another id");
          QN_FUZZ_CHECK(bytes(d->datagram) == payload.substr(2), "a datagram other than the one sent");
        }
        break;
      case 2: {
        auto* r = std::get_if<rp::ClientRegistered>(&m);
        QN_FUZZ_CHECK(r != nullptr, "a registration is another message");
        // A registration is the 16-byte peer followed by the 2-byte id.
        QN_FUZZ_CHECK(bytes(r->peer.Bytes()) == payload.substr(0, 16) && r->id == be16(payload, 16),
                      "a registration of another peer or id");
        break;
      }
      case 3: {
        auto* r = std::get_if<rp::RemovePeer>(&m);
        QN_FUZZ_CHECK(r != nullptr && r->id == be16(payload, 0), "a removal of another id");
        break;
      }
      case 4:
        QN_FUZZ_CHECK(std::holds_alternative<rp::PacketCount>(m), "a packet count is another message");
        break;
      case 5:
        QN_FUZZ_CHECK(std::holds_alternative<rp::PongReply>(m), "a pong is another message");
        break;
      case 6: {
        auto* o = std::get_if<rp::UdpOffer>(&m);
        QN_FUZZ_CHECK(o != nullptr && o->port == be16(payload, 0) && bytes(o->token) == payload.substr(2),
                      "an offer of another port or token");
        break;
      }
    }
  }
}
