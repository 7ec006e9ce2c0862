// File handles for the few places that need more than <fstream>: creating a file that must
// not exist yet, flushing it to disk, replacing a file by rename, and reading files that a
// planted link or device must not be able to stand in for.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <span>
#include <string_view>

#include "internal/platform/clock.h"
#include "internal/util/errors/error.h"

namespace qn::platform {

struct FileInfo {
  std::uint64_t size = 0;
  WallTime modTime;
  std::uint32_t mode = 0;  // permission bits
};

class File {
 public:
  File() = default;
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  // Creates the file for writing; fails when anything (a link included) is already there.
  static Result<File> CreateNew(const std::filesystem::path& path, std::uint32_t mode = 0666);
  // Creates the file for writing or empties an existing one; a link in its place is refused.
  static Result<File> CreateOrTruncate(const std::filesystem::path& path, std::uint32_t mode = 0666);
  // Opens an existing regular file for reading; a link in the last element or a file that
  // is not regular (device, pipe, folder) is refused.
  static Result<File> OpenRegular(const std::filesystem::path& path);
  // As OpenRegular, but no element of `relative` below `root` may be a link.
  static Result<File> OpenRegularBeneath(const std::filesystem::path& root,
                                         const std::filesystem::path& relative);

  bool IsOpen() const { return fd_ != -1; }
  Result<FileInfo> Stat() const;
  Status Write(std::string_view data);
  // Reads up to buf.size() bytes at offset; 0 at the end of the file.
  Result<std::size_t> ReadAt(std::uint64_t offset, std::span<char> buf) const;
  Status Sync();
  Status Close();

 private:
  // A descriptor on Linux, a file handle on Windows.
  explicit File(std::intptr_t fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  std::intptr_t fd_ = -1;
  std::filesystem::path path_;
};

// Opens a file for appending as a C stream (a wide path on Windows); null with errno set
// when it cannot be opened.
std::FILE* OpenForAppend(const std::filesystem::path& path);

// What a path names, its last element not followed: a link (on Windows any reparse point,
// junctions and mount points too) is kLink. A path whose element is missing is kMissing.
enum class PathKind : std::uint8_t { kMissing, kLink, kFolder, kFile, kOther };
Result<PathKind> PathKindOf(const std::filesystem::path& path);

// Gives a folder to this process's account alone, and with it everything created in it from
// then on: on Linux mode 0700, on Windows a protected access list that grants the account
// full access and is inherited by the files and folders made in it.
Status RestrictFolderToOwner(const std::filesystem::path& folder);

// Flushes a folder's entries (a rename inside it) to disk.
Status SyncFolder(const std::filesystem::path& folder);
// Renames from onto to, replacing an existing file.
Status ReplaceFile(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace qn::platform
