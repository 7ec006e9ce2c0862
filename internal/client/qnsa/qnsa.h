// The environment lookup: which control plane serves an e-mail address. One request to the
// lookup service, three tries with growing time-outs, and the three errors the desktop
// program may show the user.
#pragma once

#include <memory>
#include <string>
#include <tuple>

#include "internal/client/interfaces/client_logger.h"
#include "internal/client/util/http_client.h"
#include "internal/settings/settings.h"
#include "internal/util/certificate/tls_config.h"
#include "internal/util/errors/error.h"
#include "internal/util/json/codec.h"
#include "internal/util/ipc/scope.h"

namespace qn::qnsa {

// Settings of a deployment.
inline constexpr const char* kQnsaBaseURI = settings::kLookupBaseURI;
inline constexpr const char* kSupportContact = settings::kSupportContact;

// Appended to the environment address to make the control plane's base address.
inline constexpr const char* kApiPath = "/v1.0";

struct Settings {
  // A secure web address ending in "/".
  std::string baseURI = kQnsaBaseURI;
  std::string supportContact = kSupportContact;
  // The machine's trust store, unless a test names its own CA.
  certificate::TLSConfig tls;
};

// The answer of the lookup service.
struct environmentResponse {
  std::string Environment;
  static constexpr auto JsonFields() { return std::tuple{json::F("Environment", &environmentResponse::Environment)}; }
};

class qnsaClient {
 public:
  qnsaClient(Settings settings, std::shared_ptr<interfaces::ClientLogger> logger);

  // One lookup of address; the environment address (https, no trailing "/") or one of the
  // three errors below.
  Result<std::string> GetEnvironmentByEmail(const Scope& scope, const std::string& address) const;

  const Error& ErrUnreachable() const { return errUnreachable_; }
  const Error& ErrUnknownEmail() const { return errUnknownEmail_; }
  const Error& ErrUnexpected() const { return errUnexpected_; }

 private:
  Settings settings_;
  std::shared_ptr<interfaces::ClientLogger> logger_;
  std::shared_ptr<clientutil::HttpClient> http_;
  Error errUnreachable_;
  Error errUnknownEmail_;
  Error errUnexpected_;
};

// The control plane's base address for an e-mail address (or, with a domain, for that
// domain's no-reply address): up to three tries, try n bounded by n seconds within scope.
// An unknown address is not tried again.
Result<std::string> GetApiWithTimeout(const Scope& scope, std::shared_ptr<interfaces::ClientLogger> logger,
                                      const std::string& email, const std::string& domain,
                                      const Settings& settings = {});

// The answer's address made safe to use: "https://" in front when it has no scheme, then it
// must be an https address with a host, without user part, query or fragment; a trailing
// "/" is trimmed.
Result<std::string> CheckEnvironment(const std::string& environment);

// The value encoded for a URL query ("+" for space, %XX for every byte but A-Z a-z 0-9 - _ . ~).
std::string QueryEscape(const std::string& value);

}  // namespace qn::qnsa
