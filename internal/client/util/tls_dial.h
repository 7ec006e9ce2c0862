// A TLS client connection over TCP, for the broker and relay protocols: an HTTP/1.1 upgrade
// request is written on it and the answer and the frames that follow are read from it as a
// plain byte stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "internal/platform/clock.h"
#include "internal/util/certificate/tls_config.h"
#include "internal/util/errors/error.h"
#include "internal/util/ipc/scope.h"

namespace qn::clientutil {

// One TLS connection after a completed handshake. Each read or write is bounded by the scope
// given to it (cancel or deadline). One reader and one writer may work at the same time on
// different threads; Close may be called from any thread and wakes both.
class TlsConn {
 public:
  virtual ~TlsConn() = default;

  // At least one byte of application data (never 0). The peer's close_notify or the end of
  // the TCP stream is an error of kind kClosed ("EOF"); a peer alert has kind kRemoteAlert.
  virtual Result<std::size_t> Read(const Scope& scope, std::span<std::uint8_t> buffer) = 0;
  // Writes every byte (first what TryWrite left behind).
  virtual Status Write(const Scope& scope, std::span<const std::uint8_t> data) = 0;
  Status Write(const Scope& scope, std::string_view text) {
    return Write(scope, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  }
  // Takes every byte and hands the socket what it takes at once, never waiting for room; the
  // rest stays in the connection, ahead of every later write, until Write or Flush sends it.
  // True when nothing stayed behind.
  virtual Result<bool> TryWrite(std::span<const std::uint8_t> data) = 0;
  // Sends what TryWrite left behind, waiting for room as Write does.
  virtual Status Flush(const Scope& scope) = 0;
  // Ends the connection (without waiting for the peer); calling it again does nothing.
  virtual void Close() = 0;
  // Later writes fail once they waited for the peer to take bytes longer than limit in all
  // (kDeadlineExceeded); zero sets no limit (see platform::TcpConnection).
  virtual void SetWriteTimeout(Duration limit) = 0;

  // Issuer of the first certificate the server presented, as an RFC 2253 distinguished name
  // ("CN=Test CA,O=Example"); empty when there was none.
  virtual std::string PeerIssuer() const = 0;
  // The protocol selected by ALPN; empty when none was negotiated.
  virtual std::string NegotiatedProtocol() const = 0;
  virtual std::string RemoteAddress() const = 0;
};

inline constexpr Duration kTlsDialLimit = std::chrono::seconds(15);

// What the broker and relay connections report when they could not reach their server.
inline const Error ErrTLSConnectionFailed("tls connection failed");

// Connects to address ("host:port", "[v6]:port") over network (only "tcp" is known) and
// completes the TLS handshake with config, verifying the server for the host part of the
// address. Connect and handshake together may take kTlsDialLimit; the scope ends both
// earlier. Failures: kCancelled / kDeadlineExceeded, kNetwork, kTls, kRemoteAlert.
Result<std::unique_ptr<TlsConn>> DialTLSContext(const Scope& scope, std::string_view network,
                                                std::string_view address,
                                                const certificate::TLSConfig& config);
// The same with another limit than 15 seconds.
Result<std::unique_ptr<TlsConn>> DialTLSContext(const Scope& scope, std::string_view network,
                                                std::string_view address,
                                                const certificate::TLSConfig& config,
                                                Duration limit);

// Splits "host:port" and "[v6]:port"; the host comes back without brackets.
Result<std::pair<std::string, std::uint16_t>> SplitHostPort(std::string_view address);

}  // namespace qn::clientutil
