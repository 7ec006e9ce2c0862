// The client's requests on the shared HTTP/2 TLS transport of the client helpers.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "internal/client/api/http.h"

namespace qn::client {

class TransportHttp : public HttpFactory {
 public:
  // rootCaPem replaces the system's trusted roots when not empty (test PKIs).
  explicit TransportHttp(std::string rootCaPem = {}) : rootCaPem_(std::move(rootCaPem)) {}
  std::shared_ptr<HttpDoer> New(Duration timeout, const std::optional<TlsCertificate>& certificate) override;
  Status ParseCertificate(const TlsCertificate& certificate) override;

 private:
  std::string rootCaPem_;
};

}  // namespace qn::client
