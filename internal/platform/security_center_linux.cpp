/*
 * Models the Windows Security Center on Linux with a JSON file under MachineRoot() that holds the
 * installed flag, the health and failure answers by provider, and a change counter. Every query
 * reads the file afresh, and SetSecurityCenterState rewrites it whole, adding one to the counter
 * when it notifies. Each registration owns a Watcher thread that watches the folder with inotify
 * and calls back only when the counter differs from the last value it saw. A process-wide table
 * maps registration ids to watchers, so unregistering destroys a watcher and thereby joins its
 * thread.
 */
#include "internal/platform/security_center.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "internal/platform/machine_root.h"
#include "internal/platform/service_database_linux.h"

namespace qn::platform {

namespace {

constexpr const char* kStateFile = "security-center.json";

std::filesystem::path securityStatePath() { return MachineRoot() / kStateFile; }

// Exactly one bit set, no higher than kWscProviderService: 4 passes, 12 (4|8) fails because 12 &
// 11 is 8, and 128 is past the top.
bool isOneProvider(std::uint32_t p) { return p != 0 && p <= kWscProviderService && (p & (p - 1)) == 0; }

struct StoredState {
  SecurityCenterState state;
  std::uint64_t changes = 0;
};

Result<StoredState> readStored(const std::filesystem::path& path = securityStatePath()) {
  StoredState out;
  auto text = servicedb::ReadWholeFile(path.string());
  // With nothing read, the defaults stand: installed, every provider good, counter 0.
  if (!text) return out;
  // Parsing without exceptions yields a non-object for bad text, which the next line rejects.
  auto j = nlohmann::json::parse(*text, nullptr, false);
  if (!j.is_object()) return Error("security center model: damaged state file " + path.string());
  // Keys are providers as decimal text. A non-numeric key (stoul) or a value of the wrong type
  // throws, and the file then counts as damaged.
  try {
    out.state.installed = j.value("installed", true);
    out.changes = j.value("changes", std::uint64_t{0});
    auto health = j.value("health", nlohmann::json::object());
    for (const auto& [k, v] : health.items()) {
      out.state.health[static_cast<std::uint32_t>(std::stoul(k))] = v.get<WscSecurityProviderHealth>();
    }
    auto failures = j.value("failures", nlohmann::json::object());
    for (const auto& [k, v] : failures.items()) {
      out.state.failures[static_cast<std::uint32_t>(std::stoul(k))] = v.get<HResult>();
    }
  } catch (const std::exception&) {
    return Error("security center model: damaged state file " + path.string());
  }
  return out;
}

// One registration: a thread that waits for the state file to be replaced and calls back
// when its change counter moved.
class Watcher {
 public:
  static Result<std::unique_ptr<Watcher>> Start(WscChangeCallback callback) {
    std::filesystem::path folder = MachineRoot();
    std::error_code ec;
    // The folder must exist before inotify can watch it; any failure here shows up as the watch
    // error below.
    std::filesystem::create_directories(folder, ec);
    std::unique_ptr<Watcher> w(new Watcher(std::move(callback), folder / kStateFile));
    if (w->inotify_ < 0 || w->stop_ < 0) return Error::FromErrno("security center model: watch", errno);
    // Watching the folder rather than the file means a file that is renamed into place
    // (IN_MOVED_TO) or rewritten (IN_CLOSE_WRITE) is seen, even when it did not exist before.
    if (::inotify_add_watch(w->inotify_, folder.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE) < 0) {
      return Error::FromErrno("security center model: watch " + folder.string(), errno);
    }
    // Read after the watch exists, so that no change falls between the two.
    auto stored = readStored(w->path_);
    // The current counter counts as already seen, so a registration never fires for changes made
    // before it.
    w->seen_ = stored ? stored->changes : 0;
    // The raw pointer holds because the destructor joins this thread before the object goes.
    w->thread_ = std::thread([p = w.get()] { p->run(); });
    return w;
  }
  ~Watcher() {
    if (thread_.joinable()) {
      std::uint64_t one = 1;
      (void)!::write(stop_, &one, sizeof one);
      thread_.join();
    }
    if (inotify_ >= 0) ::close(inotify_);
    if (stop_ >= 0) ::close(stop_);
  }

 private:
  Watcher(WscChangeCallback callback, std::filesystem::path path)
      : callback_(std::move(callback)),
        path_(std::move(path)),
        inotify_(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)),
        stop_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

