// UDP sockets for the portable code: the broker's probe sockets and the peer ping server.
// A read waits until a datagram arrives, its scope ends or the socket is closed; Close
// releases the port at once, so the next bind of it succeeds. One implementation per system.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "internal/ip/addr.h"
#include "internal/util/errors/error.h"
#include "internal/util/ipc/scope.h"

namespace qn::platform {

struct UdpAddr {
  ip::Addr ip;
  std::uint16_t port = 0;
  // "ip:port", "[ip]:port" for IPv6.
  std::string String() const;
  friend bool operator==(const UdpAddr&, const UdpAddr&) = default;
};

enum class IpFamily { kV4, kV6 };

struct Datagram {
  // The datagram's whole size: larger than the buffer when only its first bytes fitted, which
  // is no failure (the system's own "message too long" is never passed on).
  std::size_t size = 0;
  UdpAddr from;  // IPv4 senders of an IPv4 socket come as IPv4
};

class UdpSocket {
 public:
  virtual ~UdpSocket() = default;
  // The next datagram; its first bytes fill the buffer. Fails with kClosed after Close, with
  // the scope's end, or with the system's error (kNetwork).
  virtual Result<Datagram> ReadFrom(const Scope& scope, std::span<std::uint8_t> buffer) = 0;
  // The next datagram when one has arrived already, none when none waits; never waits.
  virtual Result<std::optional<Datagram>> TryReadFrom(std::span<std::uint8_t> buffer) = 0;
  // One datagram to the address (an IPv4-mapped address counts as IPv4); never waits for room.
  virtual Result<std::size_t> WriteTo(std::span<const std::uint8_t> data, const UdpAddr& to) = 0;
  // One datagram to the connected peer (sockets from DialUDP, or after Connect).
  virtual Result<std::size_t> Write(std::span<const std::uint8_t> data) = 0;
  // From now on the socket takes datagrams from that peer only, and Write sends to it; the
  // system drops datagrams from every other sender.
  virtual Status Connect(const UdpAddr& peer) = 0;
  // Wakes a waiting read and releases the port; a second call fails with kClosed.
  virtual Status Close() = 0;
  virtual UdpAddr LocalAddr() const = 0;
};

// A socket of the family bound to address:port; the absent address binds every local address
// of the family, port 0 any free port. An IPv6 socket takes IPv6 only, so it never competes
// with an IPv4 socket for a port.
Result<std::unique_ptr<UdpSocket>> ListenUDP(IpFamily family, const ip::Addr& address, std::uint16_t port);

// A socket bound to localPort on every local address and connected to remote (its family).
Result<std::unique_ptr<UdpSocket>> DialUDP(std::uint16_t localPort, const UdpAddr& remote);

// True for the failure a connected socket reports after its peer answered a datagram with
// "port unreachable": the peer is not listening (yet), the socket itself is fine.
bool IsPortUnreachable(const Error& error);

}  // namespace qn::platform
