// The log bundle: one archive of every log of the installation, for the log upload.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "internal/platform/clock.h"
#include "internal/platform/registry.h"
#include "internal/util/errors/error.h"

namespace qn::logbundle {

// The folders whose files the bundle takes: the installation folder and, in every user
// profile below usersFolder, the desktop programs' log folder, where the element "*" stands
// for the profile's folder.
std::vector<std::string> LogFolders(const std::filesystem::path& installFolder,
                                    const std::filesystem::path& usersFolder);

// How the control-plane client asks for a bundle and removes it after the upload.
class LogCollector {
 public:
  virtual ~LogCollector() = default;
  virtual Status Cleanup() = 0;
  // The path of the new archive.
  virtual Result<std::string> Collect() = 0;
};

// Collects the service's logs from the installation folder and the desktop programs' logs
// from every user profile. Files in the profiles are read only when no element of their path
// below the profiles folder is a link, since their owners could plant one. No lock: the
// client starts at most one collection at a time.
class WinCollector : public LogCollector {
 public:
  WinCollector();
  WinCollector(platform::Registry localMachine, std::filesystem::path usersFolder, Clock& clock);

  Status Cleanup() override;
  Result<std::string> Collect() override;

  // The last archive made and not yet removed; empty when there is none.
  const std::string& ZipFile() const { return zipFile_; }

 private:
  platform::Registry localMachine_;
  std::filesystem::path usersFolder_;
  Clock& clock_;
  std::string zipFile_;
};

}  // namespace qn::logbundle
