// A throw-away PKI made at test time: two unrelated CAs, a server certificate for
// "localhost", 127.0.0.1 and ::1 from each, and a client certificate from the first.
#pragma once

#include <string>

namespace qn::testing {

struct TestPki {
  // Fresh P-256 keys and certificates valid from an hour ago for a year. Aborts the test
  // program when OpenSSL fails, which only a broken installation does.
  static TestPki Create();

  std::string caCertPem;
  std::string caKeyPem;
  // Issuer text of every certificate the CA signs, as a TLS connection reports it.
  std::string caName;

  std::string serverCertPem;  // leaf only, signed by the CA
  std::string serverKeyPem;
  std::string clientCertPem;  // leaf only, signed by the CA; its subject is clientName
  std::string clientKeyPem;
  std::string clientName;

  // Signed by the CA for "wrong.invalid" only: a trusted certificate for another host.
  std::string wrongNameCertPem;
  std::string wrongNameKeyPem;

  // A second CA that nothing trusts, with a server certificate for the same names.
  std::string otherCaCertPem;
  std::string otherCaName;
  std::string otherServerCertPem;
  std::string otherServerKeyPem;
};

// One PKI for the whole test program, made on first use (making one costs key generation).
const TestPki& SharedTestPki();

// A further leaf certificate signed by the PKI's CA, for tests with several devices or with
// servers on other addresses.
struct IssuedCertificate {
  std::string certPem;
  std::string keyPem;
  std::string subject;  // RFC 2253 text, as a TLS server reports its client
};
IssuedCertificate IssueClientCertificate(const TestPki& pki, const std::string& commonName);
// altNames in the certificate-extension form: "DNS:broker.test,IP:10.0.0.1".
IssuedCertificate IssueServerCertificate(const TestPki& pki, const std::string& altNames);

}  // namespace qn::testing
