// The 16-byte form of an address as a map key, and the byte order of addresses.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>

#include "internal/ip/addr.h"

namespace qn::ip {

// An address in 16-byte form (IPv4 IPv4-mapped); the zone is not part of it.
struct IpArray {
  std::array<std::uint8_t, 16> Bytes{};

  static IpArray From(const Addr& a) { return IpArray{a.As16()}; }
  // The 16 bytes as 32 lower-case hexadecimal digits.
  std::string String() const;

  friend bool operator==(const IpArray&, const IpArray&) = default;
  friend auto operator<=>(const IpArray&, const IpArray&) = default;
};

// A sorts before B when the first differing byte of their 16-byte forms is smaller in A.
inline bool LessByIp(const Addr& a, const Addr& b) { return a.As16() < b.As16(); }

// Orders records that carry their address in a field named IP (such as models::Address):
// std::sort(list.begin(), list.end(), ByIp{}). Equal addresses have no defined order.
struct ByIp {
  template <class A>
  bool operator()(const A& a, const A& b) const {
    return LessByIp(a.IP, b.IP);
  }
};

}  // namespace qn::ip

template <>
struct std::hash<qn::ip::IpArray> {
  std::size_t operator()(const qn::ip::IpArray& a) const noexcept {
    std::size_t h = 1469598103934665603ull;
    for (auto b : a.Bytes) h = (h ^ b) * 1099511628211ull;
    return h;
  }
};
