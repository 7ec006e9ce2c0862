/*
 * Collects the Windows security posture for the device report in three parallel tasks. Domain
 * membership comes from NetGetJoinInformation and the LogonUI registry key, the Security Center's
 * products from a PowerShell command's JSON, and the providers' health from the Security Center.
 * Each part is hashed and compared with the hash stored for it. UpdatePlatformInfo runs the tasks
 * on one shared Collection, waits up to the limit, then closes it so late results are dropped. It
 * keeps the hashes of reported parts in pending_ until CommitHashes stores them. A Security Center
 * change callback sets a flag in Shared that DidPostureChange reads and each collection clears.
 */
#include "internal/client/info/posture/posture.h"

#include <openssl/evp.h>

#include <exception>
#include <tuple>
#include <vector>

#include "internal/client/util/quite_logger.h"
#include "internal/util/ipc/queue.h"
#include "internal/util/json/codec.h"

namespace qn::posture {

namespace conditions = models::conditions;

namespace {

// Returns a 32-byte SHA-256 digest of the text's bytes, compared against a stored hash to tell
// whether a part changed.
Bytes sha256(std::string_view text) {
  Bytes out(32);
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), out.data(), &len, EVP_sha256(), nullptr);
  return out;
}

// One product as the Security Center's WMI classes give it.
struct WmiProduct {
  std::string DisplayName;
  std::string InstanceGUID;
  std::string PathToSignedProductExe;
  std::string PathToSignedReportingExe;
  std::uint32_t ProductState = 0;
  std::string Timestamp;
  // Binds each field to the JSON key of the same name that ConvertTo-Json writes for the CIM
  // instance.
  static constexpr auto JsonFields() {
    using json::F;
    using P = WmiProduct;
    return std::tuple{F("DisplayName", &P::DisplayName), F("InstanceGUID", &P::InstanceGUID),
                      F("PathToSignedProductExe", &P::PathToSignedProductExe),
                      F("PathToSignedReportingExe", &P::PathToSignedReportingExe),
                      F("ProductState", &P::ProductState), F("Timestamp", &P::Timestamp)};
  }
};

// The keys follow the note properties kProductsScript adds. Entries are optional so that a null in
// a list can be skipped during parsing.
struct WmiProducts {
  std::vector<std::optional<WmiProduct>> Firewall, AntiVirus, AntiSpyware;
  static constexpr auto JsonFields() {
    using json::F;
    using P = WmiProducts;
    return std::tuple{F("firewall", &P::Firewall), F("antiVirus", &P::AntiVirus), F("antiSpyware", &P::AntiSpyware)};
  }
};

// Writes value/unit as a decimal with the fraction's trailing zeros dropped. With unit a power of
// ten, as each caller passes, adding unit to the remainder keeps its leading zeros. For example,
// 1050 over 1000 gives remainder 50; "1050" without its first digit is "050", trimmed to "05", so
// the result is "1.05".
std::string fraction(std::int64_t value, std::int64_t unit) {
  std::string text = std::to_string(value / unit);
  std::int64_t rest = value % unit;
  if (rest == 0) return text;
  std::string digits = std::to_string(rest + unit).substr(1);  // leading zeros kept
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  return text + "." + digits;
}

// Compares only these five fields, so a difference in AutoUpdate, InternetSettings or LastDuration
// alone does not make DidPostureChange report a change.
bool sameHealth(const conditions::WindowsSecurityProviderHealth& a, const conditions::WindowsSecurityProviderHealth& b) {
  return a.AntiVirus == b.AntiVirus && a.AntiSpyware == b.AntiSpyware && a.Firewall == b.Firewall && a.Uac == b.Uac &&
         a.SecurityCenterService == b.SecurityCenterService;
}

}  // namespace

// Maps the Security Center's numeric health 0 to 3 to names. Any other value gives the empty
// string, which getSecurityProviderHealth logs as out of range.
std::string HealthName(platform::WscSecurityProviderHealth health) {
  switch (health) {
    case 0:
      return "good";
    case 1:
      return "no_monitored";
    case 2:
      return "poor";
    case 3:
      return "snooze";
    default:
      return "";
  }
}

