// IP addresses without OS headers: parsing, RFC 5952 text, and the 16-byte form used as a key.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qn::ip {

class Addr {
 public:
  constexpr Addr() = default;  // the absent address: written as ""
  static Addr V4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d);
  static Addr V4(const std::array<std::uint8_t, 4>& b) { return V4(b[0], b[1], b[2], b[3]); }
  static Addr V6(const std::array<std::uint8_t, 16>& b, std::string zone = {});
  // Dotted decimal or IPv6 text (with an optional "%zone"); IPv4-mapped IPv6 stays IPv6.
  static std::optional<Addr> Parse(std::string_view text);

  bool IsValid() const { return family_ != 0; }
  bool Is4() const { return family_ == 4; }
  bool Is6() const { return family_ == 6; }
  // True for IPv4, and for IPv6 in the ::ffff:a.b.c.d form.
  bool Is4In6() const;
  // IPv4-mapped IPv6 becomes IPv4; others unchanged.
  Addr Unmap() const;
  // IPv4 in its IPv4-mapped form; IPv6 unchanged.
  std::array<std::uint8_t, 16> As16() const { return bytes_; }
  std::array<std::uint8_t, 4> As4() const;
  const std::string& Zone() const { return zone_; }
  int BitLen() const { return Is4() ? 32 : 128; }

  bool IsLoopback() const;
  bool IsMulticast() const;
  bool IsLinkLocalUnicast() const;
  bool IsLinkLocalMulticast() const;
  bool IsInterfaceLocalMulticast() const;
  bool IsUnspecified() const;

  // Dotted decimal for IPv4 (also for IPv4 held in 16-byte form), RFC 5952 for IPv6,
  // "" for the absent address.
  std::string String() const;

  friend bool operator==(const Addr&, const Addr&) = default;
  friend auto operator<=>(const Addr&, const Addr&) = default;

 private:
  std::uint8_t family_ = 0;
  std::array<std::uint8_t, 16> bytes_{};
  std::string zone_;
};

// An address with a prefix length ("10.0.0.1/24").
struct Prefix {
  Addr addr;
  int bits = 0;
  static std::optional<Prefix> Parse(std::string_view text);
  // The network: host bits cleared.
  Prefix Masked() const;
  bool Contains(const Addr& a) const;
  std::string String() const;
  friend bool operator==(const Prefix&, const Prefix&) = default;
};

// Mask bytes of a prefix length: 4 bytes for IPv4, 16 for IPv6.
std::string MaskBytes(int bits, int bitLen);

}  // namespace qn::ip
