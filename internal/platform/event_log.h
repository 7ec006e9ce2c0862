// The Windows event log: registration of an event source, and writing events under it.
// On Linux each log is a file of one JSON line per event under the machine root.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "internal/platform/registry.h"
#include "internal/util/errors/error.h"

namespace qn::platform {

constexpr std::uint32_t kEventTypeError = 1;
constexpr std::uint32_t kEventTypeWarning = 2;
constexpr std::uint32_t kEventTypeInformation = 4;

// The registry key of a source of the Application log.
std::string EventSourceKey(const std::string& source);

// Registers source in the Application log with the system's generic message file
// ("%SystemRoot%\System32\EventCreate.exe", kept unexpanded) and the supported event types.
// Fails when the source is already registered.
Status InstallAsEventCreate(Registry& registry, const std::string& source, std::uint32_t typesSupported);
// Removes the source's registration.
Status RemoveEventSource(Registry& registry, const std::string& source);

// Where the Linux stand-in keeps the Application log (Linux only).
std::string EventLogPath();

class EventLog {
 public:
  static Result<std::unique_ptr<EventLog>> Open(const std::string& source);
  ~EventLog();

  Status Error(std::uint32_t eventId, const std::string& message);
  Status Warning(std::uint32_t eventId, const std::string& message);
  Status Info(std::uint32_t eventId, const std::string& message);

 private:
  EventLog(std::string source, void* handle) : source_(std::move(source)), handle_(handle) {}
  Status write(std::uint32_t type, std::uint32_t eventId, const std::string& message);
  std::string source_;
  void* handle_;  // the registered source on Windows
};

}  // namespace qn::platform
