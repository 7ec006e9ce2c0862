/*
 * Formats a UdpAddr as text, bracketing true IPv6 addresses and printing IPv4-mapped ones as plain
 * IPv4.
 */
#include "internal/platform/udp_socket.h"

#include <fmt/format.h>

namespace qn::platform {

std::string UdpAddr::String() const {
  if (ip.Is6() && !ip.Is4In6()) return fmt::format("[{}]:{}", ip.String(), port);
  return fmt::format("{}:{}", ip.Unmap().String(), port);
}

}  // namespace qn::platform
