// UDP sockets over Winsock. A read is overlapped, so that it waits on its completion, the
// socket's close event and the scope's end together. Each read takes the datagram whole into
// a buffer of the largest size and hands on its first bytes, since Winsock would otherwise
// cut it and fail the read.
#include "internal/platform/udp_socket.h"
#include "internal/platform/socket_windows.h"
#include "internal/platform/udp_socket_shared.h"

#include <mstcpip.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>
#include <vector>

#include <fmt/format.h>

// mingw-w64's headers lack this one.
#ifndef SIO_UDP_CONNRESET
#define SIO_UDP_CONNRESET _WSAIOW(IOC_VENDOR, 12)
#endif

namespace qn::platform {
namespace {

// A UDP length field is 16 bits, so every datagram fits whole in a buffer this large and the
// system never cuts one.
constexpr std::size_t kLargestDatagram = 65536;

using detail::FromSockAddr;
using detail::NetName;
using detail::ToSockAddr;

// Turns a Winsock error code into a kNetwork error that carries the operation text.
Error wsaError(std::string_view what, int code) {
  return win::SystemError(what, static_cast<DWORD>(code), ErrorKind::kNetwork);
}

// Owns s_ and closes it in Close, which the destructor also calls; closedEvent_ is set by Close so
// that a waiting ReadFrom wakes.
class WindowsUdpSocket final : public UdpSocket {
 public:
  // The event is manual-reset (TRUE) and starts unsignalled (FALSE), so once Close sets it, it
  // stays set for the reader waiting now and for any later wait.
  WindowsUdpSocket(SOCKET s, IpFamily family)
      : s_(s), family_(family), closedEvent_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)),
        readBuffer_(kLargestDatagram) {
    sockaddr_storage ss{};
    int len = sizeof ss;
    if (::getsockname(s, reinterpret_cast<sockaddr*>(&ss), &len) == 0) local_ = FromSockAddr(ss);
  }
  // Close waits for calls in progress to leave; the kClosed of a second Close is dropped here.
  ~WindowsUdpSocket() override { (void)Close(); }

