/*
 * Builds the interface table and the address list from the kernel's view of the host.
 * GetInterfaceTable walks if_nameindex and fills each row from sysfs through readRow.
 * InterfaceLuidToGuid reads that table again to check a LUID before deriving a GUID from it.
 * ListNetInterfaces merges getifaddrs entries by interface name. LUIDs are built from type and
 * index, so they and the GUIDs made from them change when an interface comes back under another
 * index. Sysfs files that are missing or unreadable give zeros or empty fields, not errors.
 */
#include "internal/platform/ip_helper.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if_arp.h>
#include <netpacket/packet.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <map>
#include <optional>
#include <string_view>

namespace qn::platform {
namespace {

const std::string kSysNet = "/sys/class/net/";

std::optional<std::string> readLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  if (!in || !std::getline(in, line)) return std::nullopt;
  return line;
}

// A missing file and text that stoull rejects both give 0, so one bad file zeroes a field instead
// of failing the whole table.
std::uint64_t readNumber(const std::string& path) {
  auto line = readLine(path);
  if (!line) return 0;
  try {
    return std::stoull(*line);
  } catch (...) {
    return 0;
  }
}

// Maps the ARPHRD link type from sysfs "type" to the IANA numbers of InterfaceRow; unlisted types
// become kIfTypeOther. It never returns 0, so the type bits of every built LUID are nonzero.
std::uint32_t ianaType(std::uint64_t arphrd) {
  switch (arphrd) {
    case ARPHRD_ETHER:
      return kIfTypeEthernet;
    case ARPHRD_LOOPBACK:
      return kIfTypeSoftwareLoopback;
    case ARPHRD_NONE:  // tun and WireGuard devices
      return kIfTypePropVirtual;
    case ARPHRD_SIT:
    case ARPHRD_TUNNEL:
    case ARPHRD_TUNNEL6:
      return kIfTypeTunnel;
    default:
      return kIfTypeOther;
  }
}

// Takes two hex digits, then skips them and the separator. "aa:bb:cc:dd:ee:ff" gives six bytes,
// and the last step removes only the two characters left. std::stoul throws on non-hex text, and
// readRow catches that.
std::vector<std::uint8_t> parseMac(std::string_view text) {
  std::vector<std::uint8_t> out;
  bool nonzero = false;
  while (text.size() >= 2) {
    auto v = static_cast<std::uint8_t>(std::stoul(std::string(text.substr(0, 2)), nullptr, 16));
    nonzero = nonzero || v != 0;
    out.push_back(v);
    text.remove_prefix(std::min<std::size_t>(3, text.size()));
  }
  if (!nonzero) out.clear();  // loopback and tunnels report zeros: no hardware address
  return out;
}

// Fills one row from /sys/class/net/<name>/. The name serves as both alias and description.
InterfaceRow readRow(const std::string& name, std::uint32_t index) {
  std::string dir = kSysNet + name + "/";
  InterfaceRow r;
  r.Index = index;
  r.Alias = name;
  r.Description = name;
  r.Type = ianaType(readNumber(dir + "type"));
  r.Mtu = static_cast<std::uint32_t>(readNumber(dir + "mtu"));
  try {
    r.PhysicalAddress = parseMac(readLine(dir + "address").value_or(""));
  } catch (...) {
    r.PhysicalAddress.clear();
  }
  auto oper = readLine(dir + "operstate").value_or("");
  // Loopback and tunnels report "unknown" while they pass traffic.
  r.OperUp = oper == "up" || (oper == "unknown" && (readNumber(dir + "flags") & IFF_UP));
  // Loopback (type 24) at index 1 gives (24 << 48) | (1 << 24) = 0x0018000001000000. Only the low
  // 24 bits of the index fit; indexOf in ip_routes_linux.cpp pulls them back out.
  r.Luid = (static_cast<std::uint64_t>(r.Type) << 48) | ((static_cast<std::uint64_t>(index) & 0xFFFFFF) << 24);
  std::string st = dir + "statistics/";
  r.Counters.InOctets = readNumber(st + "rx_bytes");
  r.Counters.OutOctets = readNumber(st + "tx_bytes");
  r.Counters.InUcastPkts = readNumber(st + "rx_packets");
  r.Counters.OutUcastPkts = readNumber(st + "tx_packets");
  r.Counters.InErrors = readNumber(st + "rx_errors");
  r.Counters.OutErrors = readNumber(st + "tx_errors");
  r.Counters.InDiscards = readNumber(st + "rx_dropped");
  r.Counters.OutDiscards = readNumber(st + "tx_dropped");
  return r;
}

int prefixLength(const sockaddr* mask) {
  if (!mask) return 0;
  const std::uint8_t* b = nullptr;
  std::size_t n = 0;
  if (mask->sa_family == AF_INET) {
    b = reinterpret_cast<const std::uint8_t*>(&reinterpret_cast<const sockaddr_in*>(mask)->sin_addr);
    n = 4;
  } else if (mask->sa_family == AF_INET6) {
    b = reinterpret_cast<const std::uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr);
    n = 16;
  }
  int bits = 0;
  for (std::size_t i = 0; i < n; ++i) bits += __builtin_popcount(b[i]);
  return bits;
}

