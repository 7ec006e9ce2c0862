// The service side: StartServiceCtrlDispatcher runs the service's main function, which
// registers the control handler (RegisterServiceCtrlHandlerEx), runs the handler and
// reports each status it gives (SetServiceStatus).
#include "internal/platform/service_dispatcher.h"
#include "internal/platform/service_windows.h"

#include <tlhelp32.h>

#include <mutex>
#include <thread>
#include <vector>

namespace qn::platform {
namespace {

// State shared by the dispatcher's callbacks for the one service in this process. mu guards last,
// the status most recently given to SetServiceStatus.
struct Dispatch {
  std::wstring name;
  ServiceHandler* handler = nullptr;
  SERVICE_STATUS_HANDLE statusHandle = nullptr;
  Queue<ChangeRequest> requests{16};
  Scope running;
  std::mutex mu;
  SERVICE_STATUS last{};
  Status result = Ok();
};

// The dispatcher calls plain functions; one service runs per process.
Dispatch* gDispatch = nullptr;

// SERVICE_STATUS carries no process id, so the current process's id is filled in.
ServiceStatus statusOf(const SERVICE_STATUS& s) {
  ServiceStatus out;
  out.state = static_cast<ServiceState>(s.dwCurrentState);
  out.acceptedControls = s.dwControlsAccepted;
  out.win32ExitCode = s.dwWin32ExitCode;
  out.serviceSpecificExitCode = s.dwServiceSpecificExitCode;
  out.checkPoint = s.dwCheckPoint;
  out.waitHintMs = s.dwWaitHint;
  out.processId = static_cast<int>(::GetCurrentProcessId());
  return out;
}

// last is updated under the lock before SetServiceStatus, so onControl reads exactly what the
// manager was last told.
void report(Dispatch& d, const SERVICE_STATUS& s) {
  std::lock_guard lk(d.mu);
  d.last = s;
  ::SetServiceStatus(d.statusHandle, &d.last);
}

DWORD WINAPI onControl(DWORD control, DWORD eventType, LPVOID, LPVOID context) {
  auto& d = *static_cast<Dispatch*>(context);
  ChangeRequest r;
  if (control == win::kUserControlShutdown) {
    r.control = ServiceControl::kShutdown;
  } else if (control > win::kUserControlSessionBase && control < win::kUserControlSessionBase + 16) {
    r.control = ServiceControl::kSessionChange;
    r.eventType = control - win::kUserControlSessionBase;
  } else {
    switch (control) {
      case SERVICE_CONTROL_STOP:
      case SERVICE_CONTROL_PAUSE:
      case SERVICE_CONTROL_CONTINUE:
      case SERVICE_CONTROL_INTERROGATE:
      case SERVICE_CONTROL_SHUTDOWN:
      case SERVICE_CONTROL_SESSIONCHANGE:
        r.control = static_cast<ServiceControl>(control);
        r.eventType = eventType;
        break;
      // Any other control is refused, so the manager reports it as not implemented.
      default:
        return ERROR_CALL_NOT_IMPLEMENTED;
    }
  }
  {
    std::lock_guard lk(d.mu);
    r.currentStatus = statusOf(d.last);
  }
  (void)d.requests.Send(d.running, r);
  return NO_ERROR;
}

void WINAPI serviceMain(DWORD argc, LPWSTR* argv) {
  Dispatch& d = *gDispatch;
  // d is passed as the handler's context so onControl can reach the shared state without the
  // global.
  d.statusHandle = ::RegisterServiceCtrlHandlerExW(d.name.c_str(), onControl, &d);
  if (d.statusHandle == nullptr) {
    d.result = win::LastError("register the service control handler");
    return;
  }
  std::vector<std::string> args;
  for (DWORD i = 0; i < argc; ++i) args.push_back(win::Utf8(argv[i]));
  // The code falls back to the service's own name when the dispatcher passes no arguments.
  if (args.empty()) args.push_back(win::Utf8(d.name));

  SERVICE_STATUS s{};
  s.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  s.dwCurrentState = SERVICE_START_PENDING;
  // StartPending is reported before the handler runs, as soon as the status handle exists.
  report(d, s);

  Queue<StatusReport> changes(0);
  // Capacity 0 makes each report wait until this thread has passed it to SetServiceStatus.
  std::jthread statusTask([&] {
    while (auto r = changes.Receive(d.running)) {
      SERVICE_STATUS next{};
      next.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
      next.dwCurrentState = static_cast<DWORD>(r->state);
      next.dwControlsAccepted = r->accepts;
      next.dwWin32ExitCode = r->win32ExitCode;
      next.dwServiceSpecificExitCode = r->serviceSpecificExitCode;
      next.dwCheckPoint = r->checkPoint;
      next.dwWaitHint = r->waitHintMs;
      report(d, next);
    }
  });
  auto [specific, exitCode] = d.handler->Execute(args, d.requests, changes);
  // Joining statusTask relies on the Cancel ending its Receive loop.
  d.running.Cancel();
  statusTask.join();

  SERVICE_STATUS stopped{};
  stopped.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  stopped.dwCurrentState = SERVICE_STOPPED;
  // (true, 3) reports ERROR_SERVICE_SPECIFIC_ERROR with specific code 3. (false, 5) reports 5 with
  // specific code 0.
  stopped.dwWin32ExitCode = specific ? ERROR_SERVICE_SPECIFIC_ERROR : exitCode;
  stopped.dwServiceSpecificExitCode = specific ? exitCode : 0;
  report(d, stopped);
}

}  // namespace

Result<bool> IsWindowsService() {
  // Services are the children of the service control manager's process.
  HANDLE snap = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return win::LastError("list processes");
  DWORD self = ::GetCurrentProcessId(), parent = 0;
  PROCESSENTRY32W e{};
  e.dwSize = sizeof e;
  // The first pass finds this process's parent id.
  for (BOOL more = ::Process32FirstW(snap, &e); more; more = ::Process32NextW(snap, &e)) {
    if (e.th32ProcessID == self) parent = e.th32ParentProcessID;
  }
  bool service = false;
  e.dwSize = sizeof e;
  // The second pass looks up the parent's executable name, ignoring case. If no parent was found,
  // the loop does not run and the result is false.
  for (BOOL more = ::Process32FirstW(snap, &e); more && parent != 0; more = ::Process32NextW(snap, &e)) {
    if (e.th32ProcessID == parent) service = ::_wcsicmp(e.szExeFile, L"services.exe") == 0;
  }
  ::CloseHandle(snap);
  return service;
}

Status RunService(const std::string& name, ServiceHandler& handler) {
  Dispatch d;
  d.name = win::Wide(name);
  d.handler = &handler;
  // d lives on this stack frame, and StartServiceCtrlDispatcherW blocks until the service has
  // stopped. That keeps the global valid for every callback.
  gDispatch = &d;
  SERVICE_TABLE_ENTRYW table[] = {{d.name.data(), serviceMain}, {nullptr, nullptr}};
  BOOL ran = ::StartServiceCtrlDispatcherW(table);
  gDispatch = nullptr;
  if (!ran) return win::LastError("start the service control dispatcher for " + name);
  // serviceMain sets d.result when registering the control handler fails; otherwise it stays Ok().
  return d.result;
}

Status SendControl(const std::string& serviceName, ServiceControl control, std::uint32_t eventType) {
  SC_HANDLE scm = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (scm == nullptr) return win::ServiceError("connect to the service control manager", ::GetLastError());
  SC_HANDLE svc = ::OpenServiceW(scm, win::Wide(serviceName).c_str(),
                                 SERVICE_STOP | SERVICE_PAUSE_CONTINUE | SERVICE_INTERROGATE | SERVICE_USER_DEFINED_CONTROL);
  if (svc == nullptr) {
    Error e = win::ServiceError("open service " + serviceName, ::GetLastError());
    ::CloseServiceHandle(scm);
    return e;
  }
  SERVICE_STATUS s{};
  BOOL ok = ::ControlService(svc, win::ControlCode(control, eventType), &s);
  // The error code is captured before closing the handles, which can overwrite it.
  DWORD code = ::GetLastError();
  ::CloseServiceHandle(svc);
  ::CloseServiceHandle(scm);
  if (!ok) return win::ServiceError("send control to " + serviceName, code);
  return Ok();
}

}  // namespace qn::platform