// The product status sits in bits 12-15 of ProductState. For example, 0x61100 & 0xF000 is 0x1000,
// so the status is "on". A value such as 0x4000 is a decode error whose text shows the whole state
// in decimal.
Result<std::string> parseProductState(std::uint32_t state) {
  switch (state & 0xF000) {
    case 0x0000:
      return std::string("off");
    case 0x1000:
      return std::string("on");
    case 0x2000:
      return std::string("snoozed");
    case 0x3000:
      return std::string("expired");
    default:
      return Error(fmt::format("unknown product state: {}", state), ErrorKind::kDecode);
  }
}

// The signature status sits in bits 4-7. For example, 0x41010 & 0x00F0 is 0x10, giving
// "out-of-date"; 0x61120 gives 0x20, which is an error.
Result<std::string> parseSignatureStatus(std::uint32_t state) {
  switch (state & 0x00F0) {
    case 0x00:
      return std::string("up-to-date");
    case 0x10:
      return std::string("out-of-date");
    default:
      return Error(fmt::format("unknown signature status: {}", state), ErrorKind::kDecode);
  }
}

// Walks the three lists in a fixed order, firewalls first, and tags each product with a lower-case
// type. The first product that cannot be decoded returns its error instead of a partial list.
Result<conditions::WindowsSecurityProductList> ParseWindowsSecurityProducts(std::string_view output) {
  WmiProducts wmi;
  if (auto s = json::Unmarshal(output, wmi); !s.ok()) return s.error();
  conditions::WindowsSecurityProductList out;
  const std::pair<const char*, const std::vector<std::optional<WmiProduct>>*> kinds[] = {
      {"firewall", &wmi.Firewall}, {"antivirus", &wmi.AntiVirus}, {"antispyware", &wmi.AntiSpyware}};
  for (const auto& [type, list] : kinds) {
    for (const auto& p : *list) {
      // A null entry in a JSON list is skipped rather than failing the list.
      if (!p) continue;
      auto status = parseProductState(p->ProductState);
      if (!status) return status.error();
      auto signature = parseSignatureStatus(p->ProductState);
      if (!signature) return signature.error();
      // An empty Timestamp leaves the default Time; a non-empty one must parse as RFC 1123 or the
      // whole list fails.
      Time stamp;
      if (!p->Timestamp.empty()) {
        auto t = Time::ParseRfc1123(p->Timestamp);
        if (!t) return Error("unparsable product time stamp", ErrorKind::kDecode);
        stamp = *t;
      }
      out.emplace_back(conditions::WindowsSecurityProduct{.Type = type,
                                                          .Guid = p->InstanceGUID,
                                                          .Name = p->DisplayName,
                                                          .SignedProductExe = p->PathToSignedProductExe,
                                                          .SignedReportingExe = p->PathToSignedReportingExe,
                                                          .State = p->ProductState,
                                                          .ProductStatus = *status,
                                                          .SignatureStatus = *signature,
                                                          .Timestamp = stamp});
    }
  }
  return out;
}

// Chooses the unit by magnitude: nanoseconds below 1µs, microseconds below 1ms, milliseconds below
// 1s, and otherwise hours, minutes and seconds. For 123.5s, h is 0, m is 2 and
// fraction(3500000000, 1e9) is "3.5", so the result is "2m3.5s". A negative duration gets a
// leading minus.
std::string DurationText(Duration d) {
  std::int64_t ns = d.count();
  if (ns == 0) return "0s";
  std::string sign = ns < 0 ? "-" : "";
  if (ns < 0) ns = -ns;
  if (ns < 1000) return sign + std::to_string(ns) + "ns";
  if (ns < 1000000) return sign + fraction(ns, 1000) + "\u00b5s";
  if (ns < 1000000000) return sign + fraction(ns, 1000000) + "ms";
  // 3600000000000 ns is one hour and 60000000000 ns one minute.
  std::int64_t h = ns / 3600000000000;
  std::int64_t m = ns / 60000000000 % 60;
  std::string text = sign;
  if (h > 0) text += std::to_string(h) + "h";
  // Minutes are written whenever hours are, even when zero: 3605s becomes "1h0m5s".
  if (h > 0 || m > 0) text += std::to_string(m) + "m";
  return text + fraction(ns % 60000000000, 1000000000) + "s";
}

