/*
 * Implements log-level names with their JSON codec, tunnel-setting checks, a peer's tunnel address
 * and the relay list. One name table, indexed by the enum value, serves both LogLevelName and
 * ParseLogLevel.
 */
#include "internal/models/config.h"

#include <array>

#include <fmt/format.h>

#include "internal/ip/addr.h"

namespace qn::models {
namespace {

// Indexed by LogLevel's numeric value, so the order must follow the enum.
constexpr std::array<const char*, 7> kLevelNames = {"panic", "fatal", "error", "warning", "info", "debug", "trace"};

}  // namespace

std::optional<std::string> LogLevelName(LogLevel level) {
  auto n = static_cast<std::uint32_t>(level);
  if (n >= kLevelNames.size()) return std::nullopt;
  return kLevelNames[n];
}

std::optional<LogLevel> ParseLogLevel(std::string_view name) {
  for (std::size_t i = 0; i < kLevelNames.size(); ++i) {
    if (json::detail::iequals(name, kLevelNames[i])) return static_cast<LogLevel>(i);
  }
  // "warn" is accepted on read only; writing always gives "warning".
  if (json::detail::iequals(name, "warn")) return LogLevel::Warning;
  return std::nullopt;
}

Status CheckTunnelSettings(const ClientConfig& config) {
  auto address = ip::Addr::Parse(config.IpAddress);
  if (!address || !address->Zone().empty()) {
    return Error("invalid ip address configured", ErrorKind::kInvalidArgument);
  }
  // The limit is 32 for IPv4 and 128 for IPv6, following the parsed family.
  if (config.Netmask < 0 || config.Netmask > address->BitLen()) {
    return Error(fmt::format("invalid netmask configured: {}", config.Netmask), ErrorKind::kInvalidArgument);
  }
  if (config.MTU < 0 || config.MTU > 65535) {
    return Error(fmt::format("invalid MTU configured: {}", config.MTU), ErrorKind::kInvalidArgument);
  }
  return Ok();
}

Result<std::string> PeerTunnelAddress(const PeerConfig& peer) {
  std::string_view first = std::string_view(peer.AllowedIps).substr(0, peer.AllowedIps.find(','));
  auto slash = first.find('/');
  std::string_view address = first.substr(0, slash);
  if (auto a = ip::Addr::Parse(address)) {
    if (slash == std::string_view::npos) return std::string(address);
    if (auto p = ip::Prefix::Parse(first); p && p->bits == a->BitLen()) return std::string(address);
  }
  return Error(fmt::format("peer {}: tunnel address \"{}\" is not an address (a prefix must be /32 or /128)",
                           peer.Id.String(), first),
               ErrorKind::kInvalidArgument);
}

std::vector<std::string> RelayAddresses(const ServerUris& uris) {
  if (!uris.RelayUrls.empty()) return uris.RelayUrls;
  if (uris.RelayUrl.empty()) return {};
  return {uris.RelayUrl};
}

}  // namespace qn::models

namespace qn::json {

void Codec<models::LogLevel>::Write(models::LogLevel l, Writer& w) {
  auto name = models::LogLevelName(l);
  if (!name) {
    // A value outside 0 to 6 fails the writer instead of being written as a number.
    return w.Fail("log level " + std::to_string(static_cast<std::uint32_t>(l)) + " has no name");
  }
  w.String(*name);
}

void Codec<models::LogLevel>::Read(const Token& t, models::LogLevel& l, Reader& r) {
  const std::string* text = r.Text(t, "a log level");
  if (text == nullptr) return;
  auto level = models::ParseLogLevel(*text);
  // The text itself stays out of the message: decode errors never echo their input.
  if (!level) return r.Fail("not a log level name");
  l = *level;
}

}  // namespace qn::json
