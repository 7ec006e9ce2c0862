/*
 * Keeps each installed service as a folder in a file-based database and drives its runs through a
 * separate supervisor program. A service's folder holds config.json, an optional recovery.json and
 * run records such as pid, exit, delete-pending and stop-requested, next to a status record read
 * and written through ReadStatus and WriteStatus. Start stores the start arguments and a
 * StartPending status, then launches the supervisor detached with the arguments run and the
 * service name. Control sends each request as a datagram, and Query merges the stored status with
 * whether the run has ended. ServiceManager holds no state: Connect creates the services folder,
 * and OpenService and CreateService hand out Service objects bound to one name and folder.
 */
#include "internal/platform/service_manager.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "internal/platform/machine_root.h"
#include "internal/platform/process.h"
#include "internal/platform/service_database_linux.h"
#include "internal/platform/service_supervisor_linux.h"

namespace qn::platform {

namespace fs = std::filesystem;
using namespace servicedb;

namespace {

// Builds an Error that carries a numeric code beside its message, so that callers such as
// IsServiceNotFound can test the code instead of the text.
Error sysError(std::string text, int code, ErrorKind kind = ErrorKind::kGeneric) {
  Error e(std::move(text), kind);
  e.WithSysError(code);
  return e;
}

// Writes every ServiceConfig field under its own key; configFromJson reads the same keys back, so
// renaming a key means changing both.
nlohmann::json configToJson(const ServiceConfig& c) {
  return {{"name", c.name},
          {"displayName", c.displayName},
          {"description", c.description},
          {"serviceType", c.serviceType},
          {"startType", c.startType},
          {"errorControl", c.errorControl},
          {"binaryPathName", c.binaryPathName},
          {"account", c.account},
          {"dependencies", c.dependencies},
          {"loadOrderGroup", c.loadOrderGroup},
          {"tagId", c.tagId},
          {"sidType", c.sidType},
          {"delayedAutoStart", c.delayedAutoStart}};
}

// Missing keys take the defaults given here, so a trimmed entry such as {"name":"svc"} still
// reads. A key of the wrong type makes value() throw a json exception, which Config turns into a
// decode error.
ServiceConfig configFromJson(const nlohmann::json& j) {
  ServiceConfig c;
  c.name = j.value("name", "");
  c.displayName = j.value("displayName", "");
  c.description = j.value("description", "");
  c.serviceType = j.value("serviceType", 0x10u);
  c.startType = j.value("startType", 2u);
  c.errorControl = j.value("errorControl", 1u);
  c.binaryPathName = j.value("binaryPathName", "");
  c.account = j.value("account", "");
  c.dependencies = j.value("dependencies", std::vector<std::string>{});
  c.loadOrderGroup = j.value("loadOrderGroup", "");
  c.tagId = j.value("tagId", 0u);
  c.sidType = j.value("sidType", 1u);
  c.delayedAutoStart = j.value("delayedAutoStart", false);
  return c;
}

// kill with signal 0 only checks for the process: success or EPERM (it exists but belongs to
// another user) both mean alive, while ESRCH means gone. A pid of 0 or below is refused first,
// because kill would otherwise address a process group.
bool processAlive(int pid) { return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM); }

// Creates the folder and any missing parents, then limits it to its owner; the result of chmod is
// not checked, so only a failed creation is reported.
Status ensureFolder(const std::string& path) {
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) return Error("create " + path + ": " + ec.message(), ErrorKind::kIo);
  ::chmod(path.c_str(), 0700);
  return Ok();
}

}  // namespace

// A Service is only a name and its folder path; every call rereads the files, so two objects for
// one service see each other's changes.
struct Service::Impl {
  std::string name;
  std::string dir;
};

Service::Service() : impl_(std::make_unique<Impl>()) {}
Service::~Service() = default;

const std::string& Service::Name() const { return impl_->name; }