// The change flag, the registration and the last provider health; the change callback holds
// it as well, so it outlives the Posture.
struct Posture::Shared {
  std::mutex mu;  // the posture lock
  // Set by the change callback, and again by DidPostureChange when the health moved. Cleared by
  // SubscribeWscChanges at each collection and by DidPostureChange before it reads.
  bool changed = false;
  // Zero means no live registration; UnsubscribeWscChanges swaps it back to zero.
  platform::WscRegistration registration = 0;
  // Loaded once by SubscribeWscChanges and kept, so later health reads reuse it instead of loading
  // another.
  std::shared_ptr<platform::SecurityCenter> center;
  // The health read by the latest healthTask, even one whose collection had already closed;
  // DidPostureChange compares against it.
  std::optional<conditions::WindowsSecurityProviderHealth> last;
};

// Each task holds it through a shared_ptr, so a task still running after its collection closed
// writes into a live object. Each task fills its own Part and record under mu, and only while
// closed is false.
struct Posture::Collection {
  std::mutex mu;
  bool closed = false;  // the collection has taken its results; later ones are dropped
  std::map<std::string, Bytes> stored;  // the hashes as they stood when it began
  // One slot for each of the three tasks' completion indexes.
  Queue<int> finished{3};
  TimePoint start;
  // done marks a result taken in time, failures included. changed is set only when the hash
  // differs from the stored one. end is when the part finished, used for the debug timing lines.
  struct Part {
    bool done = false;
    bool changed = false;
    std::optional<Bytes> hash;  // to store once reported
    TimePoint end;
  } domain, products, health;
  std::optional<conditions::WindowsDomainInformation> domainRecord;
  conditions::WindowsSecurityProductList productList;
  std::optional<conditions::WindowsSecurityProviderHealth> healthRecord;
};

// clock_ binds to deps_.clock after deps_ has been moved in, which depends on deps_ being declared
// before clock_.
Posture::Posture(Deps deps)
    : deps_(std::move(deps)), clock_(deps_.clock ? *deps_.clock : SystemClock()), shared_(std::make_shared<Shared>()) {}

// Unregisters the change callback, then waits for every task, including one that overran a
// collection's limit, before the members the tasks use are destroyed.
Posture::~Posture() {
  UnsubscribeWscChanges();
  tasks_.Join();
}

// Parts that failed or were not done in time leave their record empty. An exception from the setup
// or the wait is logged and counts as no change.
bool Posture::UpdatePlatformInfo(interfaces::ClientLogger& logger, models::ClientInfo& info, client::HashStore& hashes) {
  try {
    auto c = std::make_shared<Collection>();
    c->start = clock_.Now();
    // Subscribing clears the change flag. Doing it before the tasks read means a change arriving
    // during the collection sets the flag again.
    SubscribeWscChanges(logger);
    // The stored hashes are copied up front, so the tasks compare against this snapshot and never
    // call the store.
    for (const char* name : {kDomainHash, kProductsHash, kHealthHash}) c->stored[name] = hashes.GetHashValue(name);

    const std::pair<const char*, void (Posture::*)(interfaces::ClientLogger&, std::shared_ptr<Collection>)> tasks[] = {
        {"Domain Information", &Posture::domainTask},
        {"Security Products", &Posture::productsTask},
        {"Windows Security Health", &Posture::healthTask}};
    for (int i = 0; i < 3; ++i) {
      auto [name, task] = tasks[i];
      // Each task captures c, so it may outlive this call. An exception is logged with the part's
      // name and leaves that Part not done. The index is sent whether the task succeeded or threw.
      tasks_.Go([this, &logger, c, name, task, i] {
        try {
          (this->*task)(logger, c);
        } catch (const std::exception& e) {
          logger.Error("Retrieving posture '{}' failed", name);
          logger.Error("{}", e.what());
        }
        (void)c->finished.TrySend(i);
      });
    }
    // Counts completions until all three arrive or the limit passes. A Receive that times out ends
    // the loop, and the parts still running stay not done.
    Scope limit = Scope::Root(clock_).WithTimeout(deps_.limit);
    for (int got = 0; got < 3 && c->finished.Receive(limit);) ++got;

    std::lock_guard lock(c->mu);
    // From here on, a task still running drops its result, so the record and pending_ reflect only
    // parts finished by now.
    c->closed = true;
    bool changed = c->domain.changed || c->products.changed || c->health.changed;
    auto& w = info.ConditionRelevantClientInfo.WindowsClientInfo;
    w.WindowsDomainInformation = c->domain.done ? c->domainRecord : std::nullopt;
    // A product part that failed or was unchanged is done with an empty list, so the list is
    // non-empty only when it changed.
    w.WindowsSecurityProducts = c->products.done ? c->productList : conditions::WindowsSecurityProductList{};
    w.WindowsSecurityProviderHealth = c->health.done ? c->healthRecord : std::nullopt;
    // LastDuration covers the whole collection up to now and is set only when health was reported.
    if (w.WindowsSecurityProviderHealth) w.WindowsSecurityProviderHealth->LastDuration = clock_.Now() - c->start;
    {
      std::lock_guard p(pendingMu_);
      // Uncommitted hashes from an earlier collection are dropped, so only this collection's
      // hashes wait for an accepted report. Domain keeps its hash whenever it succeeded; products
      // and health keep theirs only when changed.
      pending_.clear();
      for (const auto& [name, part] : {std::pair{kDomainHash, &c->domain}, std::pair{kProductsHash, &c->products},
                                       std::pair{kHealthHash, &c->health}}) {
        if (part->done && part->hash) pending_[name] = *part->hash;
      }
    }
    logger.Info("Retrieving Posture took: {}", DurationText(clock_.Now() - c->start));
    if (c->domain.done) logger.Debug("Retrieving DomainInformation took: {}", DurationText(c->domain.end - c->start));
    if (c->products.done) {
      logger.Debug("Retrieving SecurityProfiles took: {}", DurationText(c->products.end - c->start));
    }
    if (c->health.done) {
      logger.Debug("Retrieving SecurityProviderHealth took: {}", DurationText(c->health.end - c->start));
    }
    return changed;
  } catch (const std::exception& e) {
    logger.Error("Updating Windows Platform Info failed");
    logger.Error("{}", e.what());
    return false;
  }
}

