// The status and error records shown to the desktop program.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "internal/util/json/codec.h"

namespace qn::interfaces {

// In JSON the number; any value outside the list prints as "status-error".
enum class StatusType : std::uint8_t {
  Error = 0,
  Disconnected = 1,
  Connecting = 2,
  Connected = 3,
  Authenticating = 4,
  Authenticated = 5,
};
std::string_view String(StatusType status);

// Names the option an error concerns.
using OptionField = std::string;
inline constexpr const char* kOptionFieldEmail = "email";

struct ClientError {
  std::string Message;
  OptionField Field;
  static constexpr auto JsonFields() {
    using json::F;
    return std::tuple{F("Message", &ClientError::Message), F("Field", &ClientError::Field, json::kOmitEmpty)};
  }
  friend bool operator==(const ClientError&, const ClientError&) = default;
};

struct ClientStatus {
  StatusType Status = StatusType::Error;
  std::string User;    // the signed-in user's e-mail address
  std::string Domain;  // the user's domain
  std::optional<ClientError> Error;
  std::string URL;  // the sign-in address while authenticating
  static constexpr auto JsonFields() {
    using json::F;
    return std::tuple{F("Status", &ClientStatus::Status), F("User", &ClientStatus::User),
                      F("Domain", &ClientStatus::Domain), F("Error", &ClientStatus::Error),
                      F("URL", &ClientStatus::URL)};
  }
  friend bool operator==(const ClientStatus&, const ClientStatus&) = default;
};

}  // namespace qn::interfaces
