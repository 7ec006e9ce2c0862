/*
 * Implements SharedFile over a POSIX descriptor. Reads and writes use pread and pwrite at explicit
 * offsets, so handles share no file position, and both loop over short transfers and EINTR. Lock
 * and Unlock set and clear an open-file-description write lock on one byte at 2^62, waiting until
 * it is granted. Moves hand the descriptor over and leave -1 behind, which the destructor skips.
 */
#include "internal/platform/shared_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <utility>

namespace qn::platform {
namespace {

// Past any size the file will reach; open-file-description locks are held per open, so two
// handles in one process exclude each other as two processes do.
constexpr off_t kLockOffset = off_t{1} << 62;

// EACCES and EPERM map to kPermission, every other errno to kIo.
Error errnoError(std::string_view op, const std::filesystem::path& path, int err) {
  return Error::FromErrno(std::string(op) + " " + path.string(), err,
                          err == EACCES || err == EPERM ? ErrorKind::kPermission : ErrorKind::kIo);
}

Status setLock(int fd, short type, const std::filesystem::path& path) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = kLockOffset;
  lock.l_len = 1;
  // F_OFD_SETLKW blocks until the lock is granted; an interrupted wait is retried, not reported.
  while (::fcntl(fd, F_OFD_SETLKW, &lock) != 0) {
    if (errno != EINTR) return errnoError(type == F_UNLCK ? "unlock" : "lock", path, errno);
  }
  return Ok();
}

}  // namespace

SharedFile::SharedFile(SharedFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

SharedFile& SharedFile::operator=(SharedFile&& other) noexcept {
  if (this != &other) {
    // The descriptor held before is closed first so that it does not leak.
    if (fd_ >= 0) ::close(static_cast<int>(fd_));
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

SharedFile::~SharedFile() {
  if (fd_ >= 0) ::close(static_cast<int>(fd_));
}

Result<SharedFile> SharedFile::OpenOrCreate(const std::filesystem::path& path) {
  // The mode 0600 applies only when the file is created.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return errnoError("open", path, errno);
  // Wrapped before the checks, so an error return below closes the descriptor through the
  // destructor.
  SharedFile file(fd, path);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return errnoError("stat", path, errno);
  // Anything other than a regular file, such as a FIFO, is refused.
  if (!S_ISREG(st.st_mode)) return Error("open " + path.string() + ": not a regular file", ErrorKind::kInvalidArgument);
  return file;
}

Result<std::uint64_t> SharedFile::Size() const {
  struct stat st {};
  if (::fstat(static_cast<int>(fd_), &st) != 0) return errnoError("stat", path_, errno);
  return static_cast<std::uint64_t>(st.st_size);
}

Status SharedFile::Resize(std::uint64_t size) {
  // Sizes above off_t's maximum would turn negative in the cast, so they are refused first.
  if (size > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
    return Error("resize " + path_.string() + ": size too large", ErrorKind::kInvalidArgument);
  }
  while (::ftruncate(static_cast<int>(fd_), static_cast<off_t>(size)) != 0) {
    if (errno != EINTR) return errnoError("resize", path_, errno);
  }
  return Ok();
}

Result<std::size_t> SharedFile::ReadAt(std::uint64_t offset, std::span<char> buf) const {
  std::size_t done = 0;
  while (done < buf.size()) {
    ssize_t n = ::pread(static_cast<int>(fd_), buf.data() + done, buf.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errnoError("read", path_, errno);
    }
    // pread returns 0 at end of file, so the count returned is short only there.
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

Status SharedFile::WriteAt(std::uint64_t offset, std::string_view data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::pwrite(static_cast<int>(fd_), data.data() + done, data.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errnoError("write", path_, errno);
    }
    done += static_cast<std::size_t>(n);
  }
  return Ok();
}

Status SharedFile::Lock() { return setLock(static_cast<int>(fd_), F_WRLCK, path_); }

void SharedFile::Unlock() { (void)setLock(static_cast<int>(fd_), F_UNLCK, path_); }

}  // namespace qn::platform
