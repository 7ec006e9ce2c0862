// The user-space devices' text control protocol over their Unix sockets.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <string_view>

#include <fmt/format.h>

#include "internal/platform/wireguard_device.h"
#include "internal/util/types/base64.h"

namespace qn::platform {
namespace {

using SteadyClock = std::chrono::steady_clock;

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

int remainingMs(SteadyClock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

std::optional<WgEndpoint> parseEndpoint(std::string_view text) {
  std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  std::string_view portText = text.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  unsigned port = 0;
  auto [p, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  if (ec != std::errc() || p != portText.data() + portText.size() || port > 65535) {
    return std::nullopt;
  }
  auto addr = ip::Addr::Parse(host);
  if (!addr) return std::nullopt;
  return WgEndpoint{addr->Unmap(), static_cast<std::uint16_t>(port)};
}

template <class T>
bool parseNumber(std::string_view text, T& out) {
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && p == text.data() + text.size();
}

std::optional<WgKey> parseHexKey(std::string_view text) {
  auto bytes = HexDecode(text);
  if (!bytes || bytes->size() != 32) return std::nullopt;
  WgKey k{};
  std::copy(bytes->begin(), bytes->end(), k.begin());
  return k;
}

std::string hexKey(const WgKey& k) { return HexEncode(k.data(), k.size()); }

class UapiControl : public WireGuardControl {
 public:
  explicit UapiControl(WireGuardControlOptions options) : options_(std::move(options)) {}

  Status ConfigureDevice(const std::string& name, const WgDeviceConfig& config) override {
    std::string request = "set=1\n";
    if (config.privateKey) request += fmt::format("private_key={}\n", hexKey(*config.privateKey));
    if (config.listenPort) request += fmt::format("listen_port={}\n", *config.listenPort);
    for (const auto& peer : config.peers) {
      request += fmt::format("public_key={}\n", hexKey(peer.publicKey));
      if (peer.remove) {
        request += "remove=true\n";
        continue;
      }
      if (peer.endpoint) request += fmt::format("endpoint={}\n", peer.endpoint->String());
      if (peer.keepalive) {
        request += fmt::format("persistent_keepalive_interval={}\n", peer.keepalive->count());
      }
      if (peer.replaceAllowedIps) request += "replace_allowed_ips=true\n";
      for (const auto& prefix : peer.allowedIps) {
        request += fmt::format("allowed_ip={}\n", prefix.Masked().String());
      }
    }
    request += "\n";
    auto answer = exchange(name, request);
    if (!answer.ok()) return answer.error();
    auto status = parseErrno(name, *answer);
    if (!status.ok()) return status;
    return Ok();
  }

  Result<WgDevice> ReadDevice(const std::string& name) override {
    auto answer = exchange(name, "get=1\n\n");
    if (!answer.ok()) return answer.error();
    auto status = parseErrno(name, *answer);
    if (!status.ok()) return status.error();
    // The answer carries the private key: errors below name the key, never the value.
    WgDevice dev{.name = name};
    WgPeer* peer = nullptr;
    std::int64_t hsSec = 0, hsNsec = 0;
    auto finishPeer = [&] {
      if (peer && (hsSec != 0 || hsNsec != 0)) {
        peer->lastHandshake = WallTime(std::chrono::duration_cast<WallTime::duration>(
            std::chrono::seconds(hsSec) + std::chrono::nanoseconds(hsNsec)));
      }
      hsSec = hsNsec = 0;
    };
    std::string_view rest(*answer);
    while (!rest.empty()) {
      std::size_t nl = rest.find('\n');
      std::string_view line = rest.substr(0, nl);
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
      if (line.empty()) break;
      std::size_t eq = line.find('=');
      if (eq == std::string_view::npos) return malformed(name, "line without '='");
      std::string_view key = line.substr(0, eq), value = line.substr(eq + 1);
      if (key == "private_key") {
        auto k = parseHexKey(value);
        if (!k) return malformed(name, key);
        dev.privateKey = *k;
      } else if (key == "listen_port") {
        if (!parseNumber(value, dev.listenPort)) return malformed(name, key);
      } else if (key == "public_key") {
        finishPeer();
        auto k = parseHexKey(value);
        if (!k) return malformed(name, key);
        dev.peers.push_back(WgPeer{.publicKey = *k});
        peer = &dev.peers.back();
      } else if (peer == nullptr) {
        continue;  // device items we do not use (fwmark, errno)
      } else if (key == "endpoint") {
        auto ep = parseEndpoint(value);
        if (!ep) return malformed(name, key);
        peer->endpoint = *ep;
      } else if (key == "last_handshake_time_sec") {
        if (!parseNumber(value, hsSec)) return malformed(name, key);
      } else if (key == "last_handshake_time_nsec") {
        if (!parseNumber(value, hsNsec)) return malformed(name, key);
      } else if (key == "rx_bytes") {
        if (!parseNumber(value, peer->rxBytes)) return malformed(name, key);
      } else if (key == "tx_bytes") {
        if (!parseNumber(value, peer->txBytes)) return malformed(name, key);
      } else if (key == "persistent_keepalive_interval") {
        std::int64_t s = 0;
        if (!parseNumber(value, s)) return malformed(name, key);
        peer->keepalive = std::chrono::seconds(s);
      } else if (key == "allowed_ip") {
        auto p = ip::Prefix::Parse(value);
        if (!p) return malformed(name, key);
        peer->allowedIps.push_back(*p);
      }
    }
    finishPeer();
    return dev;
  }

 private:
  static Error malformed(const std::string& name, std::string_view key) {
    return Error(fmt::format("wireguard device {}: malformed answer ({})", name, key),
                 ErrorKind::kDecode);
  }

  static Status parseErrno(const std::string& name, const std::string& answer) {
    // The answer ends with "errno=N" and a blank line.
    std::size_t pos = answer.rfind("errno=");
    if (pos == std::string::npos || (pos != 0 && answer[pos - 1] != '\n')) {
      return malformed(name, "errno");
    }
    std::string_view v(answer);
    v = v.substr(pos + 6);
    v = v.substr(0, v.find('\n'));
    long long code = 0;
    if (!parseNumber(v, code)) return malformed(name, "errno");
    if (code != 0) {
      return Error(fmt::format("wireguard device {}: request refused (errno={})", name, code),
                   ErrorKind::kIo);
    }
    return Ok();
  }

  Result<std::string> exchange(const std::string& name, const std::string& request) {
    std::string path = options_.socketFolder + "/" + name + ".sock";
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    if (path.size() >= sizeof(sa.sun_path)) {
      return Error(fmt::format("wireguard socket path too long: {}", path), ErrorKind::kInvalidArgument);
    }
    std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (fd.get() < 0) return Error::FromErrno("wireguard socket", errno);

    auto connectDeadline = SteadyClock::now() + options_.connectTimeout;
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
      if (errno == ENOENT || errno == ECONNREFUSED) {
        return Error::FromErrno(fmt::format("wireguard device {}: connect {}", name, path), errno,
                                ErrorKind::kNotFound);
      }
      if (errno != EINPROGRESS && errno != EAGAIN) {
        return Error::FromErrno(fmt::format("wireguard device {}: connect {}", name, path), errno,
                                ErrorKind::kNetwork);
      }
      pollfd p{fd.get(), POLLOUT, 0};
      int r = ::poll(&p, 1, remainingMs(connectDeadline));
      if (r == 0) {
        return Error(fmt::format("wireguard device {}: connect timed out", name),
                     ErrorKind::kDeadlineExceeded);
      }
      int soErr = 0;
      socklen_t len = sizeof(soErr);
      ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &soErr, &len);
      if (r < 0 || soErr != 0) {
        return Error::FromErrno(fmt::format("wireguard device {}: connect {}", name, path),
                                r < 0 ? errno : soErr, ErrorKind::kNetwork);
      }
    }

    auto deadline = SteadyClock::now() + options_.readTimeout;
    std::size_t sent = 0;
    while (sent < request.size()) {
      ssize_t n = ::send(fd.get(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n > 0) {
        sent += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) {
        pollfd p{fd.get(), POLLOUT, 0};
        if (::poll(&p, 1, remainingMs(deadline)) == 0) {
          return Error(fmt::format("wireguard device {}: write timed out", name),
                       ErrorKind::kDeadlineExceeded);
        }
        continue;
      }
      return Error::FromErrno(fmt::format("wireguard device {}: write", name), errno,
                              ErrorKind::kNetwork);
    }

    std::string answer;
    char buf[4096];
    for (;;) {
      // The answer ends at the first blank line.
      if (answer == "\n" || answer.ends_with("\n\n")) return answer;
      pollfd p{fd.get(), POLLIN, 0};
      int r = ::poll(&p, 1, remainingMs(deadline));
      if (r == 0) {
        return Error(fmt::format("wireguard device {}: read timed out", name),
                     ErrorKind::kDeadlineExceeded);
      }
      if (r < 0) {
        if (errno == EINTR) continue;
        return Error::FromErrno(fmt::format("wireguard device {}: poll", name), errno,
                                ErrorKind::kNetwork);
      }
      ssize_t n = ::recv(fd.get(), buf, sizeof(buf), 0);
      if (n > 0) {
        answer.append(buf, static_cast<std::size_t>(n));
        if (answer.size() > (16u << 20)) {
          return Error(fmt::format("wireguard device {}: answer too long", name), ErrorKind::kDecode);
        }
        continue;
      }
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n == 0) {
        return Error(fmt::format("wireguard device {}: connection closed before the answer ended", name),
                     ErrorKind::kClosed);
      }
      return Error::FromErrno(fmt::format("wireguard device {}: read", name), errno,
                              ErrorKind::kNetwork);
    }
  }

  WireGuardControlOptions options_;
};

}  // namespace

std::shared_ptr<WireGuardControl> NewWireGuardControl(WireGuardControlOptions options) {
  return std::make_shared<UapiControl>(std::move(options));
}

}  // namespace qn::platform
