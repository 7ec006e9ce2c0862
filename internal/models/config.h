// The configuration records the control plane sends and the subsystems apply, with the small
// enumerations they use. Plain values: their only behaviour is their JSON form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "internal/util/errors/error.h"
#include "internal/util/json/codec.h"
#include "internal/util/types/time.h"
#include "internal/util/types/uuid.h"

namespace qn::models {

enum class AuthMode : std::uint8_t {
  Unset = 0,
  Asset = 1,  // client identifier and authentication secret
  User = 2,   // e-mail address and optional domain
};
inline constexpr AuthMode AuthModeAsset = AuthMode::Asset;
inline constexpr AuthMode AuthModeUser = AuthMode::User;

// The NAT class the broker assigns; 0 until a classification succeeded.
using NatType = std::uint8_t;
using UserLogoutAggressivityLevel = std::int64_t;
using ClientAutologinAggressivityLevel = std::int64_t;
// Kind of a user sign-in request; always sent empty.
using AuthType = std::string;
// The broker state reported to the control plane.
using ConnectionState = std::string;
// State of the Windows DNS Server role.
using WindowsDNSState = std::string;
inline constexpr const char* kWindowsDNSStateUninstalled = "uninstalled";
inline constexpr const char* kWindowsDNSStateRunning = "running";
inline constexpr const char* kWindowsDNSStateStopped = "stopped";
inline constexpr const char* kWindowsDNSStateUnknown = "unknown";
// 0 when every name-resolution rule written since the last clear is in force, 1 while one is not.
using SplitDnsStatus = std::uint64_t;

// Written as its name; read in any letter case, "warn" included.
enum class LogLevel : std::uint32_t {
  Panic = 0,
  Fatal = 1,
  Error = 2,
  Warning = 3,
  Info = 4,
  Debug = 5,
  Trace = 6,
};
// The level's name, or nullopt outside 0 to 6.
std::optional<std::string> LogLevelName(LogLevel level);
std::optional<LogLevel> ParseLogLevel(std::string_view name);

struct ClientSecurityConfig {
  UserLogoutAggressivityLevel UserLogoutAggressivity = 0;
  ClientAutologinAggressivityLevel ClientAutologinAggressivity = 0;
  static constexpr auto JsonFields() {
    using json::F;
    using json::kOmitEmpty;
    return std::tuple{F("UserLogoutAggressivity", &ClientSecurityConfig::UserLogoutAggressivity, kOmitEmpty),
                      F("ClientAutologinAggressivity", &ClientSecurityConfig::ClientAutologinAggressivity, kOmitEmpty)};
  }
  friend bool operator==(const ClientSecurityConfig&, const ClientSecurityConfig&) = default;
};

struct DNSServerConfig {
  std::string DNSServer;      // the server's address
  bool ExcludeHosts = false;  // host entries are not applied for this server
  std::string Domains;        // comma-separated
  static constexpr auto JsonFields() {
    using json::F;
    return std::tuple{F("dns_server", &DNSServerConfig::DNSServer), F("exclude_hosts", &DNSServerConfig::ExcludeHosts),
                      F("domains", &DNSServerConfig::Domains)};
  }
  friend bool operator==(const DNSServerConfig&, const DNSServerConfig&) = default;
};

struct ClientNetworkConfig {
  std::vector<DNSServerConfig> DNSServers;
  bool ReverseSubnetRouting = false;
  static constexpr auto JsonFields() {
    using json::F;
    using json::kOmitEmpty;
    return std::tuple{F("DNSServers", &ClientNetworkConfig::DNSServers, kOmitEmpty),
                      F("ReverseSubnetRouting", &ClientNetworkConfig::ReverseSubnetRouting, kOmitEmpty)};
  }
  friend bool operator==(const ClientNetworkConfig&, const ClientNetworkConfig&) = default;
};

struct PeerConfig {
  Uuid Id;
  bool IsAsset = false;
  std::string Hostname;
  std::string PubKey;      // 32 bytes in standard base64
  std::string AllowedIps;  // comma list: the tunnel address first, then the networks offered
  std::string Endpoint;    // the endpoint address currently applied
  std::uint16_t Port = 0;  // the endpoint port currently applied
  models::NatType NatType = 0;
  bool Updated = false;
  static constexpr auto JsonFields() {
    using json::F;
    using json::kOmitEmpty;
    return std::tuple{F("Id", &PeerConfig::Id),
                      F("IsAsset", &PeerConfig::IsAsset, kOmitEmpty),
                      F("Hostname", &PeerConfig::Hostname, kOmitEmpty),
                      F("PubKey", &PeerConfig::PubKey, kOmitEmpty),
                      F("AllowedIps", &PeerConfig::AllowedIps, kOmitEmpty),
                      F("Endpoint", &PeerConfig::Endpoint, kOmitEmpty),
                      F("Port", &PeerConfig::Port, kOmitEmpty),
                      F("NatType", &PeerConfig::NatType, kOmitEmpty),
                      F("Updated", &PeerConfig::Updated, kOmitEmpty)};
  }
  friend bool operator==(const PeerConfig&, const PeerConfig&) = default;
};

// The peer's tunnel address: the first element of its allowed IPs as written, an address
// alone or with a host prefix ("/32", "/128"), which is taken off. Anything else there (a
// network, no address at all) is an error that names the peer.
Result<std::string> PeerTunnelAddress(const PeerConfig& peer);

struct LocalServiceConfig {
  std::string PortRange;  // one port, or two joined by ":"
  std::string Protocol;   // "tcp", "udp", "icmp" or "all"
  static constexpr auto JsonFields() {
    using json::F;
    return std::tuple{F("port_range", &LocalServiceConfig::PortRange, json::kOmitEmpty),
                      F("protocol", &LocalServiceConfig::Protocol)};
  }
  friend bool operator==(const LocalServiceConfig&, const LocalServiceConfig&) = default;
};

struct SubnetServiceConfig {
  LocalServiceConfig LocalService;
  std::string Network;
  bool NoNat = false;
  static constexpr auto JsonFields() {
    using json::F;
    return std::tuple{json::Embed(&SubnetServiceConfig::LocalService), F("network", &SubnetServiceConfig::Network),
                      F("no_nat", &SubnetServiceConfig::NoNat, json::kOmitEmpty)};
  }
  friend bool operator==(const SubnetServiceConfig&, const SubnetServiceConfig&) = default;
};

struct ExternalServiceConfig {
  LocalServiceConfig LocalService;
  std::string ExternalIP;
  std::string IPAddress;
  std::string Hostname;
  static constexpr auto JsonFields() {
    using json::F;
    return std::tuple{json::Embed(&ExternalServiceConfig::LocalService),
                      F("external_ip", &ExternalServiceConfig::ExternalIP),
                      F("ip_address", &ExternalServiceConfig::IPAddress),
                      F("hostname", &ExternalServiceConfig::Hostname)};
  }
  friend bool operator==(const ExternalServiceConfig&, const ExternalServiceConfig&) = default;
};

struct PolicyConfig {
  Uuid Id;
  std::vector<Uuid> PeerIDs;
  std::vector<LocalServiceConfig> LocalServices;
  std::vector<SubnetServiceConfig> SubnetServices;
  std::vector<ExternalServiceConfig> ExternalServices;
  static constexpr auto JsonFields() {
    using json::F;
    using json::kOmitEmpty;
    return std::tuple{F("id", &PolicyConfig::Id), F("peer_ids", &PolicyConfig::PeerIDs, kOmitEmpty),
                      F("local_services", &PolicyConfig::LocalServices, kOmitEmpty),
                      F("subnet_services", &PolicyConfig::SubnetServices, kOmitEmpty),
                      F("external_services", &PolicyConfig::ExternalServices, kOmitEmpty)};
  }
  friend bool operator==(const PolicyConfig&, const PolicyConfig&) = default;
};

struct HostConfig {
  std::vector<std::string> DNSNames;
  std::string IpAddress;  // the address the names resolve to
  static constexpr auto JsonFields() {
    using json::F;
    return std::tuple{F("DNSNames", &HostConfig::DNSNames), F("IpAddress", &HostConfig::IpAddress)};
  }
  friend bool operator==(const HostConfig&, const HostConfig&) = default;
};

struct DNSProviderConfig {
  std::string Network;
  std::vector<HostConfig> Hosts;
  static constexpr auto JsonFields() {
    using json::F;
    using json::kOmitEmpty;
    return std::tuple{F("Network", &DNSProviderConfig::Network, kOmitEmpty),
                      F("Hosts", &DNSProviderConfig::Hosts, kOmitEmpty)};
  }
  friend bool operator==(const DNSProviderConfig&, const DNSProviderConfig&) = default;
};

struct ServerControlConfig {
  bool ExcludePortRanges = false;
  bool ConfigureScope = false;
  std::string Zones;  // comma list of zone names
  static constexpr auto JsonFields() {
    using json::F;
    return std::tuple{F("exclude_port_ranges", &ServerControlConfig::ExcludePortRanges),
                      F("configure_scope", &ServerControlConfig::ConfigureScope),
                      F("zones", &ServerControlConfig::Zones)};
  }
  friend bool operator==(const ServerControlConfig&, const ServerControlConfig&) = default;
};

// Also the "Logging" entry of the options file.
struct ClientLoggingConfig {
  models::LogLevel LogLevel = models::LogLevel::Panic;
  bool SendErrors = false;   // error upload on
  std::string SendErrorURI;  // full address of the error-upload endpoint
  static constexpr auto JsonFields() {
    using json::F;
    return std::tuple{F("log_level", &ClientLoggingConfig::LogLevel), F("send_errors", &ClientLoggingConfig::SendErrors),
                      F("send_error_uri", &ClientLoggingConfig::SendErrorURI, json::kOmitEmpty)};
  }
  friend bool operator==(const ClientLoggingConfig&, const ClientLoggingConfig&) = default;
};

struct ClientConfig {
  bool Enabled = false;  // false ends the connection lifetime
  bool Authenticated = false;
  std::string Hostname;
  std::string IpAddress;  // the tunnel address, IPv4 without prefix length
  std::uint16_t ListenPort = 0;
  bool PortFixated = false;
  std::int64_t Netmask = 0;  // prefix length of the tunnel network
  std::int64_t MTU = 0;
  std::string DNS;
  std::optional<ClientSecurityConfig> Security;
  std::optional<ClientNetworkConfig> Network;
  std::vector<std::optional<PolicyConfig>> Policies;
  std::vector<std::optional<PeerConfig>> Peers;
  std::vector<HostConfig> Hosts;
  std::optional<DNSProviderConfig> DNSProvider;
  std::optional<ClientLoggingConfig> Logging;
  std::optional<ServerControlConfig> ServerControl;
  bool Updated = false;
  bool ReportTracking = false;

