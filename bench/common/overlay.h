// Client configurations of a large overlay, as a control plane sends them, for the
// benchmarks: the same seed always gives the same configuration.
#pragma once

#include <cstdint>
#include <string>

#include "internal/models/config.h"

namespace qn::bench {

// `peers` peers with distinct keys, identifiers and tunnel addresses (100.64.0.0/10); every
// tenth offers a /24 network of its own, every fifth is an asset. One access policy per 25 peers
// (services on the device, on a network behind it, outside), one host entry per 10 peers,
// DNS servers with their domains and a DNS provider zone.
models::ClientConfig OverlayConfig(int peers, std::uint64_t seed = 1);

// The same as the control plane's JSON text.
std::string OverlayConfigText(int peers, std::uint64_t seed = 1);

// The tunnel address of peer i of OverlayConfig (the first element of its AllowedIps).
std::string OverlayPeerAddress(int i);

}  // namespace qn::bench