  // Readers are serialised by readMu_ because they all land in readBuffer_. Each pass checks the
  // scope first, so an ended scope returns before any I/O starts, then starts one overlapped
  // receive with a fresh completion event.
  Result<Datagram> ReadFrom(const Scope& scope, std::span<std::uint8_t> buffer) override {
    detail::SocketUsers::Use use(users_);
    if (!use.ok()) return closedError("read");
    std::lock_guard reading(readMu_);
    for (;;) {
      if (auto err = scope.Err(); !err.ok()) return err.error().Wrap(what("read"));
      sockaddr_storage from{};
      INT fromLen = sizeof from;
      WSABUF b{static_cast<ULONG>(readBuffer_.size()), reinterpret_cast<char*>(readBuffer_.data())};
      win::Handle done(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
      OVERLAPPED ov{};
      ov.hEvent = done.get();
      DWORD flags = 0;
      if (::WSARecvFrom(s_, &b, 1, nullptr, &flags, reinterpret_cast<sockaddr*>(&from), &fromLen, &ov, nullptr) != 0) {
        int code = ::WSAGetLastError();
        if (code != WSA_IO_PENDING) {
          // These codes stand for an earlier datagram's ICMP answer, so the receive is simply
          // started again.
          if (transient(code)) continue;
          return opError("read", code);
        }
        win::ScopeEvent ended(scope);
        HANDLE waits[3] = {done.get(), closedEvent_.get(), ended.get()};
        // Index 0 is the read's own completion, index 1 is Close, and index 2 is the scope's end.
        DWORD which = ::WaitForMultipleObjects(3, waits, FALSE, INFINITE);
        // On Close or the scope's end the receive is cancelled, and the WSAGetOverlappedResult
        // below waits (TRUE) until the cancel has finished. Only after that are `from`, `ov` and
        // readBuffer_ no longer written to.
        if (which != WAIT_OBJECT_0) ::CancelIoEx(reinterpret_cast<HANDLE>(s_), &ov);
      }
      DWORD n = 0;
      // A read that completed at once also comes here, and the call returns its size and flags
      // without waiting.
      if (!::WSAGetOverlappedResult(s_, &ov, &n, TRUE, &flags)) {
        int code = ::WSAGetLastError();
        // Close is checked first, so a receive cancelled because of Close reports kClosed rather
        // than an abort.
        if (users_.Closed()) return closedError("read");
        // An abort caused by the scope's end returns the scope's own error, such as cancellation.
        if (code == WSA_OPERATION_ABORTED || code == ERROR_OPERATION_ABORTED) {
          if (auto err = scope.Err(); !err.ok()) return err.error().Wrap(what("read"));
        }
        if (transient(code)) continue;
        return opError("read", code);
      }
      std::size_t size = n;
      // Copies only what fits: a 100-byte datagram read into a 16-byte buffer copies 16 bytes and
      // reports size 100, matching the Linux implementation.
      std::memcpy(buffer.data(), readBuffer_.data(), std::min(size, buffer.size()));
      return Datagram{size, FromSockAddr(from)};
    }
  }

  // Only a datagram that has arrived is read, so the overlapped read completes at once.
  Result<std::optional<Datagram>> TryReadFrom(std::span<std::uint8_t> buffer) override {
    {
      // This Use ends with the block, before ReadFrom takes its own Use.
      detail::SocketUsers::Use use(users_);
      if (!use.ok()) return closedError("read");
      u_long waiting = 0;
      // FIONREAD tells whether data is queued; zero means no datagram, which returns empty without
      // reading.
      if (::ioctlsocket(s_, FIONREAD, &waiting) != 0) return opError("read", ::WSAGetLastError());
      if (waiting == 0) return std::optional<Datagram>();
    }
    static const Scope forever;
    // A datagram is already queued, so the receive completes without waiting on this scope.
    auto got = ReadFrom(forever, buffer);
    if (!got.ok()) return got.error();
    return std::optional<Datagram>(*got);
  }

  Result<std::size_t> WriteTo(std::span<const std::uint8_t> data, const UdpAddr& to) override {
    // An IPv4 socket needs the plain IPv4 form, so an IPv4-mapped target is unmapped first. The
    // address is checked before the Use.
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
    if (::connect(s_, reinterpret_cast<const sockaddr*>(&target->ss), target->len) != 0) {
      return wsaError(fmt::format("connect {} {}->{}", NetName(family_), local_.String(), to.String()),
                      ::WSAGetLastError());
    }
    // The peer is recorded only after connect succeeded.
    SetPeer(to);
    return Ok();
  }

  Status Close() override {
    // Setting the event ends any ReadFrom in WaitForMultipleObjects; that reader cancels its
    // receive and leaves, and only then does users_.Close return.
    if (!users_.Close([this] { ::SetEvent(closedEvent_.get()); })) return closedError("close");
    // The port is free once closesocket ran, and no call may still be using the socket then.
    ::closesocket(s_);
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
  // An earlier datagram's "port unreachable" answer, reported on a later read, is no fault
  // of this socket.
  static bool transient(int code) { return code == WSAECONNRESET || code == WSAENETRESET; }

  // One sendto call; a failure becomes a kNetwork error naming the local and target addresses.
  Result<std::size_t> send(std::span<const std::uint8_t> data, const sockaddr* to, int toLen, const UdpAddr& target) {
    int n = ::sendto(s_, reinterpret_cast<const char*>(data.data()), static_cast<int>(data.size()), 0, to, toLen);
    if (n >= 0) return static_cast<std::size_t>(n);
    return wsaError(fmt::format("write {} {}->{}", NetName(family_), local_.String(), target.String()), ::WSAGetLastError());
  }

  std::string what(std::string_view op) const { return fmt::format("{} {} {}", op, NetName(family_), local_.String()); }
  Error closedError(std::string_view op) const {
    return Error(what(op) + ": use of closed network connection", ErrorKind::kClosed);
  }
  // A failure seen once Close has marked the socket is reported as kClosed rather than as a
  // Winsock error.
  Error opError(std::string_view op, int code) const {
    if (users_.Closed()) return closedError(op);
    return wsaError(what(op), code);
  }

  const SOCKET s_;
  const IpFamily family_;
  UdpAddr local_;
  std::mutex peerMu_;
  UdpAddr peer_;  // guarded by peerMu_
  win::Handle closedEvent_;
  std::mutex readMu_;
  std::vector<std::uint8_t> readBuffer_;  // guarded by readMu_
  detail::SocketUsers users_;
};

// Winsock must be set up before the first socket call. WSA_FLAG_OVERLAPPED is what lets ReadFrom
// use overlapped receives, and WSA_FLAG_NO_HANDLE_INHERIT keeps the socket out of child processes.
// IPV6_V6ONLY lets an IPv6 socket share a port number with an IPv4 one.
Result<SOCKET> openSocket(IpFamily family) {
  win::EnsureWinsock();
  SOCKET s = ::WSASocketW(family == IpFamily::kV4 ? AF_INET : AF_INET6, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0,
                          WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return wsaError("socket", ::WSAGetLastError());
  if (family == IpFamily::kV6) {
    DWORD one = 1;
    ::setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&one), sizeof one);
  }
  // Without this an ICMP "port unreachable" fails the next read.
  BOOL report = FALSE;
  // WSAIoctl requires this out-parameter even though the call returns no data.
  DWORD returned = 0;
  ::WSAIoctl(s, SIO_UDP_CONNRESET, &report, sizeof report, nullptr, 0, &returned, nullptr, nullptr);
  return s;
}

}  // namespace

