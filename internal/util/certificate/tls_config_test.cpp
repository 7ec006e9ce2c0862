#include "internal/util/certificate/tls_config.h"

#include <gtest/gtest.h>

#include "internal/util/certificate/openssl_tls.h"
#include "tests/support/test_pki.h"

namespace qn::certificate {
namespace {

TEST(IsBadCertificateErrorTest, OnlyPeerAlertsAboutCertificatesCount) {
  struct Case {
    const char* name;
    Error error;
    bool want;
  } cases[] = {
      {"bad certificate", RemoteAlertError(42), true},
      {"unsupported certificate", RemoteAlertError(43), true},
      {"revoked certificate", RemoteAlertError(44), true},
      {"expired certificate", RemoteAlertError(45), true},
      {"unknown certificate", RemoteAlertError(46), true},
      {"unknown certificate authority", RemoteAlertError(48), true},
      {"certificate required", RemoteAlertError(116), true},
      {"wrapped by a dial", RemoteAlertError(48).Wrap("dial tcp broker:443").Wrap("classify"), true},
      {"handshake failure alert", RemoteAlertError(40), false},
      {"protocol version alert", RemoteAlertError(70), false},
      // The caller's context mentions certificates; the alert itself does not.
      {"context mentions certificate", RemoteAlertError(40).Wrap("fetch certificate"), false},
      // A failure found on our side is not the peer rejecting us.
      {"local verification failure",
       Error("tls: failed to verify certificate: unable to get local issuer certificate",
             ErrorKind::kTls),
       false},
      {"connection refused",
       Error("dial tcp 127.0.0.1:1: connect: Connection refused", ErrorKind::kNetwork), false},
      {"time-out", Error::DeadlineExceeded().Wrap("dial tcp 127.0.0.1:1"), false},
      {"cancelled", Error::Cancelled(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsBadCertificateError(c.error), c.want) << c.error.message();
  }
}

TEST(RemoteAlertErrorTest, CarriesThePeerAlertTextAndKind) {
  Error e = RemoteAlertError(42);
  EXPECT_EQ(e.message(), "remote error: tls: bad certificate");
  EXPECT_EQ(e.kind(), ErrorKind::kRemoteAlert);
  EXPECT_EQ(RemoteAlertError(48).message(), "remote error: tls: unknown certificate authority");
}

TEST(X509KeyPairTest, AcceptsOnlyAMatchingParsablePair) {
  const testing::TestPki& pki = testing::SharedTestPki();
  struct Case {
    const char* name;
    std::string cert;
    std::string key;
    std::optional<ErrorKind> wantError;
  } cases[] = {
      {"matching pair", pki.clientCertPem, pki.clientKeyPem, std::nullopt},
      {"chain with the CA after the leaf", pki.clientCertPem + pki.caCertPem, pki.clientKeyPem,
       std::nullopt},
      {"key of another certificate", pki.clientCertPem, pki.serverKeyPem,
       ErrorKind::kInvalidArgument},
      {"no certificate", "not a certificate", pki.clientKeyPem, ErrorKind::kDecode},
      {"no key", pki.clientCertPem, "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n",
       ErrorKind::kDecode},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = X509KeyPair(c.cert, c.key);
    if (!c.wantError) {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(r->certificatePem, c.cert);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().kind(), *c.wantError) << r.error().message();
    }
  }
}

}  // namespace
}  // namespace qn::certificate
