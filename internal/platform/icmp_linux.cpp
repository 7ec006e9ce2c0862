/*
 * Linux IcmpSocket: a raw IPv4 ICMP socket paired with an eventfd that Close writes to. ReadFrom
 * polls both descriptors, so Close wakes a blocked reader. ListenIcmp creates and binds both
 * descriptors and hands them to rawIcmpSocket, whose destructor closes them.
 */
#include "internal/platform/icmp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <vector>

namespace qn::platform {

namespace {

// The port stays 0 and the four address bytes are copied in network order. Callers check Is4In6
// and unmap the address first.
sockaddr_in toSockaddr(const ip::Addr& a) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  auto b = a.As4();
  std::memcpy(&sa.sin_addr, b.data(), 4);
  return sa;
}

class rawIcmpSocket : public IcmpSocket {
 public:
  rawIcmpSocket(int fd, int wake) : fd_(fd), wake_(wake) {}
  ~rawIcmpSocket() override {
    ::close(fd_);
    ::close(wake_);
  }

  Status WriteTo(std::span<const std::uint8_t> message, const ip::Addr& to) override {
    if (!to.Is4In6()) return Error("icmp: not an IPv4 address: " + to.String(), ErrorKind::kInvalidArgument);
    sockaddr_in sa = toSockaddr(to.Unmap());
    // Retries only when a signal interrupts sendto; any non-negative count is taken as sent.
    while (true) {
      ssize_t n = ::sendto(fd_, message.data(), message.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
      if (n >= 0) return Ok();
      if (errno == EINTR) continue;
      return Error::FromErrno("icmp: write to " + to.String(), errno, ErrorKind::kNetwork);
    }
  }

  Result<IcmpPacket> ReadFrom(std::span<std::uint8_t> buffer) override {
    while (true) {
      // Checked before each poll, so a read begun after Close returns at once.
      if (closed_.load()) return Error("icmp: use of closed socket", ErrorKind::kClosed);
      pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return Error::FromErrno("icmp: poll", errno, ErrorKind::kNetwork);
      }
      // The eventfd is never drained, so once Close writes to it every later poll reports it and
      // each read fails with kClosed.
      if (fds[1].revents != 0 || closed_.load()) return Error("icmp: use of closed socket", ErrorKind::kClosed);
      if ((fds[0].revents & POLLIN) == 0) continue;
      sockaddr_in from{};
      socklen_t len = sizeof from;
      // MSG_DONTWAIT keeps recvfrom from blocking if the datagram that poll saw is already gone;
      // EAGAIN then loops back to poll.
      ssize_t n = ::recvfrom(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
        return Error::FromErrno("icmp: read", errno, ErrorKind::kNetwork);
      }
      // The kernel hands raw IPv4 sockets the whole datagram: skip its header.
      std::size_t got = static_cast<std::size_t>(n);
      // The low nibble of the first byte is the header length in 32-bit words: 0x45 gives 20
      // bytes, 0x46 gives 24.
      std::size_t header = got > 0 ? static_cast<std::size_t>(buffer[0] & 0x0f) * 4 : 0;
      // Datagrams shorter than their header, or with a header length below 20, are dropped and the
      // loop waits for the next.
      if (got < header || header < 20) continue;
      std::memmove(buffer.data(), buffer.data() + header, got - header);
      std::array<std::uint8_t, 4> a{};
      std::memcpy(a.data(), &from.sin_addr, 4);
      return IcmpPacket{.size = got - header, .from = ip::Addr::V4(a)};
    }
  }

  // Sets the flag before writing to the eventfd, so a reader woken by the write sees it. The
  // eventfd is non-blocking, so the write cannot block.
  void Close() override {
    closed_.store(true);
    std::uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
  }

 private:
  int fd_;
  int wake_;
  std::atomic<bool> closed_{false};
};

}  // namespace

Result<std::unique_ptr<IcmpSocket>> ListenIcmp(const ip::Addr& local) {
  if (!local.Is4In6()) return Error("icmp: not an IPv4 address: " + local.String(), ErrorKind::kInvalidArgument);
  int fd = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
  if (fd < 0) return Error::FromErrno("icmp: listen", errno, ErrorKind::kNetwork);
  sockaddr_in sa = toSockaddr(local.Unmap());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    int e = errno;
    ::close(fd);
    return Error::FromErrno("icmp: bind " + local.String(), e, ErrorKind::kNetwork);
  }
  // Non-blocking, so Close's write never waits.
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    int e = errno;
    ::close(fd);
    return Error::FromErrno("icmp: eventfd", e);
  }
  return std::unique_ptr<IcmpSocket>(std::make_unique<rawIcmpSocket>(fd, wake));
}

}  // namespace qn::platform
