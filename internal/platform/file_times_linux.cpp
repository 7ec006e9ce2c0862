/*
 * Implements the system FileTimes on Linux. One statx call, which does not follow links, gives the
 * file type, the birth time and the modification time. For a regular file, a decimal count of
 * nanoseconds in the extended attribute overrides both. Setting a time writes only that attribute.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <cerrno>
#include <charconv>
#include <string>

#include "internal/platform/file_times.h"

namespace qn::platform {
namespace {

constexpr const char* kCreationAttr = "user.qn.creation_time";

// Seconds and nanoseconds are summed and then truncated to WallTime's resolution.
WallTime fromTimestamp(const statx_timestamp& ts) {
  return WallTime(std::chrono::duration_cast<WallTime::duration>(
      std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec)));
}

class LinuxFileTimes : public FileTimes {
 public:
  Result<WallTime> CreationTime(const std::filesystem::path& path) override {
    struct statx st {};
    if (statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME | STATX_MTIME, &st) != 0) {
      int err = errno;
      return Error::FromErrno("statx " + path.string(), err,
                              err == ENOENT ? ErrorKind::kNotFound : ErrorKind::kIo);
    }
    if (S_ISREG(st.stx_mode)) {
      char buf[32];
      // A 32-byte buffer fits any int64 in decimal (at most 20 characters). A missing or longer
      // attribute makes n zero or negative, so reading falls through to the statx times.
      ssize_t n = lgetxattr(path.c_str(), kCreationAttr, buf, sizeof buf);
      std::int64_t nanos = 0;
      // from_chars parses from the start of the value, so "1500000000" reads as 1.5 seconds after
      // the epoch; text that does not start with a number is ignored.
      if (n > 0 && std::from_chars(buf, buf + n, nanos).ec == std::errc()) {
        return WallTime(std::chrono::duration_cast<WallTime::duration>(
            std::chrono::nanoseconds(nanos)));
      }
    }
    // stx_mask tells which fields the file system filled in; without a birth time, the
    // modification time stands in.
    if (st.stx_mask & STATX_BTIME) return fromTimestamp(st.stx_btime);
    return fromTimestamp(st.stx_mtime);
  }

  Status SetCreationTime(const std::filesystem::path& path, WallTime time) override {
    auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch());
    std::string text = std::to_string(nanos.count());
    if (lsetxattr(path.c_str(), kCreationAttr, text.data(), text.size(), 0) != 0) {
      return Error::FromErrno("setxattr " + path.string(), errno);
    }
    return Ok();
  }
};

}  // namespace

FileTimes& SystemFileTimes() {
  static LinuxFileTimes times;
  return times;
}

}  // namespace qn::platform
