// The options store as the control-plane client sees it. The service host's store implements
// it; tests use an in-memory one.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "internal/client/interfaces/options.h"
#include "internal/util/errors/error.h"
#include "internal/util/types/base64.h"

namespace qn::models {
enum class AuthMode : std::uint8_t;
}  // namespace qn::models

namespace qn::models {
struct ClientLoggingConfig;
}  // namespace qn::models

namespace qn::interfaces {
class ClientLogger;
}  // namespace qn::interfaces

namespace qn::client {

// Named hashes of the last reported records, kept with the options.
class HashStore {
 public:
  virtual ~HashStore() = default;
  virtual void AddHashValue(const std::string& name, const Bytes& hash) = 0;
  virtual void ClearHash() = 0;
  virtual Bytes GetHashValue(const std::string& name) = 0;
};

class SystemOptions : public interfaces::Options,
                      public HashStore,
                      public std::enable_shared_from_this<SystemOptions> {
 public:
  virtual Status DeleteByID(const std::string& clientId) = 0;
  virtual std::string GetApi() = 0;
  virtual models::AuthMode GetAuthMode() = 0;
  virtual std::string GetAuthSecret() = 0;
  virtual std::string GetClientID() = 0;
  virtual std::string GetConsoleURI() = 0;
  virtual std::string GetDomain() = 0;
  virtual std::string GetEmail() = 0;
  virtual models::ClientLoggingConfig GetLogging() = 0;
  virtual std::string GetRefreshToken() = 0;
  virtual std::string GetTenantID() = 0;
  virtual Status Load() = 0;
  virtual Status Save() = 0;
  virtual void SetApi(const std::string& api) = 0;
  virtual void SetAuthMode(models::AuthMode mode) = 0;
  virtual void SetAuthSecret(const std::string& secret) = 0;
  virtual void SetClientID(const std::string& clientId) = 0;
  virtual void SetDomain(const std::string& domain) = 0;
  virtual void SetEmail(const std::string& email) = 0;
  virtual void SetLogging(const models::ClientLoggingConfig& logging) = 0;
  virtual void SetRefreshToken(const std::string& token) = 0;
  virtual void SetTenantID(const std::string& tenantId) = 0;
  // The options for a log line, secrets masked.
  virtual std::string String() = 0;
  virtual void UpdateLogger(interfaces::ClientLogger* logger) = 0;
};

}  // namespace qn::client