// Swaps pending_ out under its lock so the store is written without holding it. A second call with
// no collection in between stores nothing.
void Posture::CommitHashes(client::HashStore& hashes) {
  std::map<std::string, Bytes> pending;
  {
    std::lock_guard lock(pendingMu_);
    pending.swap(pending_);
  }
  for (const auto& [name, hash] : pending) hashes.AddHashValue(name, hash);
}

// fail marks the part done with no hash or record, so a failed lookup reports no domain
// information and counts as unchanged.
void Posture::domainTask(interfaces::ClientLogger& logger, std::shared_ptr<Collection> c) {
  auto fail = [&](const std::string& text) {
    logger.Error("Getting Domain Information failed: {}", text);
    std::lock_guard lock(c->mu);
    if (!c->closed) {
      c->domain.done = true;
      c->domain.end = clock_.Now();
    }
  };
  auto asked = clock_.Now();
  std::string name;
  platform::NetSetupJoinStatus status{};
  if (auto code = deps_.netGetJoinInformation(&name, &status); code != platform::kNerrSuccess) {
    std::string text = fmt::format("NetGetJoinInformation failed with status {}", code);
    logger.Error("Error retrieving Domain Join information: {}", text);
    return fail(text);
  }
  logger.Debug("NetGetJoinInformation took: {}", DurationText(clock_.Now() - asked));
  conditions::WindowsDomainInformation d;
  // Any join status other than these three is reported as the unknown type.
  switch (status) {
    case platform::NetSetupJoinStatus::kDomainName:
      d.Type = conditions::kWindowsDomainTypeDomain;
      break;
    case platform::NetSetupJoinStatus::kWorkgroupName:
      d.Type = conditions::kWindowsDomainTypeWorkgroup;
      break;
    case platform::NetSetupJoinStatus::kUnjoined:
      d.Type = conditions::kWindowsDomainTypeUnjoined;
      break;
    default:
      d.Type = conditions::kWindowsDomainTypeUnknown;
  }
  d.Name = name;
  auto key = deps_.hive.OpenKey(kLogonUIKey, platform::RegistryAccess::kRead);
  // Both values are read from the same key. A key that cannot be opened gives both its error, and
  // the first failure ends the task through fail.
  Result<std::string> sid = key ? key->GetStringValue("LastLoggedOnUserSID") : Result<std::string>(key.error());
  Result<std::string> user = key ? key->GetStringValue("LastLoggedOnUser") : Result<std::string>(key.error());
  for (const auto* r : {&sid, &user}) {
    if (!r->ok()) {
      logger.Error("{}", r->error().Text());
      return fail(r->error().Text());
    }
  }
  // A domain user is written as the domain, a backslash and the name; a local one with ".".
  if (user->starts_with(d.Name)) d.Sid = *sid;
  // Name, type and SID are concatenated without separators before hashing.
  Bytes hash = sha256(d.Name + d.Type + d.Sid);
  std::lock_guard lock(c->mu);
  if (c->closed) return;
  // The hash is kept whether or not it changed, so it is committed with every report that carried
  // domain information.
  c->domain = {.done = true, .changed = hash != c->stored[kDomainHash], .hash = hash, .end = clock_.Now()};
  c->domainRecord = d;
}

