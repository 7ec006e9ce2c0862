/*
 * Tests the key functions: fixed private and public pairs for PublicKey, the length and encoding
 * checks of NewKey and ParseKey, the clamping and freshness of generated private keys, and,
 * outside Windows, agreement with the wg pubkey command.
 */
#include "internal/util/wg-tools/key.h"

#include <cstdio>
#include <cstdlib>

#include <gtest/gtest.h>

#include "internal/util/types/base64.h"

namespace qn::wgtools {
namespace {

// Both results are dereferenced unchecked, so it is only given 64 hex digits.
Key fromHex(const char* hex) {
  auto b = HexDecode(hex);
  return *NewKey(*b);
}

TEST(KeyTest, PublicKeyMatchesRfc7748Vectors) {
  struct Case {
    const char* priv;
    const char* pub;
  } cases[] = {
      {"77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a",
       "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a"},
      {"5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb",
       "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.priv);
    // The private values go in as given, without the clamping GeneratePrivateKey applies.
    auto pub = fromHex(c.priv).PublicKey();
    ASSERT_TRUE(pub.ok()) << pub.error().Text();
    EXPECT_EQ(HexEncode(pub->Bytes().data(), 32), c.pub);
  }
}

TEST(KeyTest, NewKeyNeedsExactly32Bytes) {
  for (std::size_t n : {0u, 31u, 33u}) {
    std::vector<std::uint8_t> b(n);
    auto k = NewKey(b);
    ASSERT_FALSE(k.ok());
    // The error text has to name the rejected length, 0, 31 or 33.
    EXPECT_NE(k.error().Text().find(std::to_string(n)), std::string::npos) << k.error().Text();
  }
  EXPECT_FALSE(ParseKey("not base64!").ok());
  // Valid base64 of 31 bytes passes decoding and must still fail on length.
  EXPECT_FALSE(ParseKey(Base64Encode(std::string(31, 'x'))).ok());
}

TEST(KeyTest, PrivateKeysAreClampedAndFresh) {
  auto a = GeneratePrivateKey(), b = GeneratePrivateKey();
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(*a, *b);
  for (const Key& k : {*a, *b}) {
    EXPECT_EQ(k.Bytes()[0] & 7, 0);
    EXPECT_EQ(k.Bytes()[31] & 0xc0, 0x40);
    // 32 bytes take 11 groups of four base64 characters, 44 in all with one padding sign.
    EXPECT_EQ(k.String().size(), 44u);
  }
}

#ifndef _WIN32
// The WireGuard tools derive the same public key from our private key. There are no such tools
// for the Windows build's tests to run; the RFC 7748 vectors above hold there too.
TEST(KeyTest, PublicKeyAgreesWithWgPubkey) {
  if (std::system("wg --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "needs wireguard-tools (wg)";
  for (int i = 0; i < 3; ++i) {
    auto priv = GeneratePrivateKey();
    ASSERT_TRUE(priv.ok());
    // The key reaches wg on its standard input, and the first output line is compared with our own
    // derivation.
    std::string cmd = "echo " + priv->String() + " | wg pubkey";
    FILE* p = ::popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char buf[128] = {};
    ASSERT_NE(std::fgets(buf, sizeof buf, p), nullptr);
    ::pclose(p);
    // The newline that ends wg's output is removed before comparing.
    std::string shown(buf);
    while (!shown.empty() && shown.back() == '\n') shown.pop_back();
    EXPECT_EQ(shown, priv->PublicKey()->String());
  }
}
#endif

}  // namespace
}  // namespace qn::wgtools
