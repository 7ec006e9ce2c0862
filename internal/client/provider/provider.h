// The optional services the control plane can switch on for a device: a small DNS server on
// UDP port 53 of the tunnel address that answers for the configuration's host names and
// resolves other names through the host's resolver (IPv4 only), and the control of the
// Windows DNS Server role through PowerShell (socket pool port exclusion, a client subnet, a
// zone scope per zone with the configured A records, and a query resolution policy).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/client/api/components.h"
#include "internal/client/interfaces/client_logger.h"
#include "internal/ip/addr.h"
#include "internal/util/errors/error.h"
#include "internal/util/ipc/scope.h"

namespace qn::provider {

inline constexpr const char* kHostsZone = "hosts.qn";
inline constexpr const char* kSubnetName = "QuenloftSubnet";
inline constexpr const char* kScopeName = "QuenloftScope";
inline constexpr const char* kPolicyName = "QuenloftPolicy";
inline constexpr const char* kExcludedPortRange = "51800-60000";

struct ProviderOptions {
  interfaces::ClientLogger* logger = nullptr;
  // One PowerShell command to its standard output (the shared runner when null).
  std::function<Result<std::string>(const std::string&)> powershell;
  // The host's resolver (LookupHost when null); it must end with the scope.
  std::function<Result<std::vector<ip::Addr>>(const Scope&, const std::string&)> resolve;
  std::uint16_t dnsPort = 53;
  // Of the DNS server's lookup limit and of its counts of repeated failures (the system clock when null).
  Clock* clock = nullptr;
};

std::shared_ptr<client::ServiceProvider> NewServiceProvider(ProviderOptions options);

}  // namespace qn::provider
