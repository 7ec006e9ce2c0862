// HTTP/2 clients for the control plane, the uploads and the environment lookup. HTTP/2 is
// spoken directly on TLS with the TLSConfig settings: "h2" is the only protocol offered, and
// a server that selects anything else is refused before a request is sent. No proxy is used
// whatever the environment says, only https is allowed and redirects are returned as they
// are, never followed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/platform/clock.h"
#include "internal/util/certificate/tls_config.h"
#include "internal/util/errors/error.h"
#include "internal/util/ipc/scope.h"

namespace qn::clientutil {

// Header fields in the order given; names compare without regard to letter case.
class HttpHeaders {
 public:
  void Add(std::string name, std::string value);
  // Replaces every field of that name.
  void Set(std::string name, std::string value);
  // The first value, or an empty text when the field is absent.
  std::string Get(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;

  const std::vector<std::pair<std::string, std::string>>& Fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// One part of a multipart/form-data body.
struct MultipartPart {
  std::string name;
  std::string filename;  // empty: a plain form field
  std::string content;
  std::string contentType = "application/octet-stream";  // used only with a filename
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;  // https only
  HttpHeaders headers;
  // The body as it is. Without a "Content-Type" header none is sent.
  std::string body;
  // When not empty, the body is a multipart/form-data form of these parts (body is ignored)
  // and its Content-Type with the boundary is set by the client.
  std::vector<MultipartPart> parts;
  // An answer body beyond this size fails the request.
  std::size_t maxResponseBytes = kDefaultMaxResponseBytes;

  static constexpr std::size_t kDefaultMaxResponseBytes = 32u << 20;
};

struct HttpResponse {
  int statusCode = 0;
  std::string status;  // code and reason phrase, "200 OK"
  HttpHeaders headers;
  std::string body;
  std::string protocol;  // "HTTP/2"
};

// The standard reason phrase of a status code ("Not Found"); empty for unknown codes.
std::string_view ReasonPhrase(int statusCode);
// "404 Not Found"; a code without a known phrase is the number alone.
std::string StatusText(int statusCode);

// A client owns its connections and may reuse them between its own requests, never with
// another client. Do may be called from several threads at once: each call takes a
// connection set of its own.
class HttpClient {
 public:
  // timeout bounds each whole request (connect, handshake, request, answer and its body);
  // nullopt leaves the bound to the caller's scope.
  HttpClient(certificate::TLSConfig config, std::optional<Duration> timeout);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends the request and reads the whole answer. The scope's end (cancel or deadline)
  // ends the request at once with the scope's error. Any status is a response, not an
  // error; errors are transport, TLS and protocol failures.
  Result<HttpResponse> Do(const Scope& scope, const HttpRequest& request) const;

  std::optional<Duration> Timeout() const { return timeout_; }
  const certificate::TLSConfig& Config() const { return config_; }

  struct Slot;

 private:
  std::unique_ptr<Slot> takeSlot() const;
  void returnSlot(std::unique_ptr<Slot> slot) const;

  const certificate::TLSConfig config_;
  const std::optional<Duration> timeout_;
  mutable std::mutex slotsMu_;
  mutable std::vector<std::unique_ptr<Slot>> idleSlots_;
};

inline constexpr Duration kDefaultHttpTimeout = std::chrono::seconds(15);

// No client certificate, 15-second time-out.
std::shared_ptr<HttpClient> GetHttpClient();
std::shared_ptr<HttpClient> GetHttpClientWithTimeout(Duration timeout);
// With the client certificate, 15-second time-out.
std::shared_ptr<HttpClient> GetHttpClientWithCertificate(const certificate::Certificate& cert);
std::shared_ptr<HttpClient> GetHttpClientWithCertificateAndTimeout(
    const certificate::Certificate& cert, Duration timeout);
// Any TLSConfig, with or without a client time-out (the environment lookup uses none).
std::shared_ptr<HttpClient> NewHttpClient(certificate::TLSConfig config,
                                          std::optional<Duration> timeout);

}  // namespace qn::clientutil
