/*
 * Frames the broker's messages as a 3-byte header (a type, then a big-endian payload length)
 * followed by the payload. BufferedReader pulls bytes from a Source callback into a buffer that
 * ReadFull and ReadLine consume; BufferedWriter gathers bytes and hands them to a Sink at Flush.
 * Write and ReadFrame build on these two and enforce the payload limits, and the New helpers build
 * the payload of each message kind. The At readers do no bounds checks, so callers must check the
 * payload length first.
 */
#include "internal/brokerprotocol/frame.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "internal/util/types/base64.h"

namespace qn::brokerprotocol {

// Big-endian: 0x1234 gives {0x12, 0x34}.
std::array<std::uint8_t, 2> Uint16ToByte(std::uint16_t value) {
  return {static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value & 0xFF)};
}

// The inverse of Uint16ToByte; two must point at two readable bytes.
std::uint16_t ByteToUint16(const std::uint8_t* two) {
  return static_cast<std::uint16_t>(two[0] << 8 | two[1]);
}

std::uint16_t Uint16At(std::span<const std::uint8_t> payload, std::size_t offset) {
  return ByteToUint16(payload.data() + offset);
}

ip::Addr IpAt(std::span<const std::uint8_t> payload, std::size_t offset) {
  std::array<std::uint8_t, 16> b{};
  std::memcpy(b.data(), payload.data() + offset, b.size());
  return ip::Addr::V6(b).Unmap();
}

Uuid UuidAt(std::span<const std::uint8_t> payload, std::size_t offset) {
  std::array<std::uint8_t, 16> b{};
  std::memcpy(b.data(), payload.data() + offset, b.size());
  return Uuid(b);
}

ProbeId ProbeIdAt(std::span<const std::uint8_t> payload, std::size_t offset) {
  ProbeId id{};
  std::memcpy(id.data(), payload.data() + offset, id.size());
  return id;
}

// Hex text of the id, two characters per byte.
std::string ProbeIdText(const ProbeId& id) { return HexEncode(id.data(), id.size()); }

// The buffer holds at least 16 bytes, whatever size is asked for.
BufferedReader::BufferedReader(Source source, std::size_t size)
    : source_(std::move(source)), buffer_(std::max<std::size_t>(size, 16)) {}

// The unread bytes are [begin_, end_). An emptied buffer is rewound to 0, and a buffer full up to
// its end has its unread bytes moved to the front, so the read below always has room.
Status BufferedReader::fill(const Scope& scope) {
  if (begin_ == end_) begin_ = end_ = 0;
  if (end_ == buffer_.size()) {
    std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  auto n = source_(scope, std::span(buffer_.data() + end_, buffer_.size() - end_));
  if (!n.ok()) return n.error();
  // A source must report the end of its bytes as an error: zero bytes, or more than the space
  // offered, is refused as an I/O fault.
  if (*n == 0 || *n > buffer_.size() - end_) {
    return Error("read: the source returned no bytes", ErrorKind::kIo);
  }
  end_ += *n;
  return Ok();
}

// Loops until out is full, refilling as the buffer empties. On failure, *filled gets the count
// copied so far, which ReadFrame puts in its error.
Status BufferedReader::ReadFull(const Scope& scope, std::span<std::uint8_t> out, std::size_t* filled) {
  std::size_t done = 0;
  while (done < out.size()) {
    if (begin_ == end_) {
      if (auto st = fill(scope); !st.ok()) {
        if (filled) *filled = done;
        return st;
      }
    }
    std::size_t n = std::min(out.size() - done, end_ - begin_);
    std::memcpy(out.data() + done, buffer_.data() + begin_, n);
    begin_ += n;
    done += n;
  }
  if (filled) *filled = done;
  return Ok();
}

// Returns the line with its trailing '\n'. The limit counts that newline, so with max 5, "abcd\n"
// passes and "abcde\n" fails. A source error before any newline is returned as it is, and the
// partial line is dropped.
Result<std::string> BufferedReader::ReadLine(const Scope& scope, std::size_t max) {
  std::string line;
  for (;;) {
    if (begin_ == end_) {
      if (auto st = fill(scope); !st.ok()) return st.error();
    }
    auto* start = buffer_.data() + begin_;
    std::size_t avail = end_ - begin_;
    auto* nl = static_cast<const std::uint8_t*>(std::memchr(start, '\n', avail));
    std::size_t take = nl ? static_cast<std::size_t>(nl - start) + 1 : avail;
    if (line.size() + take > max) {
      return Error(fmt::format("line longer than {} bytes", max), ErrorKind::kDecode);
    }
    line.append(reinterpret_cast<const char*>(start), take);
    begin_ += take;
    if (nl) return line;
  }
}

// A Source over fixed bytes that gives at most chunk bytes per read, with chunk 0 raised to 1.
// taken is shared, so a caller can watch how far reading got. Once everything is read, each
// further read returns a kClosed "EOF" error.
BufferedReader::Source FromBytes(std::string bytes, std::size_t chunk, std::shared_ptr<std::size_t> taken) {
  if (!taken) taken = std::make_shared<std::size_t>(0);
  chunk = std::max<std::size_t>(chunk, 1);
  return [bytes = std::move(bytes), chunk, taken](const Scope&, std::span<std::uint8_t> out) -> Result<std::size_t> {
    if (*taken >= bytes.size()) return Error("EOF", ErrorKind::kClosed);
    std::size_t n = std::min({chunk, out.size(), bytes.size() - *taken});
    std::memcpy(out.data(), bytes.data() + *taken, n);
    *taken += n;
    return n;
  };
}

BufferedWriter::BufferedWriter(Sink sink, std::size_t size)
    : sink_(std::move(sink)), buffer_(std::max<std::size_t>(size, 16)) {}

// Copies into the buffer and flushes only when the buffer is full, so the tail stays buffered
// until Flush.
Status BufferedWriter::Write(const Scope& scope, std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    if (used_ == buffer_.size()) {
      if (auto st = Flush(scope); !st.ok()) return st;
    }
    std::size_t n = std::min(data.size(), buffer_.size() - used_);
    std::memcpy(buffer_.data() + used_, data.data(), n);
    used_ += n;
    data = data.subspan(n);
  }
  return Ok();
}

