// IPv4 routes through the IP helper's second-generation forward table on interface LUIDs.
#include "internal/platform/ip_routes.h"
#include "internal/platform/win32_windows.h"

#include <iphlpapi.h>
#include <netioapi.h>

#include <array>
#include <cstring>
#include <vector>

#include <fmt/format.h>

namespace qn::platform {
namespace {

// Copies only the four IPv4 address bytes and never looks at the family; GetIpForwardTable4 and
// DeleteIpForwardEntry4 ask for AF_INET tables, so every row they read holds IPv4 sockaddrs.
ip::Addr addrOf(const SOCKADDR_INET& sa) {
  std::array<std::uint8_t, 4> b{};
  std::memcpy(b.data(), &sa.Ipv4.sin_addr, 4);
  return ip::Addr::V4(b);
}

// Builds an AF_INET sockaddr from the address after Unmap(); callers run checkIPv4 on the route
// first, and the zero-initialised rest of the union leaves the port and padding at zero.
SOCKADDR_INET sockaddrOf(const ip::Addr& a) {
  SOCKADDR_INET sa{};
  sa.Ipv4.sin_family = AF_INET;
  auto b = a.Unmap().As4();
  std::memcpy(&sa.Ipv4.sin_addr, b.data(), 4);
  return sa;
}

// Prefix length is widened to int and metric narrowed to uint32, so a row converted here compares
// with == against a caller's IpForwardRow field by field.
IpForwardRow rowOf(const MIB_IPFORWARD_ROW2& r) {
  return IpForwardRow{ip::Prefix{addrOf(r.DestinationPrefix.Prefix), static_cast<int>(r.DestinationPrefix.PrefixLength)},
                      addrOf(r.NextHop), r.InterfaceLuid.Value, static_cast<std::uint32_t>(r.Metric)};
}

// Both destination and next hop must pass Is4In6(); op only names the call in the message, e.g.
// "CreateIpForwardEntry2: not an IPv4 route", with kind kInvalidArgument.
Status checkIPv4(const IpForwardRow& route, std::string_view op) {
  if (!route.destination.addr.Is4In6() || !route.nextHop.Is4In6()) {
    return Error(fmt::format("{}: not an IPv4 route", op), ErrorKind::kInvalidArgument);
  }
  return Ok();
}

// The two codes callers test for get their own kinds; every other code goes to win::KindOf with
// kNetwork as its fallback.
ErrorKind routeKind(DWORD rc) {
  if (rc == ERROR_OBJECT_ALREADY_EXISTS) return ErrorKind::kAlreadyExists;
  if (rc == ERROR_NOT_FOUND) return ErrorKind::kNotFound;
  return win::KindOf(rc, ErrorKind::kNetwork);
}

}  // namespace

Result<std::vector<IpForwardRow>> GetIpForwardTable4() {
  MIB_IPFORWARD_TABLE2* table = nullptr;
  DWORD rc = ::GetIpForwardTable2(AF_INET, &table);
  if (rc != NO_ERROR) return win::SystemError("GetIpForwardTable2", rc, ErrorKind::kNetwork);
  std::vector<IpForwardRow> rows;
  // On failure nothing was allocated, so only the success path frees the table, after every row
  // has been copied out.
  rows.reserve(table->NumEntries);
  for (ULONG i = 0; i < table->NumEntries; ++i) rows.push_back(rowOf(table->Table[i]));
  ::FreeMibTable(table);
  return rows;
}

Status CreateIpForwardEntry4(const IpForwardRow& route) {
  if (auto s = checkIPv4(route, "CreateIpForwardEntry2"); !s.ok()) return s;
  MIB_IPFORWARD_ROW2 row;
  ::InitializeIpForwardEntry(&row);
  row.InterfaceLuid.Value = route.interfaceLuid;
  row.DestinationPrefix.Prefix = sockaddrOf(route.destination.addr);
  row.DestinationPrefix.PrefixLength = static_cast<UINT8>(route.destination.bits);
  row.NextHop = sockaddrOf(route.nextHop);
  row.Metric = route.metric;
  row.Protocol = static_cast<NL_ROUTE_PROTOCOL>(MIB_IPPROTO_NETMGMT);
  DWORD rc = ::CreateIpForwardEntry2(&row);
  if (rc != NO_ERROR) {
    return win::SystemError(fmt::format("CreateIpForwardEntry2 {}", route.destination.String()), rc, routeKind(rc));
  }
  return Ok();
}

// The system keys a route by interface, destination and next hop; the metric must match too,
// so the row is found in the table first.
Status DeleteIpForwardEntry4(const IpForwardRow& route) {
  if (auto s = checkIPv4(route, "DeleteIpForwardEntry2"); !s.ok()) return s;
  MIB_IPFORWARD_TABLE2* table = nullptr;
  DWORD rc = ::GetIpForwardTable2(AF_INET, &table);
  if (rc != NO_ERROR) return win::SystemError("GetIpForwardTable2", rc, ErrorKind::kNetwork);
  // rowOf yields plain IPv4 addresses, so the caller's addresses are unmapped too, or == would not
  // match a row given in mapped form.
  IpForwardRow wanted = route;
  wanted.destination.addr = wanted.destination.addr.Unmap();
  wanted.nextHop = wanted.nextHop.Unmap();
  // Preset so that a table with no matching row ends as kNotFound through routeKind.
  rc = ERROR_NOT_FOUND;
  for (ULONG i = 0; i < table->NumEntries; ++i) {
    if (rowOf(table->Table[i]) == wanted) {
      // Passes the system's own row, so every field it keys on, metric included, is exactly what
      // it stored.
      rc = ::DeleteIpForwardEntry2(&table->Table[i]);
      break;
    }
  }
  ::FreeMibTable(table);
  if (rc != NO_ERROR) {
    return win::SystemError(fmt::format("DeleteIpForwardEntry2 {}", route.destination.String()), rc, routeKind(rc));
  }
  return Ok();
}

Result<std::vector<IpAdapterRow>> GetAdapters4() {
  auto buf = win::AdaptersAddresses(AF_INET, GAA_FLAG_INCLUDE_ALL_INTERFACES | GAA_FLAG_SKIP_ANYCAST |
                                                 GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER);
  if (!buf) return buf.error();
  std::vector<IpAdapterRow> out;
  // An empty buffer has no first entry to cast, so it yields an empty list instead of walking the
  // chain.
  if (buf->empty()) return out;
  // Follows the Next chain the call linked inside buf; buf must outlive the walk, which it does as
  // a local until return.
  for (auto* a = reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(buf->data()); a != nullptr; a = a->Next) {
    out.push_back(IpAdapterRow{a->Luid.Value, a->IfType, static_cast<std::uint32_t>(a->OperStatus), a->Flags,
                               a->Ipv4Metric});
  }
  return out;
}

}  // namespace qn::platform
