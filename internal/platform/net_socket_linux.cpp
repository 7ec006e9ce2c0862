/*
 * Implements TCP client sockets on Linux over non-blocking descriptors. resolve turns a host into
 * addresses, answering IP literals directly and running other names on a detached getaddrinfo
 * thread. DialTcp tries each address through connectOne and wraps the first connected descriptor
 * in LinuxTcpConnection. Reads and writes retry on EAGAIN and then park in waitReady with a waker.
 * Close, from any thread, sets the shared closed_ flag, shuts the socket down and fires both
 * wakers so parked calls return.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "internal/platform/fd_waker_linux.h"
#include "internal/platform/net_socket.h"
#include "internal/platform/resolver_threads.h"

namespace qn::platform {
namespace {

// IPv6 ends are bracketed, as in "[::1]:443", so the port stays separable; an unknown family gives
// "?".
std::string sockaddrText(const sockaddr* sa) {
  char host[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    return fmt::format("{}:{}", host, ntohs(in->sin_port));
  }
  if (sa->sa_family == AF_INET6) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    return fmt::format("[{}]:{}", host, ntohs(in6->sin6_port));
  }
  return "?";
}

std::string endText(int fd, bool peer) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  int rc = peer ? getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len)
                : getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  if (rc != 0) return "?";
  return sockaddrText(reinterpret_cast<sockaddr*>(&ss));
}

using detail::Waker;
using detail::waitReady;

class LinuxTcpConnection final : public TcpConnection {
 public:
  // Both ends are captured once at construction, so LocalAddress, RemoteAddress and error texts
  // stay available after Close has shut the socket down.
  explicit LinuxTcpConnection(int fd)
      : fd_(fd), local_(endText(fd, false)), remote_(endText(fd, true)) {}
  ~LinuxTcpConnection() override { ::close(fd_); }

  // The descriptor is non-blocking, so recv answers EAGAIN instead of waiting; the wait then
  // happens in waitReady, and the loop rechecks closed_ before every recv.
  Result<std::size_t> Read(const Scope& scope, std::span<std::uint8_t> buffer) override {
    if (buffer.empty()) return Error("read: empty buffer", ErrorKind::kInvalidArgument);
    for (;;) {
      if (closed_) return closedError("read");
      ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
      if (n > 0) return static_cast<std::size_t>(n);
      // recv returning 0 is the peer's orderly shutdown, reported as "EOF" with kind kClosed as
      // the interface requires.
      if (n == 0) return Error("EOF", ErrorKind::kClosed);
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return opError("read", errno);
      if (auto st = waitReady(scope, fd_, POLLIN, readWaker_, [this] { return !closed_; });
          !st.ok()) {
        return opFailure("read", st.error());
      }
    }
  }

  Status Write(const Scope& scope, std::span<const std::uint8_t> data) override {
    std::size_t done = 0;
    std::optional<std::chrono::steady_clock::time_point> until;
    while (done < data.size()) {
      if (closed_) return closedError("write");
      // MSG_NOSIGNAL makes a write to a reset peer fail with EPIPE instead of raising SIGPIPE in
      // the process.
      ssize_t n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return opError("write", errno);
      // The deadline is fixed at the first wait for room and shared by later waits in this call:
      // with a 50 ms limit and a first EAGAIN at time t, every later wait ends at t+50ms. A write
      // that never waits never reads the clock.
      auto limit = writeTimeout_.load(std::memory_order_relaxed);
      if (!until && limit > 0) {
        until = std::chrono::steady_clock::now() + std::chrono::nanoseconds(limit);
      }
      if (auto st = waitReady(scope, fd_, POLLOUT, writeWaker_, [this] { return !closed_; }, until);
          !st.ok()) {
        return opFailure("write", st.error());
      }
    }
    return Ok();
  }

  // MSG_DONTWAIT keeps each send from blocking; the first EAGAIN ends the loop and the bytes taken
  // so far are returned, 0 when nothing fit.
  Result<std::size_t> TryWrite(std::span<const std::uint8_t> data) override {
    std::size_t done = 0;
    while (done < data.size()) {
      if (closed_) return closedError("write");
      ssize_t n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return opError("write", errno);
      break;
    }
    return done;
  }

  void SetWriteTimeout(std::chrono::nanoseconds limit) override {
    // A negative limit is stored as 0, meaning no limit; for example -5 ns becomes 0.
    writeTimeout_.store(std::max<std::int64_t>(limit.count(), 0), std::memory_order_relaxed);
  }

  void Close() override {
    // exchange lets only the first caller proceed, so repeated or concurrent Close calls shut down
    // and wake once.
    if (closed_.exchange(true)) return;
    // The descriptor stays valid until destruction so that a waiting thread never polls a
    // number the process has already handed out again.
    ::shutdown(fd_, SHUT_RDWR);
    // Both wakers fire because one thread may wait in Read while another waits in Write.
    readWaker_.Wake();
    writeWaker_.Wake();
  }

  std::string LocalAddress() const override { return local_; }
  std::string RemoteAddress() const override { return remote_; }

 private:
  Error closedError(std::string_view op) const {
    return Error(fmt::format("{} tcp {}->{}: use of closed network connection", op, local_, remote_),
                 ErrorKind::kClosed);
  }
  Error opError(std::string_view op, int errnum) const {
    // A failure caused by our own Close reads as the close, not as a broken pipe.
    if (closed_) return closedError(op);
    return Error::FromErrno(fmt::format("{} tcp {}->{}", op, local_, remote_), errnum,
                            ErrorKind::kNetwork);
  }
  Error opFailure(std::string_view op, const Error& cause) const {
    return cause.Wrap(fmt::format("{} tcp {}->{}", op, local_, remote_));
  }

  const int fd_;
  const std::string local_;
  const std::string remote_;
  std::atomic<bool> closed_{false};
  std::atomic<std::int64_t> writeTimeout_{0};  // nanoseconds; 0: none
  Waker readWaker_;
  Waker writeWaker_;
};

// Parallel vectors: lens[i] is the length of addrs[i].
struct Resolved {
  std::vector<sockaddr_storage> addrs;
  std::vector<socklen_t> lens;
};

// Entries of families other than IPv4 and IPv6 are skipped, so the result can be empty; resolve
// turns an empty lookup into kNotFound.
Result<Resolved> fromAddrinfo(addrinfo* list) {
  Resolved out;
  for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
    sockaddr_storage ss{};
    std::memcpy(&ss, ai->ai_addr, ai->ai_addrlen);
    out.addrs.push_back(ss);
    out.lens.push_back(static_cast<socklen_t>(ai->ai_addrlen));
  }
  return out;
}

// getaddrinfo cannot be interrupted, so a name lookup runs on a task of its own that the
// caller stops waiting for when the scope ends; the task finishes on its own later.
Result<Resolved> resolve(const Scope& scope, const std::string& host, std::uint16_t port) {
  std::string service = std::to_string(port);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_family = AF_UNSPEC;
  // With AI_NUMERICHOST only an IP literal succeeds, so literals are answered without a thread;
  // any failure here just means the host is a name.
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* list = nullptr;
  if (getaddrinfo(host.c_str(), service.c_str(), &hints, &list) == 0) {
    auto r = fromAddrinfo(list);
    freeaddrinfo(list);
    return r;
  }

  struct Lookup {
    std::mutex mu;
    std::condition_variable_any cv;
    bool done = false;
    int rc = 0;
    Result<Resolved> result = Resolved{};
  };
  // Each detached lookup that starts here is paired with the GiveResolverThread call at the end of
  // its task.
  if (auto place = TakeResolverThread(host); !place.ok()) return place.error();
  // Shared ownership keeps Lookup alive for the detached thread after the caller has stopped
  // waiting and returned.
  auto lookup = std::make_shared<Lookup>();
  // host and service are copied into the task because the caller's strings may be gone before
  // getaddrinfo returns.
  std::thread([lookup, host, service] {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_family = AF_UNSPEC;
    hints.ai_flags = AI_ADDRCONFIG | AI_NUMERICSERV;
    addrinfo* list = nullptr;
    int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
    std::lock_guard lk(lookup->mu);
    lookup->rc = rc;
    if (rc == 0) {
      lookup->result = fromAddrinfo(list);
      freeaddrinfo(list);
    }
    lookup->done = true;
    lookup->cv.notify_all();
    GiveResolverThread();
  }).detach();

  std::unique_lock lk(lookup->mu);
  // The stop-token wait returns when the lookup is done or the scope's token is stopped; a stop
  // leaves done false.
  lookup->cv.wait(lk, scope.Token(), [&] { return lookup->done; });
  // The scope ended first; its own error, such as a cancellation or a passed deadline, is
  // reported, and the task's answer is later dropped.
  if (!lookup->done) return scope.Err().error().Wrap(fmt::format("lookup {}", host));
  if (lookup->rc != 0) {
    // EAI_NONAME and EAI_NODATA mean the name has no answer and map to kNotFound; other resolver
    // failures are kNetwork.
    bool unknown = lookup->rc == EAI_NONAME || lookup->rc == EAI_NODATA;
    return Error(fmt::format("lookup {}: {}", host, gai_strerror(lookup->rc)),
                 unknown ? ErrorKind::kNotFound : ErrorKind::kNetwork);
  }
  if (lookup->result.ok() && lookup->result->addrs.empty()) {
    return Error(fmt::format("lookup {}: no such host", host), ErrorKind::kNotFound);
  }
  return std::move(lookup->result);
}

// Any family other than AF_INET is read as IPv6, which holds because fromAddrinfo keeps only those
// two.
ip::Addr addrOf(const sockaddr_storage& ss) {
  if (ss.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&ss);
    std::array<std::uint8_t, 4> b;
    std::memcpy(b.data(), &in->sin_addr, 4);
    return ip::Addr::V4(b);
  }
  const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&ss);
  std::array<std::uint8_t, 16> b;
  std::memcpy(b.data(), &in6->sin6_addr, 16);
  return ip::Addr::V6(b);
}

// Opens a non-blocking, close-on-exec socket and connects it. EINPROGRESS and EINTR both leave the
// connect running, so the code waits for writability and then reads SO_ERROR for the outcome. The
// fail helper closes the descriptor on every error path.
Result<int> connectOne(const Scope& scope, const sockaddr_storage& ss, socklen_t len) {
  int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error::FromErrno("socket", errno, ErrorKind::kNetwork);
  auto fail = [&](Error e) -> Result<int> {
    ::close(fd);
    return e;
  };
  const auto* sa = reinterpret_cast<const sockaddr*>(&ss);
  std::string target = sockaddrText(sa);
  if (::connect(fd, sa, len) != 0) {
    if (errno != EINPROGRESS && errno != EINTR) {
      return fail(Error::FromErrno(fmt::format("dial tcp {}: connect", target), errno,
                                   ErrorKind::kNetwork));
    }
    // A private waker that nothing else fires: only the scope's end or writability ends this wait.
    Waker waker;
    if (!waker.ok()) return fail(Error::FromErrno("eventfd", errno, ErrorKind::kNetwork));
    if (auto st = waitReady(scope, fd, POLLOUT, waker, [] { return true; }); !st.ok()) {
      return fail(st.error().Wrap(fmt::format("dial tcp {}", target)));
    }
    int soErr = 0;
    socklen_t soLen = sizeof soErr;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &soLen) != 0) soErr = errno;
    if (soErr != 0) {
      return fail(Error::FromErrno(fmt::format("dial tcp {}: connect", target), soErr,
                                   ErrorKind::kNetwork));
    }
  }
  int one = 1;
  // Nagle is off, and keep-alive uses kTcpKeepAlive (15 s) both as the idle time before the first
  // probe and as the gap between probes.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // Long-lived connections (broker, relays) notice a peer that vanished without a word.
  int idle = static_cast<int>(kTcpKeepAlive.count());
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &idle, sizeof idle);
  return fd;
}

}  // namespace

Result<std::unique_ptr<TcpConnection>> DialTcp(const Scope& scope, std::string_view host,
                                              std::uint16_t port) {
  if (auto err = scope.Err(); !err.ok()) return err.error().Wrap("dial tcp");
  std::string name(host);
  // Brackets are stripped, so "[::1]" resolves as the literal "::1".
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') {
    name = name.substr(1, name.size() - 2);
  }
  auto resolved = resolve(scope, name, port);
  if (!resolved.ok()) return resolved.error().Wrap("dial tcp");
  std::optional<Error> last;
  // Addresses are tried in resolver order and the first connection wins; once the scope is done
  // the loop stops and the last connect error is returned.
  for (std::size_t i = 0; i < resolved->addrs.size(); ++i) {
    auto fd = connectOne(scope, resolved->addrs[i], resolved->lens[i]);
    if (fd.ok()) return std::unique_ptr<TcpConnection>(std::make_unique<LinuxTcpConnection>(*fd));
    last = fd.error();
    if (scope.Done()) break;
  }
  return *last;
}

// Resolution uses port 0 because only the addresses are wanted.
Result<std::vector<ip::Addr>> LookupHost(const Scope& scope, std::string_view host) {
  if (auto err = scope.Err(); !err.ok()) return err.error().Wrap(fmt::format("lookup {}", host));
  auto found = resolve(scope, std::string(host), 0);
  if (!found) return found.error();
  std::vector<ip::Addr> out;
  for (const auto& ss : found->addrs) {
    auto a = addrOf(ss);
    // The resolver answers once per socket type; keep each address once.
    if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
  }
  return out;
}

}  // namespace qn::platform
