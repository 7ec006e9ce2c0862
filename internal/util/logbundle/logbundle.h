// The log bundle: one archive of every log of the installation, for the log upload.
#pragma once

#include <filesystem>
#include <string>

#include "internal/platform/clock.h"
#include "internal/platform/registry.h"
#include "internal/util/errors/error.h"

namespace qn::logbundle {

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
