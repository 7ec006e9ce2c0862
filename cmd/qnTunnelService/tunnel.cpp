#include "cmd/qnTunnelService/tunnel.h"

#include <memory>

#include "internal/platform/event_log.h"
#include "internal/platform/registry.h"
#include "internal/platform/tunnel_service_library.h"
#include "internal/util/file/file.h"

namespace qn::tunnelservice {

void runTunnel() {
  // Without an event log the run goes on; its reports are then skipped.
  auto log = platform::EventLog::Open(kEventSource);
  auto report = [&](const std::string& text) {
    if (log.ok()) (void)(*log)->Error(1, text);
  };
  auto key = platform::LocalMachine().OpenKey(file::kInstallKey, platform::RegistryAccess::kRead);
  if (!key.ok()) {
    report("Failed reading registry key: SOFTWARE\\Quenloft");
    return;
  }
  auto folder = key->GetStringValue(file::kInstallValue);
  if (!folder.ok()) {
    // Without the installation folder there is no file of ours to read.
    report("Failed reading registry value: SOFTWARE\\Quenloft\\ConfigPath");
    return;
  }
  platform::SetTunnelLibraryRootFolder(*folder);
  platform::SetTunnelFixedAdapterIdentifiers(true);
  if (auto s = platform::RunTunnelService(platform::TunnelConfigPath(*folder, kConfigFile)); !s.ok()) {
    report("Service run error: " + s.error().Text());
  }
}

}  // namespace qn::tunnelservice
