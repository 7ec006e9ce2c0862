// Standard base64 with padding (RFC 4648), strict on decoding.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qn {

using Bytes = std::vector<std::uint8_t>;

std::string Base64Encode(const std::uint8_t* data, std::size_t size);
inline std::string Base64Encode(const Bytes& b) { return Base64Encode(b.data(), b.size()); }
inline std::string Base64Encode(std::string_view s) {
  return Base64Encode(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}
// nullopt on any character outside the alphabet, wrong padding or wrong length.
std::optional<Bytes> Base64Decode(std::string_view text);

std::string HexEncode(const std::uint8_t* data, std::size_t size);
std::optional<Bytes> HexDecode(std::string_view text);

}  // namespace qn
