// IPv4 routes of the IP helper: the forward table, the adapters with their IPv4 settings, and
// adding and deleting a route on an interface LUID. On Windows these are GetIpForwardTable2,
// GetAdaptersAddresses, CreateIpForwardEntry2 and DeleteIpForwardEntry2; on Linux the main
// routing table through netlink, so routes are real routes of the (network namespace's) host.
#pragma once

#include <cstdint>
#include <vector>

#include "internal/ip/addr.h"
#include "internal/util/errors/error.h"

namespace qn::platform {

struct IpForwardRow {
  ip::Prefix destination;  // host bits as written
  ip::Addr nextHop;        // 0.0.0.0 for a route on the link
  std::uint64_t interfaceLuid = 0;
  std::uint32_t metric = 0;
  friend bool operator==(const IpForwardRow&, const IpForwardRow&) = default;
};

// The IPv4 forward table, in the system's order.
Result<std::vector<IpForwardRow>> GetIpForwardTable4();

// Adds the route on its interface. A route with the same destination, next hop and metric on
// that interface fails with kAlreadyExists; an interface that is gone with kNotFound. A new
// route goes before an existing one of equal destination and cost.
Status CreateIpForwardEntry4(const IpForwardRow& route);
// Deletes the route that matches destination, next hop, metric and interface; a route that
// is not there fails with kNotFound.
Status DeleteIpForwardEntry4(const IpForwardRow& route);

inline constexpr std::uint32_t kIfOperStatusUp = 1;
inline constexpr std::uint32_t kAdapterFlagIpv4Enabled = 0x80;

// One adapter as GetAdaptersAddresses reports it for the IPv4 family, all interfaces included.
struct IpAdapterRow {
  std::uint64_t luid = 0;
  std::uint32_t ifType = 0;      // IANA type (ip_helper.h)
  std::uint32_t operStatus = 0;  // kIfOperStatusUp when up
  std::uint32_t flags = 0;       // kAdapterFlagIpv4Enabled among others
  std::uint32_t ipv4Metric = 0;  // the interface metric; Linux has none and reports 0
};

Result<std::vector<IpAdapterRow>> GetAdapters4();

}  // namespace qn::platform