Result<ServiceConfig> Service::Config() const {
  auto text = ReadWholeFile(impl_->dir + "/config.json");
  // A missing config.json means the service does not exist, and it gives the code 1060 that
  // IsServiceNotFound checks for.
  if (!text) return sysError("The specified service does not exist as an installed service.", 1060, ErrorKind::kNotFound);
  // With exceptions off, malformed text parses to a discarded value, which is not an object and so
  // counts as damaged, as does valid JSON that is an array or a number.
  auto j = nlohmann::json::parse(*text, nullptr, false);
  Error damaged("service database entry of " + impl_->name + " is damaged", ErrorKind::kDecode);
  if (!j.is_object()) return damaged;
  try {
    return configFromJson(j);
  } catch (const nlohmann::json::exception&) {  // a value of the wrong type
    return damaged;
  }
}

Result<ServiceStatus> Service::Query() const {
  if (!fs::exists(impl_->dir + "/config.json")) {
    return sysError("The specified service does not exist as an installed service.", 1060, ErrorKind::kNotFound);
  }
  auto exitText = ReadWholeFile(impl_->dir + "/exit");
  int supervised = 0;
  if (auto pidText = ReadWholeFile(impl_->dir + "/pid")) supervised = std::atoi(pidText->c_str());
  // The run has ended when the supervisor left an exit record, or when pid names a positive
  // process number that is no longer alive; atoi gives 0 for an absent or unreadable pid record,
  // which never counts as ended.
  bool ended = exitText.has_value() || (supervised > 0 && !processAlive(supervised));
  // Read after the process was seen ended: a service writes Stopped before it exits, so a stop
  // it reported just before its end is not taken for an abort.
  ServiceStatus s = ReadStatus(impl_->name).value_or(ServiceStatus{});
  // A reported stop wins over a dead process, so its own exit code is kept and not replaced by the
  // abort code.
  if (s.state == ServiceState::kStopped) return s;
  if (ended) {
    // The program ended without reporting Stopped.
    ServiceStatus stopped;
    stopped.win32ExitCode = kErrorProcessAborted;
    return stopped;
  }
  return s;
}

Status Service::Start(const std::vector<std::string>& args) {
  // Held until Start returns, covering the checks and the launch below.
  StartLock lock(impl_->name);
  auto cfg = Config();
  if (!cfg) return cfg.error();
  // A service marked for deletion while running may not be started again.
  if (fs::exists(impl_->dir + "/delete-pending")) {
    return sysError("The specified service has been marked for deletion.", 1072);
  }
  auto st = Query();
  if (!st) return st.error();
  if (st->state != ServiceState::kStopped) {
    return sysError("An instance of the service is already running.", 1056, ErrorKind::kAlreadyExists);
  }
  // A command line that splits into nothing is refused before any file is written, so no
  // StartPending status is left behind.
  if (SplitCommandLine(cfg->binaryPathName).empty()) {
    return sysError("The system cannot find the file specified.", 2, ErrorKind::kNotFound);
  }
  auto supervisor = SupervisorProgramPath();
  if (!supervisor) return supervisor.error();
  // The service name goes first, then the caller's arguments: Start({"7"}) on qnTestSvc stores
  // {"qnTestSvc", "7"}, which the handler sees as its args.
  std::vector<std::string> handlerArgs{cfg->name};
  handlerArgs.insert(handlerArgs.end(), args.begin(), args.end());
  if (auto s = WriteStartArgs(impl_->name, handlerArgs); !s) return s;
  // Run records of the previous start are cleared before the new StartPending status is written,
  // so this start begins with none of them.
  ClearRunRecords(impl_->name);
  ServiceStatus pending;
  pending.state = ServiceState::kStartPending;
  // StartPending is in place before the launch, so a Query made meanwhile sees the service as
  // busy, not stopped, and a second Start is refused.
  if (auto s = WriteStatus(impl_->name, pending); !s) return s;

  ProcessOptions opts;
  opts.program = *supervisor;
  opts.args = {"run", impl_->name};
  opts.detach = true;
  // The supervisor gets this process's machine root, so it reads and writes this same service
  // database.
  opts.extraEnv = {{"QN_PLATFORM_ROOT", MachineRoot().string()}};
  auto proc = Process::Start(opts);
  if (!proc) {
    (void)WriteStatus(impl_->name, ServiceStatus{});
    return proc.error();
  }
  (void)(*proc)->Wait();  // the supervisor leaves its caller at once and runs on by itself
  return Ok();
}

