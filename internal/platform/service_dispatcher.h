// The service side of the service control manager: whether this process runs as a service,
// and running a handler that takes control requests and reports its status.
// On Linux the handler runs in the foreground of the process the supervisor started;
// SIGTERM and SIGINT arrive as Stop, and the service's control socket (see SendControl)
// carries every other request, session changes included.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "internal/platform/service_manager.h"
#include "internal/util/errors/error.h"
#include "internal/util/ipc/queue.h"

namespace qn::platform {

struct ChangeRequest {
  ServiceControl control = ServiceControl::kInterrogate;
  std::uint32_t eventType = 0;  // session changes: kSessionLogon ... kSessionUnlock
  ServiceStatus currentStatus;  // the status last reported
};

struct StatusReport {
  ServiceState state = ServiceState::kStopped;
  std::uint32_t accepts = 0;
  std::uint32_t win32ExitCode = 0;
  std::uint32_t serviceSpecificExitCode = 0;
  std::uint32_t checkPoint = 0;
  std::uint32_t waitHintMs = 0;
};

class ServiceHandler {
 public:
  virtual ~ServiceHandler() = default;
  // Runs the service until it stops. args: the service name, then the start arguments.
  // requests delivers the control requests; every status goes to changes (a hand-over queue:
  // a report waits until the framework has taken it). Returns (service-specific, exit code).
  virtual std::pair<bool, std::uint32_t> Execute(const std::vector<std::string>& args,
                                                 Queue<ChangeRequest>& requests,
                                                 Queue<StatusReport>& changes) = 0;
};

// Whether the service control manager started this process.
Result<bool> IsWindowsService();

// Runs handler as the service name until it returns; the framework then reports Stopped.
Status RunService(const std::string& name, ServiceHandler& handler);

// Sends a control to a running service's dispatcher, as a person or a test would, without
// the acceptance checks of Service::Control.
Status SendControl(const std::string& serviceName, ServiceControl control, std::uint32_t eventType = 0);

}  // namespace qn::platform
