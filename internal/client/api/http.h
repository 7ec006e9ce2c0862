// The HTTP/2-over-TLS requests of the control-plane client, behind a small interface so that
// the client is built on the shared transport in production and tests can reach the same
// code paths through the real stack or an in-process stand-in.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/platform/clock.h"
#include "internal/util/errors/error.h"
#include "internal/util/ipc/scope.h"

namespace qn::client {

// A client certificate and key in PEM, checked by HttpFactory::ParseCertificate.
struct TlsCertificate {
  std::string certPem;
  std::string keyPem;
};

struct MultipartFile {
  std::string name;      // form field name
  std::string fileName;  // file name shown in the part
  std::string content;
};

struct HttpRequest {
  std::string method;
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::optional<MultipartFile> file;  // sends a multipart form instead of body
  // The client reads at most this much of an answer; more is an error.
  std::size_t maxBodyBytes = 4 << 20;
};

struct HttpResponse {
  int status = 0;
  std::string statusText;  // "200 OK"
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string target;  // path and query of the request

  std::string Header(std::string_view name) const;
};

class HttpDoer {
 public:
  virtual ~HttpDoer() = default;
  // Sends the request in the scope; the scope's end or the client's time-out ends it.
  virtual Result<HttpResponse> Do(const Scope& scope, const HttpRequest& request) = 0;
};

// Makes the HTTP/2-only, TLS 1.3-only, X25519-only clients of the shared kind.
class HttpFactory {
 public:
  virtual ~HttpFactory() = default;
  virtual std::shared_ptr<HttpDoer> New(Duration timeout,
                                        const std::optional<TlsCertificate>& certificate) = 0;
  // Fails when the PEM texts do not make a usable certificate and key pair.
  virtual Status ParseCertificate(const TlsCertificate& certificate) = 0;
};

// Status line text without the protocol: "404 Not Found".
std::string StatusText(int status);
// Path and query of an https address.
std::string TargetOf(std::string_view url);

}  // namespace qn::client
