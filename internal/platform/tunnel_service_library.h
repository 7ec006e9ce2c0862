// The tunnel-service library: brings one WireGuard tunnel up from a configuration file and
// serves it as the service "WireGuardTunnel$<name>" until the service is stopped.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/ip/addr.h"
#include "internal/platform/wireguard_device.h"
#include "internal/util/errors/error.h"

namespace qn::platform {

// The tunnel service program's file name in the manager's folder.
std::string TunnelServiceProgramName();
// The file "<name>.conf" in the installation folder as the tunnel service reads it.
std::string TunnelConfigPath(const std::string& installFolder, const std::string& fileName);

// Presets for the library, set before RunTunnelService.
void SetTunnelLibraryRootFolder(std::string folder);  // empty: the library chooses
void SetTunnelFixedAdapterIdentifiers(bool on);
std::string TunnelLibraryRootFolder();
bool TunnelFixedAdapterIdentifiers();

// The interface section of a WireGuard configuration file.
struct TunnelInterfaceConfig {
  WgKey privateKey{};
  std::optional<std::uint16_t> listenPort;
  std::vector<ip::Prefix> addresses;
  int mtu = 0;  // 0: chosen by the device
};
Result<TunnelInterfaceConfig> ParseTunnelConfig(std::string_view text);

// 1 to 32 characters of letters, digits and "_=+.-"; from "<name>.conf".
Result<std::string> TunnelNameFromConfigPath(std::string_view path);

// One tunnel device that this process brought up. Destroying it takes the device down.
class RunningTunnel {
 public:
  virtual ~RunningTunnel() = default;
  // Ends the device; waits for it to be gone.
  virtual void Stop() = 0;
  // True while the device still runs.
  virtual bool Alive() = 0;
};

struct TunnelStartOptions {
  std::string socketFolder = DefaultWireGuardSocketFolder();
  std::chrono::milliseconds socketWait{5000};
  std::string logFile;  // the device's own output is appended here; none when empty
};

// Makes the device, applies the key and port, sets address, MTU and link up.
Result<std::unique_ptr<RunningTunnel>> StartTunnel(const std::string& name,
                                                    const TunnelInterfaceConfig& config,
                                                    const TunnelStartOptions& options = {});

// Runs the calling process as the service of the tunnel named by the file's base name and
// returns when it has stopped. Only a bad name or a process that cannot serve as that
// service is an error; failures of the tunnel itself end the service inside.
Status RunTunnelService(const std::string& configPath);

}  // namespace qn::platform
