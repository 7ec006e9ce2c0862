/*
 * Sets up OpenSSL client contexts and connections and turns handshake failures into errors.
 * ConfigureClientContext fixes the protocol versions, groups, trusted roots, an optional client
 * certificate and ALPN, and attaches a TlsObservations owned by the caller to the context. The
 * info, verify and BIO callbacks then record in it what happens during each handshake, and
 * TlsFailure reads those records to choose one error. Trusted roots come from a one-entry store
 * cache shared by every context that uses the same root text.
 */
#include "internal/util/certificate/openssl_tls.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>

#include <fmt/format.h>

#include "internal/platform/trust_store.h"

namespace qn::certificate {
namespace {

int observationsIndex() {
  // A function-local static, so the index is allocated once per process on first use and every
  // context stores its observations under it.
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

TlsObservations* observationsOf(const SSL* ssl) {
  // The observations are attached to the context, not the connection, so all connections made from
  // one context record into the same TlsObservations.
  return static_cast<TlsObservations*>(
      SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), observationsIndex()));
}

long holdWriteFailure(BIO* bio, int oper, const char*, std::size_t len, int, long, int ret,
                      std::size_t* processed) {
  // Acts only after a write has returned a hard failure; successes, retryable failures and other
  // operations pass through unchanged.
  if (oper != (BIO_CB_WRITE | BIO_CB_RETURN) || ret > 0 || BIO_should_retry(bio) || processed == nullptr) {
    return ret;
  }
  auto* obs = reinterpret_cast<TlsObservations*>(BIO_get_callback_arg(bio));
  // Before the handshake completes, the failure reaches OpenSSL unchanged.
  if (obs == nullptr || !obs->handshakeDone) return ret;
  // Only the first failure's errno is kept.
  if (!obs->writeFailed) {
    obs->writeFailed = true;
    obs->writeErrno = errno;
  }
  *processed = len;
  return 1;
}

void infoCallback(const SSL* ssl, int where, int ret) {
  TlsObservations* obs = observationsOf(ssl);
  if (obs == nullptr) return;
  if ((where & SSL_CB_ALERT) && (where & SSL_CB_READ)) {
    // For an alert, the low byte of ret is its description; a close notify is not recorded as a
    // failure.
    int description = ret & 0xff;
    if (description != SSL_AD_CLOSE_NOTIFY) obs->receivedAlert = description;
  }
  if (where & SSL_CB_HANDSHAKE_DONE) obs->handshakeDone = true;
  if ((where & SSL_CB_HANDSHAKE_START) && obs->holdWriteFailures) {
    BIO* bio = SSL_get_wbio(ssl);
    // The callback is installed on the connection's write BIO once; a later handshake on the same
    // BIO finds it already there.
    if (bio != nullptr && BIO_get_callback_ex(bio) != holdWriteFailure) {
      BIO_set_callback_arg(bio, reinterpret_cast<char*>(obs));
      BIO_set_callback_ex(bio, holdWriteFailure);
    }
  }
  // SSL_in_before holds only before the first handshake begins, so the forced list applies to the
  // initial ClientHello alone.
  if ((where & SSL_CB_HANDSHAKE_START) && SSL_in_before(ssl) && !obs->forcedAlpnWire.empty()) {
    // Replaces whatever list the connection's owner set, before the ClientHello is built.
    SSL_set_alpn_protos(const_cast<SSL*>(ssl),
                        reinterpret_cast<const unsigned char*>(obs->forcedAlpnWire.data()),
                        static_cast<unsigned>(obs->forcedAlpnWire.size()));
  }
}

// In TLS 1.3 the server's choice of protocol arrives before its certificate, so checking it
// here ends the handshake before we send a single byte of application data.
int verifyCallback(int preverifyOk, X509_STORE_CTX* storeCtx) {
  auto* ssl = static_cast<SSL*>(
      X509_STORE_CTX_get_ex_data(storeCtx, SSL_get_ex_data_X509_STORE_CTX_idx()));
  if (ssl == nullptr) return preverifyOk;
  TlsObservations* obs = observationsOf(ssl);
  if (obs == nullptr) return preverifyOk;
  const unsigned char* proto = nullptr;
  unsigned len = 0;
  SSL_get0_alpn_selected(ssl, &proto, &len);
  obs->negotiatedAlpn.assign(reinterpret_cast<const char*>(proto), len);
  // Runs for each certificate of the chain, and the first call that sees a mismatch fails
  // verification; TlsFailure then reports alpnRefused rather than a certificate error.
  if (!obs->requiredAlpn.empty() && obs->negotiatedAlpn != obs->requiredAlpn) {
    obs->alpnRefused = true;
    X509_STORE_CTX_set_error(storeCtx, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
  }
  return preverifyOk;
}

std::string opensslQueueText() {
  std::string text;
  // Drains the whole queue, oldest entry first, so it is empty afterwards; each entry adds its
  // reason string, or its full error text when it has no reason string.
  while (unsigned long code = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    if (!text.empty()) text += "; ";
    const char* reason = ERR_reason_error_string(code);
    text += reason != nullptr ? reason : buf;
  }
  return text;
}

// One store per root text, shared by every context that trusts that text: parsing a whole
// root set for each connection would cost more than the handshake.
X509_STORE* storeFor(const std::string& pem) {
  static std::mutex mu;
  static std::string cachedPem;
  static X509_STORE* cached = nullptr;
  std::lock_guard lk(mu);
  // Only one store is cached, so asking for a different root text replaces it, and alternating
  // between two root sets parses them again each time.
  if (cached == nullptr || cachedPem != pem) {
    auto roots = ParseCertificates(pem);
    // Text with no certificate returns null and leaves the cached store as it was.
    if (roots.empty()) return nullptr;
    X509_STORE* store = X509_STORE_new();
    if (store == nullptr) {
      for (X509* c : roots) X509_free(c);
      return nullptr;
    }
    for (X509* c : roots) {
      // The library fills a certificate's cache of its extensions on first use, and two
      // handshakes that verify against the same shared root at once race on that fill: fill
      // it here, before the store is shared.
      X509_check_purpose(c, -1, 0);
      X509_STORE_add_cert(store, c);
      // X509_STORE_add_cert keeps its own reference, so the parsed copy is released here.
      X509_free(c);
    }
    ERR_clear_error();  // a root given twice is reported as an error
    // Contexts already holding the old store keep their own references; only the cache's reference
    // is dropped.
    if (cached != nullptr) X509_STORE_free(cached);
    cached = store;
    cachedPem = pem;
  }
  // The returned reference belongs to the caller, who must free it or hand it to a context; the
  // cache keeps its own reference.
  X509_STORE_up_ref(cached);
  return cached;
}

// The TLS library's own root file (SSL_CERT_FILE or the built-in path) as text; empty when it
// cannot be read.
std::string defaultRootsText() {
  const char* env = std::getenv(X509_get_default_cert_file_env());
  // An empty variable counts as unset and falls back to the built-in path.
  const char* path = env != nullptr && *env != '\0' ? env : X509_get_default_cert_file();
  std::ifstream in(path, std::ios::binary);
  if (!in) return "";
  std::ostringstream out;
  out << in.rdbuf();
  // bad() after the copy means a read error, and the text is then dropped rather than used in
  // part.
  return in.bad() ? "" : out.str();
}

// The store a context with these roots verifies against (a reference the caller owns), or
// none when only the library's default paths are left.
Result<X509_STORE*> trustedStore(const std::string& rootCaPem) {
  std::string roots = rootCaPem;
  if (roots.empty()) {
    // The system's roots are the machine's trust store, read afresh for each context so that
    // a root added to the machine counts from the next connection on.
    auto machine = platform::MachineTrustedRoots();
    // A failure to read the machine's roots fails the context instead of falling back to the
    // library's file.
    if (!machine) return machine.error().Wrap("tls: the machine's trusted roots");
    roots = std::move(*machine);
  }
  if (!roots.empty()) {
    X509_STORE* store = storeFor(roots);
    if (store == nullptr) return Error("tls: no certificate in the trusted roots", ErrorKind::kDecode);
    return store;
  }
  // Through the same one-store cache: loading the library's file into every new context
  // parses the whole root set again for each connection.
  if (std::string text = defaultRootsText(); !text.empty()) return storeFor(text);
  return static_cast<X509_STORE*>(nullptr);
}

bool isIpLiteral(std::string_view host) {
  std::string h(host);
  ASN1_OCTET_STRING* ip = a2i_IPADDRESS(h.c_str());
  // The queue is cleared either way, so a failed parse leaves no entry behind for TlsFailure to
  // report.
  ERR_clear_error();
  if (ip == nullptr) return false;
  ASN1_OCTET_STRING_free(ip);
  return true;
}

}  // namespace

// Each protocol gets a one-byte length prefix: {"h2", "http/1.1"} becomes 0x02 h2 0x08 http/1.1.
// Empty names and names over 255 bytes cannot be encoded and are skipped.
std::string AlpnWire(const std::vector<std::string>& protocols) {
  std::string wire;
  for (const auto& p : protocols) {
    if (p.empty() || p.size() > 255) continue;
    wire.push_back(static_cast<char>(p.size()));
    wire += p;
  }
  return wire;
}

// Reads certificates until the first one that fails to parse; the caller owns each X509 returned
// and must free it. Text with no certificate gives an empty list.
std::vector<X509*> ParseCertificates(std::string_view pem) {
  std::vector<X509*> out;
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  if (!bio) return out;
  while (X509* c = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) out.push_back(c);
  ERR_clear_error();  // the end of the input is reported as an error
  return out;
}

EVP_PKEY* ParsePrivateKey(std::string_view pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  if (!bio) return nullptr;
  // Returns null when no key can be read; otherwise the caller owns the key.
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr);
  ERR_clear_error();
  return key;
}

