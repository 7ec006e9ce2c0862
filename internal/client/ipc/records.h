// The records of the two named pipes to the desktop program.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>

#include "internal/api/statistics.h"
#include "internal/client/interfaces/status.h"
#include "internal/ip/addr.h"
#include "internal/models/config.h"
#include "internal/util/json/codec.h"
#include "internal/util/types/uuid.h"

namespace qn::ipc {

enum class Command : std::int64_t {
  GetActiveConfig = 0,
  DisconnectClient = 1,
  SetUser = 2,
  Login = 3,
  Logout = 4,
  SendLogs = 5,
  InstallConfig = 6,
};

struct CommandMessage {
  ipc::Command Command = ipc::Command::GetActiveConfig;
  std::string Param;
  static constexpr auto JsonFields() {
    using json::F;
    return std::tuple{F("Command", &CommandMessage::Command), F("Param", &CommandMessage::Param)};
  }
  friend bool operator==(const CommandMessage&, const CommandMessage&) = default;
};

// The answer to GetActiveConfig.
struct ActiveConfig {
  std::string ConsoleURI;  // the web console's address
  models::AuthMode Mode = models::AuthMode::Unset;
  std::string Email;
  std::string Domain;
  static constexpr auto JsonFields() {
    using json::F;
    return std::tuple{F("ConsoleURI", &ActiveConfig::ConsoleURI), F("Mode", &ActiveConfig::Mode),
                      F("Email", &ActiveConfig::Email), F("Domain", &ActiveConfig::Domain)};
  }
  friend bool operator==(const ActiveConfig&, const ActiveConfig&) = default;
};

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
