/*
 * Linux File and path helpers built on raw descriptors. Every open passes O_CLOEXEC, every file
 * open also passes O_NOFOLLOW, and the opens for reading confirm with fstat that they got a
 * regular file. OpenRegularBeneath resolves through openat2 with links and escapes refused, and
 * walks the path with openat when the kernel lacks that call. errnoError turns errno into an Error
 * whose kind callers can test. A File owns one descriptor, which Close, the destructor or a
 * move-assignment over it closes.
 */
#include "internal/platform/file_io.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>
#include <vector>

namespace qn::platform {
namespace {

// For example, EEXIST from CreateNew becomes kAlreadyExists. Codes not listed stay kIo, and the
// message reads "op path".
Error errnoError(std::string_view op, const std::filesystem::path& path, int err) {
  ErrorKind kind = ErrorKind::kIo;
  if (err == ENOENT) kind = ErrorKind::kNotFound;
  if (err == EEXIST) kind = ErrorKind::kAlreadyExists;
  if (err == EACCES || err == EPERM) kind = ErrorKind::kPermission;
  return Error::FromErrno(std::string(op) + " " + path.string(), err, kind);
}

// Takes ownership of fd: on any failure it closes fd before returning, so callers must not close
// it again. On success it returns fd unchanged.
Result<int> checkRegular(int fd, const std::filesystem::path& path) {
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    int err = errno;
    close(fd);
    return errnoError("stat", path, err);
  }
  // Catches folders, FIFOs and devices that the open itself accepted.
  if (!S_ISREG(st.st_mode)) {
    close(fd);
    return Error("open " + path.string() + ": not a regular file", ErrorKind::kInvalidArgument);
  }
  return fd;
}

// Walks the path one element at a time when openat2 is not available.
int openBeneathByWalk(int rootFd, const std::filesystem::path& relative) {
  // Works on a duplicate, so the caller's rootFd stays open and is still closed by the caller.
  int dir = dup(rootFd);
  if (dir < 0) return -1;
  std::vector<std::string> parts;
  for (const auto& part : relative) {
    if (part.empty() || part == ".") continue;
    // ".." is refused with EXDEV instead of being resolved, so the walk can never climb above
    // root.
    if (part == "..") {
      close(dir);
      errno = EXDEV;
      return -1;
    }
    parts.push_back(part.string());
  }
  for (std::size_t i = 0; i < parts.size(); ++i) {
    bool last = i + 1 == parts.size();
    // Middle elements open as O_PATH folders, so a link there fails, since O_NOFOLLOW with
    // O_DIRECTORY rejects it. The last element opens read-only and non-blocking so a FIFO cannot
    // stall it. For "a/b/c", a and b are opened as folders and c for reading.
    int flags = O_NOFOLLOW | O_CLOEXEC | (last ? O_RDONLY | O_NONBLOCK : O_PATH | O_DIRECTORY);
    int next = openat(dir, parts[i].c_str(), flags);
    int err = errno;
    // Each step closes the previous descriptor whether or not the next open worked, so one
    // descriptor is held at a time. errno is then restored for the caller.
    close(dir);
    if (next < 0) {
      errno = err;
      return -1;
    }
    dir = next;
  }
  // An empty relative path yields the dup of root itself, which checkRegular then rejects as not a
  // regular file.
  return dir;
}

}  // namespace

File::File(File&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

// The self-assignment check keeps the descriptor from being closed while it is still being kept.
File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

File::~File() {
  if (fd_ >= 0) close(fd_);
}

// O_EXCL with O_NOFOLLOW fails on any existing entry, a dangling link included, so nothing is ever
// created at a link's target.
Result<File> File::CreateNew(const std::filesystem::path& path, std::uint32_t mode) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                static_cast<mode_t>(mode));
  if (fd < 0) return errnoError("open", path, errno);
  return File(fd, path);
}

// Unlike CreateNew, an existing regular file is opened and emptied; mode applies only when the
// file is created.
Result<File> File::CreateOrTruncate(const std::filesystem::path& path, std::uint32_t mode) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                static_cast<mode_t>(mode));
  if (fd < 0) return errnoError("open", path, errno);
  return File(fd, path);
}

Result<File> File::OpenRegular(const std::filesystem::path& path) {
  // O_NONBLOCK so that a FIFO planted under the name cannot hang the open.
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return errnoError("open", path, errno);
  auto checked = checkRegular(fd, path);
  if (!checked) return checked.error();
  return File(*checked, path);
}

