// The host's network interfaces as the device report and the broker requests carry them,
// and the LUID and registry key of an interface by its alias.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/models/device.h"
#include "internal/platform/ip_helper.h"
#include "internal/platform/registry.h"
#include "internal/util/errors/error.h"

namespace qn::clientutil {

// The LUID of the interface whose alias equals the text exactly (letter case included).
Result<std::uint64_t> GetLuid(std::string_view alias);

// A GUID in the registry's text form: 32 upper-case hex digits in groups 8-4-4-4-12, in braces.
std::string GuidRegistryText(const std::array<std::uint8_t, 16>& guid);

// The TCP/IP parameters key of the interface with that alias, opened for reading and writing
// in the given hive (the local machine hive by default). The caller owns the key.
Result<platform::RegistryKey> OpenTCPIPKeyByTunDevice(std::string_view alias, const platform::Registry& hive);
Result<platform::RegistryKey> OpenTCPIPKeyByTunDevice(std::string_view alias);

// The interface with its addresses; addresses that could not be listed give none.
models::Interface FromNetInterface(const platform::NetInterface& netInterface);
// In the given order, the interfaces that are up and whose name is not excluded (exactly).
std::vector<models::Interface> FromNetInterfaces(const std::vector<platform::NetInterface>& netInterfaces,
                                                 const std::vector<std::string>& excludedNames);
// Every address except loopback, multicast and link-local unicast ones, ordered by ip::ByIp.
std::vector<models::Address> InterfacesToAddresses(const std::vector<models::Interface>& interfaces);

}  // namespace qn::clientutil
