// The tunnel service program: one WireGuard tunnel run as the service
// "WireGuardTunnel$qntunnel" from the configuration file the manager writes.
#pragma once

#include <string>

#include "internal/util/errors/error.h"

namespace qn::tunnelservice {

inline constexpr const char* kProgramName = "qnTunnelService";
inline constexpr const char* kServiceName = "WireGuardTunnel$qntunnel";
inline constexpr const char* kConfigFile = "qntunnel.conf";
inline constexpr const char* kEventSource = "qnTunnelService";

// Runs the tunnel until its service stops. Failures are error events (id 1).
void runTunnel();
// Deletes the service registration.
Status removeService();
// The usage text with the message, for the standard error stream.
std::string usage(const std::string& message, const std::string& argv0);
// The whole program: its exit status.
int Main(int argc, char** argv);

}  // namespace qn::tunnelservice
