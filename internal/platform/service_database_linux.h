// The service database shared by the Linux service manager and the service dispatcher:
// one folder per service under the platform root.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "internal/platform/service_manager.h"
#include "internal/util/errors/error.h"

namespace qn::platform::servicedb {

std::string ServicesFolder();
// The folder of one service (names compare without regard to letter case).
std::string ServiceFolder(const std::string& name);
// The datagram socket on which a running service's dispatcher takes controls.
std::string ControlSocketPath(const std::string& name);

// Replaces path with text through a temporary file, owner-only.
Status WriteFileAtomic(const std::string& path, const std::string& text);
std::optional<std::string> ReadWholeFile(const std::string& path);

Status WriteStatus(const std::string& name, const ServiceStatus& status);
std::optional<ServiceStatus> ReadStatus(const std::string& name);

Status WriteStartArgs(const std::string& name, const std::vector<std::string>& args);
std::vector<std::string> ReadStartArgs(const std::string& name);

// Forgets how the last run ended (its process, exit status and stop request) before a new one.
void ClearRunRecords(const std::string& name);

// The names of the installed services, as they were created.
std::vector<std::string> ServiceNames();

// Splits a command line into its program and arguments: double quotes group, as on Windows.
std::vector<std::string> SplitCommandLine(const std::string& line);

// Held while a start is decided and begun, so that a start and a recovery restart of the
// same service never both begin a run.
class StartLock {
 public:
  explicit StartLock(const std::string& name);
  ~StartLock();
  StartLock(const StartLock&) = delete;
  StartLock& operator=(const StartLock&) = delete;

 private:
  int fd_ = -1;
};

}  // namespace qn::platform::servicedb

namespace qn::platform::servicedb {
// One datagram "<control> <event type>" to the service's control socket.
Status SendControlDatagram(const std::string& name, ServiceControl control, std::uint32_t eventType);
}  // namespace qn::platform::servicedb