// Copies only the six IFF_ bits the report knows into their kIfFlag values; other kernel flags are
// dropped.
std::uint32_t reportFlags(unsigned int f) {
  std::uint32_t out = 0;
  if (f & IFF_UP) out |= kIfFlagUp;
  if (f & IFF_BROADCAST) out |= kIfFlagBroadcast;
  if (f & IFF_LOOPBACK) out |= kIfFlagLoopback;
  if (f & IFF_POINTOPOINT) out |= kIfFlagPointToPoint;
  if (f & IFF_MULTICAST) out |= kIfFlagMulticast;
  if (f & IFF_RUNNING) out |= kIfFlagRunning;
  return out;
}

}  // namespace

Result<std::vector<InterfaceRow>> GetInterfaceTable() {
  // The array ends with an entry whose index is 0 and name is null. It is released with
  // if_freenameindex only after every row has copied its name.
  struct if_nameindex* list = if_nameindex();
  if (!list) {
    int err = errno;
    return Error::FromErrno("if_nameindex", err).WithSysError(err);
  }
  std::vector<InterfaceRow> rows;
  for (auto* p = list; p->if_index != 0 && p->if_name; ++p) rows.push_back(readRow(p->if_name, p->if_index));
  if_freenameindex(list);
  // The order of if_nameindex is not relied on. Sorting by index matches the Windows build.
  std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.Index < b.Index; });
  return rows;
}

Result<std::array<std::uint8_t, 16>> InterfaceLuidToGuid(std::uint64_t luid) {
  // Each call reads the whole table again, so a LUID whose interface is gone fails with kNotFound,
  // and a failing table read is passed on.
  auto table = GetInterfaceTable();
  if (!table) return table.error();
  for (const auto& r : *table) {
    if (r.Luid != luid) continue;
    // A fixed prefix followed by the LUID: stable for as long as the LUID is.
    std::array<std::uint8_t, 16> g = {0x71, 0x6e, 0x69, 0x66, 0x00, 0x00, 0x40, 0x00};
    // Writes the LUID big-endian into bytes 8-15, so 0x0018000001000000 gives 00 18 00 00 01 00 00
    // 00.
    for (int i = 0; i < 8; ++i) g[static_cast<std::size_t>(8 + i)] = static_cast<std::uint8_t>(luid >> (56 - 8 * i));
    return g;
  }
  return Error("no interface has the LUID " + std::to_string(luid), ErrorKind::kNotFound);
}

Result<std::vector<NetInterface>> ListNetInterfaces() {
  ifaddrs* head = nullptr;
  // getifaddrs gives one entry per address, plus AF_PACKET entries for link-layer data, so a name
  // repeats and the map merges its entries. freeifaddrs runs only after every string has been
  // copied out.
  if (getifaddrs(&head) != 0) {
    int err = errno;
    return Error::FromErrno("getifaddrs", err).WithSysError(err);
  }
  std::map<std::string, NetInterface> byName;
  for (ifaddrs* a = head; a; a = a->ifa_next) {
    if (!a->ifa_name) continue;
    auto [it, fresh] = byName.try_emplace(a->ifa_name);
    NetInterface& ni = it->second;
    // Index, flags and MTU come from the first entry seen for a name; later entries only add
    // addresses.
    if (fresh) {
      ni.Name = a->ifa_name;
      ni.Index = static_cast<int>(if_nametoindex(a->ifa_name));
      ni.Flags = reportFlags(a->ifa_flags);
      ni.MTU = static_cast<int>(readNumber(kSysNet + ni.Name + "/mtu"));
    }
    // An entry without an address has still created its interface, so interfaces without IP
    // addresses are listed with empty Addrs.
    if (!a->ifa_addr) continue;
    int family = a->ifa_addr->sa_family;
    if (family == AF_PACKET) {
      const auto* ll = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
      // At most 8 bytes of sll_addr are taken. An all-zero address, as on loopback, leaves
      // HardwareAddr empty.
      std::vector<std::uint8_t> hw(ll->sll_addr, ll->sll_addr + std::min<std::size_t>(ll->sll_halen, 8));
      if (std::any_of(hw.begin(), hw.end(), [](std::uint8_t b) { return b != 0; })) ni.HardwareAddr = hw;
      continue;
    }
    char text[INET6_ADDRSTRLEN] = {};
    const void* src = nullptr;
    if (family == AF_INET) {
      src = &reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr;
    } else if (family == AF_INET6) {
      src = &reinterpret_cast<const sockaddr_in6*>(a->ifa_addr)->sin6_addr;
    } else {
      continue;
    }
    // inet_ntop does not include the IPv6 scope id, so a link-local address reads like
    // "fe80::1/64". A failed conversion drops just that address.
    if (!inet_ntop(family, src, text, sizeof text)) continue;
    ni.Addrs->push_back(std::string(text) + "/" + std::to_string(prefixLength(a->ifa_netmask)));
  }
  freeifaddrs(head);
  std::vector<NetInterface> out;
  for (auto& [name, ni] : byName) out.push_back(std::move(ni));
  // The map yields name order, so the list is sorted again by index.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.Index < b.Index; });
  return out;
}

}  // namespace qn::platform
