// The statistics store as the peer-connectivity clients see it.
#pragma once

#include <cstdint>

#include "internal/api/statistics.h"
#include "internal/util/types/uuid.h"

namespace qn::interfaces {

class StatisticUpdater {
 public:
  virtual ~StatisticUpdater() = default;
  // Ping results of a peer: average and jitter in microseconds, loss in percent.
  virtual void UpdatePingJitter(const Uuid& peer, std::uint64_t average, std::uint64_t jitter,
                                std::uint64_t loss) = 0;
  // The state of one relay.
  virtual void UpdateRelayStatus(const api::RelayStatus& status) = 0;
  // Whether the UDP relay channel is in use.
  virtual void UpdateUdpRelay(bool inUse) = 0;
};

}  // namespace qn::interfaces
