/*
 * Keeps the Linux local machine hive as one JSON file, guarded by an flock on a lock file beside
 * it. Read loads the file under a shared lock and passes it to a callback. Write loads it under an
 * exclusive lock, lets the callback change it and saves it through a synced temporary file that
 * replaces the hive. Each write reloads under the exclusive lock, so writers in separate processes
 * each start from the last saved state.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <system_error>

#include "internal/platform/file_io.h"
#include "internal/platform/machine_root.h"
#include "internal/platform/registry.h"
#include "internal/platform/registry_store.h"

namespace qn::platform {
namespace detail {
namespace {

// Holds an flock for the lifetime of the object.
class HiveLock {
 public:
  HiveLock(const std::filesystem::path& lockFile, bool exclusive) {
    // O_CREAT lets the first user make the lock file; O_NOFOLLOW makes the open fail if the lock
    // path is a symbolic link.
    fd_ = open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    // A reader without write access to the folder can still lock an existing lock file.
    if (fd_ < 0 && !exclusive) fd_ = open(lockFile.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd_ < 0) {
      err_ = errno;
      return;
    }
    // A signal can interrupt flock before the lock is granted, so EINTR retries; any other error
    // is kept for err(), and the object then holds no lock.
    while (flock(fd_, exclusive ? LOCK_EX : LOCK_SH) != 0) {
      if (errno != EINTR) {
        err_ = errno;
        break;
      }
    }
  }
  ~HiveLock() {
    if (fd_ >= 0) close(fd_);  // closing drops the lock
  }
  int err() const { return err_; }

 private:
  int fd_ = -1;
  int err_ = 0;
};

class FileStore : public HiveStore {
 public:
  explicit FileStore(std::filesystem::path file)
      : file_(std::move(file)), lockFile_(file_.string() + ".lock") {}

  Status Read(const std::function<Status(const nlohmann::json&)>& fn) override {
    std::error_code ec;
    // Without the folder there is no hive yet: the callback sees an empty one, and a read creates
    // nothing on disk.
    if (!std::filesystem::exists(file_.parent_path(), ec)) return fn(EmptyHive());
    HiveLock lock(lockFile_, false);
    // ENOENT means the lock file could neither be created nor found, so the read goes on without a
    // lock.
    if (lock.err() != 0 && lock.err() != ENOENT) {
      return Error::FromErrno("lock " + lockFile_.string(), lock.err());
    }
    auto hive = load();
    if (!hive) return hive.error();
    return fn(*hive);
  }

  Status Write(const std::function<Status(nlohmann::json&)>& fn) override {
    std::error_code ec;
    std::filesystem::create_directories(file_.parent_path(), ec);
    if (ec) return Error("create " + file_.parent_path().string() + ": " + ec.message(), ErrorKind::kIo);
    HiveLock lock(lockFile_, true);
    if (lock.err() != 0) return Error::FromErrno("lock " + lockFile_.string(), lock.err());
    auto hive = load();
    if (!hive) return hive.error();
    if (Status st = fn(*hive); !st) return st;
    return save(*hive);
  }

 private:
  Result<nlohmann::json> load() const {
    std::ifstream in(file_, std::ios::binary);
    if (!in) {
      if (!std::filesystem::exists(file_)) return EmptyHive();
      return Error("open " + file_.string() + ": cannot read", ErrorKind::kIo);
    }
    std::stringstream text;
    text << in.rdbuf();
    // With exceptions turned off, text that is not JSON yields a discarded value instead of
    // throwing.
    auto hive = nlohmann::json::parse(text.str(), nullptr, false);
    // Never overwrite a hive we cannot read: that would lose every key in it. Checked whole
    // here, so that no operation meets a part that is missing or of another type.
    Status shape = hive.is_discarded() ? Status(Error("not JSON")) : CheckHive(hive);
    if (!shape) {
      return Error("registry hive " + file_.string() + " is damaged (" + shape.error().message() + ")",
                   ErrorKind::kDecode);
    }
    return hive;
  }

  Status save(const nlohmann::json& hive) const {
    auto tmp = std::filesystem::path(file_.string() + ".tmp" + std::to_string(getpid()));
    std::error_code ec;
    std::filesystem::remove(tmp, ec);
    auto f = File::CreateNew(tmp, 0600);
    if (!f) return f.error();
    Status st = f->Write(hive.dump(1));
    // The data is synced before ReplaceFile so the hive's name never points at contents not yet on
    // disk; the folder sync afterwards makes the replacement itself durable.
    if (st) st = f->Sync();
    if (st) st = f->Close();
    if (st) st = ReplaceFile(tmp, file_);
    if (!st) {
      std::filesystem::remove(tmp, ec);
      return st;
    }
    return SyncFolder(file_.parent_path());
  }

  std::filesystem::path file_;
  std::filesystem::path lockFile_;
};

}  // namespace

std::shared_ptr<HiveStore> NewFileStore(std::filesystem::path file) {
  return std::make_shared<FileStore>(std::move(file));
}

}  // namespace detail

Registry LocalMachineAt(const std::filesystem::path& root) {
  return Registry(detail::NewModelHive(detail::NewFileStore(root / "registry" / "HKLM.json")));
}

Registry LocalMachine() { return LocalMachineAt(MachineRoot()); }

}  // namespace qn::platform
