#include "internal/client/util/tls_dial.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <atomic>
#include <charconv>
#include <mutex>
#include <vector>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "internal/platform/net_socket.h"
#include "internal/util/certificate/openssl_tls.h"

namespace qn::clientutil {
namespace {

// Room for several full TLS records in each direction of the memory pipe.
constexpr std::size_t kPipeSize = 128 * 1024;
constexpr std::size_t kChunk = 16 * 1024;
// How long a failed write waits for what the peer sent before it went away. A peer that reset
// the connection has nothing more in flight, so this bound only matters for a peer that is
// still there.
constexpr auto kAlertWait = std::chrono::seconds(1);

// TLS through a memory BIO pair: OpenSSL never touches the socket, so every wait happens in
// the socket facility, where a scope can end it.
class OpenSslConn final : public TlsConn {
 public:
  explicit OpenSslConn(std::unique_ptr<platform::TcpConnection> tcp) : tcp_(std::move(tcp)) {}

  ~OpenSslConn() override {
    Close();
    if (ssl_ != nullptr) SSL_free(ssl_);  // frees the inner half of the pair
    if (netBio_ != nullptr) BIO_free(netBio_);
    if (ctx_ != nullptr) SSL_CTX_free(ctx_);
  }

  Status Init(const certificate::TLSConfig& config, const std::string& host) {
    ctx_ = SSL_CTX_new(TLS_client_method());
    if (ctx_ == nullptr) return Error("tls: cannot create a context", ErrorKind::kTls);
    if (auto st = certificate::ConfigureClientContext(ctx_, config, &obs_); !st.ok()) {
      return st;
    }
    ssl_ = SSL_new(ctx_);
    BIO* inner = nullptr;
    if (ssl_ == nullptr || BIO_new_bio_pair(&inner, kPipeSize, &netBio_, kPipeSize) != 1) {
      return Error("tls: cannot create a connection", ErrorKind::kTls);
    }
    SSL_set_bio(ssl_, inner, inner);
    SSL_set_connect_state(ssl_);
    return certificate::ConfigureClientConnection(ssl_, host);
  }

  Status Handshake(const Scope& scope) {
    for (;;) {
      int rc;
      int err;
      std::lock_guard writeLock(writeMu_);
      {
        std::lock_guard lk(sslMu_);
        ERR_clear_error();
        rc = SSL_do_handshake(ssl_);
        err = SSL_get_error(ssl_, rc);
        drainLocked();
      }
      bool failed = rc != 1 && err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE;
      if (outAt_ < out_.size()) {
        auto st = sendOut(scope);
        // A failed handshake still tries to deliver its alert; the TLS failure is the news.
        if (!st.ok() && !failed) return afterWriteFailure(scope, st.error(), "tls: handshake");
      }
      if (failed) {
        std::lock_guard lk(sslMu_);
        return certificate::TlsFailure(ssl_, obs_, "tls: handshake");
      }
      if (rc == 1) break;
      if (err == SSL_ERROR_WANT_READ) {
        if (auto st = readNet(scope); !st.ok()) return handshakeReadFailure(st.error());
      }
    }
    std::lock_guard lk(sslMu_);
    issuer_ = certificate::IssuerText(SSL_get0_peer_certificate(ssl_));
    const unsigned char* proto = nullptr;
    unsigned len = 0;
    SSL_get0_alpn_selected(ssl_, &proto, &len);
    alpn_.assign(reinterpret_cast<const char*>(proto), len);
    return Ok();
  }

  Result<std::size_t> Read(const Scope& scope, std::span<std::uint8_t> buffer) override {
    if (buffer.empty()) return Error("read: empty buffer", ErrorKind::kInvalidArgument);
    std::lock_guard readLock(readMu_);
    for (;;) {
      if (closed_) return closedError();
      int n;
      int err;
      bool pendingOut;
      {
        std::lock_guard lk(sslMu_);
        ERR_clear_error();
        n = SSL_read(ssl_, buffer.data(), static_cast<int>(std::min(buffer.size(), kChunk * 4)));
        err = SSL_get_error(ssl_, n);
        pendingOut = BIO_ctrl_pending(netBio_) > 0;
      }
      // Reading may produce records of its own (alerts, key updates); they go out in order
      // with the writer's.
      if (pendingOut) (void)flush(scope);
      if (n > 0) return static_cast<std::size_t>(n);
      switch (err) {
        case SSL_ERROR_WANT_READ:
          if (auto st = readNet(scope); !st.ok()) return st.error();
          continue;
        case SSL_ERROR_ZERO_RETURN:
          return Error("EOF", ErrorKind::kClosed);
        default: {
          std::lock_guard lk(sslMu_);
          return certificate::TlsFailure(ssl_, obs_, "tls: read");
        }
      }
    }
  }

