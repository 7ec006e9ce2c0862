// Frames on an upgraded broker connection: a type byte, a big-endian 16-bit payload length
// and the payload, one after the other with nothing between them. The relay protocol uses the
// same layout with types and a length limit of its own, so nothing here is broker-specific
// except the type constants.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/ip/addr.h"
#include "internal/util/errors/error.h"
#include "internal/util/ipc/scope.h"
#include "internal/util/types/uuid.h"

namespace qn::brokerprotocol {

using MessageType = std::uint8_t;

// From the broker.
inline constexpr MessageType kListenUDP = 1;
inline constexpr MessageType kSendUDP = 2;
inline constexpr MessageType kGetUDPMessages = 4;
inline constexpr MessageType kUDPReceived = 5;
inline constexpr MessageType kSetNatType = 6;
inline constexpr MessageType kSetPeer = 7;
inline constexpr MessageType kFinishPeering = 8;
inline constexpr MessageType kClearPeer = 9;
inline constexpr MessageType kListenPing = 16;
inline constexpr MessageType kSendPing = 17;
inline constexpr MessageType kSendTestPing = 18;
inline constexpr MessageType kTestPongReceived = 19;

// Replies to the broker.
inline constexpr MessageType kListenUDPOk = 0x81;
inline constexpr MessageType kSendUDPOk = 0x82;
inline constexpr MessageType kUDPReceivedOk = 0x83;
inline constexpr MessageType kUDPMessages = 0x84;
inline constexpr MessageType kSetPeerOk = 0x85;
inline constexpr MessageType kListenPingOk = 0x86;
inline constexpr MessageType kPingSent = 0x87;
inline constexpr MessageType kTestPongReceivedOk = 0x88;
inline constexpr MessageType kErrorReply = 0xFF;

// Kinds of an ErrorReply (its first payload byte).
inline constexpr std::uint8_t kErrorPortInUse = 1;
inline constexpr std::uint8_t kErrorCustom = 255;

inline constexpr std::size_t kHeaderSize = 3;
// A frame from the broker fits a 50-byte buffer.
inline constexpr std::size_t kMaxBrokerPayload = 47;
// What the length field can say.
inline constexpr std::size_t kMaxPayload = 65535;

// One received probe: the sender's UDP port and the broker's 16-byte probe identifier.
using ProbeId = std::array<std::uint8_t, 16>;
struct UdpMessage {
  std::uint16_t Port = 0;
  ProbeId Id{};
  friend bool operator==(const UdpMessage&, const UdpMessage&) = default;
};
inline constexpr std::size_t kUdpMessageEntrySize = 18;
// Entries that one UDPMessages reply can carry within the length field's range.
inline constexpr std::size_t kMaxUdpMessagesPerReply = kMaxPayload / kUdpMessageEntrySize;

struct Header {
  MessageType mType = 0;
  std::uint16_t mLen = 0;
};

// A frame in memory; data is owned, so handlers may keep references into it.
struct Message {
  Header header;
  std::vector<std::uint8_t> data;
};

std::array<std::uint8_t, 2> Uint16ToByte(std::uint16_t value);
std::uint16_t ByteToUint16(const std::uint8_t* two);

// Reads through a buffer from a byte source (a TLS connection, or bytes in a test). The scope
// of each call bounds the reads it makes.
class BufferedReader {
 public:
  // Returns at least one byte, or fails (the end of the stream is a failure).
  using Source = std::function<Result<std::size_t>(const Scope&, std::span<std::uint8_t>)>;
  explicit BufferedReader(Source source, std::size_t size = 4096);

  // Fills out completely. On failure, filled tells how many bytes were placed before it.
  Status ReadFull(const Scope& scope, std::span<std::uint8_t> out, std::size_t* filled = nullptr);
  // One line up to and including '\n'; fails when none ends within max bytes.
  Result<std::string> ReadLine(const Scope& scope, std::size_t max);
  // Bytes read from the source but not yet handed out.
  std::size_t Buffered() const { return end_ - begin_; }

 private:
  Status fill(const Scope& scope);
  Source source_;
  std::vector<std::uint8_t> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

// A source over bytes in memory (for tests and fuzzing): at most chunk bytes per read, then
// the end of the stream ("EOF", kClosed). taken, when given, counts the bytes handed out.
BufferedReader::Source FromBytes(std::string bytes, std::size_t chunk,
                                 std::shared_ptr<std::size_t> taken = nullptr);

// Collects writes into a buffer and hands them to the sink when it is full or on Flush.
class BufferedWriter {
 public:
  using Sink = std::function<Status(const Scope&, std::span<const std::uint8_t>)>;
  explicit BufferedWriter(Sink sink, std::size_t size = 4096);

  Status Write(const Scope& scope, std::span<const std::uint8_t> data);
  Status Write(const Scope& scope, std::string_view text) {
    return Write(scope, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  }
  Status Flush(const Scope& scope);
  std::size_t Buffered() const { return used_; }

 private:
  Sink sink_;
  std::vector<std::uint8_t> buffer_;
  std::size_t used_ = 0;
};

// Writes one frame and flushes it, so that it is on the wire when Write returns. A payload
// that does not match its header's length, or that no header could describe, is refused
// before anything is buffered: a frame is never truncated and never leaves a partial header
// behind for the next one.
Status Write(const Scope& scope, BufferedWriter& writer, const Message& message);

// Reads the next frame. onHeader sees each header before its payload is read (for the log).
// Failures carry the text the connection's reader logs: the read failure itself, "Message
// with unexpected length received" for a payload above maxPayload (nothing more is read),
// or "Expected message length: L, but received n bytes, with error: ..." for a short payload.
Result<Message> ReadFrame(const Scope& scope, BufferedReader& reader, std::size_t maxPayload,
                          const std::function<void(const Header&)>& onHeader = {});

// Fields inside a broker payload; the caller has checked the payload's length.
std::uint16_t Uint16At(std::span<const std::uint8_t> payload, std::size_t offset);
// A 16-byte address; IPv4-mapped addresses come back as IPv4.
ip::Addr IpAt(std::span<const std::uint8_t> payload, std::size_t offset);
Uuid UuidAt(std::span<const std::uint8_t> payload, std::size_t offset);
ProbeId ProbeIdAt(std::span<const std::uint8_t> payload, std::size_t offset);
// 32 lower-case hexadecimal digits.
std::string ProbeIdText(const ProbeId& id);

// Replies.
Message NewMessage(MessageType type, std::vector<std::uint8_t> data = {});
// ErrorReply kind 1 with the port that could not be opened.
Message NewPortInUseErrorMessage(std::uint16_t port);
// ErrorReply kind 255 with a failure text (UTF-8, no terminator); no text gives the single
// byte 0xFF.
Message NewCustomErrorMessage(std::string_view text);
Message NewACKReceivedUDPMessage();
// One 18-byte entry per probe, in the order given; the caller keeps to
// kMaxUdpMessagesPerReply.
Message NewReceiveOnUdpMessage(std::span<const UdpMessage> probes);

}  // namespace qn::brokerprotocol
