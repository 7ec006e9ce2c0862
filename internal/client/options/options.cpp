/*
 * Loads and saves the client's options as JSON files in one folder. OptionsImpl holds one
 * OptionsStruct under a mutex and is bound to a file path. Its Load decodes the file, migrates old
 * records and saves them back, and its Save writes atomically, following a link only inside the
 * folder. OptionsStore owns the current OptionsImpl. At start it makes the folder owner-only,
 * removes leftover temporaries, points selected_config at the first qnna_ file and loads it,
 * falling back to backup_config. Store Save names the file from ClientID and repoints the link;
 * InstallConfig and SelectByEmail swap in a fresh OptionsImpl.
 */
#include "internal/client/options/options.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <vector>

#include "internal/client/util/simple_logger.h"
#include "internal/platform/file_io.h"
#include "internal/platform/symlink.h"
#include "internal/util/debug/log.h"
#include "internal/util/file/file.h"
#include "internal/util/types/uuid.h"

namespace qn::options {

namespace fs = std::filesystem;

namespace {

constexpr const char* kSelected = "selected_config";
constexpr const char* kBackup = "backup_config";

// Decoding starts from Debug logging and an empty Api, unlike FreshOptions, so a file without Api
// keeps an empty Api.
OptionsStruct decodeBase() {
  OptionsStruct o;
  o.Logging.LogLevel = models::LogLevel::Debug;
  return o;
}

Result<std::string> readFile(const std::string& path) {
  std::error_code ec;
  auto st = fs::status(path, ec);
  // A failed status query is reported as not found, just like a missing file.
  if (ec || !fs::exists(st)) return Error("open " + path + ": no such file or directory", ErrorKind::kNotFound);
  // A pipe would block the store and a device feed it without end.
  if (!fs::is_regular_file(st)) return Error("open " + path + ": not a regular file", ErrorKind::kInvalidArgument);
  std::ifstream in(path, std::ios::binary);
  // A file that exists but cannot be opened is also reported as not found.
  if (!in) return Error("open " + path + ": no such file or directory", ErrorKind::kNotFound);
  std::stringstream ss;
  ss << in.rdbuf();
  // bad() flags a failed read; reaching end of file is not an error.
  if (in.bad()) return Error("read " + path + " failed", ErrorKind::kIo);
  return ss.str();
}

// Replaces target by way of an owner-only temporary file beside it (named as file::WriteFile
// names its own, so that the store's start finds what a crash left), so that a crash at any
// point leaves either the old or the new file, never a torn one.
Status writeFileAtomic(const fs::path& target, const std::string& data) {
  std::random_device rd;
  fs::path tmp = target;
  // The random suffix keeps concurrent saves of the same target from picking the same temporary
  // name.
  tmp += ".tmp" + std::to_string(rd());
  auto file = platform::File::CreateNew(tmp, 0600);
  if (!file) return file.error();
  Status s = file->Write(data);
  // Syncing before the replace puts the new contents on disk before the name switches to them.
  if (s) s = file->Sync();
  Status closed = file->Close();
  // A write or sync error wins over a close error; the close error is reported only when
  // everything before it succeeded.
  if (s && !closed) s = closed;
  if (s) s = platform::ReplaceFile(tmp, target);
  if (!s) {
    std::error_code ec;
    fs::remove(tmp, ec);
    // When the temporary cannot be removed either, the returned message names both failures and
    // keeps the first error's kind.
    if (ec) {
      return Error(s.error().Text() + "; the temporary file " + tmp.string() + " stays: " + ec.message(),
                   s.error().kind());
    }
    return s;
  }
  (void)platform::SyncFolder(target.parent_path());
  return Ok();
}

// A link whose target exists. The link calls are the platform's: the Windows build's C++
// library has none.
bool resolvable(const fs::path& link) {
  auto kind = platform::LinkKindOf(link);
  // Only a symlink counts, so a regular file named selected_config is never resolvable.
  if (!kind || *kind != platform::LinkKind::kSymlink) return false;
  auto leads = platform::LinkResolves(link);
  // Both the query itself and its answer must be true.
  return leads && *leads;
}

// Something is there, a link that leads nowhere included.
bool present(const fs::path& p) {
  auto kind = platform::LinkKindOf(p);
  // A failed query counts as nothing there.
  return kind && *kind != platform::LinkKind::kMissing;
}

std::vector<std::string> listOptionsFiles(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    std::string n = e.path().filename().string();
    // "qnna_" is 5 characters and ".qnconfig" is 9, so more than 14 means at least one character
    // between them. The id itself is not checked here.
    if (n.rfind("qnna_", 0) == 0 && n.size() > 14 && n.ends_with(".qnconfig")) names.push_back(n);
  }
  // Sorting by name makes front() the same choice on every start.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

OptionsStruct FreshOptions() {
  OptionsStruct o;
  o.Api = kDefaultApi;
  o.Logging.LogLevel = models::LogLevel::Debug;
  return o;
}

std::string OptionsFileName(const std::string& clientId) { return "qnna_" + clientId + ".qnconfig"; }

OptionsImpl::OptionsImpl(std::string file, Logger logger) : file_(std::move(file)), logger_(std::move(logger)) {
  // The options are fresh defaults until Load replaces them.
  options_ = FreshOptions();
}

std::string OptionsImpl::File() const {
  std::lock_guard lk(mu_);
  return file_;
}
void OptionsImpl::Bind(const std::string& file) {
  std::lock_guard lk(mu_);
  file_ = file;
}
OptionsStruct OptionsImpl::Get() const {
  std::lock_guard lk(mu_);
  return options_;
}
void OptionsImpl::Set(const OptionsStruct& o) {
  std::lock_guard lk(mu_);
  options_ = o;
}
void OptionsImpl::Update(const std::function<void(OptionsStruct&)>& change) {
  std::lock_guard lk(mu_);
  change(options_);
}
Logger OptionsImpl::GetLogger() const {
  std::lock_guard lk(mu_);
  return logger_;
}
void OptionsImpl::SetLogger(Logger logger) {
  std::lock_guard lk(mu_);
  logger_ = std::move(logger);
}
std::string OptionsImpl::String() const {
  // Secrets are masked because this text goes to logs, unlike Save's output.
  auto text = json::MarshalIndent(Get(), "  ", {.maskSecrets = true});
  return text ? *text : "<unencodable options: " + text.error().message() + ">";
}

Result<OptionsStruct> DecodeOptionsFile(std::string_view text, bool* migrated) {
  *migrated = false;
  OptionsStruct o = decodeBase();
  if (auto s = json::Unmarshal(text, o); !s) return s.error();
  // Only one trailing slash is removed, so an Api ending in two slashes keeps one.
  if (o.Api.ends_with("/")) {
    o.Api.pop_back();
    *migrated = true;
  }
  // Mode is inferred only when unset, and Email wins over AuthSecret when both are present.
  if (o.Mode == models::AuthMode::Unset) {
    if (!o.Email.empty()) {
      o.Mode = models::AuthMode::User;
      *migrated = true;
    } else if (!o.AuthSecret.empty()) {
      o.Mode = models::AuthMode::Asset;
      *migrated = true;
    }
  }
  return o;
}

Status OptionsImpl::Load() {
  bool changed = false;
  {
    std::lock_guard lk(mu_);
    // If reading or decoding fails, the fresh defaults with AutoConnect true remain. On success
    // the decoded record replaces them, AutoConnect included.
    options_ = FreshOptions();
    options_.AutoConnect = true;
    auto text = readFile(file_);
    if (!text) return text.error();
    auto decoded = DecodeOptionsFile(*text, &changed);
    if (!decoded) return decoded.error();
    options_ = std::move(*decoded);
    // The logger is replaced by one at the file's log level, discarding any logger set before.
    logger_ = std::make_shared<clientutil::simpleLogger>(static_cast<std::uint32_t>(options_.Logging.LogLevel));
  }
  // The loaded record stands even when writing the migration back fails (Save logs that).
  if (changed) (void)Save();
  return Ok();
}

Status OptionsImpl::Save() {
  std::lock_guard lk(mu_);
  // The file gets the unmasked record, secrets included, indented with tabs.
  auto text = json::MarshalIndent(options_, "\t");
  if (!text) {
    logger_->Error("encoding options failed: {}", text.error().Text());
    return text.error();
  }
  // Saving through "selected_config" writes the file it names; the link stays a link.
  fs::path target = file_;
  std::error_code ec;
  // One level of link is followed. A relative target is taken from the link's own folder.
  if (auto kind = platform::LinkKindOf(target); kind && *kind == platform::LinkKind::kSymlink) {
    if (auto to = platform::ReadSymlink(target)) {
      fs::path named = to->is_absolute() ? *to : target.parent_path() / *to;
      // Options are never written outside their folder, wherever a link leads.
      if (fs::weakly_canonical(named.parent_path(), ec) != fs::weakly_canonical(target.parent_path(), ec)) {
        Error e("link " + target.string() + " leads outside the options folder", ErrorKind::kPermission);
        logger_->Error("writing options failed: {}", e.Text());
        return e;
      }
      target = named;
    }
  }
  if (auto s = writeFileAtomic(target, *text); !s) {
    logger_->Error("writing options to {} failed: {}", target.string(), s.error().Text());
    return s;
  }
  return Ok();
}

Result<std::shared_ptr<OptionsImpl>> New(const std::string& path, Logger logger) {
  auto o = std::make_shared<OptionsImpl>(path, std::move(logger));
  // An options file that fails to load gives no OptionsImpl.
  if (auto s = o->Load(); !s) return s.error();
  return o;
}

OptionsStore::OptionsStore(std::string dir, ApiLookup lookup) : dir_(std::move(dir)), lookup_(std::move(lookup)) {
  // The store's own logger starts at Debug; UpdateLogger replaces it.
  logger_ = std::make_shared<clientutil::simpleLogger>(clientutil::kLevelDebug);
  // current_ is unbound until ensureExistence, restoreBackup or Save binds it to a path.
  current_ = std::make_shared<OptionsImpl>("", logger_);
}

// No separator is added, so dir_ must end with one; DefaultStore's folder does.
std::string OptionsStore::path(const std::string& name) const { return dir_ + name; }

std::pair<std::shared_ptr<OptionsStore>, Status> OptionsStore::NewStore(const std::string& folder, ApiLookup lookup) {
  std::shared_ptr<OptionsStore> store(new OptionsStore(folder, std::move(lookup)));
  Status s = store->ensureExistence();
  // The store is returned even when its preconditions fail; the caller gets both.
  if (!s) store->logger_->Error("OptionsStore precondition not met: {}", s.error().Text());
  return {store, s};
}

Status OptionsStore::ensureExistence() {
  std::error_code ec;
  if (!fs::exists(dir_, ec)) {
    logger_->Info("Directory: {} does not exist, creating it", dir_);
    fs::create_directories(dir_, ec);
    if (ec) {
      logger_->Error("Creating directory: {} failed", dir_);
      return Error("create " + dir_ + ": " + ec.message(), ErrorKind::kIo);
    }
  }
  // The files hold the secret and the refresh token: the service's account only.
  if (auto s = platform::RestrictFolderToOwner(dir_); !s) return Error(s.error().Text(), ErrorKind::kPermission);
  // A save that the process's end cut short leaves its temporary file, with the secret in it.
  auto left = file::RemoveLeftTemporaries(dir_, [](std::string_view target) {
    return target == kSelected || target == kBackup ||
           (target.starts_with("qnna_") && target.ends_with(".qnconfig"));
  });
  if (!left) {
    logger_->Error("removing temporary files of interrupted saves failed: {}", left.error().Text());
  } else if (*left > 0) {
    logger_->Info("removed {} temporary files of interrupted saves", *left);
  }

  fs::path link = path(kSelected);
  // Not resolvable covers a missing link, a dangling link and a non-link; "dangling" below means
  // anything present at the name, a regular file included.
  if (!resolvable(link)) {
    auto files = listOptionsFiles(dir_);
    bool dangling = present(link);
    if (files.empty()) {
      // A broken link with nothing to link: the backup keeps the identity if there is one.
      if (dangling && present(path(kBackup))) return restoreBackup();
      return Ok();
    }
    // A failed removal is not checked here; it shows up as a failure of the link creation below.
    if (dangling) (void)platform::RemoveLink(link);
    if (auto s = platform::CreateFileSymlink(path(files.front()), link); !s) {
      logger_->Error("Creating symlink: {} failed", link.string());
      return s;
    }
  }
  // current_ is bound to the link's path, so later OptionsImpl saves write through the link to the
  // file it names.
  current_->Bind(link.string());
  if (auto s = current_->Load(); !s) {
    logger_->Error("{}", s.error().Text());
    logger_->Info("Try to recover from backupfile");
    // After a failed load current_ stays bound to backup_config until a store Save rebinds it to
    // the client's own file.
    return restoreBackup();
  }
  return Ok();
}

Status OptionsStore::restoreBackup() {
  if (!current_) return Error("options or currentOptions are nil, can't restore backup");
  current_->Bind(path(kBackup));
  return current_->Load();
}

void OptionsStore::backup() {
  if (!current_) return;
  // The current path is remembered so that writing the backup does not leave current_ bound to
  // backup_config. A failed backup is only logged.
  std::string remembered = current_->File();
  current_->Bind(path(kBackup));
  if (auto s = current_->Save(); !s) logger_->Error("saving backup failed: {}", s.error().Text());
  current_->Bind(remembered);
}

Status OptionsStore::selectConfigFile(const std::string& file) {
  fs::path link = path(kSelected);
  if (resolvable(link)) {
    auto target = platform::ReadSymlink(link);
    if (!target) {
      logger_->Debug("{}", link.string());
      logger_->Error("{}", target.error().Text());
      return target.error();
    }
    // The paths are compared as strings, so a relative and an absolute path to the same file count
    // as different and lead to relinking.
    if (target->string() == file) {
      current_->Bind(file);
      return current_->Load();
    }
  }
  // Anything at the link name is removed, a regular file included.
  if (present(link)) {
    if (auto s = platform::RemoveLink(link); !s) {
      logger_->Error("removing {} failed: {}", link.string(), s.error().Text());
      return s;
    }
  }
  // The file is loaded before the link is created, so the link is made only to a file that
  // decodes.
  current_->Bind(file);
  if (auto s = current_->Load(); !s) {
    logger_->Error("{}", s.error().Text());
    return s;
  }
  // The link target is the path exactly as given.
  return platform::CreateFileSymlink(file, link);
}

std::shared_ptr<OptionsStore> OptionsStore::DefaultStore(const Result<std::string>& installPath, ApiLookup lookup) {
  if (!installPath) {
    debug::Print("Couldn't retrieve InstallPath, thus continuing without options directory");
    // Without a folder the store holds options only in memory: Load does nothing while unbound,
    // and Save refuses because dir_ is empty.
    std::shared_ptr<OptionsStore> store(new OptionsStore("", std::move(lookup)));
    OptionsStruct o;
    o.Api = kDefaultApi;
    store->current_->Set(o);
    return store;
  }
  const std::string& folder = *installPath;
  // The separator follows the style the install path already ends with, and "config" is appended
  // to it.
  std::string sep = folder.ends_with("\\") ? "\\" : "/";
  auto [store, s] = NewStore(folder + "config" + sep, std::move(lookup));
  // A failed start is printed, but the store is used with whatever options it holds.
  if (!s) {
    debug::Print(s.error().Text());
    debug::Print("Continuing with plain options");
  }
  return store;
}

void OptionsStore::AddHashValue(const std::string& name, const Bytes& hash) {
  // Hash changes stay in memory until the next Save.
  current_->Update([&](OptionsStruct& o) { o.HashStore[name] = hash; });
}
void OptionsStore::ClearHash() {
  current_->Update([](OptionsStruct& o) { o.HashStore.clear(); });
}
Bytes OptionsStore::GetHashValue(const std::string& name) {
  auto o = current_->Get();
  auto it = o.HashStore.find(name);
  // A name without an entry yields empty bytes.
  return it == o.HashStore.end() ? Bytes{} : it->second;
}

Status OptionsStore::DeleteByID(const std::string& clientId) {
  // A canonical UUID holds no separators, so the file name built from it stays inside the folder.
  if (!IsCanonicalUuid(clientId)) {
    return Error("refusing to delete options of an invalid client id", ErrorKind::kInvalidArgument);
  }
  std::error_code ec;
  // remove returns false without an error code when nothing was there, hence the fallback message.
  if (!fs::remove(path(OptionsFileName(clientId)), ec)) {
    return Error("remove " + path(OptionsFileName(clientId)) + ": " +
                     (ec ? ec.message() : std::string("no such file or directory")),
                 ErrorKind::kNotFound);
  }
  return Ok();
}

std::string OptionsStore::GetApi() { return current_->Get().Api; }
models::AuthMode OptionsStore::GetAuthMode() { return current_->Get().Mode; }
std::string OptionsStore::GetAuthSecret() { return current_->Get().AuthSecret; }
std::string OptionsStore::GetClientID() { return current_->Get().ClientID; }
std::string OptionsStore::GetConsoleURI() { return kConsoleURI; }
std::string OptionsStore::GetDomain() { return current_->Get().Domain; }
std::string OptionsStore::GetEmail() { return current_->Get().Email; }
models::ClientLoggingConfig OptionsStore::GetLogging() { return current_->Get().Logging; }
std::string OptionsStore::GetRefreshToken() { return current_->Get().RefreshToken; }
std::string OptionsStore::GetTenantID() { return current_->Get().TenantID; }

Status OptionsStore::Load() {
  // An unbound store has no file and keeps its in-memory options.
  if (current_->File().empty()) return Ok();
  return current_->Load();
}

Status OptionsStore::Save() {
  std::string id = GetClientID();
  // The id names the file, so it must be a canonical UUID.
  if (!IsCanonicalUuid(id)) {
    logger_->Error("options without Client ID can not be saved");
    return Error("options without Client ID can not be saved");
  }
  if (dir_.empty()) {
    // Without its folder a store keeps its options in memory: anywhere else is no place
    // for the secret.
    logger_->Error("options without an options folder can not be saved");
    return Error("options without an options folder can not be saved");
  }
  std::string file = path(OptionsFileName(id));
  // current_ is bound to the client's own file rather than the link; selectConfigFile then points
  // the link at it.
  current_->Bind(file);
  if (auto s = current_->Save(); !s) return s;
  return selectConfigFile(file);
}

void OptionsStore::SetApi(const std::string& v) {
  current_->Update([&](OptionsStruct& o) { o.Api = v; });
}
void OptionsStore::SetAuthMode(models::AuthMode v) {
  current_->Update([&](OptionsStruct& o) { o.Mode = v; });
}
void OptionsStore::SetAuthSecret(const std::string& v) {
  current_->Update([&](OptionsStruct& o) { o.AuthSecret = v; });
}
void OptionsStore::SetClientID(const std::string& v) {
  current_->Update([&](OptionsStruct& o) { o.ClientID = v; });
}
void OptionsStore::SetDomain(const std::string& v) {
  current_->Update([&](OptionsStruct& o) { o.Domain = v; });
}
void OptionsStore::SetEmail(const std::string& v) {
  current_->Update([&](OptionsStruct& o) { o.Email = v; });
}
void OptionsStore::SetLogging(const models::ClientLoggingConfig& v) {
  current_->Update([&](OptionsStruct& o) { o.Logging = v; });
}
void OptionsStore::SetRefreshToken(const std::string& v) {
  logger_->Debug("SetRefreshToken");
  // The message goes to both the store's logger and the options' logger.
  current_->GetLogger()->Debug("SetRefreshToken");
  current_->Update([&](OptionsStruct& o) { o.RefreshToken = v; });
}
void OptionsStore::SetTenantID(const std::string& v) {
  current_->Update([&](OptionsStruct& o) { o.TenantID = v; });
}
std::string OptionsStore::String() { return current_->String(); }
void OptionsStore::UpdateLogger(Logger logger) {
  // Both loggers change, but the next OptionsImpl::Load replaces the options' logger with one at
  // the file's level.
  logger_ = logger;
  current_->SetLogger(std::move(logger));
}

void OptionsStore::InstallConfig(const std::string& text) {
  logger_->Debug("InstallConfig");
  // Text that starts with the folder's path is taken as an already installed file, not as JSON.
  if (!dir_.empty() && text.rfind(dir_, 0) == 0) {
    logger_->Debug("config already installed nothing to be done");
    return;
  }
  OptionsStruct decoded;
  if (auto s = json::Unmarshal(text, decoded); !s) {
    logger_->Error("{}", s.error().Text());
    return;
  }
  // The candidate stays unbound and off current_ until every check passes, so a rejected config
  // leaves the current options untouched.
  auto fresh = std::make_shared<OptionsImpl>("", logger_);
  fresh->Set(decoded);
  logger_->Debug("configString: {}", fresh->String());
  logger_->DebugObject(decoded);
  bool idOk = IsCanonicalUuid(decoded.ClientID);
  // Asset configs need a canonical ClientID and an AuthSecret, and User configs need a canonical
  // ClientID and an Email. Any other mode is rejected.
  switch (decoded.Mode) {
    case models::AuthMode::Asset:
      if (!idOk) return logger_->Error("Config without ClientID can't be imported");
      if (decoded.AuthSecret.empty()) return logger_->Error("Asset configs have to provide an AuthSecret");
      break;
    case models::AuthMode::User:
      if (!idOk) return logger_->Error("Config without ClientID can't be imported");
      if (decoded.Email.empty()) return logger_->Error("Client configs have to provide an Email");
      break;
    default:
      return logger_->Error("invalid auth mode");
  }
  // Save binds the new options to their own file, writes it and repoints selected_config. The
  // backup is written only after that succeeds.
  current_ = fresh;
  if (auto s = Save(); !s) {
    logger_->Error("Saving config failed: {}", s.error().Text());
    return;
  }
  backup();
}

Status OptionsStore::SelectByEmail(const std::string& email, const std::string& domain) {
  // Files are tried in name order, and unreadable ones are logged and skipped. The first one whose
  // email and domain both match is selected.
  for (const auto& name : listOptionsFiles(dir_)) {
    auto o = New(path(name), logger_);
    if (!o) {
      logger_->Error("failed reading config file: {}, {}", path(name), o.error().Text());
      continue;
    }
    if ((*o)->GetEmail() == email && (*o)->GetDomain() == domain) {
      auto s = selectConfigFile(path(name));
      if (!s) logger_->Error("{}", s.error().Text());
      return s;
    }
  }
  logger_->Debug("No options with email: {} domain: {} found, continue with empty options", email, domain);
  // Without a lookup function, an unknown email fails the same way as an unrecognised one.
  Result<std::string> api = lookup_ ? lookup_(email, domain)
                                    : Result<std::string>(Error("no environment lookup configured"));
  if (!api) {
    logger_->Error("QNSA did not recognize email: {} failing", api.error().Text());
    return api.error();
  }
  OptionsStruct o;
  o.Api = *api;
  o.Mode = models::AuthMode::User;
  o.Email = email;
  o.Domain = domain;
  o.AutoConnect = true;
  // The new options are unbound and unwritten; a store Save can write them only once a ClientID
  // has been set.
  auto fresh = std::make_shared<OptionsImpl>("", logger_);
  fresh->Set(o);
  current_ = fresh;
  return Ok();
}

}  // namespace qn::options
