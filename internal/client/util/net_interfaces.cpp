/*
 * Turns the platform's interface records into the device model and finds an interface's TCP/IP
 * registry key. FromNetInterfaces keeps interfaces that are up and not excluded, FromNetInterface
 * copies each one with its addresses, and InterfacesToAddresses flattens those into a sorted list
 * of usable addresses. OpenTCPIPKeyByTunDevice goes alias to LUID (GetLuid), LUID to GUID, then
 * GUID text (GuidRegistryText) to a registry path.
 */
#include "internal/client/util/net_interfaces.h"

#include <algorithm>

#include <fmt/format.h>

#include "internal/ip/ip_array.h"

namespace qn::clientutil {

// With equal bit values, FromNetInterface can copy Flags unchanged, with no mapping between the
// two flag sets.
static_assert(platform::kIfFlagUp == models::kFlagUp && platform::kIfFlagBroadcast == models::kFlagBroadcast &&
              platform::kIfFlagLoopback == models::kFlagLoopback &&
              platform::kIfFlagPointToPoint == models::kFlagPointToPoint &&
              platform::kIfFlagMulticast == models::kFlagMulticast && platform::kIfFlagRunning == models::kFlagRunning);

namespace {
// The trailing backslash lets the GUID text be appended directly as the subkey name.
constexpr std::string_view kTcpipInterfaces = "SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces\\";
}

// Scans a freshly fetched table on each call and returns the first row whose alias matches
// exactly; a failure to fetch the table is passed on as is.
Result<std::uint64_t> GetLuid(std::string_view alias) {
  auto table = platform::GetInterfaceTable();
  if (!table) return table.error();
  for (const auto& row : *table) {
    if (row.Alias == alias) return row.Luid;
  }
  return Error(fmt::format("no interface with name {} found", alias), ErrorKind::kNotFound);
}

std::string GuidRegistryText(const std::array<std::uint8_t, 16>& g) {
  std::string out = "{";
  for (std::size_t i = 0; i < g.size(); ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 digit groups; bytes are printed in
    // array order, so 00 11 … FF gives {00112233-4455-6677-8899-AABBCCDDEEFF}.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += fmt::format("{:02X}", g[i]);
  }
  return out + "}";
}

Result<platform::RegistryKey> OpenTCPIPKeyByTunDevice(std::string_view alias, const platform::Registry& hive) {
  auto luid = GetLuid(alias);
  if (!luid) return luid.error();
  auto guid = platform::InterfaceLuidToGuid(*luid);
  if (!guid) return guid.error();
  // The hive's own error, for example for a key that does not exist, reaches the caller unchanged.
  return hive.OpenKey(std::string(kTcpipInterfaces) + GuidRegistryText(*guid), platform::RegistryAccess::kReadWrite);
}

Result<platform::RegistryKey> OpenTCPIPKeyByTunDevice(std::string_view alias) {
  return OpenTCPIPKeyByTunDevice(alias, platform::LocalMachine());
}

models::Interface FromNetInterface(const platform::NetInterface& ni) {
  models::Interface out;
  out.Index = ni.Index;
  out.MTU = ni.MTU;
  out.Name = ni.Name;
  // An empty hardware address leaves the field unset, not an empty value.
  if (!ni.HardwareAddr.empty()) out.HardwareAddr = Bytes(ni.HardwareAddr.begin(), ni.HardwareAddr.end());
  out.Flags = ni.Flags;
  // A failed listing and an empty one both leave Addresses unset, so later code must check it
  // before use.
  if (ni.Addrs.ok() && !ni.Addrs->empty()) {
    std::vector<models::Address> list;
    for (const auto& text : *ni.Addrs) list.push_back(models::TranslateAddress(text));
    out.Addresses = std::move(list);
  }
  return out;
}

std::vector<models::Interface> FromNetInterfaces(const std::vector<platform::NetInterface>& netInterfaces,
                                                 const std::vector<std::string>& excludedNames) {
  std::vector<models::Interface> out;
  for (const auto& ni : netInterfaces) {
    if (!(ni.Flags & platform::kIfFlagUp)) continue;
    // Exact, case-sensitive match: excluding "qntunnel" keeps "QNTUNNEL".
    if (std::find(excludedNames.begin(), excludedNames.end(), ni.Name) != excludedNames.end()) continue;
    out.push_back(FromNetInterface(ni));
  }
  return out;
}

std::vector<models::Address> InterfacesToAddresses(const std::vector<models::Interface>& interfaces) {
  std::vector<models::Address> out;
  for (const auto& i : interfaces) {
    if (!i.Addresses) continue;
    for (const auto& a : *i.Addresses) {
      // An address text that did not parse carries no IP: nothing a peer could use.
      if (!a.IP.IsValid()) continue;
      // Tests run on the unmapped form, but the original address a is what gets kept.
      ip::Addr u = a.IP.Unmap();
      if (u.IsLoopback() || u.IsMulticast() || u.IsInterfaceLocalMulticast() || u.IsLinkLocalMulticast() ||
          u.IsLinkLocalUnicast()) {
        continue;
      }
      out.push_back(a);
    }
  }
  std::sort(out.begin(), out.end(), ip::ByIp{});
  return out;
}

}  // namespace qn::clientutil
