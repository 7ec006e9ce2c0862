// The host information collector: the machine identifier, host name, Windows product and
// version, processor architecture, local addresses, hardware and, on server editions, the
// DNS Server role; with the security posture of the posture package. One per process; it
// writes the facts into the client's device report and marks it changed.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/client/api/components.h"
#include "internal/client/info/posture/posture.h"
#include "internal/client/interfaces/client_logger.h"
#include "internal/models/device.h"
#include "internal/platform/clock.h"
#include "internal/platform/host_facts.h"
#include "internal/platform/ip_helper.h"
#include "internal/platform/registry.h"
#include "internal/platform/service_manager.h"
#include "internal/util/clientos/powershell.h"
#include "internal/util/types/uuid.h"

namespace qn::info {

inline constexpr const char* kBiosCommand = "Get-WmiObject Win32_BIOS | ConvertTo-Json -Depth 1";
inline constexpr const char* kComputerSystemCommand = "Get-WmiObject Win32_ComputerSystem | ConvertTo-Json -Depth 1";
inline constexpr const char* kDnsSettingsCommand =
    "Get-DnsServerSetting -All | Select SocketPoolExcludedPortRanges | ConvertTo-Json";
inline constexpr const char* kDnsZonesCommand =
    "\n$zones = Get-DnsServerZone | Where-Object ZoneName -NotMatch \".*in-addr.arpa\" | Where-Object ZoneName "
    "-NotMatch \"^_msdc.*\" | Where-Object ZoneName -NotMatch \"^TrustAnchors\" | Select "
    "ZoneName,ZoneType,IsSigned,IsPaused,IsAutoCreated\nConvertTo-Json @($zones)";

// The host facts in the forms the control plane reads.
struct HostInfo {
  std::string Platform, PlatformVersion, OS, Hostname, KernelArch, VirtualizationSystem, VirtualizationRole,
      SerialNumber, Manufacturer, Model;
};
HostInfo FromHostFacts(const platform::HostFacts& facts);
// "x86_64", "aarch64", "arm", "ia64", "i386" to "i686"; empty for others.
std::string KernelArch(std::uint16_t architecture, std::uint16_t level);
// White space cut; the values that stand for "not set" become empty.
std::string normalizeHardwareInfo(std::string_view value);
// The local addresses as the report holds them: IPv4 and IPv6 texts, each address followed
// by ";", once each, in address order; the tunnel adapter and unusable addresses left out.
std::pair<std::string, std::string> LocalIPs(const std::vector<platform::NetInterface>& interfaces);

struct CollectorDeps {
  platform::Registry hive = platform::LocalMachine();
  std::function<Result<platform::HostFacts>()> hostFacts = [] { return platform::ReadHostFacts(); };
  std::function<Result<std::vector<platform::NetInterface>>()> interfaces = platform::ListNetInterfaces;
  clientos::CommandRunner powershell = clientos::RunPowershellCommand;
  Clock* clock = nullptr;  // the system clock when null
  // The posture's platform parts; its registry, PowerShell and clock are the collector's.
  posture::Deps posture;
};

class Collector : public client::HostInfo {
 public:
  Collector(interfaces::ClientLogger& logger, CollectorDeps deps);

  // Fails only on the first call of a lifetime (uptime 0) when the host facts or the
  // addresses cannot be read; on later calls such a failure is logged and the record stays.
  Status UpdateInfo(models::ClientInfo& info) override;
  bool UpdatePosture(models::ClientInfo& info, client::HashStore& hashes) override;
  void PostureReported(client::HashStore& hashes) override;
  bool DidPostureChange() override;
  void UnsubscribeWscChanges() override;

 private:
  void queryHardware();
  // Whether the DNS Server information changed; fails when it could not be refreshed.
  Result<bool> updateWindowsServerInfo(models::ClientInfo& info);
  Result<std::string> checkDNSState();

  interfaces::ClientLogger& logger_;
  CollectorDeps deps_;
  Clock& clock_;
  Uuid hostId_;
  std::optional<info::HostInfo> hostInfo_;
  bool hardwareRead_ = false;
  std::optional<TimePoint> hardwareFailedAt_;
  std::optional<TimePoint> lastPortsChecked_, lastZonesChecked_;
  std::string excludedPortRange_, zones_;
  posture::Posture posture_;
};

}  // namespace qn::info