Status BufferedWriter::Flush(const Scope& scope) {
  if (used_ == 0) return Ok();
  auto st = sink_(scope, std::span<const std::uint8_t>(buffer_.data(), used_));
  // A failed sink leaves an unknown part on the wire; keeping the rest would only garble the
  // stream further.
  used_ = 0;
  return st;
}

// Refuses a payload over kMaxPayload, or one whose size differs from header.mLen, before anything
// is written. It then writes the header and the payload and flushes, so each frame goes out before
// Write returns.
Status Write(const Scope& scope, BufferedWriter& writer, const Message& message) {
  if (message.data.size() > kMaxPayload) {
    return Error(fmt::format("frame payload of {} bytes exceeds the limit of {}", message.data.size(), kMaxPayload),
                 ErrorKind::kInvalidArgument);
  }
  if (message.data.size() != message.header.mLen) {
    return Error(fmt::format("write error expected {} bytes to be written, but wrote only: {}\n", message.header.mLen,
                             message.data.size()),
                 ErrorKind::kInvalidArgument);
  }
  auto len = Uint16ToByte(message.header.mLen);
  std::array<std::uint8_t, kHeaderSize> head{message.header.mType, len[0], len[1]};
  if (auto st = writer.Write(scope, head); !st.ok()) return st;
  if (auto st = writer.Write(scope, message.data); !st.ok()) return st;
  return writer.Flush(scope);
}

// onHeader sees the header before the length check, so a caller learns the type and length even of
// a refused frame. An oversized length is refused before the payload is allocated. A short payload
// yields an error with the expected and received counts, keeping the kind of the source's error.
Result<Message> ReadFrame(const Scope& scope, BufferedReader& reader, std::size_t maxPayload,
                          const std::function<void(const Header&)>& onHeader) {
  std::array<std::uint8_t, kHeaderSize> head{};
  if (auto st = reader.ReadFull(scope, head); !st.ok()) return st.error();
  Header header{head[0], ByteToUint16(head.data() + 1)};
  if (onHeader) onHeader(header);
  if (header.mLen > maxPayload) {
    return Error("Message with unexpected length received", ErrorKind::kDecode);
  }
  Message message{header, std::vector<std::uint8_t>(header.mLen)};
  std::size_t filled = 0;
  if (auto st = reader.ReadFull(scope, message.data, &filled); !st.ok()) {
    return Error(fmt::format("Expected message length: {}, but received {} bytes, with error: {}", header.mLen, filled,
                             st.error().Text()),
                 st.error().kind());
  }
  return message;
}

Message NewMessage(MessageType type, std::vector<std::uint8_t> data) {
  Message m;
  m.header.mType = type;
  // The header length is clamped to kMaxPayload while all the data is kept. Write refuses such a
  // message because the two sizes differ.
  m.header.mLen = static_cast<std::uint16_t>(std::min(data.size(), kMaxPayload));
  m.data = std::move(data);
  return m;
}

Message NewPortInUseErrorMessage(std::uint16_t port) {
  auto p = Uint16ToByte(port);
  // Three bytes: the error code, then the port in big-endian order.
  return NewMessage(kErrorReply, {kErrorPortInUse, p[0], p[1]});
}

// The error code byte followed by the text's bytes, with no terminator.
Message NewCustomErrorMessage(std::string_view text) {
  std::vector<std::uint8_t> data;
  data.reserve(1 + text.size());
  data.push_back(kErrorCustom);
  data.insert(data.end(), text.begin(), text.end());
  return NewMessage(kErrorReply, std::move(data));
}

Message NewACKReceivedUDPMessage() { return NewMessage(kUDPReceivedOk); }

Message NewReceiveOnUdpMessage(std::span<const UdpMessage> probes) {
  std::vector<std::uint8_t> data;
  data.reserve(probes.size() * kUdpMessageEntrySize);
  // Each entry is the 2-byte big-endian port followed by the probe id's bytes, and the entries are
  // written back to back in span order.
  for (const auto& probe : probes) {
    auto port = Uint16ToByte(probe.Port);
    data.push_back(port[0]);
    data.push_back(port[1]);
    data.insert(data.end(), probe.Id.begin(), probe.Id.end());
  }
  return NewMessage(kUDPMessages, std::move(data));
}

}  // namespace qn::brokerprotocol
