/*
 * Tests for the interface conversions, the address filter, the LUID lookup and the registry key
 * opening. The netIf helper builds platform records with a fixed MTU, and ips reduces results to
 * IP text. The GetLuid and registry tests need the host to have an interface with alias "lo".
 */
#include "internal/client/util/net_interfaces.h"

#include <gtest/gtest.h>

namespace qn::clientutil {
namespace {

platform::NetInterface netIf(int index, const char* name, std::uint32_t flags, std::vector<std::string> addrs) {
  platform::NetInterface n;
  n.Index = index;
  n.MTU = 1500;
  n.Name = name;
  n.Flags = flags;
  n.Addrs = std::move(addrs);
  return n;
}

// Compares only IP text, so the expectations ignore each address's network part.
std::vector<std::string> ips(const std::vector<models::Address>& list) {
  std::vector<std::string> out;
  for (const auto& a : list) out.push_back(a.IP.String());
  return out;
}

constexpr std::uint32_t kUp = platform::kIfFlagUp;

TEST(InterfacesToAddressesTest, DropsLocalOnlyAddressesAndSortsByIp) {
  struct Case {
    const char* label;
    std::vector<std::vector<std::string>> perInterface;
    std::vector<std::string> want;
  } cases[] = {
      {"mixed on one interface", {{"127.0.0.1/8", "fe80::1/64", "192.168.1.10/24", "2001:db8::5/64"}},
       {"192.168.1.10", "2001:db8::5"}},
      {"across interfaces, IPv4 first by mapped form",
       {{"2001:db8::1/64", "10.0.0.9/8"}, {"10.0.0.2/8", "::1/128"}, {"172.16.0.1/12"}},
       {"10.0.0.2", "10.0.0.9", "172.16.0.1", "2001:db8::1"}},
      {"multicast of every scope and link-local IPv4",
       {{"224.0.0.1/32", "ff01::1/128", "ff02::1/128", "ff05::2/128", "169.254.3.4/16", "100.64.0.7/10"}},
       {"100.64.0.7"}},
      {"unparsable address text is dropped", {{"nonsense", "10.1.1.1/24"}}, {"10.1.1.1"}},
      {"none", {{}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<models::Interface> list;
    int index = 1;
    // Each inner list becomes its own interface; all share the name "if", which plays no part in
    // the filter.
    for (const auto& addrs : c.perInterface) list.push_back(FromNetInterface(netIf(index++, "if", kUp, addrs)));
    EXPECT_EQ(ips(InterfacesToAddresses(list)), c.want);
  }
}

TEST(FromNetInterfacesTest, KeepsOrderSkipsDownAndExcluded) {
  std::vector<platform::NetInterface> all = {
      netIf(3, "eth1", kUp | platform::kIfFlagBroadcast, {"10.0.1.2/24"}),
      netIf(1, "lo", kUp | platform::kIfFlagLoopback, {"127.0.0.1/8"}),
      netIf(4, "qntunnel", kUp | platform::kIfFlagPointToPoint, {"100.64.0.2/32"}),
      netIf(2, "eth0", platform::kIfFlagBroadcast, {"10.0.0.2/24"}),  // down
      netIf(5, "QNTUNNEL", kUp, {}),
  };
  auto got = FromNetInterfaces(all, {"qntunnel"});
  std::vector<std::string> names;
  for (const auto& i : got) names.push_back(i.Name);
  // Input order is kept (indexes 3, 1, 5), not sorted by index; the down eth0 and the exactly
  // excluded "qntunnel" are gone.
  EXPECT_EQ(names, (std::vector<std::string>{"eth1", "lo", "QNTUNNEL"}));
  // With nothing excluded, only the down eth0 is dropped: five in, four out.
  EXPECT_EQ(FromNetInterfaces(all, {}).size(), 4u);
}

TEST(FromNetInterfaceTest, CarriesFieldsAndTranslatesAddresses) {
  auto ni = netIf(7, "eth0", kUp | platform::kIfFlagMulticast, {"192.168.1.10/24", "fe80::1/64"});
  ni.HardwareAddr = {0x02, 0x00, 0x00, 0xaa, 0xbb, 0xcc};
  auto text = json::Marshal(FromNetInterface(ni));
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text,
            R"({"Index":7,"MTU":1500,"Name":"eth0","HardwareAddr":"AgAAqrvM","Flags":17,"Addresses":[)"
            R"({"IP":"192.168.1.10","Network":{"IP":"192.168.1.0","Mask":"////AA=="}},)"
            R"({"IP":"fe80::1","Network":{"IP":"fe80::","Mask":"//////////8AAAAAAAAAAA=="}}]})");

  // Addresses that could not be listed, or none at all, give null addresses.
  auto failed = netIf(8, "wlan0", kUp, {});
  // Addrs is a Result, so a listing failure can be set in place of a list.
  failed.Addrs = Error("listing failed");
  for (const auto& n : {failed, netIf(9, "dummy0", kUp, {})}) {
    SCOPED_TRACE(n.Name);
    auto i = FromNetInterface(n);
    EXPECT_FALSE(i.Addresses.has_value());
    EXPECT_FALSE(i.HardwareAddr.has_value());
  }
}

TEST(GetLuidTest, AliasComparedExactly) {
  auto lo = GetLuid("lo");
  ASSERT_TRUE(lo.ok()) << lo.error().message();
  // Relies on the LUID carrying the interface type in its top 16 bits.
  EXPECT_EQ(*lo >> 48, platform::kIfTypeSoftwareLoopback);
  // Case changes, a trailing space and the empty alias all fail to match, each with the not-found
  // message.
  for (const char* alias : {"LO", "Lo", "lo ", "", "no-such-interface"}) {
    SCOPED_TRACE(alias);
    auto r = GetLuid(alias);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), std::string("no interface with name ") + alias + " found");
  }
}

TEST(OpenTCPIPKeyTest, OpensTheInterfaceKeyByGuidText) {
  EXPECT_EQ(GuidRegistryText({0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd,
                              0xee, 0xff}),
            "{00112233-4455-6677-8899-AABBCCDDEEFF}");

  // An in-memory hive, so the test never touches the host registry.
  auto hive = platform::MemoryRegistry();
  // No key for the interface yet: the registry's own error.
  auto missing = OpenTCPIPKeyByTunDevice("lo", hive);
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().Is(platform::RegistryErrNotExist())) << missing.error().message();

  auto luid = GetLuid("lo");
  ASSERT_TRUE(luid.ok());
  auto guid = platform::InterfaceLuidToGuid(*luid);
  ASSERT_TRUE(guid.ok());
  // The path is written out in full here so the prefix constant is checked independently.
  std::string path = "SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces\\" + GuidRegistryText(*guid);
  ASSERT_TRUE(hive.CreateKey(path).ok());
  auto key = OpenTCPIPKeyByTunDevice("lo", hive);
  ASSERT_TRUE(key.ok()) << key.error().message();
  // Opened for writing too.
  ASSERT_TRUE(key->SetStringsValue("SearchList", {"corp.example"}).ok());

  // An unknown alias fails in GetLuid, before any registry access, and carries its message.
  auto unknown = OpenTCPIPKeyByTunDevice("LO", hive);
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().message(), "no interface with name LO found");
}

}  // namespace
}  // namespace qn::clientutil