  static constexpr auto JsonFields() {
    using json::F;
    using json::kOmitEmpty;
    return std::tuple{F("Enabled", &ClientConfig::Enabled, kOmitEmpty),
                      F("Authenticated", &ClientConfig::Authenticated, kOmitEmpty),
                      F("Hostname", &ClientConfig::Hostname, kOmitEmpty),
                      F("IpAddress", &ClientConfig::IpAddress, kOmitEmpty),
                      F("ListenPort", &ClientConfig::ListenPort, kOmitEmpty),
                      F("PortFixated", &ClientConfig::PortFixated, kOmitEmpty),
                      F("Netmask", &ClientConfig::Netmask, kOmitEmpty),
                      F("MTU", &ClientConfig::MTU, kOmitEmpty),
                      F("DNS", &ClientConfig::DNS, kOmitEmpty),
                      F("Security", &ClientConfig::Security, kOmitEmpty),
                      F("Network", &ClientConfig::Network, kOmitEmpty),
                      F("policies", &ClientConfig::Policies, kOmitEmpty),
                      F("Peers", &ClientConfig::Peers, kOmitEmpty),
                      F("Hosts", &ClientConfig::Hosts, kOmitEmpty),
                      F("DNSProvider", &ClientConfig::DNSProvider, kOmitEmpty),
                      F("Logging", &ClientConfig::Logging, kOmitEmpty),
                      F("ServerControl", &ClientConfig::ServerControl, kOmitEmpty),
                      F("Updated", &ClientConfig::Updated, kOmitEmpty),
                      F("ReportTracking", &ClientConfig::ReportTracking, kOmitEmpty)};
  }
  friend bool operator==(const ClientConfig&, const ClientConfig&) = default;
};

// The tunnel settings as the tunnel file carries them: the address a plain IP address without
// zone, the netmask a prefix length of that address, the MTU at most 65535 (0: the device's
// own). Text beyond these would add lines to that file; numbers beyond them would keep the
// tunnel service from ever starting.
Status CheckTunnelSettings(const ClientConfig& config);

struct BasicClientConfig {
  Uuid TenantID;
  std::string AuthSecret;  // a new authentication secret, or empty
  bool Enabled = false;
  std::uint16_t Port = 0;  // a fixed WireGuard port, 0 for none
  bool LogsRequested = false;
  bool ExcludePortRanges = false;
  static constexpr auto JsonFields() {
    using json::F;
    using json::kOmitEmpty;
    return std::tuple{F("TenantID", &BasicClientConfig::TenantID),
                      F("AuthSecret", &BasicClientConfig::AuthSecret, json::kSecret),
                      F("Enabled", &BasicClientConfig::Enabled),
                      F("Port", &BasicClientConfig::Port),
                      F("LogsRequested", &BasicClientConfig::LogsRequested, kOmitEmpty),
                      F("exclude_port_ranges", &BasicClientConfig::ExcludePortRanges, kOmitEmpty)};
  }
  friend bool operator==(const BasicClientConfig&, const BasicClientConfig&) = default;
};

// Each value is "host:port", reached with TLS.
struct ServerUris {
  std::string BrokerUrl;
  std::string RelayUrl;
  std::vector<std::string> RelayUrls;
  std::string LoggingUrl;
  static constexpr auto JsonFields() {
    using json::F;
    return std::tuple{F("BrokerUrl", &ServerUris::BrokerUrl), F("RelayUrl", &ServerUris::RelayUrl),
                      F("RelayUrls", &ServerUris::RelayUrls), F("LoggingUrl", &ServerUris::LoggingUrl)};
  }
  friend bool operator==(const ServerUris&, const ServerUris&) = default;
};

// The relays to use: the list when it is not empty, else the single address (none when that
// is empty too).
std::vector<std::string> RelayAddresses(const ServerUris& uris);

struct ClientCertificate {
  Uuid ClientID;
  Uuid TenantID;
  std::string Certificate;  // PEM
  std::string Key;          // PEM private key: memory only, never logged
  Time Expiration;
  static constexpr auto JsonFields() {
    using json::F;
    return std::tuple{F("client_id", &ClientCertificate::ClientID), F("tenant_id", &ClientCertificate::TenantID),
                      F("cert", &ClientCertificate::Certificate), F("key", &ClientCertificate::Key, json::kSecret),
                      F("expiration", &ClientCertificate::Expiration)};
  }
  friend bool operator==(const ClientCertificate&, const ClientCertificate&) = default;
};

struct ErrorResponse {
  Uuid ID;
  std::string Message;
  static constexpr auto JsonFields() {
    using json::F;
    return std::tuple{F("id", &ErrorResponse::ID), F("message", &ErrorResponse::Message)};
  }
  friend bool operator==(const ErrorResponse&, const ErrorResponse&) = default;
};

}  // namespace qn::models

namespace qn::json {
template <>
struct Codec<models::LogLevel> {
  static void Write(models::LogLevel l, Writer& w);
  static void Read(const Token& t, models::LogLevel& l, Reader& r);
  static bool IsEmpty(models::LogLevel l) { return static_cast<std::uint32_t>(l) == 0; }
};
}  // namespace qn::json
