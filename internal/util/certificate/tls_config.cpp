#include "internal/util/certificate/tls_config.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "internal/util/certificate/openssl_tls.h"

namespace qn::certificate {

Result<Certificate> X509KeyPair(std::string_view certificatePem, std::string_view privateKeyPem) {
  auto chain = ParseCertificates(certificatePem);
  if (chain.empty()) {
    return Error("tls: failed to find any PEM data in certificate input", ErrorKind::kDecode);
  }
  EVP_PKEY* key = ParsePrivateKey(privateKeyPem);
  bool matches = key != nullptr && X509_check_private_key(chain.front(), key) == 1;
  for (X509* c : chain) X509_free(c);
  if (key == nullptr) {
    return Error("tls: failed to parse private key", ErrorKind::kDecode);
  }
  EVP_PKEY_free(key);
  if (!matches) {
    return Error("tls: private key does not match public key", ErrorKind::kInvalidArgument);
  }
  return Certificate{std::string(certificatePem), std::string(privateKeyPem)};
}

bool IsBadCertificateError(const Error& error) {
  // Wrapping keeps the kind, so the innermost alert is the one whose text is the alert's own
  // and not a caller's context that may mention certificates for other reasons.
  const Error* alert = nullptr;
  for (const Error* e = &error; e != nullptr; e = e->cause()) {
    if (e->kind() == ErrorKind::kRemoteAlert) alert = e;
  }
  if (alert == nullptr) return false;
  const std::string& text = alert->message();
  auto pos = text.find(kRemoteAlertPrefix);
  if (pos == std::string::npos) return false;
  return text.find("certificate", pos + kRemoteAlertPrefix.size()) != std::string::npos;
}

}  // namespace qn::certificate
