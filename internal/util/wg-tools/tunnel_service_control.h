// The tunnel service through the service control manager, and its configuration file.
#pragma once

#include <string>

#include "internal/client/interfaces/client_logger.h"
#include "internal/models/config.h"
#include "internal/platform/clock.h"
#include "internal/platform/registry.h"
#include "internal/platform/service_manager.h"
#include "internal/util/wg-tools/tunnel_service.h"

namespace qn::wgtools {

// The configuration file's text: one interface section with a fresh placeholder key.
std::string GetBasicConfigString(const models::ClientConfig& config);

// The first command-line word made absolute; with ".exe" tried when it has no extension.
Result<std::string> ExePath(const std::string& argv0);

struct TunnelServiceOptions {
  std::string programPath;  // the manager's first command-line word
  platform::Registry registry = platform::LocalMachine();
  Clock* clock = nullptr;  // paces the stop's polls; the system clock when null
};

class TunnelServiceControl : public TunnelService {
 public:
  TunnelServiceControl(interfaces::ClientLogger& logger, TunnelServiceOptions options);

  void WriteConfigFile(const models::ClientConfig& config) override;
  Status Start(const Scope& scope) override;
  Status Stop() override;
  bool IsRunning() override;

  void writeBasicConfigFile(const std::string& text);
  Status installTunnelService(platform::ServiceManager& scm);
  Status configureGeneralRegistryForInterface();
  Status makeInterfacePrivate();

 private:
  interfaces::ClientLogger& logger_;
  TunnelServiceOptions options_;
  Clock& clock_;
};

}  // namespace qn::wgtools
