// UdpAddr to and from the socket address structures, which POSIX and Winsock share. Included
// only by the UDP socket implementations.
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
#include <cstring>

#include <fmt/format.h>

#include "internal/platform/udp_socket.h"

namespace qn::platform::detail {

// The storage holds either family; len is the size of the structure that was filled in, for calls
// that take an address length.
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
      // Unmap turns the address into its 4-byte form, and those bytes are copied as they are.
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
  // Anything other than AF_INET is read as sockaddr_in6.
  if (ss.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&ss);
    std::array<std::uint8_t, 4> b;
    std::memcpy(b.data(), &in->sin_addr, 4);
    // The port is converted back to host order.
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
  // An invalid address is shown as its family's wildcard, so the message names the address that
  // listening actually used.
  UdpAddr shown{address.IsValid() ? address : (family == IpFamily::kV4 ? ip::Addr::V4(0, 0, 0, 0) : ip::Addr::V6({})),
                port};
  return fmt::format("listen {} {}", NetName(family), shown.String());
}

}  // namespace qn::platform::detail
