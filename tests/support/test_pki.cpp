/*
 * Builds the test certificates with OpenSSL. Each key is a fresh P-256 key, and makeCert turns a
 * CertSpec into a certificate: self-signed when no issuer is passed, signed with the issuer's key
 * otherwise. Create makes both CA hierarchies and exports every certificate and key as PEM, while
 * issue parses the CA back from a TestPki's PEM text to sign further leaves. Keys and certificates
 * sit in unique_ptr wrappers and are freed when their function returns; only the PEM strings
 * outlive them.
 */
#include "tests/support/test_pki.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

namespace qn::testing {
namespace {

// Any OpenSSL failure ends the whole process, so no caller ever receives a half-built PKI.
[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "test PKI: %s failed\n", what);
  std::abort();
}

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

Key newKey() {
  Key key(EVP_EC_gen("P-256"));
  if (!key) fail("key generation");
  return key;
}

void addExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The issuer has to be set so that "keyid:always" in the authority key identifier can find the
  // signer's subject key identifier; for a self-signed certificate the issuer is the certificate
  // itself.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr || X509_add_ext(cert, ext, -1) != 1) fail("certificate extension");
  X509_EXTENSION_free(ext);
}

struct CertSpec {
  std::string organization;
  std::string commonName;
  bool ca = false;
  // Read only for leaf certificates, that is, when ca is false.
  const char* extendedUsage = nullptr;  // "serverAuth" or "clientAuth"
  // Comma-separated names in extension syntax; when null, the extension is left out.
  const char* altNames = nullptr;
};

Cert makeCert(const CertSpec& want, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey) {
  // Static and atomic, so every certificate made in this process, including those from concurrent
  // issue calls, gets a distinct serial: 1, 2, 3 and so on.
  static std::atomic<long> serial{1};
  Cert cert(X509_new());
  if (!cert) fail("X509_new");
  // The value 2 selects an X.509 v3 certificate, the version that carries extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++);
  // Back-dating the start by an hour keeps the certificate valid for a peer whose clock runs
  // slightly behind; the end lies 365 days from now.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 365L * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(want.organization.c_str()), -1,
                             -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(want.commonName.c_str()), -1,
                             -1, 0);
  // With a null issuer the certificate is its own signer: its issuer name is its own subject, and
  // it is signed with its own key below.
  X509* signer = issuer != nullptr ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  addExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
  // A CA gets only basic constraints and a key usage for signing certificates and CRLs. A leaf
  // additionally gets an authority key identifier, a usage limited to digital signatures and the
  // extended usage.
  if (want.ca) {
    addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    addExtension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
    addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    addExtension(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
    addExtension(cert.get(), signer, NID_ext_key_usage, want.extendedUsage);
    if (want.altNames != nullptr) {
      addExtension(cert.get(), signer, NID_subject_alt_name, want.altNames);
    }
  }
  // X509_sign returns the signature's size, so zero means failure.
  if (X509_sign(cert.get(), issuerKey != nullptr ? issuerKey : key, EVP_sha256()) == 0) {
    fail("X509_sign");
  }
  return cert;
}

std::string bioText(BIO* bio) {
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  // The memory BIO's data is not NUL-terminated, so the string is built from the reported length,
  // and this is done before the BIO is freed.
  std::string out(data, static_cast<std::size_t>(len));
  BIO_free(bio);
  return out;
}

std::string certPem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  if (PEM_write_bio_X509(bio, cert) != 1) fail("PEM_write_bio_X509");
  return bioText(bio);
}

std::string keyPem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  // No cipher and no password are given, so the key is written unencrypted.
  if (PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    fail("PEM_write_bio_PrivateKey");
  }
  return bioText(bio);
}

// "IP:::1" is the IPv6 loopback address written after the "IP:" prefix, next to the IPv4 loopback
// and the DNS name.
constexpr const char* kServerNames = "DNS:localhost,IP:127.0.0.1,IP:::1";

}  // namespace

