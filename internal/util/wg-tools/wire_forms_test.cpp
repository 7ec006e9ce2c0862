// An IPv4 address held in 16-byte form is written in dotted decimal wherever it leaves the
// program: peers and the control plane read these fields as IPv4.
#include <gtest/gtest.h>

#include "internal/ip/addr.h"
#include "internal/models/config.h"
#include "internal/models/device.h"
#include "internal/platform/wireguard_device.h"
#include "internal/util/json/codec.h"
#include "internal/util/wg-tools/tunnel_service_control.h"

namespace qn::wgtools {
namespace {

TEST(WireFormsTest, IPv4InSixteenBytesIsWrittenInDottedDecimal) {
  struct Case {
    const char* address;  // as held
    int bits;             // a prefix length of the same form
    const char* text;     // as written
    const char* network;
    const char* endpoint;
  } cases[] = {
      {"::ffff:100.64.0.7", 120, "100.64.0.7", "100.64.0.0/24", "100.64.0.7:51820"},
      {"::ffff:c633:6407", 128, "198.51.100.7", "198.51.100.7/32", "198.51.100.7:51820"},
      {"100.64.0.7", 24, "100.64.0.7", "100.64.0.0/24", "100.64.0.7:51820"},
      {"2001:db8::7", 64, "2001:db8::7", "2001:db8::/64", "[2001:db8::7]:51820"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    auto held = ip::Addr::Parse(c.address);
    ASSERT_TRUE(held.has_value());
    ip::Prefix prefix{*held, c.bits};

    // JSON records: the device report's addresses and networks.
    models::Address address = models::TranslateAddress(std::string(c.address) + "/" + std::to_string(c.bits));
    auto record = json::Marshal(address);
    ASSERT_TRUE(record.ok()) << record.error().message();
    std::string network = c.network;
    EXPECT_NE(record->find(std::string(R"({"IP":")") + c.text + R"(","Network":{"IP":")" +
                           network.substr(0, network.find('/')) + "\""),
              std::string::npos)
        << *record;

    // The tunnel file.
    models::ClientConfig config;
    config.IpAddress = c.address;
    config.Netmask = 10;
    EXPECT_NE(GetBasicConfigString(config).find(std::string("\nAddress = ") + c.text + "/10\n"), std::string::npos)
        << GetBasicConfigString(config);

    // The WireGuard text protocol.
    platform::WgDeviceConfig device;
    device.peers.push_back(platform::WgPeerConfig{.endpoint = platform::WgEndpoint{*held, 51820},
                                                  .allowedIps = {prefix}});
    std::string request = platform::WgSetRequest(device);
    EXPECT_NE(request.find(std::string("\nendpoint=") + c.endpoint + "\n"), std::string::npos) << request;
    EXPECT_NE(request.find(std::string("\nallowed_ip=") + c.network + "\n"), std::string::npos) << request;
  }
  // A mapped network shorter than the IPv4 range keeps its IPv6 form.
  EXPECT_EQ((ip::Prefix{*ip::Addr::Parse("::ffff:10.0.0.1"), 64}.Masked().String()), "::/64");
  EXPECT_EQ((ip::Prefix{*ip::Addr::Parse("::ffff:10.0.0.1"), 95}.String()), "::ffff:10.0.0.1/95");
}

}  // namespace
}  // namespace qn::wgtools
