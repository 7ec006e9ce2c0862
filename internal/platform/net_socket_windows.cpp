// TCP sockets over Winsock. Reads and writes are overlapped, so that each waits on its own
// completion, the connection's close event and the scope's end together; connects wait
// for the socket's connect event the same way.
#include "internal/platform/net_socket.h"
#include "internal/platform/resolver_threads.h"
#include "internal/platform/socket_windows.h"

#include <mstcpip.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>

namespace qn::platform {
namespace {

using win::EnsureWinsock;
using win::ScopeEvent;

// Winsock codes are rendered as system error codes. The kind defaults to kNetwork.
Error wsaError(std::string_view what, int code, ErrorKind kind = ErrorKind::kNetwork) {
  return win::SystemError(what, static_cast<DWORD>(code), kind);
}

// Formats IPv4 as host:port and IPv6 as [host]:port, for example [::1]:443, and any other family
// as "?". INET6_ADDRSTRLEN is large enough for both families.
std::string sockaddrText(const sockaddr* sa) {
  char host[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    ::inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    return fmt::format("{}:{}", host, ntohs(in->sin_port));
  }
  if (sa->sa_family == AF_INET6) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    ::inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    return fmt::format("[{}]:{}", host, ntohs(in6->sin6_port));
  }
  return "?";
}

// peer chooses getpeername over getsockname; "?" is returned when the call fails. The constructor
// calls this once, so both addresses stay available after Close.
std::string endText(SOCKET s, bool peer) {
  sockaddr_storage ss{};
  int len = sizeof ss;
  int rc = peer ? ::getpeername(s, reinterpret_cast<sockaddr*>(&ss), &len)
                : ::getsockname(s, reinterpret_cast<sockaddr*>(&ss), &len);
  if (rc != 0) return "?";
  return sockaddrText(reinterpret_cast<sockaddr*>(&ss));
}

// Owns the socket until destruction. Close only shuts the socket down and sets closedEvent_, a
// manual-reset event that every overlapped wait includes, so a Close from another thread wakes a
// blocked Read or Write.
class WindowsTcpConnection final : public TcpConnection {
 public:
  explicit WindowsTcpConnection(SOCKET s)
      : s_(s), local_(endText(s, false)), remote_(endText(s, true)),
        closedEvent_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
  ~WindowsTcpConnection() override { ::closesocket(s_); }

  Result<std::size_t> Read(const Scope& scope, std::span<std::uint8_t> buffer) override {
    if (buffer.empty()) return Error("read: empty buffer", ErrorKind::kInvalidArgument);
    if (closed_) return closedError("read");
    // The length is capped at 1 GiB to fit WSABUF's ULONG, so a larger buffer receives at most
    // that much per call.
    WSABUF b{static_cast<ULONG>(std::min<std::size_t>(buffer.size(), 1u << 30)), reinterpret_cast<char*>(buffer.data())};
    auto n = overlapped("read", scope, [&](OVERLAPPED* ov) {
      DWORD flags = 0;
      return ::WSARecv(s_, &b, 1, nullptr, &flags, ov, nullptr);
    });
    if (!n) return n.error();
    // A zero-byte completion into a non-empty buffer means the peer shut down its side; it is
    // reported as kClosed with the message "EOF".
    if (*n == 0) return Error("EOF", ErrorKind::kClosed);
    return *n;
  }

  Status Write(const Scope& scope, std::span<const std::uint8_t> data) override {
    std::size_t done = 0;
    // The deadline is fixed once from writeTimeout_ and covers all the partial sends of this
    // Write. A stored 0 means no deadline.
    std::optional<std::chrono::steady_clock::time_point> until;
    if (auto limit = writeTimeout_.load(std::memory_order_relaxed); limit > 0) {
      until = std::chrono::steady_clock::now() + std::chrono::nanoseconds(limit);
    }
    // A send may complete with fewer bytes than given, so the loop resends the rest and checks
    // closed_ on each pass.
    while (done < data.size()) {
      if (closed_) return closedError("write");
      // WSABUF's pointer is not const; the cast only satisfies the type, because WSASend reads the
      // bytes.
      WSABUF b{static_cast<ULONG>(std::min<std::size_t>(data.size() - done, 1u << 30)),
               const_cast<char*>(reinterpret_cast<const char*>(data.data() + done))};
      auto n = overlapped(
          "write", scope, [&](OVERLAPPED* ov) { return ::WSASend(s_, &b, 1, nullptr, 0, ov, nullptr); }, until);
      if (!n) return n.error();
      done += *n;
    }
    return Ok();
  }

