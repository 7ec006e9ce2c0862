// OpenSSL glue for the client side of TLSConfig: one place that turns the settings into an
// SSL_CTX and turns what went wrong in a handshake or record into an Error of the right kind.
#pragma once

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <string>
#include <string_view>
#include <vector>

#include "internal/util/certificate/tls_config.h"
#include "internal/util/errors/error.h"

namespace qn::certificate {

// What the callbacks saw on one connection. The owner keeps it alive as long as the SSL_CTX
// it is attached to; it is written only on the thread that drives the connection.
struct TlsObservations {
  int receivedAlert = -1;  // description of the last non-close alert from the peer
  bool alpnRefused = false;
  std::string negotiatedAlpn;
  // When set, a handshake that negotiates another protocol (or none) fails before the
  // server's certificate is accepted, so no application data is ever sent.
  std::string requiredAlpn;
  // Replaces the offered ALPN list on each new handshake (wire form: length-prefixed).
  std::string forcedAlpnWire;

  bool handshakeDone = false;
  // For a transport that reads only after its writes went through: once the handshake is
  // over, a write that fails is reported as done and kept here, so that the transport goes on
  // to read what the peer sent before it went away. A peer that refuses our certificate sends
  // its alert just then, and may reset the connection at once.
  bool holdWriteFailures = false;
  bool writeFailed = false;
  int writeErrno = 0;
};

// Applies the settings to ctx and attaches obs to it. The trusted roots are config.rootCaPem
// when set, else the machine's trust store (platform::MachineTrustedRoots); when the machine
// adds nothing to the TLS library's own roots, those are used. A root set is parsed once and
// its store shared by every context that trusts the same text.
Status ConfigureClientContext(SSL_CTX* ctx, const TLSConfig& config, TlsObservations* obs);

// SNI and host-name (or IP address) verification for one connection.
Status ConfigureClientConnection(SSL* ssl, std::string_view host);

// The ALPN list in wire form: each protocol as one length byte and its text.
std::string AlpnWire(const std::vector<std::string>& protocols);

// "remote error: tls: <description>", kind kRemoteAlert.
Error RemoteAlertError(int description);
// The description text of a TLS alert ("bad certificate", "unknown certificate authority").
std::string AlertDescription(int description);

// The failure of a write that holdWriteFailures kept, kind kNetwork.
Error HeldWriteFailure(const TlsObservations& obs);

// Best error for a failed handshake or record operation on ssl: a peer alert first, then a
// refused protocol, a failed verification, then OpenSSL's error queue (which it empties).
Error TlsFailure(const SSL* ssl, const TlsObservations& obs, std::string_view what);

// The issuer of a certificate as a distinguished name in RFC 2253 text ("CN=x,O=y").
std::string IssuerText(X509* cert);

// Parses every certificate of a PEM text; an empty list when none is found.
std::vector<X509*> ParseCertificates(std::string_view pem);
EVP_PKEY* ParsePrivateKey(std::string_view pem);

}  // namespace qn::certificate