  Status Write(const Scope& scope, std::span<const std::uint8_t> data) override {
    std::lock_guard writeLock(writeMu_);
    if (auto st = sendOut(scope); !st.ok()) return afterWriteFailure(scope, st.error(), "tls: write");
    std::size_t done = 0;
    while (done < data.size()) {
      if (closed_) return closedError();
      auto n = encrypt(data.subspan(done));
      if (!n.ok()) {
        // The failure's alert still goes out; the failure is the news.
        (void)sendOut(scope);
        return n.error();
      }
      if (auto st = sendOut(scope); !st.ok()) return afterWriteFailure(scope, st.error(), "tls: write");
      done += *n;
    }
    return Ok();
  }

  Result<bool> TryWrite(std::span<const std::uint8_t> data) override {
    static const Scope forever;
    std::lock_guard writeLock(writeMu_);
    std::size_t done = 0;
    while (done < data.size()) {
      if (closed_) return closedError();
      auto n = encrypt(data.subspan(done));
      if (!n.ok()) return n.error();
      done += *n;
    }
    if (outAt_ == out_.size()) return true;
    auto taken = tcp_->TryWrite(std::span<const std::uint8_t>(out_).subspan(outAt_));
    if (!taken.ok()) return afterWriteFailure(forever, taken.error(), "tls: write");
    outAt_ += *taken;
    if (outAt_ < out_.size()) return false;
    out_.clear();
    outAt_ = 0;
    return true;
  }

  Status Flush(const Scope& scope) override {
    std::lock_guard writeLock(writeMu_);
    if (auto st = sendOut(scope); !st.ok()) return afterWriteFailure(scope, st.error(), "tls: write");
    return Ok();
  }

  void Close() override {
    if (closed_.exchange(true)) return;
    tcp_->Close();
  }

  void SetWriteTimeout(Duration limit) override { tcp_->SetWriteTimeout(limit); }

  std::string PeerIssuer() const override { return issuer_; }
  std::string NegotiatedProtocol() const override { return alpn_; }
  std::string RemoteAddress() const override { return tcp_->RemoteAddress(); }

 private:
  Error closedError() const {
    return Error("tls: use of closed connection", ErrorKind::kClosed);
  }

  // One record's worth of data (at most kChunk bytes) through OpenSSL into out_; the bytes
  // taken. writeMu_ held.
  Result<std::size_t> encrypt(std::span<const std::uint8_t> data) {
    // The same length again after WANT_WRITE, as OpenSSL requires for a retried write.
    int len = static_cast<int>(std::min(data.size(), kChunk));
    for (;;) {
      int n;
      int err;
      {
        std::lock_guard lk(sslMu_);
        ERR_clear_error();
        n = SSL_write(ssl_, data.data(), len);
        err = SSL_get_error(ssl_, n);
        drainLocked();
      }
      if (n > 0) return static_cast<std::size_t>(n);
      if (err != SSL_ERROR_WANT_WRITE) {
        std::lock_guard lk(sslMu_);
        return certificate::TlsFailure(ssl_, obs_, "tls: write");
      }
    }
  }

  // Appends the bytes OpenSSL produced for the network to out_; writeMu_ and sslMu_ held.
  // out_ keeps its capacity, so a connection in steady use allocates nothing here.
  void drainLocked() {
    if (outAt_ == out_.size()) {
      out_.clear();
      outAt_ = 0;
    }
    for (;;) {
      std::size_t pending = BIO_ctrl_pending(netBio_);
      if (pending == 0) break;
      std::size_t used = out_.size();
      out_.resize(used + pending);
      int n = BIO_read(netBio_, out_.data() + used, static_cast<int>(pending));
      out_.resize(used + static_cast<std::size_t>(std::max(n, 0)));
      if (n <= 0) break;
    }
  }

  // Sends what waits in out_, waiting for room; writeMu_ held.
  Status sendOut(const Scope& scope) {
    if (outAt_ == out_.size()) return Ok();
    auto st = tcp_->Write(scope, std::span<const std::uint8_t>(out_).subspan(outAt_));
    if (!st.ok()) return st;
    out_.clear();
    outAt_ = 0;
    return Ok();
  }

  Status flush(const Scope& scope) {
    std::lock_guard writeLock(writeMu_);
    {
      std::lock_guard lk(sslMu_);
      drainLocked();
    }
    return sendOut(scope);
  }

  Status readNet(const Scope& scope) {
    std::uint8_t buf[kChunk];
    auto n = tcp_->Read(scope, buf);
    if (!n.ok()) return n.error();
    std::lock_guard lk(sslMu_);
    int written = BIO_write(netBio_, buf, static_cast<int>(*n));
    if (written != static_cast<int>(*n)) {
      return Error("tls: receive buffer overflow", ErrorKind::kTls);
    }
    return Ok();
  }

