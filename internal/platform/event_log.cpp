// The parts of the event log that are the same on every system: the source's registration.
#include "internal/platform/event_log.h"

namespace qn::platform {

// The source name is appended unchanged, which is why InstallAsEventCreate refuses names
// containing a backslash.
std::string EventSourceKey(const std::string& source) {
  return "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\" + source;
}

// Empty names and names with a backslash are rejected because a backslash would nest the key.
// CreateKey reports through existed whether the key was already there, so a second install fails
// with kAlreadyExists and leaves the old values untouched.
Status InstallAsEventCreate(Registry& registry, const std::string& source, std::uint32_t typesSupported) {
  if (source.empty() || source.find('\\') != std::string::npos) {
    return qn::Error("invalid event source name: " + source, ErrorKind::kInvalidArgument);
  }
  bool existed = false;
  auto key = registry.CreateKey(EventSourceKey(source), RegistryAccess::kReadWrite, &existed);
  if (!key) return key.error();
  if (existed) return qn::Error(EventSourceKey(source) + " registry key already exists", ErrorKind::kAlreadyExists);
  // Written as an expandable string, so %SystemRoot% is stored unexpanded.
  if (auto s = key->SetExpandStringValue("EventMessageFile", "%SystemRoot%\\System32\\EventCreate.exe"); !s) return s;
  return key->SetDWordValue("TypesSupported", typesSupported);
}

Status RemoveEventSource(Registry& registry, const std::string& source) {
  return registry.DeleteKey(EventSourceKey(source));
}

// Error, Warning and Info differ only in the event type they pass to the platform's write.
Status EventLog::Error(std::uint32_t eventId, const std::string& message) {
  return write(kEventTypeError, eventId, message);
}
Status EventLog::Warning(std::uint32_t eventId, const std::string& message) {
  return write(kEventTypeWarning, eventId, message);
}
Status EventLog::Info(std::uint32_t eventId, const std::string& message) {
  return write(kEventTypeInformation, eventId, message);
}

}  // namespace qn::platform
