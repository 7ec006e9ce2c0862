// The options file: one identity with its secret, tokens, control-plane address, logging
// settings and report hashes.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <tuple>

#include "internal/util/json/codec.h"
#include "internal/util/types/base64.h"

namespace qn::options {

enum class AuthMode : std::uint8_t { kUnset = 0, kAsset = 1, kUser = 2 };

// A log level written as its name ("panic" 0 ... "trace" 6).
struct LogLevel {
  std::uint32_t value = 0;
  friend bool operator==(const LogLevel&, const LogLevel&) = default;
};

struct ClientLoggingConfig {
  LogLevel LogLevel_;
  bool SendErrors = false;
  std::string SendErrorURI;
  friend bool operator==(const ClientLoggingConfig&, const ClientLoggingConfig&) = default;
  static constexpr auto JsonFields() {
    return std::tuple{json::F("log_level", &ClientLoggingConfig::LogLevel_),
                      json::F("send_errors", &ClientLoggingConfig::SendErrors),
                      json::F("send_error_uri", &ClientLoggingConfig::SendErrorURI, json::kOmitEmpty)};
  }
};

struct OptionsStruct {
  std::string TenantID;
  std::string ClientID;
  AuthMode Mode = AuthMode::kUnset;
  std::string Email;
  std::string Domain;
  std::string AuthSecret;
  std::map<std::string, Bytes> HashStore;
  std::string RefreshToken;
  bool AutoConnect = false;
  ClientLoggingConfig Logging;
  std::string Api;
  static constexpr auto JsonFields() {
    return std::tuple{json::F("TenantID", &OptionsStruct::TenantID, json::kOmitEmpty),
                      json::F("ClientID", &OptionsStruct::ClientID),
                      json::F("Mode", &OptionsStruct::Mode),
                      json::F("Email", &OptionsStruct::Email),
                      json::F("Domain", &OptionsStruct::Domain),
                      json::F("AuthSecret", &OptionsStruct::AuthSecret, json::kSecret),
                      json::F("HashStore", &OptionsStruct::HashStore),
                      json::F("RefreshToken", &OptionsStruct::RefreshToken, json::kSecret),
                      json::F("AutoConnect", &OptionsStruct::AutoConnect),
                      json::F("Logging", &OptionsStruct::Logging),
                      json::F("Api", &OptionsStruct::Api)};
  }
};

}  // namespace qn::options

namespace qn::json {
template <>
struct Codec<options::LogLevel> {
  static void Encode(const options::LogLevel& v, Value& out, Context& ctx);
  static void Decode(const Value& in, options::LogLevel& v, Context& ctx);
  static bool IsEmpty(const options::LogLevel& v) { return v.value == 0; }
};
}  // namespace qn::json