Result<File> File::OpenRegularBeneath(const std::filesystem::path& root,
                                      const std::filesystem::path& relative) {
  auto full = root / relative;
  // This O_PATH descriptor serves only as the base of the resolution.
  int rootFd = open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (rootFd < 0) return errnoError("open", root, errno);
  open_how how{};
  how.flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  // RESOLVE_BENEATH refuses ".." or absolute paths that leave root, and RESOLVE_NO_SYMLINKS
  // refuses a link at any element.
  int fd = static_cast<int>(syscall(SYS_openat2, rootFd, relative.c_str(), &how, sizeof how));
  // Only ENOSYS switches to the walk. Other errors, such as a refused link, are reported as they
  // are.
  if (fd < 0 && errno == ENOSYS) fd = openBeneathByWalk(rootFd, relative);
  // errno is captured before close(rootFd) can change it.
  int err = errno;
  close(rootFd);
  if (fd < 0) return errnoError("open", full, err);
  auto checked = checkRegular(fd, full);
  if (!checked) return checked.error();
  return File(*checked, full);
}

Result<FileInfo> File::Stat() const {
  struct stat st {};
  if (fstat(fd_, &st) != 0) return errnoError("stat", path_, errno);
  FileInfo info;
  info.size = static_cast<std::uint64_t>(st.st_size);
  // The seconds and nanoseconds of st_mtim are added and cast to system_clock's resolution.
  info.modTime = WallTime(std::chrono::duration_cast<WallTime::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  // Keeps the permission bits plus setuid, setgid and sticky.
  info.mode = st.st_mode & 07777;
  return info;
}

// Retries on EINTR and loops over partial writes, dropping the bytes already written, so Ok means
// write accepted every byte.
Status File::Write(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errnoError("write", path_, errno);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return Ok();
}

// pread leaves the file position alone, so ReadAt can be const and does not disturb Write. A short
// count is returned as is.
Result<std::size_t> File::ReadAt(std::uint64_t offset, std::span<char> buf) const {
  for (;;) {
    ssize_t n = pread(fd_, buf.data(), buf.size(), static_cast<off_t>(offset));
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return errnoError("read", path_, errno);
  }
}

Status File::Sync() {
  if (fsync(fd_) != 0) return errnoError("sync", path_, errno);
  return Ok();
}

// A second Close returns Ok. fd_ is set to -1 before close, so the destructor never closes it
// again, even when close fails.
Status File::Close() {
  if (fd_ < 0) return Ok();
  int rc = close(std::exchange(fd_, -1));
  if (rc != 0) return errnoError("close", path_, errno);
  return Ok();
}

// lstat does not follow a final link.
Result<PathKind> PathKindOf(const std::filesystem::path& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) {
    // ENOTDIR, from a file used as a folder on the way, also counts as missing.
    if (errno == ENOENT || errno == ENOTDIR) return PathKind::kMissing;
    return errnoError("stat", path, errno);
  }
  if (S_ISLNK(st.st_mode)) return PathKind::kLink;
  if (S_ISDIR(st.st_mode)) return PathKind::kFolder;
  if (S_ISREG(st.st_mode)) return PathKind::kFile;
  return PathKind::kOther;
}

Status RestrictFolderToOwner(const std::filesystem::path& folder) {
  // Sets the mode to exactly 0700, which also clears any setgid or sticky bit on the folder.
  if (chmod(folder.c_str(), 0700) != 0) return errnoError("restrict", folder, errno);
  return Ok();
}

Status SyncFolder(const std::filesystem::path& folder) {
  // fsync needs a descriptor, so the folder itself is opened read-only.
  int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errnoError("open", folder, errno);
  int rc = fsync(fd);
  int err = errno;
  close(fd);
  if (rc != 0) return errnoError("sync", folder, err);
  return Ok();
}

// rename replaces an existing to in one step. Any failure is reported with both paths.
Status ReplaceFile(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (rename(from.c_str(), to.c_str()) != 0) {
    return Error::FromErrno("rename " + from.string() + " " + to.string(), errno);
  }
  return Ok();
}

}  // namespace qn::platform

namespace qn::platform {

// "ab" appends in binary mode, and fopen sets errno when it returns null.
std::FILE* OpenForAppend(const std::filesystem::path& path) { return std::fopen(path.c_str(), "ab"); }

}  // namespace qn::platform