  // A peer that refuses our certificate once the handshake is over sends its alert and may
  // reset the connection at once; when our write meets the reset first, the alert still waits
  // in the socket, and reading it tells the refusal from a lost connection. The reader, when
  // one is at it, meets the alert itself.
  Error afterWriteFailure(const Scope& scope, const Error& cause, std::string_view what) {
    if (cause.kind() != ErrorKind::kNetwork) return cause;
    std::unique_lock readLock(readMu_, std::try_to_lock);
    if (!readLock.owns_lock()) return cause;
    if (readNet(scope.WithTimeout(kAlertWait)).ok()) {
      std::lock_guard lk(sslMu_);
      std::uint8_t sink[kChunk];
      ERR_clear_error();
      while (SSL_read(ssl_, sink, sizeof sink) > 0) {
      }
      ERR_clear_error();
    }
    std::lock_guard lk(sslMu_);
    if (obs_.receivedAlert >= 0) return certificate::TlsFailure(ssl_, obs_, what);
    return cause;
  }

  Error handshakeReadFailure(const Error& cause) {
    std::lock_guard lk(sslMu_);
    // An alert that came just before the peer closed explains the end better than EOF.
    if (obs_.receivedAlert >= 0) return certificate::TlsFailure(ssl_, obs_, "tls: handshake");
    return cause.Wrap("tls: handshake");
  }

  std::unique_ptr<platform::TcpConnection> tcp_;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  BIO* netBio_ = nullptr;
  certificate::TlsObservations obs_;
  std::mutex sslMu_;    // ssl_, netBio_, obs_
  std::mutex readMu_;   // one reader at a time
  std::mutex writeMu_;  // one writer at a time; keeps outgoing records in order; out_, outAt_
  std::vector<std::uint8_t> out_;  // records on their way to the socket
  std::size_t outAt_ = 0;          // out_ before this has been sent
  std::atomic<bool> closed_{false};
  std::string issuer_;
  std::string alpn_;
};

std::string durationText(Duration d) {
  if (d % std::chrono::seconds(1) == Duration(0)) {
    return fmt::format("{}", std::chrono::duration_cast<std::chrono::seconds>(d));
  }
  return fmt::format("{}", std::chrono::duration_cast<std::chrono::milliseconds>(d));
}

}  // namespace

Result<std::pair<std::string, std::uint16_t>> SplitHostPort(std::string_view address) {
  auto bad = [&](std::string_view why) {
    return Error(fmt::format("address {}: {}", address, why), ErrorKind::kInvalidArgument);
  };
  std::string_view host;
  std::string_view port;
  if (address.starts_with("[")) {
    auto close = address.find(']');
    if (close == std::string_view::npos) return bad("missing ']' in address");
    host = address.substr(1, close - 1);
    if (close + 1 >= address.size() || address[close + 1] != ':') return bad("missing port in address");
    port = address.substr(close + 2);
  } else {
    auto colon = address.rfind(':');
    if (colon == std::string_view::npos) return bad("missing port in address");
    host = address.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return bad("too many colons in address");
    port = address.substr(colon + 1);
  }
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value > 65535) {
    return bad("invalid port");
  }
  if (host.empty()) return bad("missing host");
  return std::pair{std::string(host), static_cast<std::uint16_t>(value)};
}

Result<std::unique_ptr<TlsConn>> DialTLSContext(const Scope& scope, std::string_view network,
                                                std::string_view address,
                                                const certificate::TLSConfig& config) {
  return DialTLSContext(scope, network, address, config, kTlsDialLimit);
}

Result<std::unique_ptr<TlsConn>> DialTLSContext(const Scope& scope, std::string_view network,
                                                std::string_view address,
                                                const certificate::TLSConfig& config,
                                                Duration limit) {
  const std::string context = fmt::format("dial {} {}", network, address);
  if (network != "tcp") {
    return Error(fmt::format("{}: unknown network", context), ErrorKind::kInvalidArgument);
  }
  auto hostPort = SplitHostPort(address);
  if (!hostPort.ok()) return hostPort.error().Wrap(context);
  const auto& [host, port] = *hostPort;

  Scope limited = scope.WithTimeout(limit);
  // The limit's own expiry reads better as a time-out of the dial than as a scope's end.
  auto failure = [&](const Error& e) -> Error {
    if (limited.Done() && !scope.Done()) {
      return Error(fmt::format("{}: connect and TLS handshake did not finish within {}", context,
                               durationText(limit)),
                   ErrorKind::kDeadlineExceeded);
    }
    return e.Wrap(context);
  };

  auto tcp = platform::DialTcp(limited, host, port);
  if (!tcp.ok()) return failure(tcp.error());
  auto conn = std::make_unique<OpenSslConn>(std::move(*tcp));
  if (auto st = conn->Init(config, host); !st.ok()) return st.error().Wrap(context);
  if (auto st = conn->Handshake(limited); !st.ok()) return failure(st.error());
  return std::unique_ptr<TlsConn>(std::move(conn));
}

}  // namespace qn::clientutil
