// Messages between a device and a relay, in the frame layout the broker uses (a type byte, a
// big-endian 16-bit payload length, the payload): their builders, the reader of the frames the
// relay sends on the TLS stream, and the decoding of the datagrams of the UDP relay channel.
// All decoding works in place on buffers the caller keeps, so a steady stream of data frames
// costs no allocation.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "internal/brokerprotocol/frame.h"
#include "internal/models/relay/relay.h"
#include "internal/util/ipc/scope.h"
#include "internal/util/types/uuid.h"

namespace qn::relayprotocol {

using brokerprotocol::kHeaderSize;
using brokerprotocol::MessageType;

// From the relay.
inline constexpr MessageType kRelayData = 1;
inline constexpr MessageType kRelayClientRegistered = 2;
inline constexpr MessageType kRelayRemovePeer = 3;
inline constexpr MessageType kRelayPacketCount = 4;
inline constexpr MessageType kRelayPongReply = 5;
inline constexpr MessageType kRelayUdpOffer = 6;

// To the relay.
inline constexpr MessageType kRelayUplinkData = 0x81;
inline constexpr MessageType kRelayAddPeer = 0x82;
inline constexpr MessageType kRelayPingRequest = 0x83;
inline constexpr MessageType kRelayUdpClosed = 0x84;

// The longest payload a relay may send, so that a whole frame fits 65530 bytes.
inline constexpr std::size_t kMaxRelayPayload = 65527;
inline constexpr std::size_t kMaxFrame = kHeaderSize + kMaxRelayPayload;
// An internal client id: the relay's 16-bit number for a peer, valid on one connection.
inline constexpr std::size_t kIdSize = 2;
// A data frame's header and id in front of the datagram.
inline constexpr std::size_t kDataOverhead = kHeaderSize + kIdSize;
// The longest WireGuard datagram an uplink frame carries.
inline constexpr std::size_t kMaxDatagram = kMaxFrame - kDataOverhead;
inline constexpr std::size_t kUuidSize = 16;
inline constexpr std::size_t kTokenSize = 16;

using Token = std::array<std::uint8_t, kTokenSize>;

// The capabilities the upgrade request announces: the UDP relay channel.
std::vector<models::relay::Capability> capabilities();
// The HTTP/1.1 upgrade request that opens a relay connection: "POST /" with the JSON body
// {"capabilities":["udp-relay"]} and the upgrade headers the broker's requests carry.
std::string BuildUpgradeRequest(std::string_view host, std::string_view key);

// One frame of the type with the payload (at most kMaxRelayPayload bytes; more is cut there).
std::vector<std::uint8_t> NewBytes(MessageType type, std::span<const std::uint8_t> payload = {});
std::array<std::uint8_t, kHeaderSize> NewPingBytes();
std::array<std::uint8_t, kHeaderSize> NewRelayStoppedBytes();
std::array<std::uint8_t, kHeaderSize + kUuidSize> NewAddPeerBytes(const Uuid& peer);
// Writes the header of an uplink data frame into frame[0..5): type, length (datagramSize + 2)
// and the internal client id; the datagram follows at frame + kDataOverhead.
void PutUplinkHeader(std::uint8_t* frame, std::uint16_t id, std::size_t datagramSize);

// Messages of the TLS stream, as the reader hands them over. Spans point into the reader's
// buffer and stay valid until its next call.
struct Data {
  std::uint16_t id = 0;
  std::span<const std::uint8_t> datagram;
};
// A data frame too short for an id and a datagram.
struct EmptyData {};
struct ClientRegistered {
  Uuid peer;
  std::uint16_t id = 0;
};
struct RemovePeer {
  std::uint16_t id = 0;
};
struct PacketCount {};
struct PongReply {};
struct UdpOffer {
  std::uint16_t port = 0;
  Token token{};
};
using Message = std::variant<Data, EmptyData, ClientRegistered, RemovePeer, PacketCount, PongReply, UdpOffer>;

// Why the stream cannot be read any further, in the lines the connection logs.
struct StreamEnd {
  std::string error;  // at error level
  std::string debug;  // at debug level after it; empty when there is none
};

// Reads the relay's frames from the TLS stream into one buffer of its own. Frames of types it
// does not handle, and payloads in frames that carry none (types 4 and 5), are skipped by their
// length, so the next frame is always found where it begins.
class StreamReader {
 public:
  explicit StreamReader(brokerprotocol::BufferedReader& in);
  // The next message, or false when the stream ends (end says why).
  bool Next(const Scope& scope, Message& out, StreamEnd& end);

 private:
  bool readPayload(const Scope& scope, MessageType type, std::size_t length, StreamEnd& end);
  bool skip(const Scope& scope, std::size_t length, StreamEnd& end);
  brokerprotocol::BufferedReader& in_;
  std::unique_ptr<std::uint8_t[]> buffer_;
};

// One datagram of the UDP relay channel.
struct ChannelDatagram {
  enum class Kind {
    kData,            // id and datagram are set
    kPong,
    kIgnored,         // another type, or a data frame too short for an id
    kTooShort,        // shorter than a header
    kLengthMismatch,  // size is not the header's length plus 3
  };
  Kind kind = Kind::kIgnored;
  std::uint16_t id = 0;
  std::span<const std::uint8_t> datagram;
  std::uint16_t headerLength = 0;  // for kLengthMismatch
};
// bytes: the datagram as received; size: its whole size as the socket reported it (larger
// than bytes when the buffer took only its head).
ChannelDatagram ParseChannelDatagram(std::span<const std::uint8_t> bytes, std::size_t size);

}  // namespace qn::relayprotocol
