// The host's network interfaces: the IP helper's interface table (aliases, LUIDs, GUIDs,
// counters) and the interface list with addresses. On Windows these are GetIfTable2,
// ConvertInterfaceLuidToGuid and GetAdaptersAddresses; on Linux sysfs and getifaddrs.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "internal/util/errors/error.h"

namespace qn::platform {

struct InterfaceCounters {
  std::uint64_t InOctets = 0;
  std::uint64_t OutOctets = 0;
  std::uint64_t InUcastPkts = 0;
  std::uint64_t OutUcastPkts = 0;
  std::uint64_t InErrors = 0;
  std::uint64_t OutErrors = 0;
  std::uint64_t InDiscards = 0;
  std::uint64_t OutDiscards = 0;
};

// IANA interface types of the rows.
inline constexpr std::uint32_t kIfTypeOther = 1;
inline constexpr std::uint32_t kIfTypeEthernet = 6;
inline constexpr std::uint32_t kIfTypeSoftwareLoopback = 24;
inline constexpr std::uint32_t kIfTypePropVirtual = 53;
inline constexpr std::uint32_t kIfTypeTunnel = 131;

// One row of the interface table.
struct InterfaceRow {
  std::uint32_t Index = 0;
  // Locally unique identifier: interface type in bits 48-63, a per-type index in bits 24-47.
  // Linux has none, so it is made from the interface type and index: stable while the
  // interface exists.
  std::uint64_t Luid = 0;
  std::string Alias;  // the friendly name; on Linux the interface name
  std::string Description;
  std::uint32_t Type = kIfTypeOther;
  std::uint32_t Mtu = 0;
  std::vector<std::uint8_t> PhysicalAddress;
  bool OperUp = false;
  InterfaceCounters Counters;
};

// The whole table, one row per interface. A failure of the system call is returned as the
// system error of that number.
Result<std::vector<InterfaceRow>> GetInterfaceTable();

// The interface GUID of a LUID (16 bytes in the order of its text form); fails for a LUID
// that no interface has.
Result<std::array<std::uint8_t, 16>> InterfaceLuidToGuid(std::uint64_t luid);

// Interface flags, as the device report carries them.
inline constexpr std::uint32_t kIfFlagUp = 1;
inline constexpr std::uint32_t kIfFlagBroadcast = 2;
inline constexpr std::uint32_t kIfFlagLoopback = 4;
inline constexpr std::uint32_t kIfFlagPointToPoint = 8;
inline constexpr std::uint32_t kIfFlagMulticast = 16;
inline constexpr std::uint32_t kIfFlagRunning = 32;

// One network interface with its addresses.
struct NetInterface {
  int Index = 0;
  int MTU = 0;
  std::string Name;
  std::vector<std::uint8_t> HardwareAddr;  // empty when it has none
  std::uint32_t Flags = 0;
  // "address/prefix" texts (IPv6 without zone), or why they could not be listed.
  Result<std::vector<std::string>> Addrs = std::vector<std::string>{};
};

// Every interface of the host, ordered by index.
Result<std::vector<NetInterface>> ListNetInterfaces();

}  // namespace qn::platform
