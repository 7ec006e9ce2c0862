// Zip archives of log files: deflate entries named by the file's base name (no folders),
// with the file's modification time and mode. Input files are opened without following a
// link and must be regular files, so a planted link or device cannot pull anything else in.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>
#include <vector>

#include "internal/util/errors/error.h"

namespace qn::zipper {

inline const Error kErrNoFilesZipped("No files zipped, successfully");
inline constexpr std::uint64_t kMiB = 1048576;
inline constexpr std::uint64_t kTailLimitMiB = 100;

// A file to add. With linkFreeBelow set, no element of the path below that folder may be a
// link (for files in folders that other users control); otherwise only the last element.
struct ZipInput {
  std::filesystem::path path;
  std::filesystem::path linkFreeBelow;
};

class ZipWriter {
 public:
  // Creates (or empties) the archive file.
  static Result<ZipWriter> Create(const std::filesystem::path& path);
  ZipWriter(ZipWriter&&) noexcept;
  ZipWriter& operator=(ZipWriter&&) noexcept;
  ~ZipWriter();

  // Writes the central directory and closes the file; further adds fail.
  Status Close();
  std::size_t Entries() const;

  struct Impl;

 private:
  explicit ZipWriter(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  friend Status TailFileToZip(ZipWriter&, const ZipInput&, std::uint64_t);
  friend Status AddFileToZip(ZipWriter&, const ZipInput&);
};

// Writes folder/archiveName with one entry per input (TailFileToZip with 100 MiB); an input
// that cannot be added is logged with its error text and skipped. With no entry at all the
// result is kErrNoFilesZipped and the empty archive stays on disk.
Status ZipFiles(const std::filesystem::path& folder, std::string_view archiveName,
                const std::vector<std::filesystem::path>& paths);
Status ZipFiles(const std::filesystem::path& folder, std::string_view archiveName,
                const std::vector<ZipInput>& inputs);

// A file of limitMiB MiB or more enters with its last limitMiB MiB only; a smaller one whole.
Status TailFileToZip(ZipWriter& archive, const ZipInput& input, std::uint64_t limitMiB);
// The whole file as one entry.
Status AddFileToZip(ZipWriter& archive, const ZipInput& input);

}  // namespace qn::zipper
