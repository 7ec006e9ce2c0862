#include <windows.h>
#include <wincrypt.h>

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tests/support/machine_trust.h"

namespace qn::testing {
namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "test: %s failed (%lu)\n", what, ::GetLastError());
  std::abort();
}

HCERTSTORE openMachineRoot() {
  // The registry store itself: Wine deletes from the system store's copy only, and the
  // certificate would be trusted again by the next process.
  HCERTSTORE store =
      ::CertOpenStore(CERT_STORE_PROV_SYSTEM_REGISTRY_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, L"ROOT");
  if (store == nullptr) fail("CertOpenStore(LocalMachine\\ROOT)");
  return store;
}

}  // namespace

MachineTrustedRoot::MachineTrustedRoot(const std::string& certPem) {
  BIO* bio = BIO_new_mem_buf(certPem.data(), static_cast<int>(certPem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (cert == nullptr) fail("reading the certificate");
  unsigned char* der = nullptr;
  int n = i2d_X509(cert, &der);
  X509_free(cert);
  if (n <= 0) fail("i2d_X509");
  der_.assign(reinterpret_cast<const char*>(der), static_cast<std::size_t>(n));
  OPENSSL_free(der);
  HCERTSTORE store = openMachineRoot();
  if (!::CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING,
                                          reinterpret_cast<const BYTE*>(der_.data()),
                                          static_cast<DWORD>(der_.size()), CERT_STORE_ADD_REPLACE_EXISTING,
                                          nullptr)) {
    fail("CertAddEncodedCertificateToStore");
  }
  ::CertCloseStore(store, 0);
}

MachineTrustedRoot::~MachineTrustedRoot() {
  HCERTSTORE store = openMachineRoot();
  // Each deletion starts a new search: Wine's enumeration does not go on past a context
  // deleted from under it (it starts over, for ever).
  for (;;) {
    const CERT_CONTEXT* found = nullptr;
    while ((found = ::CertEnumCertificatesInStore(store, found)) != nullptr) {
      if (found->cbCertEncoded == der_.size() && std::memcmp(found->pbCertEncoded, der_.data(), der_.size()) == 0) {
        break;
      }
    }
    if (found == nullptr) break;
    // Frees found, which also ends the enumeration.
    if (!::CertDeleteCertificateFromStore(found)) fail("CertDeleteCertificateFromStore");
  }
  ::CertCloseStore(store, 0);
}

}  // namespace qn::testing
