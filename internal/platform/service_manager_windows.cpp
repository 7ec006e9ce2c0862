// The service control manager through OpenSCManager, CreateService, ChangeServiceConfig2,
// StartService, ControlService, QueryServiceStatusEx and DeleteService.
#include "internal/platform/service_manager.h"
#include "internal/platform/service_windows.h"

#include <vector>

// windows.h names the Unicode entry points by macros that would rename our methods.
#undef OpenService
#undef CreateService

namespace qn::platform {

namespace win {

// Gives the manager's error codes the same texts and kinds the Linux side uses, so callers and
// IsServiceNotFound behave alike on both systems; what names the failed step only for codes not
// listed here.
Error ServiceError(std::string_view what, DWORD code) {
  auto make = [&](const char* text, ErrorKind kind) {
    Error e(text, kind);
    e.WithSysError(static_cast<int>(code));
    return e;
  };
  switch (code) {
    case ERROR_SERVICE_DOES_NOT_EXIST:
      return make("The specified service does not exist as an installed service.", ErrorKind::kNotFound);
    case ERROR_SERVICE_EXISTS:
      return make("The specified service already exists.", ErrorKind::kAlreadyExists);
    case ERROR_SERVICE_ALREADY_RUNNING:
      return make("An instance of the service is already running.", ErrorKind::kAlreadyExists);
    case ERROR_SERVICE_NOT_ACTIVE:
      return make("The service has not been started.", ErrorKind::kGeneric);
    case ERROR_INVALID_SERVICE_CONTROL:
    // Both codes come out as ERROR_SERVICE_CANNOT_ACCEPT_CTRL, so a caller sees a single code for
    // a control the service does not take.
    case ERROR_SERVICE_CANNOT_ACCEPT_CTRL: {
      Error e("The service cannot accept control messages at this time.", ErrorKind::kGeneric);
      e.WithSysError(ERROR_SERVICE_CANNOT_ACCEPT_CTRL);
      return e;
    }
    case ERROR_SERVICE_MARKED_FOR_DELETE:
      return make("The specified service has been marked for deletion.", ErrorKind::kGeneric);
    case ERROR_INVALID_NAME:
    case ERROR_INVALID_SERVICE_ACCOUNT:
      return make("The name is invalid.", ErrorKind::kInvalidArgument);
    default:
      // Other codes go to SystemError, with kGeneric as the fallback kind handed to KindOf.
      return SystemError(what, code, KindOf(code, ErrorKind::kGeneric));
  }
}

// Shutdown and session changes travel as user-defined codes; a session change adds the low four
// bits of eventType to kUserControlSessionBase, so both 7 and 0x17 become kUserControlSessionBase
// + 7. Other controls send the enum's own value.
DWORD ControlCode(ServiceControl control, std::uint32_t eventType) {
  switch (control) {
    case ServiceControl::kShutdown:
      return kUserControlShutdown;
    case ServiceControl::kSessionChange:
      return kUserControlSessionBase + (eventType & 0xF);
    default:
      return static_cast<DWORD>(control);
  }
}

}  // namespace win

namespace {

using win::ServiceError;
using win::Utf8;
using win::Wide;

// Builds a double-null-terminated list: {"Tcpip", "Afd"} becomes Tcpip\0Afd\0\0. An empty list
// gives a lone terminator, though CreateService passes null in that case.
std::wstring multiString(const std::vector<std::string>& items) {
  std::wstring out;
  for (const auto& i : items) {
    out += Wide(i);
    out.push_back(L'\0');
  }
  out.push_back(L'\0');
  return out;
}

// Reads items up to the empty one that ends the list; a null pointer gives an empty vector.
std::vector<std::string> fromMultiString(const wchar_t* p) {
  std::vector<std::string> out;
  while (p != nullptr && *p != L'\0') {
    std::wstring_view item(p);
    out.push_back(Utf8(item));
    p += item.size() + 1;
  }
  return out;
}

// Runs a QueryServiceConfig-style call that first reports the size it needs.
template <class Call>
Result<std::vector<BYTE>> queryBuffer(std::string_view what, Call call) {
  // Starts with 1024 bytes and, on ERROR_INSUFFICIENT_BUFFER, grows to the size the call asked
  // for: a call needing 3000 bytes fails once, then succeeds with 3000. Four rounds bound the loop
  // if the needed size keeps changing between calls.
  std::vector<BYTE> buf(1024);
  for (int attempt = 0; attempt < 4; ++attempt) {
    DWORD needed = 0;
    if (call(buf.data(), static_cast<DWORD>(buf.size()), &needed)) return buf;
    DWORD code = ::GetLastError();
    if (code != ERROR_INSUFFICIENT_BUFFER) return ServiceError(what, code);
    buf.resize(needed);
  }
  return Error(std::string(what) + ": the answer keeps growing", ErrorKind::kIo);
}

ServiceStatus fromStatus(const SERVICE_STATUS_PROCESS& s) {
  ServiceStatus out;
  out.state = static_cast<ServiceState>(s.dwCurrentState);
  out.acceptedControls = s.dwControlsAccepted;
  out.win32ExitCode = s.dwWin32ExitCode;
  out.serviceSpecificExitCode = s.dwServiceSpecificExitCode;
  out.checkPoint = s.dwCheckPoint;
  out.waitHintMs = s.dwWaitHint;
  out.processId = static_cast<int>(s.dwProcessId);
  return out;
}

// Also what every call returns after Delete has closed the handle.
Error notFound() { return ServiceError("open service", ERROR_SERVICE_DOES_NOT_EXIST); }

}  // namespace

// Owns the service handle and closes it when the Service is destroyed; Delete may close it earlier
// and set it to null.
struct Service::Impl {
  std::string name;
  SC_HANDLE handle = nullptr;
  ~Impl() {
    if (handle != nullptr) ::CloseServiceHandle(handle);
  }
};

Service::Service() : impl_(std::make_unique<Impl>()) {}
Service::~Service() = default;

const std::string& Service::Name() const { return impl_->name; }

Result<ServiceConfig> Service::Config() const {
  if (impl_->handle == nullptr) return notFound();
  auto buf = queryBuffer("query service configuration", [&](BYTE* b, DWORD n, DWORD* need) {
    return ::QueryServiceConfigW(impl_->handle, reinterpret_cast<QUERY_SERVICE_CONFIGW*>(b), n, need);
  });
  if (!buf) return buf.error();
  // The strings the structure points to live inside buf, so each is copied out while buf is alive.
  const auto* q = reinterpret_cast<const QUERY_SERVICE_CONFIGW*>(buf->data());
  ServiceConfig c;
  c.name = impl_->name;
  c.serviceType = q->dwServiceType;
  c.startType = q->dwStartType;
  c.errorControl = q->dwErrorControl;
  c.binaryPathName = q->lpBinaryPathName ? Utf8(q->lpBinaryPathName) : "";
  c.loadOrderGroup = q->lpLoadOrderGroup ? Utf8(q->lpLoadOrderGroup) : "";
  c.tagId = q->dwTagId;
  c.dependencies = fromMultiString(q->lpDependencies);
  c.account = q->lpServiceStartName ? Utf8(q->lpServiceStartName) : "";
  // An empty account and LocalSystem mean the same here, because CreateService passes null for an
  // empty account, so the value round-trips.
  if (c.account == "LocalSystem") c.account.clear();
  c.displayName = q->lpDisplayName ? Utf8(q->lpDisplayName) : "";
  // Secondary settings are read one level at a time; a level that fails leaves its field as
  // ServiceConfig starts it, and the configuration is still returned.
  auto second = [&](DWORD level) {
    return queryBuffer("query service configuration", [&](BYTE* b, DWORD n, DWORD* need) {
      return ::QueryServiceConfig2W(impl_->handle, level, b, n, need);
    });
  };
  if (auto d = second(SERVICE_CONFIG_DESCRIPTION); d.ok()) {
    const auto* desc = reinterpret_cast<const SERVICE_DESCRIPTIONW*>(d->data());
    if (desc->lpDescription != nullptr) c.description = Utf8(desc->lpDescription);
  }
  if (auto d = second(SERVICE_CONFIG_DELAYED_AUTO_START_INFO); d.ok()) {
    c.delayedAutoStart = reinterpret_cast<const SERVICE_DELAYED_AUTO_START_INFO*>(d->data())->fDelayedAutostart != FALSE;
  }
  if (auto d = second(SERVICE_CONFIG_SERVICE_SID_INFO); d.ok()) {
    c.sidType = reinterpret_cast<const SERVICE_SID_INFO*>(d->data())->dwServiceSidType;
  }
  return c;
}

Result<ServiceStatus> Service::Query() const {
  if (impl_->handle == nullptr) return notFound();
  SERVICE_STATUS_PROCESS s{};
  DWORD needed = 0;
  // SC_STATUS_PROCESS_INFO fills a SERVICE_STATUS_PROCESS, which unlike SERVICE_STATUS carries the
  // process id.
  if (!::QueryServiceStatusEx(impl_->handle, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&s), sizeof s, &needed)) {
    return ServiceError("query service status", ::GetLastError());
  }
  return fromStatus(s);
}

