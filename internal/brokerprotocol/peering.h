// The body of the broker's "/update" request: the device's tunnel address, its usable local
// addresses and the peers of the applied configuration.
#pragma once

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "internal/models/config.h"
#include "internal/models/device.h"
#include "internal/util/json/codec.h"
#include "internal/util/types/uuid.h"

namespace qn::brokerprotocol {

struct PeeringRequest {
  std::string TunnelIP;  // empty when the configured address is not an IP address
  std::vector<models::Address> Addresses;
  std::optional<std::vector<Uuid>> Peers;  // null when the configuration has none
  static constexpr auto JsonFields() {
    using json::F;
    return std::tuple{F("TunnelIP", &PeeringRequest::TunnelIP), F("Addresses", &PeeringRequest::Addresses),
                      F("Peers", &PeeringRequest::Peers)};
  }
  friend bool operator==(const PeeringRequest&, const PeeringRequest&) = default;
};

// Peers in the configuration's order; an absent peer record names no peer.
PeeringRequest NewPeeringRequest(const models::ClientConfig& config, std::vector<models::Address> addresses);

}  // namespace qn::brokerprotocol
