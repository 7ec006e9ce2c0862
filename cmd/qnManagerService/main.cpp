/*
 * Runs the program either as the installed service or as a command-line tool that manages it.
 * Under the service dispatcher it parses the trusted roots on a thread of their own and makes sure
 * both services restart on failure. It then fills a HostParts with the callbacks the host needs
 * and runs a QnService built from them. Otherwise the first argument is a command word for
 * RunCommandLine, whose status 2 goes to stderr and status 1 to the debug output.
 */
#include <cstdio>
#include <string>
#include <thread>

#include "cmd/qnManagerService/service/control.h"
#include "cmd/qnManagerService/service/host.h"
#include "cmd/qnManagerService/service/client_host.h"
#include "internal/client/ipc/pipes.h"
#include "internal/platform/allocator.h"
#include "internal/platform/event_log.h"
#include "internal/platform/service_dispatcher.h"
#include "internal/util/certificate/tls_config.h"
#include "internal/util/debug/log.h"
#include "internal/util/debug/panic.h"
#include "internal/util/file/file.h"

using namespace qn;

int main(int argc, char** argv) {
  platform::ConfigureServiceAllocator();
  // Falls back to a fixed name when no arguments are passed, so argv[0] is never read when argc is
  // 0.
  std::string argv0 = argc > 0 ? argv[0] : "qnManagerService";
  // If the check itself fails, the program exits with status 1 before either mode is chosen.
  auto inService = platform::IsWindowsService();
  if (!inService) {
    debug::Printf("failed to determine if running in service: {}", inService.error().Text());
    return 1;
  }
  if (*inService) {
    // The first sign-in verifies against the machine's roots, whose parse would otherwise
    // come after all of the set-up below; meanwhile it runs beside it.
    std::jthread roots([] { debug::PrintPanicAndExit([] { certificate::PrepareTrustedRoots(); }); });
    (void)service::EnsureServiceRestart(service::kServiceName);
    (void)service::EnsureServiceRestart(service::kUpdateServiceName);
    service::HostParts parts;
    parts.getInstallPath = [] { return file::GetInstallPath(); };
    parts.startLogging = service::StartLogging;
    parts.lookup = service::EnvironmentLookup();
    parts.newClient = [argv0](std::shared_ptr<options::OptionsStore> store, const std::string& version,
                              std::shared_ptr<logbundle::LogCollector> collector) {
      return service::NewHostedClient(std::move(store), version, std::move(collector), {.programPath = argv0});
    };
    parts.infoPipe = service::InfoPipe;
    parts.commandPipe = ipc::LoopCommandPipe;
    parts.reportFailure = [](const std::string& text) {
      if (auto log = platform::EventLog::Open(service::kServiceName)) (void)(*log)->Error(1, text);
    };
    service::QnService handler(std::move(parts));
    // RunService returns when the service stops; leaving the block then joins the roots thread,
    // waiting for it if it is still parsing.
    auto s = platform::RunService(service::kServiceName, handler);
    // A normal stop is a success, not a command-line mistake.
    return s.ok() ? 0 : 1;
  }
  std::string errText;
  int status = service::RunCommandLine(argc > 1 ? argv[1] : "", argv0, errText);
  if (status == 2) {
    std::fputs(errText.c_str(), stderr);
  } else if (status == 1) {
    debug::Print(errText);
  }
  return status;
}
