/*
 * Implements the tunnel service program's entry: started as a service it runs the tunnel and exits
 * 0; otherwise the only accepted word, compared in lower case, is remove, which deletes the
 * service registration. Any other word prints the usage to standard error and exits 2, and a
 * failed check or removal is logged and exits 1.
 */
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "cmd/qnTunnelService/tunnel.h"
#include "internal/platform/service_dispatcher.h"
#include "internal/platform/service_manager.h"
#include "internal/util/debug/log.h"

namespace qn::tunnelservice {

Status removeService() {
  auto scm = platform::ServiceManager::Connect();
  if (!scm.ok()) {
    debug::Printf("connecting to the service control manager failed: {}", scm.error().Text());
    return scm.error();
  }
  auto service = (*scm)->OpenService(kServiceName);
  // Any failure to open the service is reported as not installed.
  if (!service.ok()) return Error(fmt::format("service {} is not installed", kServiceName));
  if (auto s = (*service)->Delete(); !s.ok()) {
    debug::Printf("deleting the service failed: {}", s.error().Text());
    return s;
  }
  return Ok();
}

std::string usage(const std::string& message, const std::string& argv0) {
  return fmt::format(
      "{}\n\nusage: {} <command>\n       where <command> is one of\n       install, remove, debug, start, "
      "stop, pause or continue.\n",
      message, argv0);
}

int Main(int argc, char** argv) {
  auto inService = platform::IsWindowsService();
  if (!inService.ok()) {
    debug::Printf("failed to determine if running in service: {}", inService.error().Text());
    return 1;
  }
  if (*inService) {
    runTunnel();
    // The service has stopped: that is no mistake on a command line.
    return 0;
  }
  std::string word = argc > 1 ? argv[1] : "";
  // Casting through unsigned char keeps tolower defined for bytes above 127.
  std::transform(word.begin(), word.end(), word.begin(), [](unsigned char c) { return std::tolower(c); });
  if (word != "remove") {
    // With no arguments at all, the program name stands in for argv[0].
    std::fputs(usage(fmt::format("invalid command {}", word), argc > 0 ? argv[0] : kProgramName).c_str(), stderr);
    return 2;
  }
  if (auto s = removeService(); !s.ok()) {
    debug::Printf("failed to {} {}: {}", word, kProgramName, s.error().Text());
    return 1;
  }
  return 0;
}

}  // namespace qn::tunnelservice
