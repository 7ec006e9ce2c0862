/*
 * Keeps each service's state as files in one folder per service under MachineRoot()/services; the
 * folder name is the service name in lower case. Status and start arguments are stored as JSON
 * through an atomic temp-file-and-rename write. Reads are lenient: a missing file, bad JSON or a
 * missing key gives nullopt, an empty list or a default value. ServiceNames finds services by
 * their config.json files. StartLock serializes starts with flock on start.lock.
 * SendControlDatagram sends the text "<control> <event type>" to the control socket that the
 * service's dispatcher binds.
 */
#include "internal/platform/service_database_linux.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include <nlohmann/json.hpp>

#include "internal/platform/machine_root.h"

namespace qn::platform::servicedb {

std::string ServicesFolder() { return MachineRoot().string() + "/services"; }

// Lower-casing makes lookups ignore case: "MySvc" and "MYSVC" both map to ".../services/mysvc".
std::string ServiceFolder(const std::string& name) {
  std::string lower = name;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return ServicesFolder() + "/" + lower;
}

std::string ControlSocketPath(const std::string& name) { return ServiceFolder(name) + "/control"; }

Status WriteFileAtomic(const std::string& path, const std::string& text) {
  std::random_device rd;
  // A random suffix lets concurrent writers to the same path use distinct temp files. O_EXCL makes
  // a name clash fail instead of writing into another writer's file.
  std::string tmp = path + ".tmp" + std::to_string(rd());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return Error::FromErrno("open " + tmp, errno);
  std::size_t done = 0;
  // write may store fewer bytes than asked, so the loop resumes at done. EINTR retries without
  // losing progress.
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return Error::FromErrno("write " + tmp, e);
    }
    done += static_cast<std::size_t>(n);
  }
  // rename replaces path in one step, so readers see either the whole old file or the whole new
  // one. On any failure the temp file is removed.
  if (::close(fd) != 0 || ::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return Error::FromErrno("rename " + tmp, e);
  }
  return Ok();
}

std::optional<std::string> ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // nullopt comes only from a failed open. An existing empty file yields "".
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

Status WriteStatus(const std::string& name, const ServiceStatus& s) {
  // The state is stored as its number, for example kRunning as 4.
  nlohmann::json j = {{"state", static_cast<std::uint32_t>(s.state)},
                      {"accepts", s.acceptedControls},
                      {"win32", s.win32ExitCode},
                      {"specific", s.serviceSpecificExitCode},
                      {"checkPoint", s.checkPoint},
                      {"waitHint", s.waitHintMs},
                      {"pid", s.processId}};
  return WriteFileAtomic(ServiceFolder(name) + "/status", j.dump());
}

std::optional<ServiceStatus> ReadStatus(const std::string& name) {
  auto text = ReadWholeFile(ServiceFolder(name) + "/status");
  if (!text) return std::nullopt;
  // With exceptions off, bad JSON becomes a discarded value. That value is not an object, so the
  // result is nullopt.
  auto j = nlohmann::json::parse(*text, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  ServiceStatus s;
  // Missing keys take defaults: state 1 (kStopped), every other field 0.
  s.state = static_cast<ServiceState>(j.value("state", 1u));
  s.acceptedControls = j.value("accepts", 0u);
  s.win32ExitCode = j.value("win32", 0u);
  s.serviceSpecificExitCode = j.value("specific", 0u);
  s.checkPoint = j.value("checkPoint", 0u);
  s.waitHintMs = j.value("waitHint", 0u);
  s.processId = j.value("pid", 0);
  return s;
}

Status WriteStartArgs(const std::string& name, const std::vector<std::string>& args) {
  return WriteFileAtomic(ServiceFolder(name) + "/args", nlohmann::json(args).dump());
}

std::vector<std::string> ReadStartArgs(const std::string& name) {
  auto text = ReadWholeFile(ServiceFolder(name) + "/args");
  if (!text) return {};
  auto j = nlohmann::json::parse(*text, nullptr, false);
  std::vector<std::string> out;
  if (!j.is_array()) return out;
  // Non-string elements are dropped, so ["a",1,"b"] reads as {"a","b"}.
  for (const auto& v : j) {
    if (v.is_string()) out.push_back(v.get<std::string>());
  }
  return out;
}

void ClearRunRecords(const std::string& name) {
  std::error_code ec;
  // The error_code overload makes an absent file a no-op instead of an exception. Any other error
  // is ignored as well.
  for (const char* f : {"/exit", "/pid", "/stop-requested"}) std::filesystem::remove(ServiceFolder(name) + f, ec);
}

std::vector<std::string> ServiceNames() {
  std::vector<std::string> names;
  std::error_code ec;
  // Iteration stops at the first error. A missing services folder yields an empty list.
  for (std::filesystem::directory_iterator it(ServicesFolder(), ec), end; !ec && it != end; it.increment(ec)) {
    auto text = ReadWholeFile((it->path() / "config.json").string());
    if (!text) continue;
    auto j = nlohmann::json::parse(*text, nullptr, false);
    // A folder without a readable config.json, or without a string "name", is skipped. The name
    // keeps its original case, unlike the folder.
    if (j.is_object() && j.contains("name") && j["name"].is_string()) names.push_back(j["name"].get<std::string>());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Quotes toggle grouping and are dropped, and runs of blanks separate arguments. `"/opt/my
// app/run" -v ""` gives {"/opt/my app/run", "-v", ""}: an empty quoted pair sets have, so it still
// yields an empty argument.
std::vector<std::string> SplitCommandLine(const std::string& line) {
  std::vector<std::string> out;
  std::string cur;
  bool inQuotes = false, have = false;
  for (char c : line) {
    if (c == '"') {
      inQuotes = !inQuotes;
      have = true;
    } else if ((c == ' ' || c == '\t') && !inQuotes) {
      if (have) out.push_back(cur);
      cur.clear();
      have = false;
    } else {
      cur.push_back(c);
      have = true;
    }
  }
  if (have) out.push_back(cur);
  return out;
}

// open creates start.lock if needed. flock blocks until no other holder remains, retrying when a
// signal interrupts. If open fails, no lock is held and the destructor does nothing.
StartLock::StartLock(const std::string& name) {
  fd_ = ::open((ServiceFolder(name) + "/start.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd_ >= 0) {
    while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
}

StartLock::~StartLock() {
  // Closing the descriptor releases the flock lock.
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace qn::platform::servicedb

#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>

namespace qn::platform::servicedb {

Status SendControlDatagram(const std::string& name, ServiceControl control, std::uint32_t eventType) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string path = ControlSocketPath(name);
  // The path and its terminating NUL must fit in sun_path.
  if (path.size() >= sizeof addr.sun_path) {
    return Error("control socket path too long: " + path, ErrorKind::kInvalidArgument);
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error::FromErrno("socket", errno);
  // Stop with event 0 becomes "1 0"; a session-change logon becomes "14 5".
  std::string msg = std::to_string(static_cast<std::uint32_t>(control)) + " " + std::to_string(eventType);
  ssize_t n = ::sendto(fd, msg.data(), msg.size(), 0, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  // errno is saved before close can overwrite it. A send fails when no dispatcher has bound the
  // socket.
  int e = errno;
  ::close(fd);
  if (n < 0) return Error::FromErrno("send control to " + name, e, ErrorKind::kNetwork);
  return Ok();
}

}  // namespace qn::platform::servicedb
