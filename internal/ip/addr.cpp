/*
 * Turns IPv4 dotted decimal and IPv6 text into a 16-byte form, classifies addresses by those bytes
 * and writes them back as text. In the 16-byte form IPv4 is held as IPv4-mapped. Parse sends text
 * without a colon to parse4; other text has any "%zone" checked and cut off, then goes to parse6.
 * Both parsers end in the V4 or V6 factories, which set family_. Classifiers test Is4In6 first, so
 * IPv4 and its mapped form answer alike from bytes 12 to 15. Prefix masking works on all 128 bits
 * and shifts IPv4 lengths by 96.
 */
#include "internal/ip/addr.h"

#include <algorithm>
#include <cstdio>

namespace qn::ip {
namespace {

std::optional<std::array<std::uint8_t, 4>> parse4(std::string_view s) {
  std::array<std::uint8_t, 4> out{};
  std::size_t pos = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (pos >= s.size() || s[pos] != '.') return std::nullopt;
      ++pos;
    }
    std::size_t start = pos;
    int v = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      v = v * 10 + (s[pos] - '0');
      // The test runs after a digit is added, so a fourth digit fails on the length and "256"
      // fails on its third digit; v never exceeds 2559, so it cannot overflow.
      if (v > 255 || pos - start >= 3) return std::nullopt;
      ++pos;
    }
    if (pos == start) return std::nullopt;
    // A lone "0" passes; "00" and "010" fail.
    if (pos - start > 1 && s[start] == '0') return std::nullopt;  // no leading zeros
    out[static_cast<std::size_t>(part)] = static_cast<std::uint8_t>(v);
  }
  if (pos != s.size()) return std::nullopt;
  return out;
}

// Gives 0 to 15 for a hex digit in either case and -1 for anything else, which ends a group.
int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Collects up to eight 16-bit groups, with gap recording the group index where "::" stood, then
// widens the result to eight groups. For "2001:db8::5": groups {0x2001,0xdb8,5}, gap 2, n 3, tail
// 1, giving 2001:db8:0:0:0:0:0:5.
std::optional<std::array<std::uint8_t, 16>> parse6(std::string_view s) {
  std::array<std::uint16_t, 8> groups{};
  int n = 0, gap = -1;
  std::size_t pos = 0;
  // A leading "::" sets gap 0, and "::" alone is all zeros; a single leading colon is rejected.
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    gap = 0;
    pos = 2;
    if (pos == s.size()) return std::array<std::uint8_t, 16>{};
  } else if (!s.empty() && s[0] == ':') {
    return std::nullopt;
  }
  while (pos < s.size()) {
    if (n == 8) return std::nullopt;
    // An embedded IPv4 tail.
    std::size_t dot = s.find('.', pos);
    std::size_t colon = s.find(':', pos);
    // A dot before the next colon, or with no colon left, means the rest is a dotted IPv4 tail.
    // The tail fills two groups and must end the text, so more than six groups before it leaves no
    // room.
    if (dot != std::string_view::npos && (colon == std::string_view::npos || dot < colon)) {
      if (n > 6) return std::nullopt;
      auto v4 = parse4(s.substr(pos));
      if (!v4) return std::nullopt;
      groups[static_cast<std::size_t>(n++)] = static_cast<std::uint16_t>((*v4)[0] << 8 | (*v4)[1]);
      groups[static_cast<std::size_t>(n++)] = static_cast<std::uint16_t>((*v4)[2] << 8 | (*v4)[3]);
      pos = s.size();
      break;
    }
    std::size_t start = pos;
    unsigned v = 0;
    while (pos < s.size() && hexDigit(s[pos]) >= 0) {
      v = v * 16 + static_cast<unsigned>(hexDigit(s[pos]));
      // A fifth hex digit fails here because four digits have already been consumed.
      if (pos - start >= 4) return std::nullopt;
      ++pos;
    }
    if (pos == start) return std::nullopt;
    groups[static_cast<std::size_t>(n++)] = static_cast<std::uint16_t>(v);
    if (pos == s.size()) break;
    if (s[pos] != ':') return std::nullopt;
    ++pos;
    // A colon right after a separator marks "::". A second "::" is rejected, and so is a text
    // ending in a single colon.
    if (pos < s.size() && s[pos] == ':') {
      if (gap >= 0) return std::nullopt;
      gap = n;
      ++pos;
    } else if (pos == s.size()) {
      return std::nullopt;
    }
  }
  // Without "::" exactly eight groups are required; with "::" at least one group must be elided.
  if (gap < 0 && n != 8) return std::nullopt;
  if (gap >= 0 && n == 8) return std::nullopt;
  std::array<std::uint16_t, 8> full{};
  if (gap >= 0) {
    // Groups after the gap go to the right end, and the groups between stay zero.
    int tail = n - gap;
    for (int i = 0; i < gap; ++i) full[static_cast<std::size_t>(i)] = groups[static_cast<std::size_t>(i)];
    for (int i = 0; i < tail; ++i) {
      full[static_cast<std::size_t>(8 - tail + i)] = groups[static_cast<std::size_t>(gap + i)];
    }
  } else {
    full = groups;
  }
  std::array<std::uint8_t, 16> out{};
  // Each group is written high byte first.
  for (std::size_t i = 0; i < 8; ++i) {
    out[2 * i] = static_cast<std::uint8_t>(full[i] >> 8);
    out[2 * i + 1] = static_cast<std::uint8_t>(full[i] & 0xff);
  }
  return out;
}

