// A file's creation time, read without following links, and set explicitly.
//
// Linux keeps a birth time (statx) but offers no way to set it, so a time that was set is
// stored in the extended attribute "user.qn.creation_time" of the file itself: it travels
// with the inode, so deleting and re-creating the file also drops it. Reading prefers that
// attribute, then the birth time, then the modification time on file systems without one.
#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>

#include "internal/platform/clock.h"
#include "internal/util/errors/error.h"

namespace qn::platform {

class FileTimes {
 public:
  virtual ~FileTimes() = default;
  // Fails (kNotFound for a missing file) when the file's attributes cannot be read.
  virtual Result<WallTime> CreationTime(const std::filesystem::path& path) = 0;
  virtual Status SetCreationTime(const std::filesystem::path& path, WallTime time) = 0;
};

FileTimes& SystemFileTimes();

// Creation times kept in memory. A missing file reads as not found, like the real thing;
// an existing file that was never given a time reads as the Unix epoch.
class FakeFileTimes : public FileTimes {
 public:
  Result<WallTime> CreationTime(const std::filesystem::path& path) override;
  Status SetCreationTime(const std::filesystem::path& path, WallTime time) override;
  // Makes the next SetCreationTime fail once.
  void FailNextSet(Error error);

 private:
  std::mutex mu_;
  std::map<std::filesystem::path, WallTime> times_;
  std::optional<Error> failNextSet_;
};

}  // namespace qn::platform
