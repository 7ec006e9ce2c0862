// The statistics store of one connection lifetime: the WireGuard counters of each peer, the
// ping metrics the peer ping server measured, and the state of each relay connection. The
// tunnel manager asks it for the tunnel statistics; the broker and relay clients feed it as
// their StatisticUpdater. It is the one store all of them share.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/api/statistics.h"
#include "internal/client/interfaces/statistic_updater.h"
#include "internal/platform/clock.h"
#include "internal/platform/wireguard_device.h"
#include "internal/util/errors/error.h"
#include "internal/util/types/uuid.h"

namespace qn::statistics {

class Statistics : public interfaces::StatisticUpdater {
 public:
  // One record for the tunnel device (none when it does not exist), with every device peer
  // whose key the map names (base64 public key to peer identifier). Each stored ping sample
  // is reported once. Called by the tunnel manager, which holds none of its locks meanwhile.
  virtual Result<std::vector<api::TunnelStatistics>> GetTunnelStatistics(
      const std::map<std::string, Uuid>& peers) = 0;
};

// An empty store reading the device through the given control; clock (the system clock when
// null) dates the ping samples.
std::shared_ptr<Statistics> New(std::shared_ptr<platform::WireGuardControl> device, Clock* clock = nullptr);

}  // namespace qn::statistics
