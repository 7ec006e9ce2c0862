/*
 * Converts bytes to and from standard base64 with '=' padding, and to and from hex. Decoding is
 * strict: it takes only the standard alphabet, whole 4-character groups, padding only at the very
 * end, and zero leftover bits.
 */
#include "internal/util/types/base64.h"

namespace qn {
namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Position in kAlphabet, or -1 for any other character, '=' included.
int value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}
}  // namespace

std::string Base64Encode(const std::uint8_t* data, std::size_t size) {
  std::string out;
  // Four characters per started group of three bytes: 4 bytes reserve 8.
  out.reserve((size + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < size; i += 3) {
    // Three bytes form 24 bits, written as four 6-bit indices from the top.
    std::uint32_t v = data[i] << 16 | data[i + 1] << 8 | data[i + 2];
    out.push_back(kAlphabet[v >> 18 & 63]);
    out.push_back(kAlphabet[v >> 12 & 63]);
    out.push_back(kAlphabet[v >> 6 & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  // One or two bytes remain: the missing bytes count as zero and each becomes a '=' at the end, so
  // one byte gives two characters plus "==".
  if (i < size) {
    std::uint32_t v = data[i] << 16;
    if (i + 1 < size) v |= data[i + 1] << 8;
    out.push_back(kAlphabet[v >> 18 & 63]);
    out.push_back(kAlphabet[v >> 12 & 63]);
    out.push_back(i + 1 < size ? kAlphabet[v >> 6 & 63] : '=');
    out.push_back('=');
  }
  return out;
}

std::optional<Bytes> Base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  Bytes out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    // '=' is honored only in the last group; anywhere else value() rejects it.
    bool last = i + 4 == text.size();
    int a = value(text[i]), b = value(text[i + 1]);
    if (a < 0 || b < 0) return std::nullopt;
    // -2 marks a position that held padding, so no byte is produced for it.
    int c = -2, d = -2;
    if (last && text[i + 2] == '=') {
      if (text[i + 3] != '=') return std::nullopt;
    } else {
      c = value(text[i + 2]);
      if (c < 0) return std::nullopt;
      if (!(last && text[i + 3] == '=')) {
        d = value(text[i + 3]);
        if (d < 0) return std::nullopt;
      }
    }
    std::uint32_t v = static_cast<std::uint32_t>(a << 18 | b << 12 | (c >= 0 ? c << 6 : 0) | (d >= 0 ? d : 0));
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    if (c >= 0) out.push_back(static_cast<std::uint8_t>(v >> 8 & 0xff));
    if (d >= 0) out.push_back(static_cast<std::uint8_t>(v & 0xff));
    // Bits below the last full byte must be zero, as in every canonical encoder.
    if (c < 0 && (b & 0x0f) != 0) return std::nullopt;
    if (c >= 0 && d < 0 && (c & 0x03) != 0) return std::nullopt;
  }
  return out;
}

// Lowercase, high nibble first.
std::string HexEncode(const std::uint8_t* data, std::size_t size) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    out.push_back(kHex[data[i] >> 4]);
    out.push_back(kHex[data[i] & 15]);
  }
  return out;
}

// Odd lengths are rejected; letters decode in either case.
std::optional<Bytes> HexDecode(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  auto hv = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  Bytes out;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int hi = hv(text[i]), lo = hv(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  return out;
}

}  // namespace qn
