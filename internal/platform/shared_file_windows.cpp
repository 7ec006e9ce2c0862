/*
 * Wraps a Win32 file handle, stored as an integer in fd_ (-1 when empty), for reads and writes at
 * given offsets and for an exclusive lock that processes share. OpenOrCreate opens the file for
 * reading and writing and lets other handles read and write it too, so several processes can use
 * one file. ReadAt, WriteAt, Size and Resize each name their position or size explicitly and never
 * rely on a file pointer. Lock and Unlock work on one byte at kLockOffset, so a caller must pair
 * them on the same object.
 */
#include "internal/platform/shared_file.h"

#include <algorithm>
#include <utility>

#include "internal/platform/win32_windows.h"

namespace qn::platform {
namespace {

// Past any size the file will reach: Windows enforces byte-range locks on reads and writes
// of other handles, and none of them ever touches this byte.
constexpr std::uint64_t kLockOffset = std::uint64_t{1} << 62;

// Turns the integer kept in fd_ back into the HANDLE that CreateFileW returned.
HANDLE h(std::intptr_t fd) { return reinterpret_cast<HANDLE>(fd); }

Error fileError(std::string_view op, const std::filesystem::path& path, DWORD code) {
  return win::SystemError(std::string(op) + " " + win::Utf8(path.native()), code);
}

// Splits a 64-bit offset into the two 32-bit halves of an OVERLAPPED; for example, 0x100000010
// gives Offset 0x10 and OffsetHigh 1. On a synchronous handle the structure only carries the
// position.
OVERLAPPED at(std::uint64_t offset) {
  OVERLAPPED o{};
  o.Offset = static_cast<DWORD>(offset);
  o.OffsetHigh = static_cast<DWORD>(offset >> 32);
  return o;
}

}  // namespace

SharedFile::SharedFile(SharedFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

// Closes the handle this object held before taking over the other's, so that none leaks; the self
// check stops self-assignment from closing the handle it keeps.
SharedFile& SharedFile::operator=(SharedFile&& other) noexcept {
  if (this != &other) {
    if (fd_ != -1) ::CloseHandle(h(fd_));
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

SharedFile::~SharedFile() {
  if (fd_ != -1) ::CloseHandle(h(fd_));
}

Result<SharedFile> SharedFile::OpenOrCreate(const std::filesystem::path& path) {
  // No security attributes: the handle is not inherited.
  HANDLE file = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return fileError("open", path, ::GetLastError());
  // Wrapped before the type check so that the destructor closes the handle when that check fails.
  SharedFile shared(reinterpret_cast<std::intptr_t>(file), path);
  // FILE_TYPE_DISK leaves out pipes, consoles and character devices, which also open by path.
  if (::GetFileType(file) != FILE_TYPE_DISK) {
    return Error("open " + win::Utf8(path.native()) + ": not a regular file", ErrorKind::kInvalidArgument);
  }
  return shared;
}

Result<std::uint64_t> SharedFile::Size() const {
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(h(fd_), &size)) return fileError("stat", path_, ::GetLastError());
  return static_cast<std::uint64_t>(size.QuadPart);
}

Status SharedFile::Resize(std::uint64_t size) {
  FILE_END_OF_FILE_INFO end{};
  end.EndOfFile.QuadPart = static_cast<LONGLONG>(size);
  if (!::SetFileInformationByHandle(h(fd_), FileEndOfFileInfo, &end, sizeof end)) {
    return fileError("resize", path_, ::GetLastError());
  }
  return Ok();
}

Result<std::size_t> SharedFile::ReadAt(std::uint64_t offset, std::span<char> buf) const {
  std::size_t done = 0;
  while (done < buf.size()) {
    OVERLAPPED o = at(offset + done);
    // Each call moves at most 1 GiB (1u << 30), which fits a DWORD; a 3 GiB buffer therefore takes
    // three passes, each at its own offset.
    DWORD want = static_cast<DWORD>(std::min<std::size_t>(buf.size() - done, 1u << 30));
    DWORD got = 0;
    if (!::ReadFile(h(fd_), buf.data() + done, want, &got, &o)) {
      DWORD code = ::GetLastError();
      // A read at or past the end fails with ERROR_HANDLE_EOF; the bytes gathered so far are the
      // result, so a short count means the end of the file.
      if (code == ERROR_HANDLE_EOF) break;
      return fileError("read", path_, code);
    }
    // A read of zero bytes also means the end, and the loop stops instead of spinning.
    if (got == 0) break;
    done += got;
  }
  return done;
}

Status SharedFile::WriteAt(std::uint64_t offset, std::string_view data) {
  std::size_t done = 0;
  while (done < data.size()) {
    OVERLAPPED o = at(offset + done);
    DWORD want = static_cast<DWORD>(std::min<std::size_t>(data.size() - done, 1u << 30));
    DWORD written = 0;
    if (!::WriteFile(h(fd_), data.data() + done, want, &written, &o)) {
      return fileError("write", path_, ::GetLastError());
    }
    // A write that succeeds with zero bytes would loop forever, so it becomes an error.
    if (written == 0) return fileError("write", path_, ERROR_WRITE_FAULT);
    done += written;
  }
  return Ok();
}

Status SharedFile::Lock() {
  // The handle is synchronous, so the call waits until the lock is free.
  OVERLAPPED o = at(kLockOffset);
  // Every holder locks this same byte, so the lock excludes all other handles, even other handles
  // in this process.
  if (!::LockFileEx(h(fd_), LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &o)) return fileError("lock", path_, ::GetLastError());
  return Ok();
}

// The result is ignored, so an Unlock with no matching Lock is silent.
void SharedFile::Unlock() {
  OVERLAPPED o = at(kLockOffset);
  ::UnlockFileEx(h(fd_), 0, 1, 0, &o);
}

}  // namespace qn::platform
