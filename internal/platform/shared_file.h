// A file that several processes read and write in place at chosen offsets, taking turns
// through an exclusive lock of the file: the adapter library's ring log.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

#include "internal/util/errors/error.h"

namespace qn::platform {

class SharedFile {
 public:
  SharedFile() = default;
  SharedFile(SharedFile&& other) noexcept;
  SharedFile& operator=(SharedFile&& other) noexcept;
  SharedFile(const SharedFile&) = delete;
  SharedFile& operator=(const SharedFile&) = delete;
  ~SharedFile();

  // Opens the file for reading and writing, creating it empty when missing. Other handles
  // may read and write it meanwhile; programs this process starts do not inherit it.
  static Result<SharedFile> OpenOrCreate(const std::filesystem::path& path);

  Result<std::uint64_t> Size() const;
  // Cuts or extends the file to size bytes; bytes added read as zero.
  Status Resize(std::uint64_t size);
  // Bytes placed into buf (fewer only at the end of the file).
  Result<std::size_t> ReadAt(std::uint64_t offset, std::span<char> buf) const;
  Status WriteAt(std::uint64_t offset, std::string_view data);

  // Waits for the file's exclusive lock, held against every other handle of the file in this
  // process or another, until Unlock. The lock covers a byte far past any data, so that on
  // Windows, where locks are enforced on reads, a reader of the data never meets it.
  Status Lock();
  void Unlock();

 private:
  // A descriptor on Linux, a file handle on Windows.
  SharedFile(std::intptr_t fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  std::intptr_t fd_ = -1;
  std::filesystem::path path_;
};

}  // namespace qn::platform
