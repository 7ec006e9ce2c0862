// A raw ICMPv4 socket of Winsock. A read waits for the socket's read event or the close
// event, whichever comes first.
#include "internal/platform/icmp.h"
#include "internal/platform/socket_windows.h"
#include "internal/platform/win32_windows.h"

#include <atomic>
#include <cstring>

namespace qn::platform {

namespace {

// The port stays 0. Callers check Is4In6 and unmap the address before building it.
sockaddr_in toSockaddr(const ip::Addr& a) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  auto b = a.As4();
  std::memcpy(&sa.sin_addr, b.data(), 4);
  return sa;
}

// Owns the socket and both events; the destructor releases them, while Close only signals.
class winIcmpSocket : public IcmpSocket {
 public:
  winIcmpSocket(SOCKET s, WSAEVENT readable, WSAEVENT closed) : s_(s), readable_(readable), closed_(closed) {}
  ~winIcmpSocket() override {
    ::closesocket(s_);
    ::WSACloseEvent(readable_);
    ::WSACloseEvent(closed_);
  }

  Status WriteTo(std::span<const std::uint8_t> message, const ip::Addr& to) override {
    if (!to.Is4In6()) return Error("icmp: not an IPv4 address: " + to.String(), ErrorKind::kInvalidArgument);
    sockaddr_in sa = toSockaddr(to.Unmap());
    // Any return other than an error is taken as sent; sendto takes the length as an int.
    int n = ::sendto(s_, reinterpret_cast<const char*>(message.data()), static_cast<int>(message.size()), 0,
                     reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    if (n == SOCKET_ERROR) return win::SystemError("icmp: write to " + to.String(), ::WSAGetLastError(), ErrorKind::kNetwork);
    return Ok();
  }

  Result<IcmpPacket> ReadFrom(std::span<std::uint8_t> buffer) override {
    while (true) {
      // Checked before each receive, so a read begun after Close returns at once.
      if (isClosed_.load()) return Error("icmp: use of closed socket", ErrorKind::kClosed);
      sockaddr_in from{};
      int len = sizeof from;
      // WSAEventSelect made the socket non-blocking, so when nothing waits this returns
      // WSAEWOULDBLOCK instead of blocking.
      int n = ::recvfrom(s_, reinterpret_cast<char*>(buffer.data()), static_cast<int>(buffer.size()), 0,
                         reinterpret_cast<sockaddr*>(&from), &len);
      if (n == SOCKET_ERROR) {
        int code = ::WSAGetLastError();
        if (code != WSAEWOULDBLOCK && code != WSAEMSGSIZE) {
          return win::SystemError("icmp: read", code, ErrorKind::kNetwork);
        }
        if (code == WSAEWOULDBLOCK) {
          // closed_ comes first because the wait reports the lowest signaled index, so a close
          // wins even when a datagram also waits. closed_ is never reset, so every later wait
          // returns at once.
          WSAEVENT events[2] = {closed_, readable_};
          DWORD w = ::WSAWaitForMultipleEvents(2, events, FALSE, WSA_INFINITE, FALSE);
          if (w == WSA_WAIT_EVENT_0) return Error("icmp: use of closed socket", ErrorKind::kClosed);
          ::WSAResetEvent(readable_);
          continue;
        }
        // WSAEMSGSIZE means the datagram was larger than the buffer: the buffer holds its first
        // bytes and the rest is lost, so the whole buffer is used as the datagram.
        n = static_cast<int>(buffer.size());
      }
      // Raw IPv4 sockets deliver the whole datagram: skip its header.
      std::size_t got = static_cast<std::size_t>(n);
      // As on Linux, the header length is the low nibble in 32-bit words, so 0x45 gives 20 bytes;
      // shorter or malformed datagrams are skipped.
      std::size_t header = got > 0 ? static_cast<std::size_t>(buffer[0] & 0x0f) * 4 : 0;
      if (got < header || header < 20) continue;
      std::memmove(buffer.data(), buffer.data() + header, got - header);
      std::array<std::uint8_t, 4> a{};
      std::memcpy(a.data(), &from.sin_addr, 4);
      return IcmpPacket{.size = got - header, .from = ip::Addr::V4(a)};
    }
  }

  // Sets the flag before the event, so both a woken reader and a later call see the close.
  void Close() override {
    isClosed_.store(true);
    ::WSASetEvent(closed_);
  }

 private:
  SOCKET s_;
  WSAEVENT readable_;
  WSAEVENT closed_;
  std::atomic<bool> isClosed_{false};
};

}  // namespace

Result<std::unique_ptr<IcmpSocket>> ListenIcmp(const ip::Addr& local) {
  // Called before any Winsock function, including WSASocketW below.
  win::EnsureWinsock();
  if (!local.Is4In6()) return Error("icmp: not an IPv4 address: " + local.String(), ErrorKind::kInvalidArgument);
  // WSA_FLAG_NO_HANDLE_INHERIT keeps child processes from inheriting the socket.
  SOCKET s = ::WSASocketW(AF_INET, SOCK_RAW, IPPROTO_ICMP, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return win::SystemError("icmp: listen", ::WSAGetLastError(), ErrorKind::kNetwork);
  sockaddr_in sa = toSockaddr(local.Unmap());
  if (::bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == SOCKET_ERROR) {
    int code = ::WSAGetLastError();
    ::closesocket(s);
    return win::SystemError("icmp: bind " + local.String(), code, ErrorKind::kNetwork);
  }
  WSAEVENT readable = ::WSACreateEvent();
  WSAEVENT closed = ::WSACreateEvent();
  // The socket becomes non-blocking and signals `readable` when a datagram waits.
  if (readable == WSA_INVALID_EVENT || closed == WSA_INVALID_EVENT ||
      ::WSAEventSelect(s, readable, FD_READ) == SOCKET_ERROR) {
    // The error code is read before the cleanup calls below can change it.
    int code = ::WSAGetLastError();
    if (readable != WSA_INVALID_EVENT) ::WSACloseEvent(readable);
    if (closed != WSA_INVALID_EVENT) ::WSACloseEvent(closed);
    ::closesocket(s);
    return win::SystemError("icmp: events", code, ErrorKind::kNetwork);
  }
  return std::unique_ptr<IcmpSocket>(std::make_unique<winIcmpSocket>(s, readable, closed));
}

}  // namespace qn::platform