// Builds the machine's root store into the cache before the first connection and drops the
// reference it receives.
void PrepareTrustedRoots() {
  auto store = trustedStore("");
  if (store && *store != nullptr) X509_STORE_free(*store);
}

Status ConfigureClientContext(SSL_CTX* ctx, const TLSConfig& config, TlsObservations* obs) {
  if (SSL_CTX_set_min_proto_version(ctx, TLSConfig::kMinVersion) != 1 ||
      SSL_CTX_set_max_proto_version(ctx, 0) != 1) {
    return Error("tls: cannot set protocol versions", ErrorKind::kTls);
  }
  if (SSL_CTX_set1_groups_list(ctx, std::string(TLSConfig::kGroups).c_str()) != 1) {
    return Error("tls: cannot set key-exchange groups", ErrorKind::kTls);
  }
  // Every handshake verifies the server and runs verifyCallback, which adds the ALPN check.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, verifyCallback);

  auto store = trustedStore(config.rootCaPem);
  if (!store) return store.error();
  if (*store != nullptr) {
    // The context takes over the reference that trustedStore returned.
    SSL_CTX_set_cert_store(ctx, *store);
  } else if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
    ERR_clear_error();
    return Error("tls: cannot load the system's trusted roots", ErrorKind::kTls);
  }

  if (config.clientCertificate) {
    auto chain = ParseCertificates(config.clientCertificate->certificatePem);
    EVP_PKEY* key = ParsePrivateKey(config.clientCertificate->privateKeyPem);
    // chain[0] is the leaf, and the rest are sent as its chain. The context keeps its own
    // references, so every parsed certificate and the key are freed below whatever the outcome.
    bool ok = !chain.empty() && key != nullptr && SSL_CTX_use_certificate(ctx, chain[0]) == 1 &&
              SSL_CTX_use_PrivateKey(ctx, key) == 1 && SSL_CTX_check_private_key(ctx) == 1;
    for (std::size_t i = 1; ok && i < chain.size(); ++i) {
      ok = SSL_CTX_add1_chain_cert(ctx, chain[i]) == 1;
    }
    for (X509* c : chain) X509_free(c);
    EVP_PKEY_free(key);
    if (!ok) {
      ERR_clear_error();
      return Error("tls: unusable client certificate or key", ErrorKind::kInvalidArgument);
    }
  }

  std::string wire = AlpnWire(config.nextProtos);
  // An empty list leaves ALPN unset; SSL_CTX_set_alpn_protos returns 0 on success, unlike the
  // calls above.
  if (!wire.empty() &&
      SSL_CTX_set_alpn_protos(ctx, reinterpret_cast<const unsigned char*>(wire.data()),
                              static_cast<unsigned>(wire.size())) != 0) {
    return Error("tls: cannot set ALPN protocols", ErrorKind::kTls);
  }
  // obs must outlive the context and every connection made from it, since the callbacks write into
  // it.
  SSL_CTX_set_ex_data(ctx, observationsIndex(), obs);
  SSL_CTX_set_info_callback(ctx, infoCallback);
  return Ok();
}

