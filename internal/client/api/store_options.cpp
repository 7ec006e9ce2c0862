/*
 * Adapts an options::OptionsStore to SystemOptions, and every options and hash call forwards to
 * the shared store unchanged. Logging is the one indirect path. The store is handed a
 * detachableLogger owned by the adapter, which forwards to the client's logger. The adapter
 * detaches it when destroyed, so a store that outlives the client keeps a logger object that no
 * longer reaches the client. Each forward holds the logger's mutex, so a detach waits for a
 * message already in progress.
 */
#include "internal/client/api/store_options.h"

#include <mutex>

#include "internal/models/config.h"
#include "internal/util/debug/log.h"

namespace qn::client {

namespace {

// Forwards the store's log lines to the client while it lives; the store may outlive it.
class detachableLogger : public interfaces::ClientLogger {
 public:
  // Takes the same mutex as every forward, so once it returns no call reaches the old target.
  void Attach(interfaces::ClientLogger* target) {
    std::lock_guard lk(mu_);
    target_ = target;
  }
  // With no target both level checks answer false.
  bool DebugEnabled() const override {
    std::lock_guard lk(mu_);
    return target_ && target_->DebugEnabled();
  }
  bool InfoEnabled() const override {
    std::lock_guard lk(mu_);
    return target_ && target_->InfoEnabled();
  }
  void DebugMessage(std::source_location loc, std::string_view m) override {
    std::lock_guard lk(mu_);
    if (target_) target_->DebugMessage(loc, m);
  }
  void DebugObjectMessage(std::source_location loc, std::string_view m) override {
    std::lock_guard lk(mu_);
    if (target_) target_->DebugObjectMessage(loc, m);
  }
  void DebugResponseMessage(std::source_location loc, const interfaces::ResponseView& r) override {
    std::lock_guard lk(mu_);
    if (target_) target_->DebugResponseMessage(loc, r);
  }
  // Errors are the one kind kept while detached: they go to debug::Log instead of being dropped.
  void ErrorMessage(std::source_location loc, std::string_view m) override {
    std::lock_guard lk(mu_);
    if (target_) {
      target_->ErrorMessage(loc, m);
    } else {
      debug::Log(m, loc);
    }
  }
  void InfoMessage(std::source_location loc, std::string_view m) override {
    std::lock_guard lk(mu_);
    if (target_) target_->InfoMessage(loc, m);
  }
  void InfoObjectMessage(std::source_location loc, std::string_view m) override {
    std::lock_guard lk(mu_);
    if (target_) target_->InfoObjectMessage(loc, m);
  }

 private:
  // Mutable so the const level checks can lock it.
  mutable std::mutex mu_;
  interfaces::ClientLogger* target_ = nullptr;
};

class storeOptions : public SystemOptions {
 public:
  explicit storeOptions(std::shared_ptr<options::OptionsStore> store) : store_(std::move(store)) {}
  // Detaches so the store, which may still hold logger_, stops reaching the client's logger once
  // the adapter is gone.
  ~storeOptions() override { logger_->Attach(nullptr); }

  void AddHashValue(const std::string& name, const Bytes& hash) override { store_->AddHashValue(name, hash); }
  void ClearHash() override { store_->ClearHash(); }
  Bytes GetHashValue(const std::string& name) override { return store_->GetHashValue(name); }
  Status DeleteByID(const std::string& clientId) override { return store_->DeleteByID(clientId); }
  std::string GetApi() override { return store_->GetApi(); }
  models::AuthMode GetAuthMode() override { return store_->GetAuthMode(); }
  std::string GetAuthSecret() override { return store_->GetAuthSecret(); }
  std::string GetClientID() override { return store_->GetClientID(); }
  std::string GetConsoleURI() override { return store_->GetConsoleURI(); }
  std::string GetDomain() override { return store_->GetDomain(); }
  std::string GetEmail() override { return store_->GetEmail(); }
  models::ClientLoggingConfig GetLogging() override { return store_->GetLogging(); }
  std::string GetRefreshToken() override { return store_->GetRefreshToken(); }
  std::string GetTenantID() override { return store_->GetTenantID(); }
  Status Load() override { return store_->Load(); }
  Status Save() override { return store_->Save(); }
  void SetApi(const std::string& api) override { store_->SetApi(api); }
  void SetAuthMode(models::AuthMode mode) override { store_->SetAuthMode(mode); }
  void SetAuthSecret(const std::string& secret) override { store_->SetAuthSecret(secret); }
  void SetClientID(const std::string& clientId) override { store_->SetClientID(clientId); }
  void SetDomain(const std::string& domain) override { store_->SetDomain(domain); }
  void SetEmail(const std::string& email) override { store_->SetEmail(email); }
  void SetLogging(const models::ClientLoggingConfig& l) override { store_->SetLogging(l); }
  void SetRefreshToken(const std::string& token) override { store_->SetRefreshToken(token); }
  void SetTenantID(const std::string& tenantId) override { store_->SetTenantID(tenantId); }
  std::string String() override { return store_->String(); }
  // Attach runs every time, but the store is handed logger_ only for a non-null logger. Passing
  // null detaches without telling the store, which then keeps a forwarder that only sends errors
  // to debug::Log.
  void UpdateLogger(interfaces::ClientLogger* logger) override {
    logger_->Attach(logger);
    if (logger) store_->UpdateLogger(logger_);
  }

 private:
  std::shared_ptr<options::OptionsStore> store_;
  // Shared rather than owned outright, so the store can keep it alive after the adapter is
  // destroyed.
  std::shared_ptr<detachableLogger> logger_ = std::make_shared<detachableLogger>();
};

}  // namespace

// The adapter shares ownership of the store; destroying it leaves the store usable by its other
// owners.
std::shared_ptr<SystemOptions> FromStore(std::shared_ptr<options::OptionsStore> store) {
  return std::make_shared<storeOptions>(std::move(store));
}

}  // namespace qn::client
