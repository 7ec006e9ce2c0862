// The user-space devices' text control protocol over their Unix sockets.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string_view>

#include <fmt/format.h>

#include "internal/platform/wireguard_device.h"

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
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

// The answer ends at the first blank line.
bool answerComplete(const std::string& answer) { return answer == "\n" || answer.ends_with("\n\n"); }

class UapiControl : public WireGuardControl {
 public:
  explicit UapiControl(WireGuardControlOptions options) : options_(std::move(options)) {}

  Status ConfigureDevice(const std::string& name, const WgDeviceConfig& config) override {
    std::string answer;
    auto s = exchange(name, WgSetRequest(config), [&](std::string_view bytes) {
      answer.append(bytes);
      return answerComplete(answer);
    });
    if (!s.ok()) return s;
    return ParseWgErrno(name, answer);
  }

  // Parsed as it arrives: the answer of a large device is never held whole, and the parse
  // runs while the device is still sending.
  Result<WgDevice> ReadDevice(const std::string& name) override {
    WgGetAnswerReader reader(name);
    auto s = exchange(name, std::string(kWgGetRequest), [&](std::string_view bytes) { return reader.Feed(bytes); });
    if (!s.ok()) return s.error();
    return reader.Finish();
  }

 private:
  Status connect(const std::string& name, const Fd& fd) {
    std::string path = options_.socketFolder + "/" + name + ".sock";
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    if (path.size() >= sizeof(sa.sun_path)) {
      return Error(fmt::format("wireguard socket path too long: {}", path), ErrorKind::kInvalidArgument);
    }
    std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0) return Ok();
    if (errno == ENOENT || errno == ECONNREFUSED) {
      return Error::FromErrno(fmt::format("wireguard device {}: connect {}", name, path), errno,
                              ErrorKind::kNotFound);
    }
    if (errno != EINPROGRESS && errno != EAGAIN) {
      return Error::FromErrno(fmt::format("wireguard device {}: connect {}", name, path), errno,
                              ErrorKind::kNetwork);
    }
    auto deadline = SteadyClock::now() + options_.connectTimeout;
    for (;;) {
      pollfd p{fd.get(), POLLOUT, 0};
      int r = ::poll(&p, 1, remainingMs(deadline));
      if (r < 0 && errno == EINTR) continue;
      if (r == 0) {
        return Error(fmt::format("wireguard device {}: connect timed out", name), ErrorKind::kDeadlineExceeded);
      }
      int soErr = 0;
      socklen_t len = sizeof(soErr);
      ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &soErr, &len);
      if (r < 0 || soErr != 0) {
        return Error::FromErrno(fmt::format("wireguard device {}: connect {}", name, path),
                                r < 0 ? errno : soErr, ErrorKind::kNetwork);
      }
      return Ok();
    }
  }

  // Writes the request and reads the answer at the same time: a device that refuses a line
  // answers and closes while a long request is still being written, and its answer is what
  // tells why. Every byte that moves either way starts the progress limit afresh. Each piece
  // of the answer goes to take, which says when the answer is complete.
  Status exchange(const std::string& name, const std::string& request,
                  const std::function<bool(std::string_view)>& take) {
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (fd.get() < 0) return Error::FromErrno("wireguard socket", errno);
    if (auto s = connect(name, fd); !s.ok()) return s;

    std::size_t sent = 0;
    bool writing = true;
    bool complete = false;
    std::size_t received = 0;
    std::string buf(64 << 10, '\0');
    auto deadline = SteadyClock::now() + options_.progressTimeout;
    for (;;) {
      if (complete) return Ok();
      pollfd p{fd.get(), static_cast<short>(POLLIN | (writing ? POLLOUT : 0)), 0};
      int r = ::poll(&p, 1, remainingMs(deadline));
      if (r < 0) {
        if (errno == EINTR) continue;
        return Error::FromErrno(fmt::format("wireguard device {}: poll", name), errno, ErrorKind::kNetwork);
      }
      if (r == 0) {
        return Error(fmt::format("wireguard device {}: no progress for {} ms (sent {} of {} bytes, received {})",
                                 name, options_.progressTimeout.count(), sent, request.size(), received),
                     ErrorKind::kDeadlineExceeded);
      }
      bool moved = false;
      if (writing && (p.revents & POLLOUT)) {
        ssize_t n = ::send(fd.get(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
          sent += static_cast<std::size_t>(n);
          writing = sent < request.size();
          moved = true;
        } else if (n < 0 && (errno == EPIPE || errno == ECONNRESET)) {
          writing = false;  // the device stopped reading; its answer may already wait
        } else if (n < 0 && errno != EINTR && errno != EAGAIN) {
          return Error::FromErrno(fmt::format("wireguard device {}: write", name), errno, ErrorKind::kNetwork);
        }
      }
      if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
        ssize_t n = ::recv(fd.get(), buf.data(), buf.size(), 0);
        if (n > 0) {
          received += static_cast<std::size_t>(n);
          if (received > WgAnswer::kMaxSize) {  // a device that never ends its answer
            return Error(fmt::format("wireguard device {}: answer too long", name), ErrorKind::kDecode);
          }
          complete = take(std::string_view(buf.data(), static_cast<std::size_t>(n)));
          moved = true;
        } else if (n == 0) {
          return Error(fmt::format("wireguard device {}: connection closed before the answer ended", name),
                       ErrorKind::kClosed);
        } else if (errno != EINTR && errno != EAGAIN) {
          return Error::FromErrno(fmt::format("wireguard device {}: read", name), errno, ErrorKind::kNetwork);
        }
      }
      if (moved) deadline = SteadyClock::now() + options_.progressTimeout;
    }
  }

  WireGuardControlOptions options_;
};

}  // namespace

std::string DefaultWireGuardSocketFolder() {
  // Set by tests that run several stand-in hosts on one machine.
  const char* folder = std::getenv("QN_WIREGUARD_SOCKET_DIR");
  return folder && *folder ? folder : "/var/run/wireguard";
}

std::shared_ptr<WireGuardControl> NewWireGuardControl(WireGuardControlOptions options) {
  return std::make_shared<UapiControl>(std::move(options));
}

}  // namespace qn::platform