Result<ServiceStatus> Service::Control(ServiceControl control, std::uint32_t eventType) {
  auto st = Query();
  if (!st) return st.error();
  if (st->state == ServiceState::kStopped) {
    return sysError("The service has not been started.", 1062);
  }
  // need is the acceptance bit the service must have reported for this control; Interrogate needs
  // none, and since x & 0 equals 0 it passes for any running service.
  std::uint32_t need = 0;
  switch (control) {
    case ServiceControl::kStop: need = kAcceptStop; break;
    case ServiceControl::kShutdown: need = kAcceptShutdown; break;
    case ServiceControl::kSessionChange: need = kAcceptSessionChange; break;
    case ServiceControl::kPause:
    case ServiceControl::kContinue: need = kAcceptPauseContinue; break;
    case ServiceControl::kInterrogate: need = 0; break;
  }
  // Every bit of need must be set: with acceptedControls holding Stop, Shutdown and SessionChange,
  // a Pause fails here with code 1061.
  if ((st->acceptedControls & need) != need) {
    return sysError("The service cannot accept control messages at this time.", 1061);
  }
  // Lets the supervisor tell a stop from a failure when the process ends without a report.
  if (control == ServiceControl::kStop || control == ServiceControl::kShutdown) {
    (void)WriteFileAtomic(impl_->dir + "/stop-requested", "");
  }
  // A failed send is reported with code 1053 and the sender's own text appended.
  if (auto sent = SendControlDatagram(impl_->name, control, eventType); !sent) {
    return sysError("The service did not respond to the start or control request in a timely fashion: " +
                        sent.error().Text(),
                    1053);
  }
  return Query();
}

Status Service::Delete() {
  if (fs::exists(impl_->dir + "/delete-pending")) {
    return sysError("The specified service has been marked for deletion.", 1072);
  }
  auto st = Query();
  if (!st) return st.error();
  std::error_code ec;
  if (st->state == ServiceState::kStopped) {
    // The entry is gone once its configuration is; the supervisor may still be writing its
    // last file into the folder, so its removal is retried.
    if (!fs::remove(impl_->dir + "/config.json", ec) && ec) {
      return Error("delete service " + impl_->name + ": " + ec.message(), ErrorKind::kIo);
    }
    // At most five attempts; an error left after the last one is not reported, since the entry is
    // already gone with its configuration.
    for (int i = 0; i < 5; ++i) {
      fs::remove_all(impl_->dir, ec);
      if (!ec) break;
    }
    return Ok();
  }
  // A running service is only marked; while the mark exists, Start and a second Delete refuse with
  // code 1072.
  return WriteFileAtomic(impl_->dir + "/delete-pending", "");
}

Result<RecoveryActions> Service::GetRecoveryActions() const {
  // Config is read to confirm the service exists, so a missing service gives not-found rather than
  // an empty set of actions.
  auto cfg = Config();
  if (!cfg) return cfg.error();
  RecoveryActions r;
  auto text = ReadWholeFile(impl_->dir + "/recovery.json");
  // No recovery.json means no actions: a default RecoveryActions is returned.
  if (!text) return r;
  auto j = nlohmann::json::parse(*text, nullptr, false);
  Error damaged("recovery actions of " + impl_->name + " are damaged", ErrorKind::kDecode);
  if (!j.is_object()) return damaged;
  try {
    r.resetPeriodSeconds = j.value("resetPeriod", 0u);
    r.rebootMessage = j.value("rebootMessage", "");
    r.command = j.value("command", "");
    // A missing or non-array actions value gives an empty list; an element that is not an object
    // makes value() throw and reports damage, as for {"actions":[1]}.
    if (j.contains("actions") && j["actions"].is_array()) {
      for (const auto& a : j["actions"]) {
        r.actions.push_back({static_cast<RecoveryActionType>(a.value("type", 0u)), a.value("delay", 0u)});
      }
    }
  } catch (const nlohmann::json::exception&) {  // a value of the wrong type
    return damaged;
  }
  return r;
}

