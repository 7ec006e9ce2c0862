/*
 * Generates, parses and prints 16-byte identifiers. Parse peels an optional case-insensitive
 * "urn:uuid:" prefix and then braces, picks the hyphenated or plain layout by length, and reads
 * two hex digits per byte. String writes the hyphenated lower-case layout, and IsCanonicalUuid
 * compares the two.
 */
#include "internal/util/types/uuid.h"

#include <openssl/rand.h>

#include <stdexcept>

namespace qn {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Only text is folded to lower case, so prefix must already be lower case.
bool iequalsPrefix(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char a = text[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (a != prefix[i]) return false;
  }
  return true;
}

}  // namespace

Uuid Uuid::New() {
  std::array<std::uint8_t, 16> b{};
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
    throw std::runtime_error("random source failed");
  }
  // Sets the high nibble of byte 6 to 4 and the top two bits of byte 8 to 10.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);
  return Uuid(b);
}

std::optional<Uuid> Uuid::Parse(std::string_view text) {
  if (iequalsPrefix(text, "urn:uuid:")) text.remove_prefix(9);
  // 38 and 34 are the 36- and 32-character forms with braces; once they are removed, the length
  // checks below pick the layout.
  if (text.size() == 38 || text.size() == 34) {
    if (text.front() != '{' || text.back() != '}') return std::nullopt;
    text = text.substr(1, text.size() - 2);
  }
  bool hyphens;
  if (text.size() == 36) {
    hyphens = true;
  } else if (text.size() == 32) {
    hyphens = false;
  } else {
    return std::nullopt;
  }
  std::array<std::uint8_t, 16> b{};
  std::size_t pos = 0;
  for (int i = 0; i < 16; ++i) {
    // Hyphens come before bytes 4, 6, 8 and 10, at text positions 8, 13, 18 and 23; a hyphen
    // anywhere else fails as a hex digit.
    if (hyphens && (pos == 8 || pos == 13 || pos == 18 || pos == 23)) {
      if (text[pos] != '-') return std::nullopt;
      ++pos;
    }
    int hi = hexValue(text[pos]);
    int lo = hexValue(text[pos + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    b[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(hi << 4 | lo);
    pos += 2;
  }
  return Uuid(b);
}

std::string Uuid::String() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[bytes_[i] >> 4]);
    out.push_back(kHex[bytes_[i] & 0x0f]);
  }
  return out;
}

bool Uuid::IsNil() const {
  for (auto b : bytes_) {
    if (b != 0) return false;
  }
  return true;
}

bool IsCanonicalUuid(std::string_view text) {
  auto u = Uuid::Parse(text);
  // Upper case, braces, the prefix or the 32-digit form all parse but print differently, so they
  // are not canonical.
  return u && u->String() == text;
}

}  // namespace qn
