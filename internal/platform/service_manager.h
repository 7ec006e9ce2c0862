// The service control manager: the database of installed services and their state.
// On Linux a file-backed database under the platform root stands in for it, and a small
// supervisor process starts each service's program, records how it ended and carries out its
// recovery actions (service_supervisor_linux.h).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "internal/util/errors/error.h"

namespace qn::platform {

enum class ServiceState : std::uint32_t {
  kStopped = 1,
  kStartPending = 2,
  kStopPending = 3,
  kRunning = 4,
  kContinuePending = 5,
  kPausePending = 6,
  kPaused = 7,
};

enum class ServiceControl : std::uint32_t {
  kStop = 1,
  kPause = 2,
  kContinue = 3,
  kInterrogate = 4,
  kShutdown = 5,
  kSessionChange = 14,
};

// Accepted-controls bits of a status report.
constexpr std::uint32_t kAcceptStop = 0x1;
constexpr std::uint32_t kAcceptPauseContinue = 0x2;
constexpr std::uint32_t kAcceptShutdown = 0x4;
constexpr std::uint32_t kAcceptSessionChange = 0x80;

// Event types of a session-change request.
constexpr std::uint32_t kSessionLogon = 5;
constexpr std::uint32_t kSessionLogoff = 6;
constexpr std::uint32_t kSessionLock = 7;
constexpr std::uint32_t kSessionUnlock = 8;

// Exit code the manager records for a service process that ended without reporting Stopped.
constexpr std::uint32_t kErrorProcessAborted = 1067;
// Exit code meaning "see the service-specific code".
constexpr std::uint32_t kErrorServiceSpecific = 1066;

struct ServiceConfig {
  std::string name;
  std::string displayName;
  std::string description;
  std::uint32_t serviceType = 0x10;  // own process
  std::uint32_t startType = 2;       // automatic
  std::uint32_t errorControl = 1;    // normal
  // The quoted program path followed by its arguments.
  std::string binaryPathName;
  std::string account;  // empty: the local system account
  std::string password;
  std::vector<std::string> dependencies;
  std::string loadOrderGroup;
  std::uint32_t tagId = 0;
  std::uint32_t sidType = 1;  // unrestricted
  bool delayedAutoStart = false;
};

enum class RecoveryActionType : std::uint32_t { kNone = 0, kRestart = 1, kReboot = 2, kRunCommand = 3 };

struct RecoveryAction {
  RecoveryActionType type = RecoveryActionType::kNone;
  std::uint32_t delayMs = 0;
  friend bool operator==(const RecoveryAction&, const RecoveryAction&) = default;
};

struct RecoveryActions {
  std::uint32_t resetPeriodSeconds = 0;
  std::string rebootMessage;
  std::string command;
  std::vector<RecoveryAction> actions;
};

struct ServiceStatus {
  ServiceState state = ServiceState::kStopped;
  std::uint32_t acceptedControls = 0;
  std::uint32_t win32ExitCode = 0;
  std::uint32_t serviceSpecificExitCode = 0;
  std::uint32_t checkPoint = 0;
  std::uint32_t waitHintMs = 0;
  int processId = 0;
};

// An open service. Closing happens when the object goes away.
class Service {
 public:
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  const std::string& Name() const;
  Result<ServiceConfig> Config() const;
  // Starts the service's program; args reach the handler after the service name.
  // Fails with kAlreadyExists when an instance runs.
  Status Start(const std::vector<std::string>& args);
  // Sends a control (Stop, Shutdown, Interrogate, session change with its event type) and
  // returns the status as last reported. A service that does not accept the control, or does
  // not run, gives an error.
  Result<ServiceStatus> Control(ServiceControl control, std::uint32_t eventType = 0);
  Result<ServiceStatus> Query() const;
  // Marks the service for deletion; it goes once it has stopped.
  Status Delete();
  Result<RecoveryActions> GetRecoveryActions() const;
  Status SetRecoveryActions(const RecoveryActions& actions);

 private:
  friend class ServiceManager;
  Service();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

class ServiceManager {
 public:
  // The local service control manager.
  static Result<std::unique_ptr<ServiceManager>> Connect();
  ~ServiceManager();

  // Fails with kNotFound (IsServiceNotFound) when no such service is installed.
  Result<std::unique_ptr<Service>> OpenService(const std::string& name);
  // Fails with kAlreadyExists when a service of that name is installed.
  Result<std::unique_ptr<Service>> CreateService(const ServiceConfig& config);

 private:
  ServiceManager();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

bool IsServiceNotFound(const Error& error);

}  // namespace qn::platform
