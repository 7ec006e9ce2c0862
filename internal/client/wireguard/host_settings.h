// What the tunnel manager needs of the host settings around the tunnel and of the
// statistics store. The DNS manager, firewall and router implement these.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/api/statistics.h"
#include "internal/client/firewall/firewall.h"
#include "internal/client/routing/router.h"
#include "internal/client/statistics/statistics.h"
#include "internal/ip/addr.h"
#include "internal/models/config.h"
#include "internal/models/device.h"
#include "internal/util/errors/error.h"
#include "internal/util/types/uuid.h"

namespace qn::wireguard {

class DNSManager {
 public:
  virtual ~DNSManager() = default;
  virtual Status ClearDNS() = 0;
  virtual Status ConfigureDNS(const models::ClientConfig& config) = 0;
  virtual std::optional<models::SplitDnsState> GetSplitDNSState() = 0;
};

// The firewall (no lock of its own: every call holds the manager's firewall lock) and the
// router (every call holds the manager's main lock).
using Firewall = firewall::Firewall;
using Router = routing::Router;

// The lifetime's statistics store, which the manager asks for the tunnel statistics.
using Statistics = statistics::Statistics;

}  // namespace qn::wireguard