// True when the first ten bytes are zero and bytes 10 and 11 are 0xff; this is the layout V4
// writes.
bool isMapped(const std::array<std::uint8_t, 16>& b) {
  for (int i = 0; i < 10; ++i) {
    if (b[static_cast<std::size_t>(i)] != 0) return false;
  }
  return b[10] == 0xff && b[11] == 0xff;
}

}  // namespace

// The bytes match those of parsed "::ffff:a.b.c.d", so As16, the ordering and keys agree. family_
// still differs, so the defaulted == tells the two forms apart.
Addr Addr::V4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  Addr r;
  r.family_ = 4;
  r.bytes_ = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, a, b, c, d};
  return r;
}

Addr Addr::V6(const std::array<std::uint8_t, 16>& b, std::string zone) {
  Addr r;
  r.family_ = 6;
  r.bytes_ = b;
  r.zone_ = std::move(zone);
  return r;
}

// Any colon selects IPv6, so IPv4 text cannot carry a zone. The zone is everything after the first
// '%'.
std::optional<Addr> Addr::Parse(std::string_view text) {
  if (text.find(':') == std::string_view::npos) {
    auto v4 = parse4(text);
    if (!v4) return std::nullopt;
    return V4(*v4);
  }
  std::string zone;
  if (auto pct = text.find('%'); pct != std::string_view::npos) {
    zone = std::string(text.substr(pct + 1));
    // Addresses are written into line-based texts (the WireGuard control protocol): a zone
    // must not be able to end a line there.
    if (zone.empty() || std::any_of(zone.begin(), zone.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; })) {
      return std::nullopt;
    }
    text = text.substr(0, pct);
  }
  auto v6 = parse6(text);
  if (!v6) return std::nullopt;
  return V6(*v6, std::move(zone));
}

// Family 4 always counts; family 6 counts only with mapped bytes.
bool Addr::Is4In6() const { return Is4() || (Is6() && isMapped(bytes_)); }

Addr Addr::Unmap() const {
  // The result is built by V4, so any zone is dropped.
  if (Is6() && isMapped(bytes_)) return V4(bytes_[12], bytes_[13], bytes_[14], bytes_[15]);
  return *this;
}

// Reads bytes 12 to 15 whatever the family, so plain IPv6 gives its last four bytes.
std::array<std::uint8_t, 4> Addr::As4() const { return {bytes_[12], bytes_[13], bytes_[14], bytes_[15]}; }

bool Addr::IsLoopback() const {
  if (Is4In6()) return bytes_[12] == 127;
  if (!Is6()) return false;
  for (int i = 0; i < 15; ++i) {
    if (bytes_[static_cast<std::size_t>(i)] != 0) return false;
  }
  return bytes_[15] == 1;
}
bool Addr::IsMulticast() const {
  if (Is4In6()) return (bytes_[12] & 0xf0) == 0xe0;
  return Is6() && bytes_[0] == 0xff;
}
bool Addr::IsLinkLocalUnicast() const {
  if (Is4In6()) return bytes_[12] == 169 && bytes_[13] == 254;
  return Is6() && bytes_[0] == 0xfe && (bytes_[1] & 0xc0) == 0x80;
}
bool Addr::IsLinkLocalMulticast() const {
  if (Is4In6()) return bytes_[12] == 224 && bytes_[13] == 0 && bytes_[14] == 0;
  return Is6() && bytes_[0] == 0xff && (bytes_[1] & 0x0f) == 0x02;
}
// IPv6 multicast with scope nibble 1; never true for IPv4 or mapped addresses.
bool Addr::IsInterfaceLocalMulticast() const { return Is6() && !Is4In6() && bytes_[0] == 0xff && (bytes_[1] & 0x0f) == 0x01; }
bool Addr::IsUnspecified() const {
  if (!IsValid()) return false;
  if (Is4()) return bytes_[12] == 0 && bytes_[13] == 0 && bytes_[14] == 0 && bytes_[15] == 0;
  for (auto b : bytes_) {
    if (b != 0) return false;
  }
  return true;
}

