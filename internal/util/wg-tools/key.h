// WireGuard keys: 32 bytes, written as standard base64.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "internal/util/errors/error.h"

namespace qn::wgtools {

class Key {
 public:
  Key() = default;  // 32 zero bytes
  explicit Key(const std::array<std::uint8_t, 32>& bytes) : bytes_(bytes) {}

  const std::array<std::uint8_t, 32>& Bytes() const { return bytes_; }
  std::string String() const;  // standard base64, 44 characters
  // The Curve25519 public key of this private key (scalar times the base point).
  Result<Key> PublicKey() const;

  friend bool operator==(const Key&, const Key&) = default;

 private:
  std::array<std::uint8_t, 32> bytes_{};
};

// Exactly 32 bytes, else an error naming the length.
Result<Key> NewKey(std::span<const std::uint8_t> bytes);
// 32 bytes from the cryptographic random source.
Result<Key> GenerateKey();
// A random key clamped as a Curve25519 private key.
Result<Key> GeneratePrivateKey();
// Standard base64 of exactly 32 bytes.
Result<Key> ParseKey(std::string_view base64);

}  // namespace qn::wgtools
