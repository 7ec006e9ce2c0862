// Waiting on a socket descriptor that a scope or a Close can interrupt: an eventfd that the
// scope's stop callback (or Close) writes to, polled beside the descriptor. Linux sockets only.
#pragma once

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>

#include "internal/util/errors/error.h"
#include "internal/util/ipc/scope.h"

namespace qn::platform::detail {

class Waker {
 public:
  Waker() : fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
  ~Waker() {
    if (fd_ >= 0) ::close(fd_);
  }
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;
  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  void Wake() const {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(fd_, &one, sizeof one);
  }
  void Drain() const {
    std::uint64_t v;
    [[maybe_unused]] auto n = ::read(fd_, &v, sizeof v);
  }

 private:
  int fd_;
};

// Waits until fd is ready for events, the scope ends or the waker fires; Ok only when ready.
// stillOpen tells whether a wake-up came from Close. A wait still going at the system's
// steady-clock time `until` fails with kDeadlineExceeded ("i/o timeout").
template <class Open>
Status waitReady(const Scope& scope, int fd, short events, const Waker& waker, Open stillOpen,
                 std::optional<std::chrono::steady_clock::time_point> until = std::nullopt) {
  std::stop_callback onStop(scope.Token(), [&waker] { waker.Wake(); });
  for (;;) {
    if (auto err = scope.Err(); !err.ok()) return err;
    if (!stillOpen()) return Error("use of closed network connection", ErrorKind::kClosed);
    int timeoutMs = -1;
    if (until) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return Error("i/o timeout", ErrorKind::kDeadlineExceeded);
      timeoutMs = static_cast<int>(std::min<std::chrono::milliseconds::rep>(left.count(), 1 << 30));
    }
    pollfd fds[2] = {{fd, events, 0}, {waker.fd(), POLLIN, 0}};
    int rc = ::poll(fds, 2, timeoutMs);
    if (rc < 0) {
      if (errno == EINTR) continue;
      return Error::FromErrno("poll", errno, ErrorKind::kNetwork);
    }
    if (fds[1].revents & POLLIN) waker.Drain();
    if (fds[0].revents != 0) {
      if (auto err = scope.Err(); !err.ok()) return err;
      return Ok();
    }
  }
}

}  // namespace qn::platform::detail
