// The manager's command line: installing, removing, starting and stopping the service
// qnService, and the restart-on-failure action of a service.
#pragma once

#include <string>

#include "internal/platform/clock.h"
#include "internal/util/errors/error.h"

namespace qn::service {

inline constexpr const char* kServiceName = "qnService";
inline constexpr const char* kUpdateServiceName = "qnUpdateService";
inline constexpr const char* kVersion = "1.065.0";

// The program's absolute path as started (argv0), or with ".exe" appended.
Result<std::string> ExePath(const std::string& argv0);

// name: the service (and its event source); tests on Windows, where the service manager is
// the machine's, give one of their own.
Status InstallService(const std::string& argv0, const std::string& name = kServiceName);
Status RemoveService(const std::string& name = kServiceName);
Status StartService(const std::string& argv0, const std::string& name = kServiceName);
Status StopService(Clock& clock, const std::string& name = kServiceName);
Status EnsureServiceRestart(const std::string& name);

// The text of usage with the message and the program's first command-line element.
std::string UsageText(const std::string& message, const std::string& argv0);

// The command line without the service: the process status (0, 1 or 2), with what it writes
// to the standard error stream in errText.
int RunCommandLine(const std::string& word, const std::string& argv0, std::string& errText,
                   const std::string& name = kServiceName);

}  // namespace qn::service
