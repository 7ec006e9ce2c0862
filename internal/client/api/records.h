// The records the control-plane client exchanges: the shared ones it includes, and its own
// authentication, heartbeat, registration and error-upload records.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "internal/api/statistics.h"
#include "internal/client/interfaces/status.h"
#include "internal/client/ipc/records.h"
#include "internal/models/adfs/adfs.h"
#include "internal/models/config.h"
#include "internal/models/device.h"
#include "internal/util/json/codec.h"
#include "internal/util/types/time.h"
#include "internal/util/types/uuid.h"

namespace qn::client {

// JsonFields pairs each member with its snake_case wire key; of the three, only auth_secret
// carries kSecret.
struct HeadlessAuthenticationRequest {
  std::string ClientID;
  std::string HostID;
  std::string AuthSecret;
  static constexpr auto JsonFields() {
    using json::F;
    return std::tuple{F("client_id", &HeadlessAuthenticationRequest::ClientID),
                      F("host_id", &HeadlessAuthenticationRequest::HostID),
                      F("auth_secret", &HeadlessAuthenticationRequest::AuthSecret, json::kSecret)};
  }
};

// PollAuthenticationResponse below is this same type. access_token is kSecret, while refresh_token
// is both kOmitEmpty and kSecret, so the two tokens are flagged differently.
struct HeadlessAuthenticationResponse {
  std::string AccessToken;
  std::string RefreshToken;
  static constexpr auto JsonFields() {
    using json::F;
    return std::tuple{F("access_token", &HeadlessAuthenticationResponse::AccessToken, json::kSecret),
                      F("refresh_token", &HeadlessAuthenticationResponse::RefreshToken,
                        json::kOmitEmpty | json::kSecret)};
  }
};

struct AuthenticationRequest {
  std::string ClientID, HostID, ApiKey, Email, Domain;
  std::string AuthType;
  std::string PartnerID, ApplicationID, ClientSecret, Issuer, ServiceAccountConfig, ServiceAccountUser,
      PurchaseIDToken;
  static constexpr auto JsonFields() {
    using json::F;
    using json::kOmitEmpty;
    using R = AuthenticationRequest;
    return std::tuple{F("client_id", &R::ClientID, kOmitEmpty), F("host_id", &R::HostID, kOmitEmpty),
                      F("api_key", &R::ApiKey, kOmitEmpty | json::kSecret), F("email", &R::Email, kOmitEmpty),
                      F("domain", &R::Domain, kOmitEmpty), F("auth_type", &R::AuthType),
                      F("partner_id", &R::PartnerID, kOmitEmpty), F("application_id", &R::ApplicationID, kOmitEmpty),
                      F("client_secret", &R::ClientSecret, kOmitEmpty | json::kSecret),
                      F("issuer", &R::Issuer, kOmitEmpty),
                      F("service_account_config", &R::ServiceAccountConfig, kOmitEmpty | json::kSecret),
                      F("service_account_user", &R::ServiceAccountUser, kOmitEmpty),
                      F("purchase_id_token", &R::PurchaseIDToken, kOmitEmpty | json::kSecret)};
  }
};

// authentication_session is the only kSecret field; the same key appears, also as kSecret, in
// PollAuthenticationRequest.
struct AuthenticationResponse {
  std::string AuthenticationURL, AuthenticationSession, UserCode;
  static constexpr auto JsonFields() {
    using json::F;
    using R = AuthenticationResponse;
    return std::tuple{F("authentication_url", &R::AuthenticationURL),
                      F("authentication_session", &R::AuthenticationSession, json::kSecret),
                      F("user_code", &R::UserCode)};
  }
};

struct PollAuthenticationRequest {
  std::string Email, AuthenticationSession;
  static constexpr auto JsonFields() {
    using json::F;
    return std::tuple{F("email", &PollAuthenticationRequest::Email),
                      F("authentication_session", &PollAuthenticationRequest::AuthenticationSession,
                        json::kSecret)};
  }
};

using PollAuthenticationResponse = HeadlessAuthenticationResponse;

// ID is typed Uuid, unlike the string identifiers of the other records; client_id is the only
// kOmitEmpty member.
struct PollAuthenticationErrorResponse {
  Uuid ID;
  std::string Message;
  std::string ClientID;
  static constexpr auto JsonFields() {
    using json::F;
    return std::tuple{F("id", &PollAuthenticationErrorResponse::ID),
                      F("message", &PollAuthenticationErrorResponse::Message),
                      F("client_id", &PollAuthenticationErrorResponse::ClientID, json::kOmitEmpty)};
  }
};

// Uses the same token keys and flags as HeadlessAuthenticationResponse, plus is_user, which starts
// false and is marked kOmitEmpty.
struct RefreshResponse {
  std::string AccessToken;
  std::string RefreshToken;
  bool IsUser = false;
  static constexpr auto JsonFields() {
    using json::F;
    return std::tuple{F("access_token", &RefreshResponse::AccessToken, json::kSecret),
                      F("refresh_token", &RefreshResponse::RefreshToken, json::kOmitEmpty | json::kSecret),
                      F("is_user", &RefreshResponse::IsUser, json::kOmitEmpty)};
  }
};

// The wire key is the capitalised "ID", unlike the snake_case keys elsewhere. createNewUserClient
// accepts an empty ID but refuses any non-empty one that is not a canonical UUID.
struct NewClientResponse {
  std::string ID;
  static constexpr auto JsonFields() { return std::tuple{json::F("ID", &NewClientResponse::ID)}; }
};

// flagsOf in requests.cpp copies these four booleans into HeartbeatFlags in this order, so a new
// flag has to be added in both places. All four start false.
struct HeartbeatResponse {
  bool ConfigChanged = false, LogsRequested = false, AdfsSendGroups = false, AdfsSyncGroups = false;
  static constexpr auto JsonFields() {
    using json::F;
    using R = HeartbeatResponse;
    return std::tuple{F("config_changed", &R::ConfigChanged), F("logs_requested", &R::LogsRequested),
                      F("adfs_send_groups", &R::AdfsSendGroups), F("adfs_sync_groups", &R::AdfsSyncGroups)};
  }
};

// Filled by getSyncGroupsData, which copies Users and Groups out to the caller only after a
// successful decode.
struct SyncGroupsData {
  std::vector<std::string> Users;
  std::vector<std::string> Groups;
  static constexpr auto JsonFields() {
    using json::F;
    return std::tuple{F("users", &SyncGroupsData::Users), F("groups", &SyncGroupsData::Groups)};
  }
};

// One queued error of the error upload.
struct ErrorRecord {
  // queueError fills these fields from the logged message and its std::source_location, and takes
  // Timestamp from rfc3339Local. sendErrors marshals a batch of these records as the upload body.
  std::string Msg;
  std::string File;
  // A signed 64-bit value holds any std::source_location::line() result.
  std::int64_t Line = 0;
  std::string Func;
  std::string Timestamp;  // RFC 3339 with the local offset
  static constexpr auto JsonFields() {
    using json::F;
    return std::tuple{F("msg", &ErrorRecord::Msg), F("file", &ErrorRecord::File), F("line", &ErrorRecord::Line),
                      F("func", &ErrorRecord::Func), F("timestamp", &ErrorRecord::Timestamp)};
  }
};

}  // namespace qn::client