Status Service::Start(const std::vector<std::string>& args) {
  if (impl_->handle == nullptr) return notFound();
  std::vector<std::wstring> wide;
  for (const auto& a : args) wide.push_back(Wide(a));
  std::vector<const wchar_t*> argv;
  for (const auto& w : wide) argv.push_back(w.c_str());
  // No arguments go as a null vector with a count of 0.
  if (!::StartServiceW(impl_->handle, static_cast<DWORD>(argv.size()), argv.empty() ? nullptr : argv.data())) {
    return ServiceError("start service " + impl_->name, ::GetLastError());
  }
  return Ok();
}

Result<ServiceStatus> Service::Control(ServiceControl control, std::uint32_t eventType) {
  auto st = Query();
  if (!st) return st.error();
  // A stopped service is refused with ERROR_SERVICE_NOT_ACTIVE before anything is sent.
  if (st->state == ServiceState::kStopped) return ServiceError("control service", ERROR_SERVICE_NOT_ACTIVE);
  std::uint32_t need = 0;
  switch (control) {
    case ServiceControl::kStop: need = kAcceptStop; break;
    case ServiceControl::kShutdown: need = kAcceptShutdown; break;
    case ServiceControl::kSessionChange: need = kAcceptSessionChange; break;
    case ServiceControl::kPause:
    case ServiceControl::kContinue: need = kAcceptPauseContinue; break;
    case ServiceControl::kInterrogate: need = 0; break;
  }
  // Shutdown and session changes are the system's to send: they travel as user-defined
  // codes, which every service takes, so the acceptance check is ours to make.
  if ((st->acceptedControls & need) != need) return ServiceError("control service", ERROR_SERVICE_CANNOT_ACCEPT_CTRL);
  SERVICE_STATUS s{};
  // The status ControlService fills in lacks the process id, so it is dropped and the status read
  // again through Query.
  if (!::ControlService(impl_->handle, win::ControlCode(control, eventType), &s)) {
    return ServiceError("control service " + impl_->name, ::GetLastError());
  }
  return Query();
}

