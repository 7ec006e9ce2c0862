/*
 * Implements the UDP socket interface on Linux with nonblocking sockets. Each read or write tries
 * the system call at once with MSG_DONTWAIT. When nothing has arrived, ReadFrom waits through
 * detail::waitReady for readability, the scope's end or the waker that Close fires. Every call
 * enters through a SocketUsers::Use, so Close marks the socket closed, wakes the waiter, and
 * closes the descriptor only after each call in progress has left. ListenUDP and DialUDP open,
 * bind and (for DialUDP) connect the descriptor, then hand it to LinuxUdpSocket, which owns it
 * from then on.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstring>

#include <mutex>

#include <fmt/format.h>

#include "internal/platform/fd_waker_linux.h"
#include "internal/platform/udp_socket_shared.h"
#include "internal/platform/udp_socket.h"

namespace qn::platform {

namespace {

using detail::FromSockAddr;
using detail::NetName;
using detail::ToSockAddr;

// Owns fd_ and closes it in Close, which the destructor also calls.
class LinuxUdpSocket final : public UdpSocket {
 public:
  // The bound address is learned once here, so after a bind to port 0 LocalAddr reports the port
  // the system chose; if getsockname fails, local_ keeps its default value.
  LinuxUdpSocket(int fd, IpFamily family) : fd_(fd), family_(family) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0) local_ = FromSockAddr(ss);
  }
  // Close blocks until calls in progress have left; on a socket already closed it returns kClosed,
  // which is dropped here.
  ~LinuxUdpSocket() override {
    (void)Close();
  }

  // Alternates a nonblocking try with a wait for readiness, so a wakeup that finds no datagram
  // simply waits again. The outer Use keeps Close from closing the descriptor while this call
  // sleeps in waitReady, and the lambda hands the wait the current closed flag.
  Result<Datagram> ReadFrom(const Scope& scope, std::span<std::uint8_t> buffer) override {
    detail::SocketUsers::Use use(users_);
    if (!use.ok()) return closedError("read");
    for (;;) {
      auto got = TryReadFrom(buffer);
      if (!got.ok()) return got.error();
      if (*got) return **got;
      if (auto st = detail::waitReady(scope, fd_, POLLIN, waker_, [this] { return !users_.Closed(); }); !st.ok()) {
        // A wait ended by Close gives the same "use of closed network connection" error as every
        // other call on a closed socket; any other failure, such as the scope's end, is wrapped
        // with the operation and local address, keeping its kind.
        if (st.error().kind() == ErrorKind::kClosed) return closedError("read");
        return st.error().Wrap(fmt::format("read {} {}", NetName(family_), local_.String()));
      }
    }
  }

  // EINTR repeats the call, and EAGAIN/EWOULDBLOCK means the queue is empty, which is a success
  // with no datagram.
  Result<std::optional<Datagram>> TryReadFrom(std::span<std::uint8_t> buffer) override {
    detail::SocketUsers::Use use(users_);
    if (!use.ok()) return closedError("read");
    for (;;) {
      sockaddr_storage from{};
      socklen_t fromLen = sizeof from;
      // MSG_TRUNC reports the datagram's whole size even when the buffer took only its head.
      ssize_t n = ::recvfrom(fd_, buffer.data(), buffer.size(), MSG_TRUNC | MSG_DONTWAIT,
                             reinterpret_cast<sockaddr*>(&from), &fromLen);
      // With MSG_TRUNC, n is the whole datagram's size: a 100-byte datagram read into a 16-byte
      // buffer gives size 100 with the buffer holding the first 16 bytes, and the other 84 bytes
      // are discarded.
      if (n >= 0) return std::optional<Datagram>(Datagram{static_cast<std::size_t>(n), FromSockAddr(from)});
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return std::optional<Datagram>();
      // A failure seen once Close has marked the socket is reported as kClosed rather than as a
      // network error.
      if (users_.Closed()) return closedError("read");
      return Error::FromErrno(fmt::format("read {} {}", NetName(family_), local_.String()), errno, ErrorKind::kNetwork);
    }
  }

  Result<std::size_t> WriteTo(std::span<const std::uint8_t> data, const UdpAddr& to) override {
    // An IPv4 socket needs the plain IPv4 form, so an IPv4-mapped target is unmapped first. The
    // address is checked before the Use, so a bad address fails with its own error even on a
    // closed socket.
    auto target = ToSockAddr(family_, family_ == IpFamily::kV4 ? to.ip.Unmap() : to.ip, to.port);
    if (!target.ok()) return target.error().Wrap(fmt::format("write {} {}", NetName(family_), to.String()));
    detail::SocketUsers::Use use(users_);
    if (!use.ok()) return closedError("write");
    return send(data, reinterpret_cast<const sockaddr*>(&target->ss), target->len, to);
  }

  Result<std::size_t> Write(std::span<const std::uint8_t> data) override {
    detail::SocketUsers::Use use(users_);
    if (!use.ok()) return closedError("write");
    // A null address makes sendto use the connected peer; the stored peer only names the target in
    // error text.
    return send(data, nullptr, 0, peer());
  }

  Status Connect(const UdpAddr& to) override {
    auto target = ToSockAddr(family_, family_ == IpFamily::kV4 ? to.ip.Unmap() : to.ip, to.port);
    if (!target.ok()) return target.error().Wrap(fmt::format("connect {} {}", NetName(family_), to.String()));
    detail::SocketUsers::Use use(users_);
    if (!use.ok()) return closedError("connect");
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&target->ss), target->len) != 0) {
      return Error::FromErrno(fmt::format("connect {} {}->{}", NetName(family_), local_.String(), to.String()),
                              errno, ErrorKind::kNetwork);
    }
    // The peer is recorded only after connect succeeded, so a failed Connect leaves an earlier
    // peer in place.
    SetPeer(to);
    return Ok();
  }

  Status Close() override {
    // The waker ends a ReadFrom blocked in waitReady, then SocketUsers::Close waits for every Use
    // to end; only then may the descriptor be closed.
    if (!users_.Close([this] { waker_.Wake(); })) return closedError("close");
    // The port is free once close(2) ran, and no call may still be using the number then.
    ::close(fd_);
    return Ok();
  }

  UdpAddr LocalAddr() const override { return local_; }

  // Connect and Write can run on different threads, so the peer is read and written under peerMu_.
  void SetPeer(UdpAddr peer) {
    std::lock_guard lk(peerMu_);
    peer_ = std::move(peer);
  }
  UdpAddr peer() {
    std::lock_guard lk(peerMu_);
    return peer_;
  }

 private:
  // MSG_DONTWAIT makes a full send buffer fail with the system's error instead of blocking, and
  // MSG_NOSIGNAL keeps the send from raising SIGPIPE; only EINTR is retried.
  Result<std::size_t> send(std::span<const std::uint8_t> data, const sockaddr* to, socklen_t toLen,
                           const UdpAddr& target) {
    for (;;) {
      ssize_t n = ::sendto(fd_, data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL, to, toLen);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno == EINTR) continue;
      return Error::FromErrno(fmt::format("write {} {}->{}", NetName(family_), local_.String(), target.String()), errno,
                              ErrorKind::kNetwork);
    }
  }

  // The text ends in "use of closed network connection", which callers and tests match on.
  Error closedError(std::string_view op) const {
    return Error(fmt::format("{} {} {}: use of closed network connection", op, NetName(family_), local_.String()),
                 ErrorKind::kClosed);
  }

  const int fd_;
  const IpFamily family_;
  UdpAddr local_;
  std::mutex peerMu_;
  UdpAddr peer_;  // guarded by peerMu_
  // Counts the calls in progress, which Close waits on.
  detail::SocketUsers users_;
  // Woken by Close so that a waiting ReadFrom returns.
  detail::Waker waker_;
};

// SOCK_NONBLOCK lets recvfrom and sendto return at once instead of blocking the thread, and
// SOCK_CLOEXEC keeps the descriptor out of executed programs. IPV6_V6ONLY lets an IPv6 socket
// share a port number with an IPv4 one.
Result<int> openSocket(IpFamily family) {
  int fd = ::socket(family == IpFamily::kV4 ? AF_INET : AF_INET6, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error::FromErrno("socket", errno, ErrorKind::kNetwork);
  if (family == IpFamily::kV6) {
    int one = 1;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  }
  return fd;
}

}  // namespace

// Walks the cause chain, since the system error may sit under wrapping errors; Linux reports an
// ICMP "port unreachable" on a connected UDP socket as ECONNREFUSED.
bool IsPortUnreachable(const Error& error) {
  for (const Error* e = &error; e != nullptr; e = e->cause()) {
    if (e->sysError() == ECONNREFUSED) return true;
  }
  return false;
}

Result<std::unique_ptr<UdpSocket>> ListenUDP(IpFamily family, const ip::Addr& address, std::uint16_t port) {
  std::string what = detail::ListenText(family, address, port);
  auto local = ToSockAddr(family, address, port);
  if (!local.ok()) return local.error().Wrap(what);
  auto fd = openSocket(family);
  if (!fd.ok()) return fd.error().Wrap(what);
  if (::bind(*fd, reinterpret_cast<const sockaddr*>(&local->ss), local->len) != 0) {
    // errno is saved before close, which may overwrite it.
    int err = errno;
    ::close(*fd);
    return Error::FromErrno(what + ": bind", err, ErrorKind::kNetwork);
  }
  return std::unique_ptr<UdpSocket>(std::make_unique<LinuxUdpSocket>(*fd, family));
}

Result<std::unique_ptr<UdpSocket>> DialUDP(std::uint16_t localPort, const UdpAddr& remote) {
  // The remote address picks the family, and the local side binds every address of that family on
  // localPort. The stored peer keeps the remote as given, unmapped only for the system call.
  IpFamily family = remote.ip.Is4In6() ? IpFamily::kV4 : IpFamily::kV6;
  std::string what = fmt::format("dial {} {}", NetName(family), remote.String());
  auto local = ToSockAddr(family, ip::Addr(), localPort);
  auto peer = ToSockAddr(family, family == IpFamily::kV4 ? remote.ip.Unmap() : remote.ip, remote.port);
  // A bad address fails before any socket is opened, so nothing needs closing.
  if (!local.ok() || !peer.ok()) return Error(what + ": bad address", ErrorKind::kInvalidArgument);
  auto fd = openSocket(family);
  if (!fd.ok()) return fd.error().Wrap(what);
  if (::bind(*fd, reinterpret_cast<const sockaddr*>(&local->ss), local->len) != 0 ||
      ::connect(*fd, reinterpret_cast<const sockaddr*>(&peer->ss), peer->len) != 0) {
    // Whether bind or connect failed, errno is saved before close, which may change it.
    int err = errno;
    ::close(*fd);
    return Error::FromErrno(what, err, ErrorKind::kNetwork);
  }
  auto socket = std::make_unique<LinuxUdpSocket>(*fd, family);
  socket->SetPeer(remote);
  return std::unique_ptr<UdpSocket>(std::move(socket));
}

}  // namespace qn::platform
