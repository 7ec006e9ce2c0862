/*
 * Windows event log. Open registers the source with the local event log and keeps the handle,
 * which the destructor deregisters. Each write reports the message as the event's single insertion
 * string.
 */
#include "internal/platform/event_log.h"
#include "internal/platform/win32_windows.h"

namespace qn::platform {

Result<std::unique_ptr<EventLog>> EventLog::Open(const std::string& source) {
  if (source.empty()) return qn::Error("event source name is empty", ErrorKind::kInvalidArgument);
  HANDLE h = ::RegisterEventSourceW(nullptr, win::Wide(source).c_str());
  if (h == nullptr) return win::LastError("register event source " + source);
  return std::unique_ptr<EventLog>(new EventLog(source, h));
}

EventLog::~EventLog() {
  if (handle_ != nullptr) ::DeregisterEventSource(static_cast<HANDLE>(handle_));
}

Status EventLog::write(std::uint32_t type, std::uint32_t eventId, const std::string& message) {
  std::wstring text = win::Wide(message);
  const wchar_t* strings[] = {text.c_str()};
  // The type is narrowed to WORD, the category is 0, and the event carries no user id, exactly one
  // string and no binary data.
  if (!::ReportEventW(static_cast<HANDLE>(handle_), static_cast<WORD>(type), 0, eventId, nullptr, 1, 0,
                      strings, nullptr)) {
    return win::LastError("report event of " + source_);
  }
  return Ok();
}

}  // namespace qn::platform
