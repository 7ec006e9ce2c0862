// UUIDs in canonical lower-case text form; parsing accepts the RFC 4122 text forms.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qn {

class Uuid {
 public:
  constexpr Uuid() = default;  // the all-zero identifier
  explicit constexpr Uuid(const std::array<std::uint8_t, 16>& bytes) : bytes_(bytes) {}

  // Version 4 from a cryptographic random source.
  static Uuid New();
  // Accepts "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx", 32 hex digits, either in braces, and
  // either after "urn:uuid:"; any letter case. Anything else, the empty text included, fails.
  static std::optional<Uuid> Parse(std::string_view text);

  std::string String() const;  // canonical, lower case, 36 characters
  bool IsNil() const;
  const std::array<std::uint8_t, 16>& Bytes() const { return bytes_; }

  friend bool operator==(const Uuid&, const Uuid&) = default;
  friend auto operator<=>(const Uuid&, const Uuid&) = default;

 private:
  std::array<std::uint8_t, 16> bytes_{};
};

// True when text is exactly the canonical form (what goes into request paths).
bool IsCanonicalUuid(std::string_view text);

}  // namespace qn

template <>
struct std::hash<qn::Uuid> {
  std::size_t operator()(const qn::Uuid& u) const noexcept {
    std::size_t h = 1469598103934665603ull;
    for (auto b : u.Bytes()) h = (h ^ b) * 1099511628211ull;
    return h;
  }
};
