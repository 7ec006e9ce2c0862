/*
 * Fills the /update request body from a client configuration and the addresses the caller
 * gathered.
 */
#include "internal/brokerprotocol/peering.h"

#include "internal/ip/addr.h"

namespace qn::brokerprotocol {

PeeringRequest NewPeeringRequest(const models::ClientConfig& config, std::vector<models::Address> addresses) {
  PeeringRequest request;
  if (auto tunnel = ip::Addr::Parse(config.IpAddress); tunnel && tunnel->Zone().empty()) {
    request.TunnelIP = tunnel->String();
  }
  request.Addresses = std::move(addresses);
  for (const auto& peer : config.Peers) {
    if (!peer) continue;
    // The list is created at the first present record, so a configuration made only of absent
    // records still sends null.
    if (!request.Peers) request.Peers.emplace();
    request.Peers->push_back(peer->Id);
  }
  return request;
}

}  // namespace qn::brokerprotocol
