// What travels on the command pipe.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>

#include "internal/client/options/records.h"
#include "internal/util/json/codec.h"

namespace qn::ipc {

using Command = std::int64_t;
// The numbers as they travel in the "Command" field. ParseMessageFromUI switches on them and only
// logs any other number.
inline constexpr Command kGetActiveConfig = 0;
inline constexpr Command kDisconnectClient = 1;
inline constexpr Command kSetUser = 2;
inline constexpr Command kLogin = 3;
inline constexpr Command kLogout = 4;
inline constexpr Command kSendLogs = 5;
inline constexpr Command kInstallConfig = 6;

// Command_ goes out as "Command". Left at 0, kGetActiveConfig, when nothing decodes, which is why
// junk text is answered with the config.
struct CommandMessage {
  Command Command_ = 0;
  std::string Param;
  static constexpr auto JsonFields() {
    return std::tuple{json::F("Command", &CommandMessage::Command_), json::F("Param", &CommandMessage::Param)};
  }
};

// The reply to kGetActiveConfig, marshalled in field order, e.g.
// {"ConsoleURI":"…","Mode":0,"Email":"","Domain":""}.
struct ActiveConfig {
  std::string ConsoleURI;
  models::AuthMode Mode = models::AuthMode::Unset;
  std::string Email;
  std::string Domain;
  static constexpr auto JsonFields() {
    return std::tuple{json::F("ConsoleURI", &ActiveConfig::ConsoleURI), json::F("Mode", &ActiveConfig::Mode),
                      json::F("Email", &ActiveConfig::Email), json::F("Domain", &ActiveConfig::Domain)};
  }
};

}  // namespace qn::ipc
