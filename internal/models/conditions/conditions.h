// Posture records of the device report: security products, provider health, domain membership.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "internal/util/json/codec.h"
#include "internal/util/types/time.h"
#include "internal/util/types/uuid.h"

namespace qn::models::conditions {

struct WindowsSecurityProduct {
  Uuid TenantID;  // never in JSON
  Uuid ClientID;  // never in JSON
  std::string Type;  // "firewall", "antivirus" or "antispyware"
  std::string Guid;
  std::string Name;
  std::string SignedProductExe;
  std::string SignedReportingExe;
  std::uint32_t State = 0;  // the raw product state
  std::string ProductStatus;
  std::string SignatureStatus;
  Time Timestamp;
  static constexpr auto JsonFields() {
    using json::F;
    using P = WindowsSecurityProduct;
    return std::tuple{F("type", &P::Type),
                      F("guid", &P::Guid),
                      F("name", &P::Name),
                      F("signed_product_exe", &P::SignedProductExe),
                      F("signed_reporting_exe", &P::SignedReportingExe),
                      F("state", &P::State),
                      F("product_status", &P::ProductStatus),
                      F("signature_status", &P::SignatureStatus),
                      F("timestamp", &P::Timestamp)};
  }
  friend bool operator==(const WindowsSecurityProduct&, const WindowsSecurityProduct&) = default;
};

using WindowsSecurityProductList = std::vector<std::optional<WindowsSecurityProduct>>;

struct WindowsSecurityProviderHealth {
  Uuid TenantID;  // never in JSON
  Uuid ClientID;  // never in JSON
  std::string Firewall;
  std::string AutoUpdate;
  std::string AntiVirus;
  std::string AntiSpyware;
  std::string InternetSettings;
  std::string Uac;
  std::string SecurityCenterService;
  std::chrono::nanoseconds LastDuration{0};  // how long the reading took

  // SHA-256 of AntiVirus, AntiSpyware, Firewall, Uac and SecurityCenterService joined without
  // separators: the facts whose change is reported. AutoUpdate, InternetSettings and the
  // duration stay out so that a slower reading is no change.
  std::array<std::uint8_t, 32> Hash() const;

  static constexpr auto JsonFields() {
    using json::F;
    using H = WindowsSecurityProviderHealth;
    return std::tuple{F("firewall", &H::Firewall),
                      F("auto_update", &H::AutoUpdate),
                      F("anti_virus", &H::AntiVirus),
                      F("anti_spyware", &H::AntiSpyware),
                      F("internet_settings", &H::InternetSettings),
                      F("uac", &H::Uac),
                      F("security_center_service", &H::SecurityCenterService),
                      F("last_duration", &H::LastDuration)};
  }
  friend bool operator==(const WindowsSecurityProviderHealth&, const WindowsSecurityProviderHealth&) = default;
};

// "domain", "workgroup", "unjoined" or "unknown".
using WindowsDomainType = std::string;
inline constexpr const char* kWindowsDomainTypeDomain = "domain";
inline constexpr const char* kWindowsDomainTypeWorkgroup = "workgroup";
inline constexpr const char* kWindowsDomainTypeUnjoined = "unjoined";
inline constexpr const char* kWindowsDomainTypeUnknown = "unknown";

struct WindowsDomainInformation {
  Uuid TenantID;  // never in JSON
  Uuid ClientID;  // never in JSON
  WindowsDomainType Type;
  std::string Name;
  std::string Sid;
  static constexpr auto JsonFields() {
    using json::F;
    using D = WindowsDomainInformation;
    return std::tuple{F("type", &D::Type), F("name", &D::Name), F("sid", &D::Sid)};
  }
  friend bool operator==(const WindowsDomainInformation&, const WindowsDomainInformation&) = default;
};

// Declared with the posture but never filled nor sent, so it carries nothing yet.
struct WindowsFirewallProfile {
  static constexpr auto JsonFields() { return std::tuple{}; }
  friend bool operator==(const WindowsFirewallProfile&, const WindowsFirewallProfile&) = default;
};

// A date read from RFC 1123 text with a zone abbreviation; empty or unparsable text gives the
// zero time. Written in RFC 3339 like every other point in time.
struct Rfc1123Date {
  Time Value;
  friend bool operator==(const Rfc1123Date&, const Rfc1123Date&) = default;
};

// Declared with the posture but never filled nor sent.
struct WindowsUpdateHistory {
  Rfc1123Date Date;
  std::string Operation;
  std::string Status;
  std::string Title;
  static constexpr auto JsonFields() {
    using json::F;
    using U = WindowsUpdateHistory;
    return std::tuple{F("date", &U::Date), F("operation", &U::Operation), F("status", &U::Status),
                      F("title", &U::Title)};
  }
  friend bool operator==(const WindowsUpdateHistory&, const WindowsUpdateHistory&) = default;
};

struct WindowsClientInfo {
  WindowsSecurityProductList WindowsSecurityProducts;
  std::optional<conditions::WindowsSecurityProviderHealth> WindowsSecurityProviderHealth;
  std::optional<conditions::WindowsDomainInformation> WindowsDomainInformation;
  std::vector<WindowsFirewallProfile> WindowsFirewallProfiles;  // never filled, never sent
  std::vector<WindowsUpdateHistory> WindowsUpdateHistories;     // never filled, never sent
  static constexpr auto JsonFields() {
    using json::F;
    using json::kOmitEmpty;
    using W = WindowsClientInfo;
    return std::tuple{F("windows_security_products", &W::WindowsSecurityProducts, kOmitEmpty),
                      F("windows_security_provider_health", &W::WindowsSecurityProviderHealth, kOmitEmpty),
                      F("windows_domain_information", &W::WindowsDomainInformation, kOmitEmpty)};
  }
  friend bool operator==(const WindowsClientInfo&, const WindowsClientInfo&) = default;
};

struct ConditionRelevantClientInfo {
  std::string Country;
  std::string OS;
  std::string Platform;
  std::string PlatformVersion;
  std::string Architecture;
  std::string PublicIP;  // hidden on the wire by the report's own public address
  conditions::WindowsClientInfo WindowsClientInfo;
  static constexpr auto JsonFields() {
    using json::F;
    using C = ConditionRelevantClientInfo;
    return std::tuple{F("country", &C::Country),
                      F("os", &C::OS),
                      F("platform", &C::Platform),
                      F("platform_version", &C::PlatformVersion),
                      F("architecture", &C::Architecture),
                      F("public_ip", &C::PublicIP),
                      json::Embed(&C::WindowsClientInfo)};
  }
  friend bool operator==(const ConditionRelevantClientInfo&, const ConditionRelevantClientInfo&) = default;
};

}  // namespace qn::models::conditions

namespace qn::json {
template <>
struct Codec<models::conditions::Rfc1123Date> {
  static void Write(const models::conditions::Rfc1123Date& d, Writer& w) { Codec<Time>::Write(d.Value, w); }
  static void Read(const Token& t, models::conditions::Rfc1123Date& d, Reader& r);
  static bool IsEmpty(const models::conditions::Rfc1123Date&) { return false; }
};
}  // namespace qn::json
