// TCP client sockets and UDP sockets for the portable code. A scope bounds every wait: resolution, connect,
// read and write end when it is cancelled or its deadline passes, so a deadline is expressed
// as scope.WithTimeout(d) or scope.WithDeadline(t). One implementation per system.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <vector>

#include "internal/ip/addr.h"
#include "internal/util/errors/error.h"
#include "internal/util/ipc/scope.h"

namespace qn::platform {

class TcpConnection {
 public:
  virtual ~TcpConnection() = default;

  // Waits for at least one byte and returns how many were read (never 0). The orderly end
  // of the stream is an error of kind kClosed with the text "EOF".
  virtual Result<std::size_t> Read(const Scope& scope, std::span<std::uint8_t> buffer) = 0;
  // Writes every byte or fails; after a failure an unknown part may have been sent.
  virtual Status Write(const Scope& scope, std::span<const std::uint8_t> data) = 0;
  // Ends the connection and wakes reads and writes that wait on it, from any thread; later
  // calls fail with kClosed. Calling it again does nothing.
  virtual void Close() = 0;

  // "ip:port" ("[ip]:port" for IPv6) of each end.
  virtual std::string LocalAddress() const = 0;
  virtual std::string RemoteAddress() const = 0;
};

// One datagram as ReadFrom received it.
struct UdpReceived {
  std::size_t size = 0;    // bytes placed in the buffer
  bool truncated = false;  // the datagram was longer than the buffer; the rest is lost
  ip::Addr from;           // the sender; IPv4 senders come as IPv4
  std::uint16_t fromPort = 0;
};

// A UDP socket bound to one local address and port.
class UdpSocket {
 public:
  virtual ~UdpSocket() = default;

  // Waits for one datagram.
  virtual Result<UdpReceived> ReadFrom(const Scope& scope, std::span<std::uint8_t> buffer) = 0;
  // Sends one datagram.
  virtual Status WriteTo(const Scope& scope, std::span<const std::uint8_t> data, const ip::Addr& to,
                         std::uint16_t port) = 0;
  // Wakes reads and writes that wait on it, from any thread; later calls fail with kClosed.
  virtual void Close() = 0;

  // "ip:port" of the bound end, the port chosen by the system when 0 was asked for.
  virtual std::string LocalAddress() const = 0;
  virtual std::uint16_t LocalPort() const = 0;
};

// Binds a UDP socket to address:port (port 0: a free port). An IPv4 address gives an IPv4-only
// socket, as the network "udp4" does. A port that is taken fails with kAlreadyExists, an
// address that no interface has with kNotFound.
Result<std::unique_ptr<UdpSocket>> ListenUdp(const ip::Addr& address, std::uint16_t port);

// Resolves host through the host's resolver (IP literals are used as they are) and connects
// to the addresses in the order the resolver gives until one accepts.
Result<std::unique_ptr<TcpConnection>> DialTcp(const Scope& scope, std::string_view host,
                                              std::uint16_t port);

// Every address of host through the host's resolver (an IP literal is its own answer), in
// the resolver's order; IPv4 addresses come as IPv4. A name the resolver says does not exist
// fails with kNotFound.
Result<std::vector<ip::Addr>> LookupHost(const Scope& scope, std::string_view host);

}  // namespace qn::platform