Status Service::SetRecoveryActions(const RecoveryActions& r) {
  auto cfg = Config();
  if (!cfg) return cfg.error();
  nlohmann::json actions = nlohmann::json::array();
  for (const auto& a : r.actions) {
    // Delays are stored in milliseconds under delay and the reset period in seconds under
    // resetPeriod, the keys GetRecoveryActions reads back in the same order.
    actions.push_back({{"type", static_cast<std::uint32_t>(a.type)}, {"delay", a.delayMs}});
  }
  nlohmann::json j = {{"resetPeriod", r.resetPeriodSeconds},
                      {"rebootMessage", r.rebootMessage},
                      {"command", r.command},
                      {"actions", actions}};
  return WriteFileAtomic(impl_->dir + "/recovery.json", j.dump());
}

struct ServiceManager::Impl {};

ServiceManager::ServiceManager() : impl_(std::make_unique<Impl>()) {}
ServiceManager::~ServiceManager() = default;

Result<std::unique_ptr<ServiceManager>> ServiceManager::Connect() {
  if (auto s = ensureFolder(ServicesFolder()); !s) return s.error();
  return std::unique_ptr<ServiceManager>(new ServiceManager());
}

Result<std::unique_ptr<Service>> ServiceManager::OpenService(const std::string& name) {
  std::string dir = ServiceFolder(name);
  // A name with a slash could reach outside the services folder, so such names, like the empty
  // one, read as not installed.
  if (name.empty() || name.find('/') != std::string::npos || !fs::exists(dir + "/config.json")) {
    return sysError("The specified service does not exist as an installed service.", 1060, ErrorKind::kNotFound);
  }
  std::unique_ptr<Service> s(new Service());
  s->impl_->name = name;
  s->impl_->dir = dir;
  return s;
}

Result<std::unique_ptr<Service>> ServiceManager::CreateService(const ServiceConfig& config) {
  // Besides the checks OpenService makes, . and .. are refused because they name the services
  // folder itself or its parent; a bad name gives code 123 and kind kInvalidArgument.
  if (config.name.empty() || config.name.find('/') != std::string::npos || config.name == "." ||
      config.name == "..") {
    return sysError("The name is invalid.", 123, ErrorKind::kInvalidArgument);
  }
  std::string dir = ServiceFolder(config.name);
  // Existence is judged by config.json alone, so a folder that lost it in Delete can be reused.
  if (fs::exists(dir + "/config.json")) {
    return sysError("The specified service already exists.", 1073, ErrorKind::kAlreadyExists);
  }
  if (auto s = ensureFolder(dir); !s) return s.error();
  // config.json is what makes the service exist, so it is written after the folder is ready and
  // before the status.
  if (auto s = WriteFileAtomic(dir + "/config.json", configToJson(config).dump(2)); !s) return s.error();
  (void)WriteStatus(config.name, ServiceStatus{});
  std::unique_ptr<Service> s(new Service());
  s->impl_->name = config.name;
  s->impl_->dir = dir;
  return s;
}

// True only for the not-installed error of kind kNotFound with code 1060; other not-found errors,
// such as the missing-binary one with code 2, do not match.
bool IsServiceNotFound(const Error& error) { return error.HasKind(ErrorKind::kNotFound) && error.sysError() == 1060; }

}  // namespace qn::platform