// finish takes the part's changed flag and hash as given and marks it done. Failures pass empty
// ones, so they report no products, no change and nothing to store.
void Posture::productsTask(interfaces::ClientLogger& logger, std::shared_ptr<Collection> c) {
  auto finish = [&](Collection::Part part, conditions::WindowsSecurityProductList list) {
    std::lock_guard lock(c->mu);
    if (c->closed) return;
    part.done = true;
    part.end = clock_.Now();
    c->products = std::move(part);
    c->productList = std::move(list);
  };
  auto out = deps_.powershell(kProductsScript);
  if (!out) {
    logger.Error("Getting SecurityProducts failed: {}", out.error().Text());
    return finish({}, {});
  }
  Bytes hash = sha256(*out);
  // The raw output is compared before decoding, so an unchanged output is never parsed and any
  // byte difference, whitespace included, counts as a change.
  if (hash == c->stored[kProductsHash]) return finish({}, {});
  auto list = ParseWindowsSecurityProducts(*out);
  if (!list) {
    logger.Error("Getting SecurityProducts failed: {}", list.error().Text());
    return finish({}, {});
  }
  finish({.changed = true, .hash = hash}, std::move(*list));
}

void Posture::healthTask(interfaces::ClientLogger& logger, std::shared_ptr<Collection> c) {
  // Throws when no Security Center can be loaded; the wrapper in UpdatePlatformInfo logs it and
  // the health part stays not done.
  auto health = getSecurityProviderHealth(logger);
  logger.DebugObject(health);
  auto digest = health.Hash();
  Bytes hash(digest.begin(), digest.end());
  {
    // last is updated before the closed check, so DidPostureChange compares against this reading
    // even when it came too late for the report.
    std::lock_guard lock(shared_->mu);
    shared_->last = health;
  }
  std::lock_guard lock(c->mu);
  if (c->closed) return;
  bool changed = hash != c->stored[kHealthHash];
  // The hash is kept only when changed, so CommitHashes leaves an unchanged health hash as it was.
  c->health = {.done = true, .changed = changed, .hash = changed ? std::optional<Bytes>(hash) : std::nullopt,
               .end = clock_.Now()};
  c->healthRecord = health;
}

// Uses the subscribed center when there is one; otherwise it loads one for this call only and
// throws the load error. A provider whose query fails, or whose value HealthName does not know, is
// left as an empty string.
conditions::WindowsSecurityProviderHealth Posture::getSecurityProviderHealth(interfaces::ClientLogger& logger) {
  std::shared_ptr<platform::SecurityCenter> center;
  {
    std::lock_guard lock(shared_->mu);
    center = shared_->center;
  }
  if (!center) {
    auto loaded = deps_.loadSecurityCenter();
    if (!loaded) throw std::runtime_error(loaded.error().Text());
    center = *loaded;
  }
  conditions::WindowsSecurityProviderHealth h;
  // The pointer-to-member table lets one loop fill seven fields; name is used only in the log
  // lines.
  struct Provider {
    std::uint32_t id;
    std::string conditions::WindowsSecurityProviderHealth::*field;
    const char* name;
  } providers[] = {
      {platform::kWscProviderFirewall, &conditions::WindowsSecurityProviderHealth::Firewall, "firewall"},
      {platform::kWscProviderAntivirus, &conditions::WindowsSecurityProviderHealth::AntiVirus, "antivirus"},
      {platform::kWscProviderAutoUpdateSettings, &conditions::WindowsSecurityProviderHealth::AutoUpdate,
       "AutoUpdateSettings"},
      {platform::kWscProviderAntispyware, &conditions::WindowsSecurityProviderHealth::AntiSpyware, "antispyware"},
      {platform::kWscProviderInternetSettings, &conditions::WindowsSecurityProviderHealth::InternetSettings,
       "internet Settings"},
      {platform::kWscProviderUserAccountControl, &conditions::WindowsSecurityProviderHealth::Uac,
       "user account settings"},
      {platform::kWscProviderService, &conditions::WindowsSecurityProviderHealth::SecurityCenterService,
       "SecurityCenterService"},
  };
  for (const auto& p : providers) {
    platform::WscSecurityProviderHealth value = 0;
    if (auto hr = center->WscGetSecurityProviderHealth(p.id, &value); hr != platform::kSOk) {
      // The provider's health is not known: reported empty.
      logger.Error("HealthStatus for {} not available: 0x{:08x}", p.name, static_cast<std::uint32_t>(hr));
      continue;
    }
    h.*p.field = HealthName(value);
    if (h.*p.field == "") logger.Error("HealthStatus for {} not in range: {}", p.name, value);
  }
  return h;
}