// Walks the cause chain; Winsock reports an ICMP "port unreachable" on a UDP socket as
// WSAECONNRESET.
bool IsPortUnreachable(const Error& error) {
  for (const Error* e = &error; e != nullptr; e = e->cause()) {
    if (e->sysError() == WSAECONNRESET) return true;
  }
  return false;
}

Result<std::unique_ptr<UdpSocket>> ListenUDP(IpFamily family, const ip::Addr& address, std::uint16_t port) {
  std::string what = detail::ListenText(family, address, port);
  auto local = ToSockAddr(family, address, port);
  if (!local.ok()) return local.error().Wrap(what);
  auto s = openSocket(family);
  if (!s.ok()) return s.error().Wrap(what);
  // An exclusive bind: no other socket may take the port while this one holds it.
  BOOL one = TRUE;
  ::setsockopt(*s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one), sizeof one);
  if (::bind(*s, reinterpret_cast<const sockaddr*>(&local->ss), local->len) != 0) {
    // The code is taken before closesocket, which may replace it.
    int err = ::WSAGetLastError();
    ::closesocket(*s);
    return wsaError(what + ": bind", err);
  }
  return std::unique_ptr<UdpSocket>(std::make_unique<WindowsUdpSocket>(*s, family));
}

Result<std::unique_ptr<UdpSocket>> DialUDP(std::uint16_t localPort, const UdpAddr& remote) {
  // The same steps as the Linux DialUDP, with the addition of an exclusive bind of localPort
  // before the connect.
  IpFamily family = remote.ip.Is4In6() ? IpFamily::kV4 : IpFamily::kV6;
  std::string what = fmt::format("dial {} {}", NetName(family), remote.String());
  auto local = ToSockAddr(family, ip::Addr(), localPort);
  auto peer = ToSockAddr(family, family == IpFamily::kV4 ? remote.ip.Unmap() : remote.ip, remote.port);
  if (!local.ok() || !peer.ok()) return Error(what + ": bad address", ErrorKind::kInvalidArgument);
  auto s = openSocket(family);
  if (!s.ok()) return s.error().Wrap(what);
  BOOL one = TRUE;
  ::setsockopt(*s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one), sizeof one);
  if (::bind(*s, reinterpret_cast<const sockaddr*>(&local->ss), local->len) != 0 ||
      ::connect(*s, reinterpret_cast<const sockaddr*>(&peer->ss), peer->len) != 0) {
    // Whether bind or connect failed, the code is taken before closesocket.
    int err = ::WSAGetLastError();
    ::closesocket(*s);
    return wsaError(what, err);
  }
  auto socket = std::make_unique<WindowsUdpSocket>(*s, family);
  // The peer is stored as given, so that Write's error text names it.
  socket->SetPeer(remote);
  return std::unique_ptr<UdpSocket>(std::move(socket));
}

}  // namespace qn::platform