  // An overlapped send takes its bytes whole, so one is started only when the socket reports
  // room; it then completes at once (and is waited for like Write's in the rare case it does not).
  Result<std::size_t> TryWrite(std::span<const std::uint8_t> data) override {
    if (data.empty()) return std::size_t{0};
    if (closed_) return closedError("write");
    fd_set writable;
    FD_ZERO(&writable);
    FD_SET(s_, &writable);
    timeval now{0, 0};
    // A zero timeval makes select poll without waiting. Winsock ignores the first argument.
    int ready = ::select(0, nullptr, &writable, nullptr, &now);
    if (ready == SOCKET_ERROR) return opError("write", ::WSAGetLastError());
    // The socket has no room, so nothing is taken.
    if (ready == 0) return std::size_t{0};
    // TryWrite takes no scope, so a shared default-constructed one is handed to Write.
    static const Scope forever;
    // A successful Write sends every byte, so the whole span counts as taken.
    if (auto st = Write(forever, data); !st.ok()) return st.error();
    return data.size();
  }

  void SetWriteTimeout(std::chrono::nanoseconds limit) override {
    // Negative limits are clamped to 0, which turns the timeout off. Relaxed order is enough
    // because only the value itself is read.
    writeTimeout_.store(std::max<std::int64_t>(limit.count(), 0), std::memory_order_relaxed);
  }

  void Close() override {
    // exchange lets only the first caller shut down and signal; later calls return at once.
    if (closed_.exchange(true)) return;
    // The socket stays valid until destruction so that no waiting thread ever uses a
    // handle the process has handed out again.
    ::shutdown(s_, SD_BOTH);
    ::SetEvent(closedEvent_.get());
  }

  std::string LocalAddress() const override { return local_; }
  std::string RemoteAddress() const override { return remote_; }

 private:
  Error closedError(std::string_view op) const {
    return Error(fmt::format("{} tcp {}->{}: use of closed network connection", op, local_, remote_),
                 ErrorKind::kClosed);
  }
  // After Close, a failing call is reported as a closed error and not by its raw code, because the
  // shutdown makes pending operations fail with arbitrary codes.
  Error opError(std::string_view op, int code) const {
    if (closed_) return closedError(op);
    return wsaError(fmt::format("{} tcp {}->{}", op, local_, remote_), code);
  }

  // Starts one overlapped operation and waits for it, the close or the scope's end. An
  // operation that completes while being cancelled still counts, so no byte is lost.
  // A wait still going at `until` cancels the operation and fails with kDeadlineExceeded.
  template <class Start>
  Result<std::size_t> overlapped(std::string_view op, const Scope& scope, Start start,
                                 std::optional<std::chrono::steady_clock::time_point> until = std::nullopt) {
    // When the scope has already ended, no I/O is started.
    if (auto err = scope.Err(); !err.ok()) return err.error().Wrap(fmt::format("{} tcp {}->{}", op, local_, remote_));
    // The OVERLAPPED and its event must live until WSAGetOverlappedResult below has returned. That
    // is why every path, including a cancelled one, waits for the final result before leaving.
    win::Handle done(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    OVERLAPPED ov{};
    ov.hEvent = done.get();
    bool timedOut = false;
    // A zero return means the operation completed at once, and its byte count is still read below.
    // WSA_IO_PENDING means it is under way; any other code is a failure.
    if (start(&ov) != 0) {
      int code = ::WSAGetLastError();
      if (code != WSA_IO_PENDING) return opError(op, code);
      ScopeEvent ended(scope);
      HANDLE waits[3] = {done.get(), closedEvent_.get(), ended.get()};
      DWORD limit = INFINITE;
      if (until) {
        // The time left is rounded up to whole milliseconds so the wait never ends early (1.2 ms
        // left waits 2 ms). It is clamped to 0..2^30 ms, so a deadline already past gives an
        // immediate WAIT_TIMEOUT.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*until - std::chrono::steady_clock::now());
        limit = static_cast<DWORD>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, 1 << 30));
      }
      // Only WAIT_OBJECT_0 means completion. A close, a scope end, a timeout or a failed wait all
      // cancel the operation.
      DWORD which = ::WaitForMultipleObjects(3, waits, FALSE, limit);
      timedOut = which == WAIT_TIMEOUT;
      if (which != WAIT_OBJECT_0) ::CancelIoEx(reinterpret_cast<HANDLE>(s_), &ov);
    }
    DWORD n = 0, flags = 0;
    // With fWait set to TRUE this blocks until a cancelled operation has really finished. An
    // operation that completed before the cancel took effect returns its bytes as a success.
    if (::WSAGetOverlappedResult(s_, &ov, &n, TRUE, &flags)) return static_cast<std::size_t>(n);
    int code = ::WSAGetLastError();
    if (closed_) return closedError(op);
    // An abort is blamed first on the end of the scope and then on the timeout; a close has
    // already been handled above. Any other abort falls through to the raw code.
    if (code == WSA_OPERATION_ABORTED || code == ERROR_OPERATION_ABORTED) {
      if (auto err = scope.Err(); !err.ok()) return err.error().Wrap(fmt::format("{} tcp {}->{}", op, local_, remote_));
      if (timedOut) {
        return Error(fmt::format("{} tcp {}->{}: i/o timeout", op, local_, remote_), ErrorKind::kDeadlineExceeded);
      }
    }
    return opError(op, code);
  }