  void run() {
    alignas(inotify_event) char buf[4096];
    while (true) {
      pollfd fds[2] = {{inotify_, POLLIN, 0}, {stop_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // A stop request wins over pending file events.
      if (fds[1].revents != 0) return;
      bool ours = false;
      // Drains every queued event; the descriptor is non-blocking, so read ends the loop once the
      // queue is empty.
      while (true) {
        ssize_t n = ::read(inotify_, buf, sizeof buf);
        if (n <= 0) break;
        for (char* p = buf; p < buf + n;) {
          auto* ev = reinterpret_cast<inotify_event*>(p);
          // Events for other files in the folder are ignored, and since names are NUL-padded the
          // view ends at the name.
          if (ev->len > 0 && std::string_view(ev->name) == kStateFile) ours = true;
          p += sizeof(inotify_event) + ev->len;
        }
      }
      if (!ours) continue;
      auto stored = readStored(path_);
      // Writes made without notify keep the counter, so they pass without a callback, and an
      // unreadable or damaged file is skipped too.
      if (!stored || stored->changes == seen_) continue;
      seen_ = stored->changes;
      (void)callback_();
    }
  }

  WscChangeCallback callback_;
  std::filesystem::path path_;
  int inotify_;
  int stop_;
  std::uint64_t seen_ = 0;
  std::thread thread_;
};

class Registrations {
 public:
  static Registrations& Get() {
    // Created once and never destroyed, so the table stays usable during static destruction.
    static Registrations* r = new Registrations();
    return *r;
  }
  WscRegistration Add(std::unique_ptr<Watcher> w) {
    std::lock_guard lock(mu_);
    // Ids start at 1, because 0 means none, and are never reused.
    WscRegistration id = next_++;
    watchers_[id] = std::move(w);
    return id;
  }
  std::unique_ptr<Watcher> Take(WscRegistration id) {
    std::lock_guard lock(mu_);
    auto it = watchers_.find(id);
    if (it == watchers_.end()) return nullptr;
    // The watcher leaves the map under the lock but is destroyed by the caller after the lock is
    // released, so joining its thread never happens while holding mu_.
    auto w = std::move(it->second);
    watchers_.erase(it);
    return w;
  }

 private:
  std::mutex mu_;
  WscRegistration next_ = 1;
  std::map<WscRegistration, std::unique_ptr<Watcher>> watchers_;
};

class modelSecurityCenter : public SecurityCenter {
 public:
  HResult WscGetSecurityProviderHealth(std::uint32_t providers, WscSecurityProviderHealth* health) override {
    if (health == nullptr || !isOneProvider(providers)) return kEInvalidArg;
    auto stored = readStored();
    if (!stored) return kEFail;
    // A stored failure equal to S_OK counts as none, and the health is answered instead.
    if (auto f = stored->state.failures.find(providers); f != stored->state.failures.end() && f->second != kSOk) {
      return f->second;
    }
    auto h = stored->state.health.find(providers);
    *health = h == stored->state.health.end() ? 0 : h->second;
    return kSOk;
  }
  HResult WscRegisterForChanges(WscRegistration* registration, WscChangeCallback callback) override {
    if (registration == nullptr || !callback) return kEInvalidArg;
    auto w = Watcher::Start(std::move(callback));
    // Any failure while setting up the watch becomes E_FAIL.
    if (!w) return kEFail;
    *registration = Registrations::Get().Add(std::move(*w));
    return kSOk;
  }
  HResult WscUnRegisterChanges(WscRegistration registration) override {
    // Destroying the watcher waits for a callback that is running.
    auto w = Registrations::Get().Take(registration);
    return w ? kSOk : kEInvalidArg;
  }
};

}  // namespace

Result<std::shared_ptr<SecurityCenter>> LoadSecurityCenter() {
  auto stored = readStored();
  if (!stored) return stored.error();
  // Answers with the error text Windows gives when the library cannot be found.
  if (!stored->state.installed) {
    return Error("LoadLibrary wscapi.dll: The specified module could not be found.", ErrorKind::kNotFound);
  }
  return std::shared_ptr<SecurityCenter>(std::make_shared<modelSecurityCenter>());
}

Result<SecurityCenterState> ReadSecurityCenterState() {
  auto stored = readStored();
  if (!stored) return stored.error();
  return stored->state;
}

Status SetSecurityCenterState(const SecurityCenterState& state, bool notify) {
  // One writer at a time per process, so that the change counter only grows.
  static std::mutex writeMu;
  std::lock_guard lock(writeMu);
  // A missing or damaged file restarts the counter at 0.
  auto old = readStored();
  std::uint64_t changes = old ? old->changes : 0;
  nlohmann::json j;
  j["installed"] = state.installed;
  // Without notify the counter stays put, so watchers read the file but stay silent.
  j["changes"] = notify ? changes + 1 : changes;
  j["health"] = nlohmann::json::object();
  for (const auto& [k, v] : state.health) j["health"][std::to_string(k)] = v;
  j["failures"] = nlohmann::json::object();
  for (const auto& [k, v] : state.failures) j["failures"][std::to_string(k)] = v;
  std::error_code ec;
  std::filesystem::create_directories(MachineRoot(), ec);
  return servicedb::WriteFileAtomic(securityStatePath().string(), j.dump());
}

}  // namespace qn::platform