namespace {

std::string dotted(const std::array<std::uint8_t, 16>& b) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", b[12], b[13], b[14], b[15]);
  return buf;
}

// RFC 5952 text of 16 bytes; an IPv4-mapped address ends in dotted decimal.
std::string text6(const std::array<std::uint8_t, 16>& bytes) {
  // Mapped bytes bypass group compression.
  if (isMapped(bytes)) return "::ffff:" + dotted(bytes);
  std::array<unsigned, 8> g{};
  for (std::size_t i = 0; i < 8; ++i) g[i] = static_cast<unsigned>(bytes[2 * i] << 8 | bytes[2 * i + 1]);
  // The longest run (first on ties) of two or more zero groups becomes "::".
  int bestStart = -1, bestLen = 0;
  for (int i = 0; i < 8;) {
    if (g[static_cast<std::size_t>(i)] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && g[static_cast<std::size_t>(j)] == 0) ++j;
    // Strict > keeps the first of equal runs, and a single zero group is never compressed.
    // 2001:db8:0:0:1:0:0:1 becomes "2001:db8::1:0:0:1".
    if (j - i > bestLen && j - i >= 2) {
      bestStart = i;
      bestLen = j - i;
    }
    i = j;
  }
  std::string out;
  char buf[8];
  for (int i = 0; i < 8; ++i) {
    if (i == bestStart) {
      out += "::";
      // Skips the rest of the run. Since out now ends in ':', the next group adds no separator.
      i += bestLen - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    // Lower-case hex without leading zeros.
    std::snprintf(buf, sizeof buf, "%x", g[static_cast<std::size_t>(i)]);
    out += buf;
  }
  return out;
}

}  // namespace

std::string Addr::String() const {
  if (!IsValid()) return "";
  // Peers and the control plane read an IPv4 address in 16-byte form as IPv4; a zone only
  // reads back on IPv6 text.
  if (Is4In6() && zone_.empty()) return dotted(bytes_);
  std::string out = text6(bytes_);
  if (!zone_.empty()) out += "%" + zone_;
  return out;
}

std::optional<Prefix> Prefix::Parse(std::string_view text) {
  auto slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto a = Addr::Parse(text.substr(0, slash));
  if (!a || !a->Zone().empty()) return std::nullopt;
  std::string_view b = text.substr(slash + 1);
  if (b.empty() || b.size() > 3) return std::nullopt;
  int bits = 0;
  for (char c : b) {
    if (c < '0' || c > '9') return std::nullopt;
    bits = bits * 10 + (c - '0');
  }
  if (b.size() > 1 && b[0] == '0') return std::nullopt;
  if (bits > a->BitLen()) return std::nullopt;
  return Prefix{*a, bits};
}

Prefix Prefix::Masked() const {
  auto b = addr.As16();
  int total = addr.Is4() ? 96 + bits : bits;
  for (int i = 0; i < 128; ++i) {
    if (i >= total) b[static_cast<std::size_t>(i / 8)] &= static_cast<std::uint8_t>(~(0x80 >> (i % 8)));
  }
  Addr a = addr.Is4() ? Addr::V4(b[12], b[13], b[14], b[15]) : Addr::V6(b);
  return Prefix{a, bits};
}

bool Prefix::Contains(const Addr& a) const {
  // IPv4 is never inside a mapped IPv6 prefix. The candidate is masked to the same length, which
  // also drops its zone, and the two networks are compared.
  if (a.Is4() != addr.Is4()) return false;
  return Prefix{a, bits}.Masked().addr == Masked().addr;
}

std::string Prefix::String() const {
  // An IPv4-mapped network is an IPv4 network of the last 32 bits; a shorter prefix reaches
  // outside that range and keeps the IPv6 form.
  if (addr.Is6() && addr.Is4In6()) {
    if (bits >= 96) return addr.Unmap().String() + "/" + std::to_string(bits - 96);
    return text6(addr.As16()) + "/" + std::to_string(bits);
  }
  return addr.String() + "/" + std::to_string(bits);
}

std::string MaskBytes(int bits, int bitLen) {
  // Returns bitLen/8 bytes with the first bits set from the high bit down. (20, 32) gives ff ff f0
  // 00; bits above bitLen are capped, and zero or negative bits give all zeros.
  std::string out(static_cast<std::size_t>(bitLen / 8), '\0');
  for (int i = 0; i < bits && i < bitLen; ++i) {
    out[static_cast<std::size_t>(i / 8)] = static_cast<char>(out[static_cast<std::size_t>(i / 8)] | (0x80 >> (i % 8)));
  }
  return out;
}

}  // namespace qn::ip
