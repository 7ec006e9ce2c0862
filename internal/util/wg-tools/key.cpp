/*
 * Makes, parses and prints 32-byte X25519 keys through OpenSSL. Every Key built from outside bytes
 * passes NewKey's length check, and OpenSSL failures become error text through opensslError.
 */
#include "internal/util/wg-tools/key.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>

#include <fmt/format.h>

#include "internal/util/types/base64.h"

namespace qn::wgtools {
namespace {

std::string opensslError() {
  // Takes the oldest code from this thread's OpenSSL error queue; 0 means the queue was empty.
  unsigned long code = ERR_get_error();
  if (code == 0) return "unknown OpenSSL error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

}  // namespace

std::string Key::String() const { return Base64Encode(bytes_.data(), bytes_.size()); }

Result<Key> Key::PublicKey() const {
  // The unique_ptr frees the key on every return path.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, bytes_.data(), bytes_.size()),
      &EVP_PKEY_free);
  if (!pkey) return Error("x25519 private key: " + opensslError());
  std::array<std::uint8_t, 32> pub{};
  std::size_t len = pub.size();
  // Success also needs the reported length to be exactly 32.
  if (EVP_PKEY_get_raw_public_key(pkey.get(), pub.data(), &len) != 1 || len != pub.size()) {
    return Error("x25519 public key: " + opensslError());
  }
  return Key(pub);
}

Result<Key> NewKey(std::span<const std::uint8_t> bytes) {
  if (bytes.size() != 32) {
    return Error(fmt::format("incorrect key size: {}", bytes.size()), ErrorKind::kInvalidArgument);
  }
  std::array<std::uint8_t, 32> k{};
  std::copy(bytes.begin(), bytes.end(), k.begin());
  return Key(k);
}

Result<Key> GenerateKey() {
  std::array<std::uint8_t, 32> b{};
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
    return Error("failed to read random bytes: " + opensslError());
  }
  return NewKey(b);
}

Result<Key> GeneratePrivateKey() {
  auto k = GenerateKey();
  if (!k.ok()) return k;
  // auto drops the reference, so b is a copy that can be clamped.
  auto b = k->Bytes();
  // Clears the low three bits of the first byte; below, the top bit of the last byte is cleared
  // and the one beneath it set.
  b[0] &= 248;
  b[31] = static_cast<std::uint8_t>((b[31] & 127) | 64);
  return Key(b);
}

Result<Key> ParseKey(std::string_view base64) {
  // Decoding errors and wrong lengths get different kinds: kDecode here, kInvalidArgument from
  // NewKey.
  auto bytes = Base64Decode(base64);
  if (!bytes) return Error("key is not standard base64", ErrorKind::kDecode);
  return NewKey(*bytes);
}

}  // namespace qn::wgtools
