/*
 * Keeps creation times in a map under one mutex, but asks the real file system whether the path
 * exists, so a test must create the file before its time can be read.
 */
#include "internal/platform/file_times.h"

#include <system_error>

namespace qn::platform {

Result<WallTime> FakeFileTimes::CreationTime(const std::filesystem::path& path) {
  std::error_code ec;
  auto status = std::filesystem::symlink_status(path, ec);
  // symlink_status sees a link itself, so a dangling link still counts as existing.
  if (ec || !std::filesystem::exists(status)) {
    return Error("lstat " + path.string() + ": no such file or directory", ErrorKind::kNotFound);
  }
  std::lock_guard lk(mu_);
  auto it = times_.find(path);
  if (it == times_.end()) return WallTime{};
  return it->second;
}

Status FakeFileTimes::SetCreationTime(const std::filesystem::path& path, WallTime time) {
  std::lock_guard lk(mu_);
  // The armed failure is used up by this call and the time is not stored.
  if (failNextSet_) {
    Error e = *failNextSet_;
    failNextSet_.reset();
    return e;
  }
  times_[path] = time;
  return Ok();
}

void FakeFileTimes::FailNextSet(Error error) {
  std::lock_guard lk(mu_);
  failNextSet_ = std::move(error);
}

}  // namespace qn::platform
