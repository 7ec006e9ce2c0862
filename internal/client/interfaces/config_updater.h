// The tunnel manager as the peer-connectivity clients see it.
#pragma once

#include <cstdint>

#include "internal/ip/addr.h"
#include "internal/util/errors/error.h"
#include "internal/util/types/uuid.h"

namespace qn::interfaces {

// Endpoint priorities: the highest one of a peer wins.
inline constexpr std::uint8_t kPriorityRelay = 1;
inline constexpr std::uint8_t kPriorityBroker = 3;

class ConfigUpdater {
 public:
  virtual ~ConfigUpdater() = default;
  // Permits inbound UDP to that local port on the tunnel interface.
  virtual void AllowUDPPort(std::uint16_t port) = 0;
  // Withdraws that permit.
  virtual void ClearUDPPort(std::uint16_t port) = 0;
  // Removes a candidate endpoint of a peer.
  virtual void DeletePeerAddress(const Uuid& peer, const ip::Addr& address, std::uint16_t port) = 0;
  // Whether the tunnel device has been configured.
  virtual bool IsTunnelRunning() = 0;
  // Adds a candidate endpoint.
  virtual Status UpdatePeerAddress(const Uuid& peer, const ip::Addr& address, std::uint16_t port,
                                   std::uint8_t priority) = 0;
};

}  // namespace qn::interfaces
