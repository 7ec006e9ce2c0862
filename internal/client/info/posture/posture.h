// The Windows security posture of the device report: domain membership with the last user
// who logged on, the security products the Security Center knows, and the health of its
// providers. Each part is remembered by a hash with the options so that only a change is
// reported; a hash is stored once the report that carried the change was accepted.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "internal/client/api/system_options.h"
#include "internal/client/interfaces/client_logger.h"
#include "internal/models/conditions/conditions.h"
#include "internal/models/device.h"
#include "internal/platform/clock.h"
#include "internal/platform/net_join.h"
#include "internal/platform/registry.h"
#include "internal/platform/security_center.h"
#include "internal/util/clientos/powershell.h"
#include "internal/util/errors/error.h"
#include "internal/util/ipc/task_group.h"

namespace qn::posture {

// Names of the hashes kept with the options.
inline constexpr const char* kDomainHash = "WindowsDomainInformation";
inline constexpr const char* kProductsHash = "WindowsSecurityProducts";
inline constexpr const char* kHealthHash = "WindowsSecurityProviderHealth";

inline constexpr const char* kLogonUIKey = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Authentication\\LogonUI";

// The Security Center's product classes as one compact JSON object.
inline constexpr const char* kProductsScript =
    "\n$securityProducts = New-Object PSObject\n"
    "Add-Member -InputObject $securityProducts -MemberType NoteProperty -Name firewall -Value "
    "@(Get-CimInstance -Namespace root/SecurityCenter2 -Classname FirewallProduct)\n"
    "Add-Member -InputObject $securityProducts -MemberType NoteProperty -Name antiVirus -Value "
    "@(Get-CimInstance -Namespace root/SecurityCenter2 -Classname AntiVirusProduct)\n"
    "Add-Member -InputObject $securityProducts -MemberType NoteProperty -Name antiSpyware -Value "
    "@(Get-CimInstance -Namespace root/SecurityCenter2 -ClassName AntiSpywareProduct)\n"
    "ConvertTo-Json -Depth 3 -Compress $securityProducts\n";

// "good", "no_monitored", "poor", "snooze"; empty for any other value.
std::string HealthName(platform::WscSecurityProviderHealth health);
// "off", "on", "snoozed", "expired" from the state's bits 12-15.
Result<std::string> parseProductState(std::uint32_t state);
// "up-to-date", "out-of-date" from the state's bits 4-7.
Result<std::string> parseSignatureStatus(std::uint32_t state);
// The products command's output: firewalls, then antivirus, then antispyware products. One
// product that cannot be decoded fails the whole list.
Result<models::conditions::WindowsSecurityProductList> ParseWindowsSecurityProducts(std::string_view output);
// A duration as the log lines show it: "850ms", "1.2s", "2m3.5s".
std::string DurationText(Duration d);

struct Deps {
  platform::Registry hive = platform::LocalMachine();  // the LogonUI key
  clientos::CommandRunner powershell = clientos::RunPowershellCommand;
  std::function<platform::NetApiStatus(std::string*, platform::NetSetupJoinStatus*)> netGetJoinInformation =
      platform::NetGetJoinInformation;
  std::function<Result<std::shared_ptr<platform::SecurityCenter>>()> loadSecurityCenter = platform::LoadSecurityCenter;
  Clock* clock = nullptr;  // the system clock when null
  Duration limit = std::chrono::seconds(30);  // of one collection
};

class Posture {
 public:
  explicit Posture(Deps deps);
  ~Posture();

  // Collects the three parts into the record; true when any changed against its stored hash.
  // An unchanged products list is left empty; a part that failed or took longer than the
  // limit is left empty and counts as unchanged.
  bool UpdatePlatformInfo(interfaces::ClientLogger& logger, models::ClientInfo& info, client::HashStore& hashes);
  // Stores the hashes of the last collection's changes: the report that carried them was
  // accepted. Nothing is stored for a part whose task overran the limit.
  void CommitHashes(client::HashStore& hashes);
  // Whether the Security Center reported a change that altered the compared provider health.
  bool DidPostureChange(interfaces::ClientLogger& logger);
  void SubscribeWscChanges(interfaces::ClientLogger& logger);
  void UnsubscribeWscChanges();

 private:
  struct Shared;       // the posture lock and what it guards
  struct Collection;   // the result slots of one collection
  void domainTask(interfaces::ClientLogger& logger, std::shared_ptr<Collection> c);
  void productsTask(interfaces::ClientLogger& logger, std::shared_ptr<Collection> c);
  void healthTask(interfaces::ClientLogger& logger, std::shared_ptr<Collection> c);
  models::conditions::WindowsSecurityProviderHealth getSecurityProviderHealth(interfaces::ClientLogger& logger);

  Deps deps_;
  Clock& clock_;
  std::shared_ptr<Shared> shared_;
  std::mutex pendingMu_;
  std::map<std::string, Bytes> pending_;  // hashes waiting for an accepted report
  TaskGroup tasks_;
};

}  // namespace qn::posture
