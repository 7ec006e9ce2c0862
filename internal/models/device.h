// The device report and the records that travel with it: host name, Windows Server and
// split-DNS state, broker state, and the interfaces sent to the broker.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/ip/addr.h"
#include "internal/models/conditions/conditions.h"
#include "internal/models/config.h"
#include "internal/util/errors/error.h"
#include "internal/util/json/codec.h"
#include "internal/util/types/base64.h"
#include "internal/util/types/uuid.h"

namespace qn::models {

// A host name. On the wire only the text of Name; read on its own it is validated.
struct DNSName {
  std::string Name;
  Uuid TenantID;
  Uuid ClientID;
  std::string ClientType;
  std::int64_t Order = 0;  // never in JSON
  friend bool operator==(const DNSName&, const DNSName&) = default;
};

// One of the fixed host names that must never be taken (compared exactly, case included).
bool IsReservedHostname(std::string_view name);
// The bad-request domain error (status 400) when the name is not a valid host name or is
// reserved; its text is "not a valid dns name: '<name>'" or "reserved host name: '<name>'".
Status ValidateDNSName(std::string_view name);

struct WindowsDNSInfo {
  WindowsDNSState State;
  std::string Zones;
  std::string ExcludedPortRange;
  static constexpr auto JsonFields() {
    using json::F;
    return std::tuple{F("state", &WindowsDNSInfo::State), F("zones", &WindowsDNSInfo::Zones),
                      F("excluded_port_range", &WindowsDNSInfo::ExcludedPortRange)};
  }
  friend bool operator==(const WindowsDNSInfo&, const WindowsDNSInfo&) = default;
};

struct WindowsServerInfo {
  Uuid ClientID;
  Uuid TenantID;
  WindowsDNSInfo DNS;
  static constexpr auto JsonFields() {
    using json::F;
    return std::tuple{F("client_id", &WindowsServerInfo::ClientID), F("tenant_id", &WindowsServerInfo::TenantID),
                      F("dns", &WindowsServerInfo::DNS)};
  }
  friend bool operator==(const WindowsServerInfo&, const WindowsServerInfo&) = default;
};

struct SplitDnsState {
  Uuid ClientID;
  Uuid TenantID;
  SplitDnsStatus Status = 0;
  std::string ActualPolicies;  // the rules seen
  bool IsGroupPolicy = false;
  static constexpr auto JsonFields() {
    using json::F;
    return std::tuple{F("client_id", &SplitDnsState::ClientID), F("tenant_id", &SplitDnsState::TenantID),
                      F("status", &SplitDnsState::Status), F("policies", &SplitDnsState::ActualPolicies),
                      F("is_group_policy", &SplitDnsState::IsGroupPolicy, json::kOmitEmpty)};
  }
  friend bool operator==(const SplitDnsState&, const SplitDnsState&) = default;
};

// The result of the NAT classification; memory only.
struct ClientTopology {
  std::uint16_t Port = 0;  // the external port the broker saw
  models::NatType NatType = 0;
  friend bool operator==(const ClientTopology&, const ClientTopology&) = default;
};

struct ClientBrokerStatus {
  Uuid ClientID;  // never in JSON
  Uuid TenantID;  // never in JSON
  std::string BrokerURL;
  ConnectionState State;
  std::string ErrorMessage;
  std::string CertificateIssuer;
  static constexpr auto JsonFields() {
    using json::F;
    using B = ClientBrokerStatus;
    return std::tuple{F("broker_url", &B::BrokerURL), F("state", &B::State), F("error_message", &B::ErrorMessage),
                      F("certificate_issuer", &B::CertificateIssuer)};
  }
  friend bool operator==(const ClientBrokerStatus&, const ClientBrokerStatus&) = default;
};

// A network: its address and mask (4 mask bytes for IPv4, 16 for IPv6).
struct IPNet {
  ip::Addr IP;
  Bytes Mask;
  static constexpr auto JsonFields() {
    using json::F;
    return std::tuple{F("IP", &IPNet::IP), F("Mask", &IPNet::Mask)};
  }
  friend bool operator==(const IPNet&, const IPNet&) = default;
};

struct Address {
  ip::Addr IP;
  std::optional<IPNet> Network;  // the containing network
  static constexpr auto JsonFields() {
    using json::F;
    return std::tuple{F("IP", &Address::IP), F("Network", &Address::Network)};
  }
  friend bool operator==(const Address&, const Address&) = default;
};

// "address/prefix" -> the address and its masked network; other text gives neither.
Address TranslateAddress(std::string_view cidr);

// Interface flags.
inline constexpr std::uint64_t kFlagUp = 1;
inline constexpr std::uint64_t kFlagBroadcast = 2;
inline constexpr std::uint64_t kFlagLoopback = 4;
inline constexpr std::uint64_t kFlagPointToPoint = 8;
inline constexpr std::uint64_t kFlagMulticast = 16;
inline constexpr std::uint64_t kFlagRunning = 32;

struct Interface {
  std::int64_t Index = 0;
  std::int64_t MTU = 0;
  std::string Name;
  std::optional<Bytes> HardwareAddr;  // null when it has none
  std::uint64_t Flags = 0;
  std::optional<std::vector<Address>> Addresses;  // null when none
  static constexpr auto JsonFields() {
    using json::F;
    return std::tuple{F("Index", &Interface::Index),
                      F("MTU", &Interface::MTU),
                      F("Name", &Interface::Name),
                      F("HardwareAddr", &Interface::HardwareAddr),
                      F("Flags", &Interface::Flags),
                      F("Addresses", &Interface::Addresses)};
  }
  friend bool operator==(const Interface&, const Interface&) = default;
};

struct ClassificationRequest {
  std::uint16_t Port = 0;
  std::vector<Interface> Interfaces;
  static constexpr auto JsonFields() {
    using json::F;
    return std::tuple{F("Port", &ClassificationRequest::Port), F("Interfaces", &ClassificationRequest::Interfaces)};
  }
  friend bool operator==(const ClassificationRequest&, const ClassificationRequest&) = default;
};

// The device report's own forms of two kinds of field: an address text ("a;b;") travels as
// the list ["a","b"] and an absent or empty list reads as ";"; the host name travels as plain
// text that is not validated.
struct AddressListForm {
  static void Write(const std::string& text, json::Writer& w);
  static void Read(const json::Token& t, std::string& text, json::Reader& r);
};
struct PlainHostnameForm {
  static void Write(const DNSName& n, json::Writer& w) { w.String(n.Name); }
  static void Read(const json::Token& t, DNSName& n, json::Reader& r);
};

// The device report. In memory the local addresses are texts of addresses each followed by
// ";" (compared as texts to detect a change); on the wire they are lists and stand first.
struct ClientInfo {
  conditions::ConditionRelevantClientInfo ConditionRelevantClientInfo;
  Uuid ClientID;
  Uuid TenantID;
  Uuid HostInfoID;
  Uuid HostID;
  DNSName Hostname;  // sent and read as plain text, never validated here
  std::string PubKey;
  std::string PublicIP;
  std::string V4IPs;
  std::string V6IPs;
  std::uint16_t Port = 0;
  models::NatType NatType = 0;
  std::string Virtualization;
  std::string City;
  double Latitude = 0;
  double Longitude = 0;
  std::string Version;
  std::uint32_t Uptime = 0;       // seconds of the current connection lifetime
  std::uint32_t LastUpdated = 0;  // not sent: the Uptime of the last host-facts refresh
  bool Updated = false;           // not sent: the report changed and is to be sent
  bool IgnoreHostname = false;    // not sent
  std::string SerialNumber;
  std::string Manufacturer;
  std::string Model;
  std::optional<models::WindowsServerInfo> WindowsServerInfo;
  std::optional<models::SplitDnsState> SplitDnsState;