  const SOCKET s_;
  const std::string local_;
  const std::string remote_;
  std::atomic<bool> closed_{false};
  std::atomic<std::int64_t> writeTimeout_{0};  // nanoseconds; 0: none
  win::Handle closedEvent_;
};

// Two parallel vectors: lens[i] is the length of addrs[i].
struct Resolved {
  std::vector<sockaddr_storage> addrs;
  std::vector<int> lens;
};

// Keeps only the IPv4 and IPv6 entries, in getaddrinfo's order. sockaddr_storage is large enough
// for either family.
Resolved fromAddrinfo(addrinfo* list) {
  Resolved out;
  for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
    sockaddr_storage ss{};
    std::memcpy(&ss, ai->ai_addr, ai->ai_addrlen);
    out.addrs.push_back(ss);
    out.lens.push_back(static_cast<int>(ai->ai_addrlen));
  }
  return out;
}

// getaddrinfo cannot be interrupted, so a lookup runs on a task of its own that the caller
// stops waiting for when the scope ends.
Result<Resolved> resolve(const Scope& scope, const std::string& host, std::uint16_t port) {
  EnsureWinsock();
  std::string service = std::to_string(port);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_family = AF_UNSPEC;
  // AI_NUMERICHOST makes this first call only parse literals, without asking any resolver, so
  // literal addresses never take a resolver thread.
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* list = nullptr;
  if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &list) == 0) {
    auto r = fromAddrinfo(list);
    ::freeaddrinfo(list);
    return r;
  }
  struct Lookup {
    std::mutex mu;
    std::condition_variable_any cv;
    bool done = false;
    int rc = 0;
    Resolved result;
  };
  // Reserves one of the bounded resolver slots before starting a thread. The thread gives the slot
  // back only when getaddrinfo returns, even if the caller has stopped waiting by then.
  if (auto place = TakeResolverThread(host); !place.ok()) return place.error();
  // The thread and the caller share Lookup through a shared_ptr, so a thread the caller abandoned
  // still writes into live memory. host and service are captured by value for the same reason.
  auto lookup = std::make_shared<Lookup>();
  std::thread([lookup, host, service] {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_family = AF_UNSPEC;
    // AI_ADDRCONFIG asks only for the families this machine has addresses configured for.
    hints.ai_flags = AI_ADDRCONFIG | AI_NUMERICSERV;
    addrinfo* list = nullptr;
    int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
    std::lock_guard lk(lookup->mu);
    lookup->rc = rc;
    if (rc == 0) {
      lookup->result = fromAddrinfo(list);
      ::freeaddrinfo(list);
    }
    lookup->done = true;
    lookup->cv.notify_all();
    GiveResolverThread();
  }).detach();
  std::unique_lock lk(lookup->mu);
  // This wait returns when done is set or when the scope's token requests a stop. If done is still
  // false afterwards, the scope ended and the caller gives up on the thread.
  lookup->cv.wait(lk, scope.Token(), [&] { return lookup->done; });
  if (!lookup->done) return scope.Err().error().Wrap(fmt::format("lookup {}", host));
  if (lookup->rc != 0) {
    // "Host not found" and "no data" become kNotFound; every other code is kNetwork.
    bool unknown = lookup->rc == WSAHOST_NOT_FOUND || lookup->rc == WSANO_DATA;
    return Error(fmt::format("lookup {}: {}", host, win::SystemMessage(static_cast<DWORD>(lookup->rc))),
                 unknown ? ErrorKind::kNotFound : ErrorKind::kNetwork);
  }
  // A successful lookup can still end up empty after fromAddrinfo drops the families it does not
  // keep.
  if (lookup->result.addrs.empty()) return Error(fmt::format("lookup {}: no such host", host), ErrorKind::kNotFound);
  return std::move(lookup->result);
}

// Any family that is not IPv4 is read as IPv6. The entries here come from fromAddrinfo, which
// keeps only those two. The bytes are copied in network order.
ip::Addr addrOf(const sockaddr_storage& ss) {
  if (ss.ss_family == AF_INET) {
    std::array<std::uint8_t, 4> b;
    std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in*>(&ss)->sin_addr, 4);
    return ip::Addr::V4(b);
  }
  std::array<std::uint8_t, 16> b;
  std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_addr, 16);
  return ip::Addr::V6(b);
}