Status ConfigureClientConnection(SSL* ssl, std::string_view host) {
  std::string name(host);
  // An address is checked against the certificate's IP entries and sent without SNI, which carries
  // host names only; a host name gets both SNI and a host-name check.
  if (isIpLiteral(name)) {
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name.c_str()) != 1) {
      return Error("tls: cannot set the address to verify", ErrorKind::kTls);
    }
    return Ok();
  }
  if (SSL_set_tlsext_host_name(ssl, name.c_str()) != 1 || SSL_set1_host(ssl, name.c_str()) != 1) {
    return Error("tls: cannot set the server name", ErrorKind::kTls);
  }
  return Ok();
}

std::string AlertDescription(int description) {
  // These are the codes of the TLS alert registry; any other value prints as alert(n), for example
  // alert(255).
  switch (description) {
    case 0: return "close notify";
    case 10: return "unexpected message";
    case 20: return "bad record MAC";
    case 21: return "decryption failed";
    case 22: return "record overflow";
    case 30: return "decompression failure";
    case 40: return "handshake failure";
    case 42: return "bad certificate";
    case 43: return "unsupported certificate";
    case 44: return "revoked certificate";
    case 45: return "expired certificate";
    case 46: return "unknown certificate";
    case 47: return "illegal parameter";
    case 48: return "unknown certificate authority";
    case 49: return "access denied";
    case 50: return "error decoding message";
    case 51: return "error decrypting message";
    case 70: return "protocol version not supported";
    case 71: return "insufficient security level";
    case 80: return "internal error";
    case 86: return "inappropriate fallback";
    case 90: return "user canceled";
    case 100: return "no renegotiation";
    case 109: return "missing extension";
    case 110: return "unsupported extension";
    case 112: return "unrecognized name";
    case 113: return "bad certificate status response";
    case 115: return "unknown PSK identity";
    case 116: return "certificate required";
    case 120: return "no application protocol";
  }
  return fmt::format("alert({})", description);
}

