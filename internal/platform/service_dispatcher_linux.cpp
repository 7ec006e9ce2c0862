/*
 * Runs a service handler in the foreground on Linux. The handler runs on the calling thread beside
 * two worker threads. One worker writes each status report to the service's status file. The other
 * polls three descriptors: a wake eventfd, an eventfd fed by the SIGTERM/SIGINT handler, and the
 * service's control socket. It turns signals and datagrams into ChangeRequests that carry the last
 * status. When Execute returns, the code restores the signal handlers, cancels the scope, wakes
 * and joins both workers, removes the socket and writes a final Stopped status.
 */
#include "internal/platform/service_dispatcher.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sstream>
#include <thread>

#include "internal/platform/service_database_linux.h"

namespace qn::platform {

namespace {

// Written by the signal handler; read by the control task.
std::atomic<int> gSignalFd{-1};

// Only an atomic load and write are used, both allowed in a signal handler. Each signal adds 1 to
// the eventfd counter.
extern "C" void onStopSignal(int) {
  int fd = gSignalFd.load();
  if (fd >= 0) {
    std::uint64_t one = 1;
    (void)!::write(fd, &one, sizeof one);
  }
}

int bindControlSocket(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return -1;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  ::unlink(path.c_str());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    // Every failure returns -1. RunService then runs without a control socket, and only signals
    // deliver Stop.
    return -1;
  }
  // Only the account that runs the service (and root) may send controls.
  ::chmod(path.c_str(), 0600);
  return fd;
}

}  // namespace

Result<bool> IsWindowsService() {
  // On Linux this means the supervisor has set a non-empty QN_SERVICE_NAME.
  const char* name = std::getenv("QN_SERVICE_NAME");
  return name != nullptr && *name != '\0';
}

Status SendControl(const std::string& serviceName, ServiceControl control, std::uint32_t eventType) {
  return servicedb::SendControlDatagram(serviceName, control, eventType);
}

Status RunService(const std::string& name, ServiceHandler& handler) {
  auto args = servicedb::ReadStartArgs(name);
  // With no stored arguments, the handler still gets the service name as args[0].
  if (args.empty()) args.push_back(name);

  Queue<ChangeRequest> requests(16);
  // Capacity 0 makes each status report wait until statusTask takes it.
  Queue<StatusReport> changes(0);
  Scope running;

  std::mutex statusMu;
  ServiceStatus last;
  last.state = ServiceState::kStartPending;
  // StartPending is written with this process's id before the handler runs, so readers see the run
  // begin.
  last.processId = static_cast<int>(::getpid());
  (void)servicedb::WriteStatus(name, last);

  std::jthread statusTask([&] {
    while (auto report = changes.Receive(running)) {
      std::lock_guard lk(statusMu);
      // processId is not part of a report, so the id set above is kept.
      last.state = report->state;
      last.acceptedControls = report->accepts;
      last.win32ExitCode = report->win32ExitCode;
      last.serviceSpecificExitCode = report->serviceSpecificExitCode;
      last.checkPoint = report->checkPoint;
      last.waitHintMs = report->waitHintMs;
      (void)servicedb::WriteStatus(name, last);
    }
  });

  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  int sigFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  std::string socketPath = servicedb::ControlSocketPath(name);
  int control = bindControlSocket(socketPath);

  // The fd is published before the handlers are installed, so a signal never finds -1 while the
  // handler is in place.
  gSignalFd.store(sigFd);
  struct sigaction sa{}, oldTerm{}, oldInt{};
  sa.sa_handler = onStopSignal;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGTERM, &sa, &oldTerm);
  ::sigaction(SIGINT, &sa, &oldInt);

  auto deliver = [&](ServiceControl c, std::uint32_t eventType) {
    ChangeRequest r;
    r.control = c;
    r.eventType = eventType;
    {
      std::lock_guard lk(statusMu);
      // Each request carries a snapshot of the last reported status, taken under statusMu.
      r.currentStatus = last;
    }
    (void)requests.Send(running, r);
  };

  std::jthread controlTask([&] {
    while (!running.Done()) {
      pollfd fds[3] = {{wake, POLLIN, 0}, {sigFd, POLLIN, 0}, {control, POLLIN, 0}};
      // The control socket is the third entry, so it is left out of the poll when binding failed.
      int n = ::poll(fds, control >= 0 ? 3 : 2, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // The wake eventfd is written only during shutdown.
      if (fds[0].revents != 0) return;
      if (fds[1].revents != 0) {
        std::uint64_t count = 0;
        (void)!::read(sigFd, &count, sizeof count);
        deliver(ServiceControl::kStop, 0);
      }
      if (control >= 0 && fds[2].revents != 0) {
        char buf[128];
        // One byte of buf is reserved for the terminating NUL.
        ssize_t got = ::recv(control, buf, sizeof buf - 1, 0);
        if (got <= 0) continue;
        buf[got] = '\0';
        std::istringstream in(buf);
        std::uint32_t code = 0, eventType = 0;
        // "14 7" delivers SessionChange with event 7 (lock). A missing second number leaves
        // eventType at 0. Text that does not start with a number is ignored.
        if (in >> code) {
          in >> eventType;
          deliver(static_cast<ServiceControl>(code), eventType);
        }
      }
    }
  });

  auto [specific, exitCode] = handler.Execute(args, requests, changes);

  ::sigaction(SIGTERM, &oldTerm, nullptr);
  ::sigaction(SIGINT, &oldInt, nullptr);
  // Handlers are restored before the fd is cleared, and the fd is cleared before the eventfd is
  // closed below.
  gSignalFd.store(-1);
  running.Cancel();
  std::uint64_t one = 1;
  (void)!::write(wake, &one, sizeof one);
  controlTask.join();
  statusTask.join();
  if (control >= 0) {
    ::close(control);
    ::unlink(socketPath.c_str());
  }
  ::close(wake);
  ::close(sigFd);

  ServiceStatus stopped;
  stopped.state = ServiceState::kStopped;
  // (true, 3) records win32 kErrorServiceSpecific with service-specific 3. (false, 5) records
  // win32 5 with service-specific 0.
  stopped.win32ExitCode = specific ? kErrorServiceSpecific : exitCode;
  stopped.serviceSpecificExitCode = specific ? exitCode : 0;
  stopped.processId = static_cast<int>(::getpid());
  return servicedb::WriteStatus(name, stopped);
}

}  // namespace qn::platform