TestPki TestPki::Create() {
  TestPki pki;
  Key caKey = newKey();
  Cert ca = makeCert({"Quenloft Test", "Quenloft Test CA", true}, caKey.get(), nullptr, nullptr);
  Key serverKey = newKey();
  Cert server = makeCert({"Quenloft Test", "localhost", false, "serverAuth", kServerNames},
                         serverKey.get(), ca.get(), caKey.get());
  Key clientKey = newKey();
  Cert client = makeCert({"Quenloft Test", "test client", false, "clientAuth"}, clientKey.get(),
                         ca.get(), caKey.get());
  Key wrongNameKey = newKey();
  Cert wrongName = makeCert({"Quenloft Test", "wrong.invalid", false, "serverAuth",
                             "DNS:wrong.invalid"},
                            wrongNameKey.get(), ca.get(), caKey.get());
  // The unrelated CA's server certificate carries the same names as the first CA's server
  // certificate, so a test can tell a trust failure apart from a name failure.
  Key otherKey = newKey();
  Cert other =
      makeCert({"Elsewhere Test", "Unrelated Test CA", true}, otherKey.get(), nullptr, nullptr);
  Key otherServerKey = newKey();
  Cert otherServer = makeCert({"Elsewhere Test", "localhost", false, "serverAuth", kServerNames},
                              otherServerKey.get(), other.get(), otherKey.get());

  pki.caCertPem = certPem(ca.get());
  pki.caKeyPem = keyPem(caKey.get());
  // The names are written out by hand in RFC 2253 order, most specific component first, and must
  // match the subjects given to makeCert above.
  pki.caName = "CN=Quenloft Test CA,O=Quenloft Test";
  pki.serverCertPem = certPem(server.get());
  pki.serverKeyPem = keyPem(serverKey.get());
  pki.clientCertPem = certPem(client.get());
  pki.clientKeyPem = keyPem(clientKey.get());
  pki.clientName = "CN=test client,O=Quenloft Test";
  pki.wrongNameCertPem = certPem(wrongName.get());
  pki.wrongNameKeyPem = keyPem(wrongNameKey.get());
  pki.otherCaCertPem = certPem(other.get());
  pki.otherCaName = "CN=Unrelated Test CA,O=Elsewhere Test";
  pki.otherServerCertPem = certPem(otherServer.get());
  pki.otherServerKeyPem = keyPem(otherServerKey.get());
  return pki;
}

namespace {

IssuedCertificate issue(const TestPki& pki, const CertSpec& want) {
  // The CA is parsed again from the PEM strings, so any TestPki value can issue certificates; each
  // call makes a fresh key for its leaf.
  BIO* certBio = BIO_new_mem_buf(pki.caCertPem.data(), static_cast<int>(pki.caCertPem.size()));
  Cert ca(PEM_read_bio_X509(certBio, nullptr, nullptr, nullptr));
  BIO_free(certBio);
  BIO* keyBio = BIO_new_mem_buf(pki.caKeyPem.data(), static_cast<int>(pki.caKeyPem.size()));
  Key caKey(PEM_read_bio_PrivateKey(keyBio, nullptr, nullptr, nullptr));
  BIO_free(keyBio);
  if (!ca || !caKey) fail("reading the test CA");
  Key key = newKey();
  Cert cert = makeCert(want, key.get(), ca.get(), caKey.get());
  // For commonName "device-2" the subject is "CN=device-2,O=" followed by the organization, the
  // same order CertificateSubject reports.
  return {certPem(cert.get()), keyPem(key.get()), "CN=" + want.commonName + ",O=" + want.organization};
}

}  // namespace

IssuedCertificate IssueClientCertificate(const TestPki& pki, const std::string& commonName) {
  return issue(pki, {"Quenloft Test", commonName, false, "clientAuth"});
}

IssuedCertificate IssueServerCertificate(const TestPki& pki, const std::string& altNames) {
  // The c_str pointer is valid only while altNames lives, which covers the call to issue, where it
  // is used.
  return issue(pki, {"Quenloft Test", "broker", false, "serverAuth", altNames.c_str()});
}

const TestPki& SharedTestPki() {
  // A function-local static is built once, thread-safely, on the first call; every later call
  // returns the same PKI.
  static const TestPki pki = TestPki::Create();
  return pki;
}

}  // namespace qn::testing
