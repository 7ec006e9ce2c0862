// TCP client sockets for the portable code. A scope bounds every wait: resolution, connect,
// read and write end when it is cancelled or its deadline passes, so a deadline is expressed
// as scope.WithTimeout(d) or scope.WithDeadline(t). One implementation per system.
#pragma once

#include <chrono>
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
  // Hands the system what it takes of data at once, never waiting for room: the number of
  // bytes taken, 0 when there is no room now. Not at the same time as Write.
  virtual Result<std::size_t> TryWrite(std::span<const std::uint8_t> data) = 0;
  // Every later Write that has waited for room longer than limit in all fails with kDeadlineExceeded
  // ("i/o timeout"); zero (the default) sets no limit. Measured in real time, like the system's
  // own socket time-outs, and costing nothing while the socket takes the bytes at once.
  virtual void SetWriteTimeout(std::chrono::nanoseconds limit) = 0;
  // Ends the connection and wakes reads and writes that wait on it, from any thread; later
  // calls fail with kClosed. Calling it again does nothing.
  virtual void Close() = 0;

  // "ip:port" ("[ip]:port" for IPv6) of each end.
  virtual std::string LocalAddress() const = 0;
  virtual std::string RemoteAddress() const = 0;
};

// Idle time before the first keep-alive probe, and between probes.
inline constexpr std::chrono::seconds kTcpKeepAlive{15};

// Resolves host through the host's resolver (IP literals are used as they are) and connects
// to the addresses in the order the resolver gives until one accepts. The connection sends
// without delay (no Nagle) and keeps itself alive with probes every kTcpKeepAlive.
Result<std::unique_ptr<TcpConnection>> DialTcp(const Scope& scope, std::string_view host,
                                              std::uint16_t port);

// Every address of host through the host's resolver (an IP literal is its own answer), in
// the resolver's order; IPv4 addresses come as IPv4. A name the resolver says does not exist
// fails with kNotFound.
Result<std::vector<ip::Addr>> LookupHost(const Scope& scope, std::string_view host);

}  // namespace qn::platform
