/*
 * Linux event log. Open only checks that the source name is not empty and keeps no handle. Each
 * write appends one JSON object per line to the single Application.log under the machine root,
 * creating its folder first. The object holds the time in milliseconds, the source, type, id and
 * message.
 */
#include "internal/platform/event_log.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "internal/platform/machine_root.h"

namespace qn::platform {

std::string EventLogPath() { return (MachineRoot() / "eventlog" / "Application.log").string(); }

Result<std::unique_ptr<EventLog>> EventLog::Open(const std::string& source) {
  if (source.empty()) return qn::Error("event source name is empty", ErrorKind::kInvalidArgument);
  return std::unique_ptr<EventLog>(new EventLog(source, nullptr));
}

EventLog::~EventLog() = default;

// The file is opened and closed for every event, so no descriptor is held between writes.
Status EventLog::write(std::uint32_t type, std::uint32_t eventId, const std::string& message) {
  std::filesystem::path path = EventLogPath();
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return qn::Error("create " + path.parent_path().string() + ": " + ec.message(), ErrorKind::kIo);
  auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  nlohmann::json line = {{"time", now.count()}, {"source", source_}, {"type", type}, {"id", eventId},
                         {"message", message}};
  // One whole line per event, even with several writers.
  std::string text = line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  // O_NOFOLLOW refuses a link at the log's name. O_APPEND together with the exclusive flock stops
  // concurrent writers from interleaving their lines.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return qn::Error::FromErrno("open " + path.string(), errno);
  ::flock(fd, LOCK_EX);
  ssize_t n = ::write(fd, text.data(), text.size());
  // errno is saved before close can overwrite it.
  int e = errno;
  ::close(fd);
  if (n != static_cast<ssize_t>(text.size())) return qn::Error::FromErrno("write " + path.string(), e);
  return Ok();
}

}  // namespace qn::platform