Error RemoteAlertError(int description) {
  return Error(std::string(kRemoteAlertPrefix) + AlertDescription(description),
               ErrorKind::kRemoteAlert);
}

Error HeldWriteFailure(const TlsObservations& obs) {
  // With an errno of 0, no errno is attached to the error.
  if (obs.writeErrno == 0) return Error("Send failure", ErrorKind::kNetwork);
  return Error::FromErrno("Send failure", obs.writeErrno, ErrorKind::kNetwork);
}

Error TlsFailure(const SSL* ssl, const TlsObservations& obs, std::string_view what) {
  auto withContext = [&](Error e) { return what.empty() ? e : e.Wrap(what); };
  // Checks causes from most to least specific: an alert from the server, then a refused ALPN, then
  // a failed certificate check, and last whatever OpenSSL queued. Each of the first three clears
  // the queue so that older entries do not outlive this error.
  if (obs.receivedAlert >= 0) {
    ERR_clear_error();
    return withContext(RemoteAlertError(obs.receivedAlert));
  }
  if (obs.alpnRefused) {
    ERR_clear_error();
    // Example: a required "h2" with nothing negotiated reads: server did not negotiate "h2" (ALPN:
    // none).
    std::string got = obs.negotiatedAlpn.empty() ? "none" : "\"" + obs.negotiatedAlpn + "\"";
    return withContext(Error(fmt::format("server did not negotiate \"{}\" (ALPN: {})",
                                         obs.requiredAlpn, got),
                             ErrorKind::kHttp));
  }
  if (ssl != nullptr) {
    long verify = SSL_get_verify_result(ssl);
    if (verify != X509_V_OK) {
      ERR_clear_error();
      return withContext(Error(fmt::format("tls: failed to verify certificate: {}",
                                           X509_verify_cert_error_string(verify)),
                               ErrorKind::kTls));
    }
  }
  std::string queue = opensslQueueText();
  return withContext(Error("tls: " + (queue.empty() ? std::string("handshake failed") : queue),
                           ErrorKind::kTls));
}

std::string IssuerText(X509* cert) {
  if (cert == nullptr) return "";
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  if (!bio) return "";
  // Prints the name in RFC 2253 order, most specific component first; any failure gives an empty
  // string.
  if (X509_NAME_print_ex(bio.get(), X509_get_issuer_name(cert), 0, XN_FLAG_RFC2253) < 0) return "";
  char* data = nullptr;
  long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(len));
}

}  // namespace qn::certificate
