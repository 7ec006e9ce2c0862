/*
 * Connects the client's HttpFactory and HttpDoer interfaces to the shared clientutil HTTP client.
 * New builds a TLS configuration from an optional client certificate and the factory's root CAs,
 * then returns a doer. The doer converts each request to the helper's request type and converts
 * the answer back. ParseCertificate only checks that a PEM certificate and key form a valid X.509
 * key pair, and discards the pair.
 */
#include "internal/client/api/transport.h"

#include "internal/client/util/http_client.h"
#include "internal/util/certificate/tls_config.h"

namespace qn::client {

namespace {

class transportDoer : public HttpDoer {
 public:
  explicit transportDoer(std::shared_ptr<clientutil::HttpClient> http) : http_(std::move(http)) {}

  Result<HttpResponse> Do(const Scope& scope, const HttpRequest& request) override {
    clientutil::HttpRequest req;
    req.method = request.method;
    req.url = request.url;
    for (const auto& [name, value] : request.headers) req.headers.Add(name, value);
    // A file, when present, takes the place of the body: it is sent as a single multipart part and
    // request.body is ignored.
    if (request.file) {
      req.parts.push_back(clientutil::MultipartPart{request.file->name, request.file->fileName, request.file->content});
    } else {
      req.body = request.body;
    }
    req.maxResponseBytes = request.maxBodyBytes;
    auto r = http_->Do(scope, req);
    if (!r.ok()) return r.error();
    HttpResponse resp;
    resp.status = r->statusCode;
    // When the helper gives no reason phrase, one is derived from the numeric status code.
    resp.statusText = r->status.empty() ? StatusText(r->statusCode) : r->status;
    resp.headers = r->headers.Fields();
    resp.body = std::move(r->body);
    resp.target = TargetOf(request.url);
    return resp;
  }

 private:
  std::shared_ptr<clientutil::HttpClient> http_;
};

}  // namespace

std::shared_ptr<HttpDoer> TransportHttp::New(Duration timeout, const std::optional<TlsCertificate>& certificate) {
  certificate::TLSConfig config;
  if (certificate) config.clientCertificate = certificate::Certificate{certificate->certPem, certificate->keyPem};
  config.rootCaPem = rootCaPem_;
  return std::make_shared<transportDoer>(clientutil::NewHttpClient(std::move(config), timeout));
}

Status TransportHttp::ParseCertificate(const TlsCertificate& certificate) {
  auto pair = certificate::X509KeyPair(certificate.certPem, certificate.keyPem);
  if (!pair.ok()) return pair.error();
  return Ok();
}

}  // namespace qn::client