Status Service::Delete() {
  if (impl_->handle == nullptr) return notFound();
  if (!::DeleteService(impl_->handle)) return ServiceError("delete service " + impl_->name, ::GetLastError());
  // A stopped service goes once the last handle to it is closed: ours goes now.
  auto st = Query();
  // A running service stays until it stops, and the handle is kept so Query and Control still work
  // meanwhile.
  if (st.ok() && st->state == ServiceState::kStopped) {
    ::CloseServiceHandle(impl_->handle);
    impl_->handle = nullptr;
  }
  return Ok();
}

Result<RecoveryActions> Service::GetRecoveryActions() const {
  if (impl_->handle == nullptr) return notFound();
  auto buf = queryBuffer("query recovery actions", [&](BYTE* b, DWORD n, DWORD* need) {
    return ::QueryServiceConfig2W(impl_->handle, SERVICE_CONFIG_FAILURE_ACTIONS, b, n, need);
  });
  if (!buf) return buf.error();
  const auto* f = reinterpret_cast<const SERVICE_FAILURE_ACTIONSW*>(buf->data());
  RecoveryActions r;
  r.resetPeriodSeconds = f->dwResetPeriod;
  if (f->lpRebootMsg != nullptr) r.rebootMessage = Utf8(f->lpRebootMsg);
  if (f->lpCommand != nullptr) r.command = Utf8(f->lpCommand);
  // The null check keeps a count without an array from being read.
  for (DWORD i = 0; i < f->cActions && f->lpsaActions != nullptr; ++i) {
    r.actions.push_back({static_cast<RecoveryActionType>(f->lpsaActions[i].Type), f->lpsaActions[i].Delay});
  }
  return r;
}

Status Service::SetRecoveryActions(const RecoveryActions& r) {
  if (impl_->handle == nullptr) return notFound();
  std::wstring reboot = Wide(r.rebootMessage), command = Wide(r.command);
  std::vector<SC_ACTION> actions;
  for (const auto& a : r.actions) actions.push_back({static_cast<SC_ACTION_TYPE>(a.type), a.delayMs});
  SERVICE_FAILURE_ACTIONSW f{};
  f.dwResetPeriod = r.resetPeriodSeconds;
  // reboot and command stay alive until the call returns, as the structure only points into them.
  f.lpRebootMsg = reboot.data();
  f.lpCommand = command.data();
  f.cActions = static_cast<DWORD>(actions.size());
  // A null list leaves the service's actions as they were; an empty one that is not null
  // deletes them, as an empty set asks.
  SC_ACTION none{};
  f.lpsaActions = actions.empty() ? &none : actions.data();
  if (!::ChangeServiceConfig2W(impl_->handle, SERVICE_CONFIG_FAILURE_ACTIONS, &f)) {
    return ServiceError("set recovery actions of " + impl_->name, ::GetLastError());
  }
  return Ok();
}

