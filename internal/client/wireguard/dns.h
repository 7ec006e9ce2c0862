// Host DNS while the tunnel is up: one name-resolution policy rule per DNS server of the
// configuration, its domains in the tunnel adapter's search list, and a marked section of
// the hosts file with the names of asset peers and host entries. A check two seconds after
// the last rule write asks Windows which rules are in force (the split-DNS state).
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/client/interfaces/client_logger.h"
#include "internal/client/wireguard/host_settings.h"
#include "internal/platform/clock.h"
#include "internal/platform/registry.h"

namespace qn::wireguard {

inline constexpr std::string_view kLocalPolicyBase =
    "SYSTEM\\CurrentControlSet\\Services\\Dnscache\\Parameters\\DnsPolicyConfig\\";
inline constexpr std::string_view kGroupPolicyKey = "SOFTWARE\\Policies\\Microsoft\\Windows NT\\DNSClient\\DnsPolicyConfig";
inline constexpr std::size_t kRuleIdentifiers = 20;
// The WNF state of group-policy system changes.
inline constexpr std::uint64_t kWnfGroupPolicyChange = 0x0D891E2AA3BC0875;
inline constexpr std::string_view kHostsStart = "# Quenloft Tunnel Hosts";
inline constexpr std::string_view kHostsEnd = "# End of Quenloft Tunnel Hosts";

// The rule identifier handed out at position n (0 to 19) after each clear.
std::string RuleIdentifier(std::size_t n);

// The error ClearDNS gives when the hosts file holds no section.
Error ErrNoHostsSection();

struct DNSManagerOptions {
  interfaces::ClientLogger* logger = nullptr;
  std::optional<platform::Registry> registry;     // the local machine hive when unset
  std::optional<std::filesystem::path> hostsFile;  // the machine's hosts file when unset
  // One PowerShell command to its standard output (the shared runner when null).
  std::function<Result<std::string>(const std::string&)> powershell;
  // Announces a group-policy change (RtlPublishWnfStateData when null).
  std::function<void()> publishGroupPolicyChange;
  std::function<Result<std::uint64_t>(std::string_view alias)> getLuid;                // GetLuid when null
  std::function<Result<std::array<std::uint8_t, 16>>(std::uint64_t luid)> luidToGuid;  // the IP helper's
  Clock* clock = nullptr;  // the system clock when null
  std::string deviceName = "qntunnel";
};

// Also removes the rules that an earlier run may have left under the fixed identifiers.
std::shared_ptr<DNSManager> NewDNSManager(DNSManagerOptions options);

}  // namespace qn::wireguard
