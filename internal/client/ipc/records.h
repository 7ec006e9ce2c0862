// The records of the info pipe. The command pipe's records (Command, CommandMessage,
// ActiveConfig) are in pipe_records.h, included here so that one header gives all of them.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>

#include "internal/api/statistics.h"
#include "internal/client/interfaces/status.h"
#include "internal/client/ipc/pipe_records.h"
#include "internal/ip/addr.h"
#include "internal/models/config.h"
#include "internal/util/json/codec.h"
#include "internal/util/types/uuid.h"

namespace qn::ipc {

struct ClientInformation {
  models::AuthMode Mode = models::AuthMode::Unset;
  Uuid ClientID;
  std::string PublicIP;
  models::NatType NatType = 0;
  static constexpr auto JsonFields() {
    using json::F;
    return std::tuple{F("Mode", &ClientInformation::Mode), F("ClientID", &ClientInformation::ClientID),
                      F("PublicIP", &ClientInformation::PublicIP), F("NatType", &ClientInformation::NatType)};
  }
  friend bool operator==(const ClientInformation&, const ClientInformation&) = default;
};

// A UDP address; Zone is the IPv6 zone, usually empty.
struct UdpAddr {
  ip::Addr IP;
  std::int64_t Port = 0;
  std::string Zone;
  static constexpr auto JsonFields() {
    using json::F;
    return std::tuple{F("IP", &UdpAddr::IP), F("Port", &UdpAddr::Port), F("Zone", &UdpAddr::Zone)};
  }
  friend bool operator==(const UdpAddr&, const UdpAddr&) = default;
};

// What the info pipe carries.
struct Information {
  std::optional<models::ClientConfig> Config;
  // A peer without a current endpoint maps to null.
  std::map<Uuid, std::optional<UdpAddr>> PeerAddresses;
  std::optional<api::TunnelStatistics> TunnelStatistics;
  std::optional<interfaces::ClientStatus> Status;
  std::optional<ClientInformation> ClientInfo;
  static constexpr auto JsonFields() {
    using json::F;
    using json::kOmitEmpty;
    return std::tuple{F("Config", &Information::Config, kOmitEmpty),
                      F("PeerAddresses", &Information::PeerAddresses, kOmitEmpty),
                      F("TunnelStatistics", &Information::TunnelStatistics, kOmitEmpty),
                      F("Status", &Information::Status, kOmitEmpty),
                      F("ClientInfo", &Information::ClientInfo, kOmitEmpty)};
  }
  friend bool operator==(const Information&, const Information&) = default;
};

}  // namespace qn::ipc