// Registers only while registration is zero. A failure to load or register is logged at info
// level, and collections go on without notifications. The callback holds only a weak_ptr to
// Shared, so a callback that runs after the Posture is gone does nothing.
void Posture::SubscribeWscChanges(interfaces::ClientLogger& logger) {
  std::lock_guard lock(shared_->mu);
  if (shared_->registration == 0) {
    if (!shared_->center) {
      auto loaded = deps_.loadSecurityCenter();
      if (loaded) shared_->center = *loaded;
      if (!loaded) {
        logger.Info("Subscribing for Windows Security Center changes failed. Falling back to regular check interval.");
        logger.Info("{}", loaded.error().Text());
      }
    }
    if (shared_->center) {
      std::weak_ptr<Shared> weak = shared_;
      platform::WscRegistration registration = 0;
      auto hr = shared_->center->WscRegisterForChanges(&registration, [weak]() -> std::uint32_t {
        if (auto s = weak.lock()) {
          std::lock_guard l(s->mu);
          s->changed = true;
        }
        return 0;
      });
      if (hr == platform::kSOk) {
        shared_->registration = registration;
      } else {
        logger.Info("Subscribing for Windows Security Center changes failed. Falling back to regular check interval.");
        logger.Info("WscRegisterForChanges: 0x{:08x}", static_cast<std::uint32_t>(hr));
      }
    }
  }
  // Cleared even when already registered, because the collection about to run reads the current
  // health.
  shared_->changed = false;
}

// Swapping under the lock makes a repeated call a no-op and lets a later SubscribeWscChanges
// register again; the center itself is kept.
void Posture::UnsubscribeWscChanges() {
  std::shared_ptr<platform::SecurityCenter> center;
  platform::WscRegistration registration = 0;
  {
    std::lock_guard lock(shared_->mu);
    std::swap(registration, shared_->registration);
    center = shared_->center;
  }
  // Outside the posture lock: unregistering waits for a running callback, which takes it.
  if (registration != 0 && center) (void)center->WscUnRegisterChanges(registration);
}

// Returns false at once when no callback has set the flag. Otherwise it re-reads the health
// through a quite_logger and compares it with the last collected health through sameHealth. A read
// that throws leaves every field empty for the comparison. A real difference sets the flag again,
// so the result stays true until the next collection clears it.
bool Posture::DidPostureChange(interfaces::ClientLogger& logger) {
  std::optional<conditions::WindowsSecurityProviderHealth> last;
  {
    std::lock_guard lock(shared_->mu);
    if (!shared_->changed) return false;
    // Cleared before the reading: a change that comes meanwhile sets it again.
    shared_->changed = false;
    last = shared_->last;
  }
  clientutil::quite_logger quiet(&logger);
  conditions::WindowsSecurityProviderHealth now;
  try {
    now = getSecurityProviderHealth(quiet);
  } catch (const std::exception& e) {
    quiet.Error("{}", e.what());
  }
  // When no health has been collected yet, last compares as all fields empty.
  if (sameHealth(now, last.value_or(conditions::WindowsSecurityProviderHealth{}))) return false;
  std::lock_guard lock(shared_->mu);
  shared_->changed = true;
  return true;
}

}  // namespace qn::posture