  // The sent fields in wire order.
  static constexpr auto JsonFields() {
    using json::F;
    using json::kAlways;
    using json::kOmitEmpty;
    using json::Using;
    using C = ClientInfo;
    return std::tuple{F("v4_ips", &C::V4IPs, kAlways, Using<AddressListForm>{}),
                      F("v6_ips", &C::V6IPs, kAlways, Using<AddressListForm>{}),
                      json::Embed(&C::ConditionRelevantClientInfo),
                      F("client_id", &C::ClientID),
                      F("tenant_id", &C::TenantID),
                      F("host_info_id", &C::HostInfoID),
                      F("host_id", &C::HostID),
                      F("hostname", &C::Hostname, kAlways, Using<PlainHostnameForm>{}),
                      F("pub_key", &C::PubKey),
                      F("public_ip", &C::PublicIP),
                      F("port", &C::Port),
                      F("nat_type", &C::NatType),
                      F("virtualization", &C::Virtualization),
                      F("city", &C::City),
                      F("latitude", &C::Latitude),
                      F("longitude", &C::Longitude),
                      F("version", &C::Version),
                      F("uptime", &C::Uptime),
                      F("serial_number", &C::SerialNumber),
                      F("manufacturer", &C::Manufacturer),
                      F("model", &C::Model),
                      F("windows_server_info", &C::WindowsServerInfo, kOmitEmpty),
                      F("split_dns_state", &C::SplitDnsState, kOmitEmpty)};
  }
  friend bool operator==(const ClientInfo&, const ClientInfo&) = default;
};

// ";"-terminated address text <-> wire list.
std::vector<std::string> SplitAddressList(std::string_view text);
std::string JoinAddressList(const std::vector<std::string>& list);

}  // namespace qn::models

namespace qn::json {

template <>
struct Codec<models::DNSName> {
  static void Write(const models::DNSName& n, Writer& w) { w.String(n.Name); }
  // Validates the name: a record holding one fails to decode with the domain error's text.
  static void Read(const Token& t, models::DNSName& n, Reader& r);
  static bool IsEmpty(const models::DNSName& n) { return n.Name.empty(); }
};

// The address lists and the host name take their values from the answer even when their
// keys are absent.
template <>
struct Codec<models::ClientInfo> : RecordCodec<models::ClientInfo> {
  static void Read(const Token& t, models::ClientInfo& c, Reader& r) {
    c.V4IPs = ";";
    c.V6IPs = ";";
    c.Hostname.Name.clear();
    RecordCodec<models::ClientInfo>::Read(t, c, r);
  }
};

}  // namespace qn::json
