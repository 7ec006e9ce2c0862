// ICMP over a raw IPv4 socket: send ICMP messages and read every ICMP message the host
// receives, without the IP header. On Windows a raw socket of Winsock, on Linux a raw
// socket of the kernel (it needs the right to open raw sockets).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "internal/ip/addr.h"
#include "internal/util/errors/error.h"

namespace qn::platform {

struct IcmpPacket {
  std::size_t size = 0;  // bytes of the ICMP message in the buffer
  ip::Addr from;
};

class IcmpSocket {
 public:
  virtual ~IcmpSocket() = default;
  // Sends one whole ICMP message (its checksum already set) to an IPv4 address.
  virtual Status WriteTo(std::span<const std::uint8_t> message, const ip::Addr& to) = 0;
  // Waits for the next ICMP message and places it at the start of the buffer (cut to its
  // size). Fails with kClosed once Close was called, also while waiting.
  virtual Result<IcmpPacket> ReadFrom(std::span<std::uint8_t> buffer) = 0;
  virtual void Close() = 0;
};

// A raw ICMPv4 socket bound to the local IPv4 address (0.0.0.0 for every one).
Result<std::unique_ptr<IcmpSocket>> ListenIcmp(const ip::Addr& local);

}  // namespace qn::platform