Result<SOCKET> connectOne(const Scope& scope, const sockaddr_storage& ss, int len) {
  // WSA_FLAG_OVERLAPPED is what allows the connection's overlapped reads and writes later on.
  // WSA_FLAG_NO_HANDLE_INHERIT keeps child processes from inheriting the socket.
  SOCKET s = ::WSASocketW(ss.ss_family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                          WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return wsaError("socket", ::WSAGetLastError());
  // Closes the socket on every error path that follows its creation.
  auto fail = [&](Error e) -> Result<SOCKET> {
    ::closesocket(s);
    return e;
  };
  const auto* sa = reinterpret_cast<const sockaddr*>(&ss);
  std::string target = sockaddrText(sa);
  win::Handle connected(::WSACreateEvent());
  // The event makes the socket non-blocking for the connect; it is blocking again after.
  ::WSAEventSelect(s, connected.get(), FD_CONNECT);
  // WSAEWOULDBLOCK means the connect is in progress, and FD_CONNECT will report how it ends.
  if (::connect(s, sa, len) != 0) {
    int code = ::WSAGetLastError();
    if (code != WSAEWOULDBLOCK) return fail(wsaError(fmt::format("dial tcp {}: connect", target), code));
    ScopeEvent ended(scope);
    HANDLE waits[2] = {connected.get(), ended.get()};
    ::WaitForMultipleObjects(2, waits, FALSE, INFINITE);
    // The scope is checked before the connect's outcome, so a scope end wins even when the connect
    // finished at the same moment.
    if (auto err = scope.Err(); !err.ok()) return fail(err.error().Wrap(fmt::format("dial tcp {}", target)));
    WSANETWORKEVENTS events{};
    ::WSAEnumNetworkEvents(s, connected.get(), &events);
    // A nonzero FD_CONNECT error is the connect's failure, for example a refused connection.
    if (int e = events.iErrorCode[FD_CONNECT_BIT]; e != 0) {
      return fail(wsaError(fmt::format("dial tcp {}: connect", target), e));
    }
  }
  ::WSAEventSelect(s, nullptr, 0);
  // The socket can be switched back to blocking only after the WSAEventSelect association has been
  // cleared on the line above.
  u_long blocking = 0;
  ::ioctlsocket(s, FIONBIO, &blocking);
  // TCP_NODELAY turns off Nagle's algorithm, so small writes are sent without delay.
  BOOL one = TRUE;
  ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
  // Long-lived connections (broker, relays) notice a peer that vanished without a word.
  tcp_keepalive keepAlive{1, static_cast<ULONG>(std::chrono::milliseconds(kTcpKeepAlive).count()),
                          static_cast<ULONG>(std::chrono::milliseconds(kTcpKeepAlive).count())};
  // Both the keep-alive idle time and the probe interval are set to kTcpKeepAlive.
  DWORD returned = 0;
  ::WSAIoctl(s, SIO_KEEPALIVE_VALS, &keepAlive, sizeof keepAlive, nullptr, 0, &returned, nullptr, nullptr);
  return s;
}

}  // namespace

// Strips brackets from an IPv6 literal, so "[::1]" becomes "::1". Tries each resolved address in
// order and returns the first connection made. Otherwise it returns the error of the last address
// tried.
Result<std::unique_ptr<TcpConnection>> DialTcp(const Scope& scope, std::string_view host, std::uint16_t port) {
  if (auto err = scope.Err(); !err.ok()) return err.error().Wrap("dial tcp");
  std::string name(host);
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
  auto resolved = resolve(scope, name, port);
  if (!resolved.ok()) return resolved.error().Wrap("dial tcp");
  std::optional<Error> last;
  for (std::size_t i = 0; i < resolved->addrs.size(); ++i) {
    auto s = connectOne(scope, resolved->addrs[i], resolved->lens[i]);
    if (s.ok()) return std::unique_ptr<TcpConnection>(std::make_unique<WindowsTcpConnection>(*s));
    last = s.error();
    // Once the scope has ended, the remaining addresses are not tried.
    if (scope.Done()) break;
  }
  return *last;
}

// Resolves with port 0 because only the addresses are used. Repeated addresses are dropped,
// keeping the first-seen order.
Result<std::vector<ip::Addr>> LookupHost(const Scope& scope, std::string_view host) {
  if (auto err = scope.Err(); !err.ok()) return err.error().Wrap(fmt::format("lookup {}", host));
  auto found = resolve(scope, std::string(host), 0);
  if (!found) return found.error();
  std::vector<ip::Addr> out;
  for (const auto& ss : found->addrs) {
    auto a = addrOf(ss);
    if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
  }
  return out;
}

}  // namespace qn::platform
