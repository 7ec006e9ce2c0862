// The options store: one options file per identity in the options folder, the link
// "selected_config" naming the one in use, and "backup_config", the last installed copy.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/client/interfaces/api_client.h"
#include "internal/client/interfaces/client_logger.h"
#include "internal/client/options/records.h"
#include "internal/settings/settings.h"
#include "internal/util/errors/error.h"

namespace qn::options {

// Settings of a deployment.
inline constexpr const char* kDefaultApi = settings::kDefaultApi;
inline constexpr const char* kConsoleURI = settings::kConsoleURI;

using Logger = std::shared_ptr<interfaces::ClientLogger>;

// One options record in memory, bound to the file it is loaded from and saved to.
class OptionsImpl {
 public:
  OptionsImpl(std::string file, Logger logger);

  // Fresh defaults, then the file; migrations that change the record save it at once.
  Status Load();
  Status Save();

  std::string File() const;
  void Bind(const std::string& file);
  OptionsStruct Get() const;
  void Set(const OptionsStruct& options);
  // Applies change to the record under the options lock.
  void Update(const std::function<void(OptionsStruct&)>& change);
  Logger GetLogger() const;
  void SetLogger(Logger logger);
  // The record for a log line, secrets masked.
  std::string String() const;

  models::AuthMode GetAuthMode() const { return Get().Mode; }
  std::string GetEmail() const { return Get().Email; }
  std::string GetDomain() const { return Get().Domain; }
  bool GetAutoConnect() const { return Get().AutoConnect; }

 private:
  mutable std::mutex mu_;
  std::string file_;
  OptionsStruct options_;
  Logger logger_;
};

// New (path): the options of that file, loaded.
Result<std::shared_ptr<OptionsImpl>> New(const std::string& path, Logger logger);

// The control-plane address for an e-mail address and domain (the environment lookup).
using ApiLookup = std::function<Result<std::string>(const std::string& email, const std::string& domain)>;

class OptionsStore : public interfaces::Options, public std::enable_shared_from_this<OptionsStore> {
 public:
  // The store on folder (with its trailing separator); the error says why it holds only
  // defaults or the backup.
  static std::pair<std::shared_ptr<OptionsStore>, Status> NewStore(const std::string& folder, ApiLookup lookup);
  // The store below the installation folder, or defaults in memory without one. Never fails.
  static std::shared_ptr<OptionsStore> DefaultStore(const Result<std::string>& installPath, ApiLookup lookup);

  // SystemOptions
  void AddHashValue(const std::string& name, const Bytes& hash);
  void ClearHash();
  Bytes GetHashValue(const std::string& name);
  Status DeleteByID(const std::string& clientId);
  std::string GetApi();
  models::AuthMode GetAuthMode();
  std::string GetAuthSecret();
  std::string GetClientID();
  std::string GetConsoleURI();
  std::string GetDomain();
  std::string GetEmail();
  models::ClientLoggingConfig GetLogging();
  std::string GetRefreshToken();
  std::string GetTenantID();
  Status Load();
  Status Save();
  void SetApi(const std::string& api);
  void SetAuthMode(models::AuthMode mode);
  void SetAuthSecret(const std::string& secret);
  void SetClientID(const std::string& clientId);
  void SetDomain(const std::string& domain);
  void SetEmail(const std::string& email);
  void SetLogging(const models::ClientLoggingConfig& logging);
  void SetRefreshToken(const std::string& token);
  void SetTenantID(const std::string& tenantId);
  std::string String();
  void UpdateLogger(Logger logger);

  // The desktop program's configuration text; failures are only logged.
  void InstallConfig(const std::string& text);
  Status SelectByEmail(const std::string& email, const std::string& domain);

  const std::string& Dir() const { return dir_; }
  std::shared_ptr<OptionsImpl> Current() const { return current_; }

 private:
  OptionsStore(std::string dir, ApiLookup lookup);
  Status ensureExistence();
  Status selectConfigFile(const std::string& path);
  Status restoreBackup();
  void backup();
  std::string path(const std::string& name) const;

  std::string dir_;
  std::shared_ptr<OptionsImpl> current_;
  Logger logger_;
  ApiLookup lookup_;
};

// Fresh options in memory: default address, empty hashes, log level 5.
OptionsStruct FreshOptions();
// The record of an options file with its migrations run; migrated tells whether they changed
// it (the file is then saved again).
Result<OptionsStruct> DecodeOptionsFile(std::string_view text, bool* migrated);
// The options file name of an identity.
std::string OptionsFileName(const std::string& clientId);

}  // namespace qn::options
