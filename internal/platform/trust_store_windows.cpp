// The machine's "ROOT" certificate store as PEM text for OpenSSL, which on Windows has no
// root set of its own.
#include "internal/platform/trust_store.h"
#include "internal/platform/win32_windows.h"

#include <wincrypt.h>

#include <openssl/pem.h>
#include <openssl/x509.h>

namespace qn::platform {
namespace {

std::string toPem(const CERT_CONTEXT* cert) {
  const unsigned char* der = cert->pbCertEncoded;
  X509* x = d2i_X509(nullptr, &der, static_cast<long>(cert->cbCertEncoded));
  if (x == nullptr) return {};
  std::string pem;
  if (BIO* bio = BIO_new(BIO_s_mem())) {
    if (PEM_write_bio_X509(bio, x) == 1) {
      char* data = nullptr;
      long n = BIO_get_mem_data(bio, &data);
      if (n > 0) pem.assign(data, static_cast<std::size_t>(n));
    }
    BIO_free(bio);
  }
  X509_free(x);
  return pem;
}

}  // namespace

Result<std::string> MachineTrustedRoots() {
  HCERTSTORE store = ::CertOpenSystemStoreW(0, L"ROOT");
  if (store == nullptr) return win::LastError("open the machine's root certificate store");
  std::string pem;
  const CERT_CONTEXT* cert = nullptr;
  while ((cert = ::CertEnumCertificatesInStore(store, cert)) != nullptr) {
    // A certificate OpenSSL cannot read is left out rather than failing the whole store.
    pem += toPem(cert);
  }
  ::CertCloseStore(store, 0);
  return pem;
}

}  // namespace qn::platform
