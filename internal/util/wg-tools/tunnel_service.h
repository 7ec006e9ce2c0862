// The tunnel service as the tunnel manager drives it: the configuration file, one start
// attempt with its wait, the stop and the state query.
#pragma once

#include "internal/models/config.h"
#include "internal/util/errors/error.h"
#include "internal/util/ipc/scope.h"

namespace qn::wgtools {

// Shared with the tunnel service program.
inline constexpr const char* kTunnelName = "qntunnel";
inline constexpr const char* kTunnelServiceName = "WireGuardTunnel$qntunnel";
inline constexpr const char* kTunnelServiceDisplayName = "WireGuard Tunnel for qnService";
inline constexpr const char* kTunnelConfigFile = "qntunnel.conf";

class TunnelService {
 public:
  virtual ~TunnelService() = default;
  // Writes "qntunnel.conf" for the configuration; failures are logged only.
  virtual void WriteConfigFile(const models::ClientConfig& config) = 0;
  // One start attempt: install when missing, start, wait for Running. The waits end early
  // when scope ends.
  virtual Status Start(const Scope& scope) = 0;
  virtual Status Stop() = 0;
  virtual bool IsRunning() = 0;
};

}  // namespace qn::wgtools
