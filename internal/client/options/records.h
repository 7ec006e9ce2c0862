// The options file: one identity with its secret, tokens, control-plane address, logging
// settings and report hashes.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <tuple>

#include "internal/models/config.h"
#include "internal/util/json/codec.h"
#include "internal/util/types/base64.h"

namespace qn::options {

// One identity's record as read from and written to an options file; Mode starts Unset and
// AutoConnect false.
struct OptionsStruct {
  std::string TenantID;
  std::string ClientID;
  models::AuthMode Mode = models::AuthMode::Unset;
  std::string Email;
  std::string Domain;
  std::string AuthSecret;
  std::map<std::string, Bytes> HashStore;
  std::string RefreshToken;
  bool AutoConnect = false;
  models::ClientLoggingConfig Logging;
  std::string Api;
  // The tuple order is the key order of the saved file; TenantID is left out while empty, and the
  // two fields marked as secret are masked when the record is turned into a log line.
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
