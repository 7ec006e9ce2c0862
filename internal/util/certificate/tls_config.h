// TLS client settings shared by every outbound connection, and the test that tells a
// certificate rejection by the peer from other failures.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/util/errors/error.h"

namespace qn::certificate {

// A client certificate: the PEM chain (leaf first) and the PEM private key of the leaf.
struct Certificate {
  std::string certificatePem;
  std::string privateKeyPem;
};

// Builds a client certificate from PEM texts: fails unless the chain and key parse and the
// key belongs to the leaf, so a broken pair is caught before any connection is tried.
Result<Certificate> X509KeyPair(std::string_view certificatePem, std::string_view privateKeyPem);

// TLS 1.3 only (minimum 1.3, no maximum), X25519 as the only key-exchange group, the
// server verified against the system's trusted roots (the machine's trust store) and the host
// name dialled.
struct TLSConfig {
  TLSConfig() = default;
  explicit TLSConfig(std::optional<Certificate> certificate)
      : clientCertificate(std::move(certificate)) {}

  std::optional<Certificate> clientCertificate;
  // PEM roots that replace the machine's trust store when not empty (test PKIs).
  std::string rootCaPem;
  // ALPN protocols offered, in order of preference; none by default.
  std::vector<std::string> nextProtos;

  // OpenSSL's names; fixed for every connection of the system.
  static constexpr std::string_view kGroups = "X25519";
  static constexpr int kMinVersion = 0x0304;  // TLS 1.3
};

// Parses the machine's trusted roots into the store that client contexts share, as the
// first context would. A process that is about to connect calls it on a task of its own while
// it sets itself up, so that its first handshake does not wait for the parse; a context made
// later still reads the roots afresh and takes this store only while they are the same.
void PrepareTrustedRoots();

// True only for an alert received from the peer whose description is about a certificate
// (bad, unsupported, revoked, expired, unknown certificate, unknown CA, certificate
// required); false for refused connections, time-outs and failures found on our side.
bool IsBadCertificateError(const Error& error);

// The text every peer alert carries: "remote error: tls: " and the alert's description.
inline constexpr std::string_view kRemoteAlertPrefix = "remote error: tls: ";

}  // namespace qn::certificate
