/*
 * Builds the frames a device sends to a relay and decodes the ones it receives. Outgoing frames
 * come from small builders that write the type, the big-endian length and the payload.
 * StreamReader pulls frames off the TLS stream through a BufferedReader into one buffer of
 * kMaxFrame bytes, so each payload lands right after the header just read and decoded messages are
 * views into that buffer. ParseChannelDatagram judges each UDP datagram on its own and keeps no
 * state between calls.
 */
#include "internal/relayprotocol/relayprotocol.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "internal/brokerprotocol/upgrade.h"
#include "internal/util/json/json.h"

namespace qn::relayprotocol {

using brokerprotocol::ByteToUint16;
using brokerprotocol::Uint16ToByte;

std::vector<models::relay::Capability> capabilities() { return {models::relay::kCapabilityUdpRelay}; }

std::string BuildUpgradeRequest(std::string_view host, std::string_view key) {
  return brokerprotocol::BuildUpgradeRequest(host, "/", key,
                                             json::StructToBytes(models::relay::Request{capabilities()}));
}

std::vector<std::uint8_t> NewBytes(MessageType type, std::span<const std::uint8_t> payload) {
  // A longer payload is cut to kMaxRelayPayload, so the length always fits the 16-bit field; for
  // example, 70000 bytes go out as 65527.
  payload = payload.first(std::min(payload.size(), kMaxRelayPayload));
  auto len = Uint16ToByte(static_cast<std::uint16_t>(payload.size()));
  std::vector<std::uint8_t> out;
  out.reserve(kHeaderSize + payload.size());
  out.push_back(type);
  out.push_back(len[0]);
  out.push_back(len[1]);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

std::array<std::uint8_t, kHeaderSize> NewPingBytes() { return {kRelayPingRequest, 0, 0}; }

std::array<std::uint8_t, kHeaderSize> NewRelayStoppedBytes() { return {kRelayUdpClosed, 0, 0}; }

std::array<std::uint8_t, kHeaderSize + kUuidSize> NewAddPeerBytes(const Uuid& peer) {
  // The length field holds 0 and 16 (the UUID's size) in big-endian order.
  std::array<std::uint8_t, kHeaderSize + kUuidSize> out{kRelayAddPeer, 0, static_cast<std::uint8_t>(kUuidSize)};
  std::memcpy(out.data() + kHeaderSize, peer.Bytes().data(), kUuidSize);
  return out;
}

void PutUplinkHeader(std::uint8_t* frame, std::uint16_t id, std::size_t datagramSize) {
  // The length also counts the 2-byte id, so a 1420-byte datagram gives a length of 1422.
  auto len = Uint16ToByte(static_cast<std::uint16_t>(datagramSize + kIdSize));
  auto idBytes = Uint16ToByte(id);
  frame[0] = kRelayUplinkData;
  frame[1] = len[0];
  frame[2] = len[1];
  frame[3] = idBytes[0];
  frame[4] = idBytes[1];
}

namespace {

// Only a closed error whose text is exactly "EOF" counts here; any other way of closing takes the
// general message.
bool isEof(const Error& e) { return e.kind() == ErrorKind::kClosed && e.Text() == "EOF"; }

}  // namespace

StreamReader::StreamReader(brokerprotocol::BufferedReader& in) : in_(in), buffer_(new std::uint8_t[kMaxFrame]) {}

// Reads the payload into the buffer right after the header, where Next reads it through p. An end
// of stream inside a data or registration frame gives the restart line with no debug line; any
// other failure adds how many of the expected bytes arrived.
bool StreamReader::readPayload(const Scope& scope, MessageType type, std::size_t length, StreamEnd& end) {
  std::size_t filled = 0;
  auto st = in_.ReadFull(scope, std::span(buffer_.get() + kHeaderSize, length), &filled);
  if (st.ok()) return true;
  if ((type == kRelayData || type == kRelayClientRegistered) && isEof(st.error())) {
    end = {"Got EOF during read, closing connection to relay for restart", ""};
  } else {
    end = {st.error().Text(), fmt::format("Expected message length: {}, but received {} bytes", length, filled)};
  }
  return false;
}

// Reads a payload that nobody uses into the same buffer. Next has already capped length at
// kMaxRelayPayload, so it always fits.
bool StreamReader::skip(const Scope& scope, std::size_t length, StreamEnd& end) {
  if (length == 0) return true;
  std::size_t filled = 0;
  auto st = in_.ReadFull(scope, std::span(buffer_.get() + kHeaderSize, length), &filled);
  if (st.ok()) return true;
  end = {st.error().Text(), fmt::format("Expected message length: {}, but received {} bytes", length, filled)};
  return false;
}

bool StreamReader::Next(const Scope& scope, Message& out, StreamEnd& end) {
  for (;;) {
    std::uint8_t* head = buffer_.get();
    if (auto st = in_.ReadFull(scope, std::span(head, kHeaderSize)); !st.ok()) {
      end = {st.error().Text(), ""};
      return false;
    }
    MessageType type = head[0];
    std::size_t length = ByteToUint16(head + 1);
    // The length is checked before any payload is read, so the buffer can never overflow; a length
    // of 65528 ends the stream.
    if (length > kMaxRelayPayload) {
      end = {"Message with unexpected length received", ""};
      return false;
    }
    const std::uint8_t* p = head + kHeaderSize;
    // The length is checked before reading, so a frame of the wrong length ends the stream with
    // its payload still unread.
    auto exactly = [&](std::size_t want) {
      if (length == want) return true;
      end = {"Message received with unexpected length", ""};
      return false;
    };
    switch (type) {
      case kRelayData:
        if (!readPayload(scope, type, length, end)) return false;
        // Payloads of 0 to 2 bytes give EmptyData, while exactly 3 bytes give an id and a one-byte
        // datagram.
        if (length < kIdSize + 1) {
          out = EmptyData{};
        } else {
          out = Data{ByteToUint16(p), std::span<const std::uint8_t>(p + kIdSize, length - kIdSize)};
        }
        return true;
      case kRelayClientRegistered: {
        if (!exactly(kUuidSize + kIdSize) || !readPayload(scope, type, length, end)) return false;
        std::array<std::uint8_t, kUuidSize> id{};
        std::memcpy(id.data(), p, kUuidSize);
        out = ClientRegistered{Uuid(id), ByteToUint16(p + kUuidSize)};
        return true;
      }
      case kRelayRemovePeer:
        if (!exactly(kIdSize) || !readPayload(scope, type, length, end)) return false;
        out = RemovePeer{ByteToUint16(p)};
        return true;
      case kRelayPacketCount:
      case kRelayPongReply:
        if (!skip(scope, length, end)) return false;
        if (type == kRelayPacketCount) {
          out = PacketCount{};
        } else {
          out = PongReply{};
        }
        return true;
      case kRelayUdpOffer: {
        if (!exactly(kIdSize + kTokenSize) || !readPayload(scope, type, length, end)) return false;
        UdpOffer offer{ByteToUint16(p), {}};
        std::memcpy(offer.token.data(), p + kIdSize, kTokenSize);
        out = offer;
        return true;
      }
      default:
        // Unknown types are drained by their length and the loop reads the next header, so the
        // caller never sees them.
        if (!skip(scope, length, end)) return false;
        continue;
    }
  }
}

ChannelDatagram ParseChannelDatagram(std::span<const std::uint8_t> bytes, std::size_t size) {
  ChannelDatagram d;
  if (size < kHeaderSize || bytes.size() < kHeaderSize) {
    d.kind = ChannelDatagram::Kind::kTooShort;
    return d;
  }
  d.headerLength = ByteToUint16(bytes.data() + 1);
  // Example: 11 bytes reported as 100, with a header length of 8, give kLengthMismatch because 100
  // is not 8 + 3.
  if (size != std::size_t{d.headerLength} + kHeaderSize || bytes.size() < size) {
    d.kind = ChannelDatagram::Kind::kLengthMismatch;
    return d;
  }
  switch (bytes[0]) {
    case kRelayData:
      // A length under 2 leaves kind at its default kIgnored; a length of exactly 2 gives kData
      // with an empty datagram.
      if (d.headerLength < kIdSize) return d;
      d.kind = ChannelDatagram::Kind::kData;
      d.id = ByteToUint16(bytes.data() + kHeaderSize);
      d.datagram = bytes.subspan(kDataOverhead, d.headerLength - kIdSize);
      return d;
    case kRelayPongReply:
      d.kind = ChannelDatagram::Kind::kPong;
      return d;
    default:
      return d;
  }
}

}  // namespace qn::relayprotocol
