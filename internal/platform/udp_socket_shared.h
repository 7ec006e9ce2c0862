// What the Linux and Winsock UDP sockets share: UdpAddr to and from the socket address
// structures (the same on both), and the count of calls that Close waits for. Included only
// by the UDP socket implementations.
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "internal/platform/udp_socket.h"

namespace qn::platform::detail {

struct SockAddr {
  sockaddr_storage ss{};
  int len = 0;
};

inline Result<SockAddr> ToSockAddr(IpFamily family, const ip::Addr& address, std::uint16_t port) {
  SockAddr out;
  if (family == IpFamily::kV4) {
    auto* in = reinterpret_cast<sockaddr_in*>(&out.ss);
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    if (address.IsValid()) {
      if (!address.Is4In6()) return Error(fmt::format("address {}: not an IPv4 address", address.String()), ErrorKind::kInvalidArgument);
      auto b = address.Unmap().As4();
      std::memcpy(&in->sin_addr, b.data(), 4);
    }
    out.len = sizeof(sockaddr_in);
    return out;
  }
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&out.ss);
  in6->sin6_family = AF_INET6;
  in6->sin6_port = htons(port);
  if (address.IsValid()) {
    auto b = address.As16();
    std::memcpy(&in6->sin6_addr, b.data(), 16);
  }
  out.len = sizeof(sockaddr_in6);
  return out;
}

inline UdpAddr FromSockAddr(const sockaddr_storage& ss) {
  if (ss.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&ss);
    std::array<std::uint8_t, 4> b;
    std::memcpy(b.data(), &in->sin_addr, 4);
    return {ip::Addr::V4(b), ntohs(in->sin_port)};
  }
  const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&ss);
  std::array<std::uint8_t, 16> b;
  std::memcpy(b.data(), &in6->sin6_addr, 16);
  return {ip::Addr::V6(b), ntohs(in6->sin6_port)};
}

inline const char* NetName(IpFamily family) { return family == IpFamily::kV4 ? "udp4" : "udp6"; }

// "listen udp4 0.0.0.0:port": what a failed listen names.
inline std::string ListenText(IpFamily family, const ip::Addr& address, std::uint16_t port) {
  UdpAddr shown{address.IsValid() ? address : (family == IpFamily::kV4 ? ip::Addr::V4(0, 0, 0, 0) : ip::Addr::V6({})),
                port};
  return fmt::format("listen {} {}", NetName(family), shown.String());
}

// The calls that use a socket, so that Close releases it only once they have left.
class SocketUsers {
 public:
  // A call's use; ok() is false once the socket is closed.
  class Use {
   public:
    explicit Use(SocketUsers& users) : users_(users) {
      std::lock_guard lk(users.mu_);
      ok_ = !users.closed_;
      if (ok_) ++users.count_;
    }
    ~Use() {
      if (!ok_) return;
      std::lock_guard lk(users_.mu_);
      if (--users_.count_ == 0) users_.idle_.notify_all();
    }
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;
    bool ok() const { return ok_; }

   private:
    SocketUsers& users_;
    bool ok_ = false;
  };

  bool Closed() const { return closed_; }

  // Marks the socket closed, wakes the waiting calls and returns once every use has ended;
  // false when it was closed already.
  template <class Wake>
  bool Close(Wake wake) {
    std::unique_lock lk(mu_);
    if (closed_) return false;
    closed_ = true;
    wake();
    idle_.wait(lk, [this] { return count_ == 0; });
    return true;
  }

 private:
  std::mutex mu_;
  std::condition_variable idle_;
  int count_ = 0;
  std::atomic<bool> closed_{false};
};

}  // namespace qn::platform::detail
