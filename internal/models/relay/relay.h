// The JSON body of the relay upgrade request.
#pragma once

#include <string>
#include <tuple>
#include <vector>

#include "internal/util/json/codec.h"

namespace qn::models::relay {

using Capability = std::string;
inline constexpr const char* kCapabilityUdpRelay = "udp-relay";

struct Request {
  std::vector<Capability> Capabilities;
  static constexpr auto JsonFields() {
    return std::tuple{json::F("capabilities", &Request::Capabilities, json::kOmitEmpty)};
  }
  friend bool operator==(const Request&, const Request&) = default;
};

}  // namespace qn::models::relay
