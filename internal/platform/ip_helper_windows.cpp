/*
 * Fills the shared interface types from the IP helper API. GetInterfaceTable copies each
 * MIB_IF_ROW2 of GetIfTable2. InterfaceLuidToGuid asks ConvertInterfaceLuidToGuid and serializes
 * the GUID. ListNetInterfaces walks the adapter list from win::AdaptersAddresses and derives
 * Unix-style flags from adapter state and type. Like the Linux build, both listings are sorted by
 * index and drop all-zero hardware addresses.
 */
#include "internal/platform/ip_helper.h"
#include "internal/platform/win32_windows.h"

#include <iphlpapi.h>
#include <netioapi.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <vector>

namespace qn::platform {
namespace {

// Returns "" for any family other than IPv4 and IPv6, and ListNetInterfaces skips such addresses.
std::string addressText(const SOCKADDR* sa) {
  char text[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, text, sizeof text);
  } else if (sa->sa_family == AF_INET6) {
    // The address without its zone.
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, text, sizeof text);
  }
  return text;
}

}  // namespace

Result<std::vector<InterfaceRow>> GetInterfaceTable() {
  MIB_IF_TABLE2* table = nullptr;
  // GetIfTable2 allocates the table. FreeMibTable releases it only after every row's strings and
  // bytes have been copied.
  DWORD rc = ::GetIfTable2(&table);
  if (rc != NO_ERROR) return win::SystemError("GetIfTable2", rc);
  std::vector<InterfaceRow> rows;
  for (ULONG i = 0; i < table->NumEntries; ++i) {
    const MIB_IF_ROW2& r = table->Table[i];
    InterfaceRow row;
    row.Index = r.InterfaceIndex;
    row.Luid = r.InterfaceLuid.Value;
    row.Alias = win::Utf8(r.Alias);
    row.Description = win::Utf8(r.Description);
    row.Type = r.Type;
    row.Mtu = r.Mtu;
    // The reported length is clamped to the array size before copying.
    row.PhysicalAddress.assign(r.PhysicalAddress, r.PhysicalAddress + std::min<ULONG>(r.PhysicalAddressLength, IF_MAX_PHYS_ADDRESS_LENGTH));
    if (std::all_of(row.PhysicalAddress.begin(), row.PhysicalAddress.end(), [](std::uint8_t b) { return b == 0; })) {
      row.PhysicalAddress.clear();
    }
    row.OperUp = r.OperStatus == IfOperStatusUp;
    row.Counters.InOctets = r.InOctets;
    row.Counters.OutOctets = r.OutOctets;
    row.Counters.InUcastPkts = r.InUcastPkts;
    row.Counters.OutUcastPkts = r.OutUcastPkts;
    row.Counters.InErrors = r.InErrors;
    row.Counters.OutErrors = r.OutErrors;
    row.Counters.InDiscards = r.InDiscards;
    row.Counters.OutDiscards = r.OutDiscards;
    rows.push_back(std::move(row));
  }
  ::FreeMibTable(table);
  // Sorted by index so both builds list interfaces in the same order.
  std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.Index < b.Index; });
  return rows;
}

Result<std::array<std::uint8_t, 16>> InterfaceLuidToGuid(std::uint64_t luid) {
  NET_LUID l;
  l.Value = luid;
  GUID g{};
  DWORD rc = ::ConvertInterfaceLuidToGuid(&l, &g);
  if (rc != NO_ERROR) {
    Error e("no interface has the LUID " + std::to_string(luid), ErrorKind::kNotFound);
    e.WithSysError(static_cast<int>(rc));
    return e;
  }
  std::array<std::uint8_t, 16> out{};
  // Data1, Data2 and Data3 are stored big-endian so the bytes follow the GUID's text form, and
  // Data4 is copied as is. Data1 0x12345678 yields 12 34 56 78 in bytes 0-3.
  for (int i = 0; i < 4; ++i) out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(g.Data1 >> (24 - 8 * i));
  out[4] = static_cast<std::uint8_t>(g.Data2 >> 8);
  out[5] = static_cast<std::uint8_t>(g.Data2);
  out[6] = static_cast<std::uint8_t>(g.Data3 >> 8);
  out[7] = static_cast<std::uint8_t>(g.Data3);
  std::copy(std::begin(g.Data4), std::end(g.Data4), out.begin() + 8);
  return out;
}

Result<std::vector<NetInterface>> ListNetInterfaces() {
  ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
  auto buf = win::AdaptersAddresses(AF_UNSPEC, flags);
  if (!buf) return buf.error();
  std::vector<NetInterface> out;
  // An empty buffer yields an empty list without its data being cast.
  if (buf->empty()) return out;
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf->data()); a != nullptr; a = a->Next) {
    NetInterface ni;
    // When IfIndex is zero, Ipv6IfIndex is used.
    ni.Index = static_cast<int>(a->IfIndex != 0 ? a->IfIndex : a->Ipv6IfIndex);
    ni.MTU = static_cast<int>(a->Mtu);
    ni.Name = win::Utf8(a->FriendlyName);
    ni.HardwareAddr.assign(a->PhysicalAddress, a->PhysicalAddress + std::min<ULONG>(a->PhysicalAddressLength, 8));
    if (std::all_of(ni.HardwareAddr.begin(), ni.HardwareAddr.end(), [](std::uint8_t b) { return b == 0; })) {
      ni.HardwareAddr.clear();
    }
    // An up adapter counts as both up and running. Loopback gets its own flag and PPP and tunnel
    // types count as point-to-point. Every other type is reported as broadcast.
    if (a->OperStatus == IfOperStatusUp) ni.Flags |= kIfFlagUp | kIfFlagRunning;
    switch (a->IfType) {
      case IF_TYPE_SOFTWARE_LOOPBACK:
        ni.Flags |= kIfFlagLoopback;
        break;
      case IF_TYPE_PPP:
      case IF_TYPE_TUNNEL:
        ni.Flags |= kIfFlagPointToPoint;
        break;
      default:
        ni.Flags |= kIfFlagBroadcast;
        break;
    }
    if (!(a->Flags & IP_ADAPTER_NO_MULTICAST)) ni.Flags |= kIfFlagMulticast;
    for (auto* u = a->FirstUnicastAddress; u != nullptr; u = u->Next) {
      std::string text = addressText(u->Address.lpSockaddr);
      if (!text.empty()) ni.Addrs->push_back(text + "/" + std::to_string(u->OnLinkPrefixLength));
    }
    out.push_back(std::move(ni));
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.Index < b.Index; });
  return out;
}

}  // namespace qn::platform