struct ServiceManager::Impl {
  SC_HANDLE scm = nullptr;
  ~Impl() {
    if (scm != nullptr) ::CloseServiceHandle(scm);
  }
};

ServiceManager::ServiceManager() : impl_(std::make_unique<Impl>()) {}
ServiceManager::~ServiceManager() = default;

Result<std::unique_ptr<ServiceManager>> ServiceManager::Connect() {
  SC_HANDLE scm = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (scm == nullptr) return ServiceError("connect to the service control manager", ::GetLastError());
  std::unique_ptr<ServiceManager> m(new ServiceManager());
  m->impl_->scm = scm;
  return m;
}

Result<std::unique_ptr<Service>> ServiceManager::OpenService(const std::string& name) {
  // An empty name is reported as not installed without asking the manager.
  if (name.empty()) return notFound();
  SC_HANDLE h = ::OpenServiceW(impl_->scm, Wide(name).c_str(), SERVICE_ALL_ACCESS);
  if (h == nullptr) {
    DWORD code = ::GetLastError();
    // An invalid name is reported as a missing service, so IsServiceNotFound holds for it as on
    // Linux.
    return ServiceError("open service " + name, code == ERROR_INVALID_NAME ? ERROR_SERVICE_DOES_NOT_EXIST : code);
  }
  std::unique_ptr<Service> s(new Service());
  s->impl_->name = name;
  s->impl_->handle = h;
  return s;
}

Result<std::unique_ptr<Service>> ServiceManager::CreateService(const ServiceConfig& c) {
  // Names holding either slash are refused before the manager is asked.
  if (c.name.empty() || c.name.find_first_of("/\\") != std::string::npos) {
    return ServiceError("create service", ERROR_INVALID_NAME);
  }
  std::wstring name = Wide(c.name), display = Wide(c.displayName), path = Wide(c.binaryPathName);
  std::wstring group = Wide(c.loadOrderGroup), deps = multiString(c.dependencies);
  std::wstring account = Wide(c.account), password = Wide(c.password);
  // Empty optional strings go as null so the manager applies its own defaults; a null account runs
  // the service as LocalSystem, which Config reports as an empty account.
  SC_HANDLE h = ::CreateServiceW(impl_->scm, name.c_str(), display.empty() ? nullptr : display.c_str(),
                                 SERVICE_ALL_ACCESS, c.serviceType, c.startType, c.errorControl, path.c_str(),
                                 group.empty() ? nullptr : group.c_str(), nullptr,
                                 c.dependencies.empty() ? nullptr : deps.c_str(),
                                 account.empty() ? nullptr : account.c_str(),
                                 password.empty() ? nullptr : password.c_str());
  if (h == nullptr) return ServiceError("create service " + c.name, ::GetLastError());
  std::unique_ptr<Service> s(new Service());
  s->impl_->name = c.name;
  s->impl_->handle = h;
  // The error is read before DeleteService can change the last error; the handle in s is still
  // closed when s is destroyed, so the half-made service is marked for deletion and released.
  auto undo = [&](const char* what) -> Error {
    Error e = ServiceError(what, ::GetLastError());
    ::DeleteService(h);
    return e;
  };
  if (!c.description.empty()) {
    std::wstring d = Wide(c.description);
    SERVICE_DESCRIPTIONW desc{d.data()};
    if (!::ChangeServiceConfig2W(h, SERVICE_CONFIG_DESCRIPTION, &desc)) return undo("set service description");
  }
  if (c.delayedAutoStart) {
    SERVICE_DELAYED_AUTO_START_INFO delayed{TRUE};
    if (!::ChangeServiceConfig2W(h, SERVICE_CONFIG_DELAYED_AUTO_START_INFO, &delayed)) {
      return undo("set delayed automatic start");
    }
  }
  SERVICE_SID_INFO sid{c.sidType};
  // A service manager without service SIDs (Wine's) does not know the level: the service
  // then runs as the plain account, which is what that manager offers.
  if (!::ChangeServiceConfig2W(h, SERVICE_CONFIG_SERVICE_SID_INFO, &sid) && ::GetLastError() != ERROR_INVALID_LEVEL) {
    return undo("set service SID type");
  }
  return s;
}

// Matches only the errors ServiceError builds for ERROR_SERVICE_DOES_NOT_EXIST, including those
// from notFound and from an invalid name in OpenService.
bool IsServiceNotFound(const Error& error) {
  return error.HasKind(ErrorKind::kNotFound) && error.sysError() == static_cast<int>(ERROR_SERVICE_DOES_NOT_EXIST);
}

}  // namespace qn::platform
