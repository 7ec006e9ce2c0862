/*
 * Computes the provider-health digest with OpenSSL's one-shot SHA-256 and reads RFC 1123 dates
 * from JSON text.
 */
#include "internal/models/conditions/conditions.h"

#include <openssl/evp.h>

namespace qn::models::conditions {

std::array<std::uint8_t, 32> WindowsSecurityProviderHealth::Hash() const {
  std::string joined = AntiVirus + AntiSpyware + Firewall + Uac + SecurityCenterService;
  std::array<std::uint8_t, 32> out{};
  unsigned int len = 0;
  EVP_Digest(joined.data(), joined.size(), out.data(), &len, EVP_sha256(), nullptr);
  return out;
}

}  // namespace qn::models::conditions

namespace qn::json {

void Codec<models::conditions::Rfc1123Date>::Read(const Token& t, models::conditions::Rfc1123Date& d, Reader& r) {
  // When r.Text gives null, d is left as it was; text that ParseRfc1123 rejects gives the zero
  // Time.
  if (const std::string* text = r.Text(t, "a date")) d.Value = Time::ParseRfc1123(*text).value_or(Time());
}

}  // namespace qn::json
