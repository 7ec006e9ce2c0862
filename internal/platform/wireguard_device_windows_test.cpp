// The adapter DLL's entry points, against the stand-in DLL that this program carries as its
// resource "WIREGUARD.DLL" (as both programs carry the real one) and loads from memory; it
// keeps its adapters in memory the way the driver does and records every call.
#include "internal/platform/wireguard_device.h"

#include <windows.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "internal/platform/tunnel_service_library.h"
#include "internal/platform/wireguard_dll_windows.h"

namespace qn::platform {
namespace {

namespace fs = std::filesystem;

// Fills all 32 bytes with `b`, so `key(1)` and `key(2)` give distinct, easily compared keys.
WgKey key(std::uint8_t b) {
  WgKey k{};
  k.fill(b);
  return k;
}

// Dereferences the parse result unchecked, so it is used only with literal prefixes that parse.
ip::Prefix prefix(const char* text) { return *ip::Prefix::Parse(text); }

class AdapterDllTest : public ::testing::Test {
 protected:
  void SetUp() override {
    calls_ = fs::temp_directory_path() / ("qn-wg-calls-" + std::to_string(GetCurrentProcessId()) + ".log");
    fs::remove(calls_);
    SetEnvironmentVariableA("QN_WIREGUARD_STANDIN_LOG", calls_.string().c_str());
  }
  void TearDown() override {
    SetEnvironmentVariableA("QN_WIREGUARD_STANDIN_LOG", nullptr);
    fs::remove(calls_);
  }
  std::string calls() {
    std::ifstream in(calls_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  fs::path calls_;
};

TEST_F(AdapterDllTest, TunnelBroughtUpIsConfiguredAndReadBackThroughTheDll) {
  TunnelInterfaceConfig cfg;
  cfg.privateKey = key(7);
  cfg.listenPort = 51820;
  SetTunnelFixedAdapterIdentifiers(true);
  auto tunnel = StartTunnel("qntunnel", cfg);
  ASSERT_TRUE(tunnel.ok()) << tunnel.error().Text();
  EXPECT_TRUE((*tunnel)->Alive());

  auto wg = NewWireGuardControl();
  WgDeviceConfig push;
  push.peers = {
      {.publicKey = key(1), .endpoint = WgEndpoint{*ip::Addr::Parse("192.0.2.1"), 51820},
       .keepalive = std::chrono::seconds(25), .replaceAllowedIps = true,
       .allowedIps = {prefix("10.1.0.1/32"), prefix("10.9.0.0/16")}},
      {.publicKey = key(2), .endpoint = WgEndpoint{*ip::Addr::Parse("2001:db8::1"), 4500},
       .allowedIps = {prefix("10.1.0.2/32")}},
  };
  ASSERT_TRUE(wg->ConfigureDevice("qntunnel", push).ok());
  auto dev = wg->ReadDevice("qntunnel");
  ASSERT_TRUE(dev.ok()) << dev.error().Text();
  ASSERT_TRUE(dev->privateKey.has_value());
  EXPECT_EQ(*dev->privateKey, key(7));
  EXPECT_EQ(dev->listenPort, 51820);
  ASSERT_EQ(dev->peers.size(), 2u);
  EXPECT_EQ(dev->peers[0].endpoint->String(), "192.0.2.1:51820");
  EXPECT_EQ(dev->peers[0].keepalive, std::chrono::seconds(25));
  EXPECT_EQ(dev->peers[0].allowedIps, (std::vector<ip::Prefix>{prefix("10.1.0.1/32"), prefix("10.9.0.0/16")}));
  EXPECT_EQ(dev->peers[1].endpoint->String(), "[2001:db8::1]:4500");

  // One-peer changes leave the others as they are; an allowed IP moves between peers.
  WgDeviceConfig change;
  change.peers = {{.publicKey = key(2), .allowedIps = {prefix("10.9.0.0/16")}}, {.publicKey = key(1), .remove = true}};
  ASSERT_TRUE(wg->ConfigureDevice("qntunnel", change).ok());
  dev = wg->ReadDevice("qntunnel");
  ASSERT_TRUE(dev.ok());
  ASSERT_EQ(dev->peers.size(), 1u);
  EXPECT_EQ(dev->peers[0].publicKey, key(2));
  EXPECT_EQ(dev->peers[0].allowedIps, (std::vector<ip::Prefix>{prefix("10.1.0.2/32"), prefix("10.9.0.0/16")}));
  // The change gave key(2) no endpoint, so the one set by the first configuration stays.
  EXPECT_EQ(dev->peers[0].endpoint->String(), "[2001:db8::1]:4500");

  (*tunnel)->Stop();
  EXPECT_FALSE((*tunnel)->Alive());
  // Once the tunnel is stopped, neither the driver nor the pipes know the device, so the combined
  // result is kNotFound.
  auto gone = wg->ReadDevice("qntunnel");
  ASSERT_FALSE(gone.ok());
  EXPECT_TRUE(gone.error().HasKind(ErrorKind::kNotFound)) << gone.error().Text();

  std::string log = calls();
  EXPECT_NE(log.find("WireGuardCreateAdapter qntunnel Quenloft fixed-guid"), std::string::npos) << log;
  EXPECT_NE(log.find("WireGuardSetAdapterState qntunnel 1"), std::string::npos) << log;
  EXPECT_NE(log.find("WireGuardSetAdapterState qntunnel 0"), std::string::npos) << log;
}

TEST_F(AdapterDllTest, MissingDeviceAndMissingLibraryAreErrors) {
  auto wg = NewWireGuardControl();
  auto none = wg->ReadDevice("nosuch");
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(none.error().HasKind(ErrorKind::kNotFound));
  // An empty configuration still fails as kNotFound, because opening the adapter fails before any
  // buffer is built.
  EXPECT_TRUE(wg->ConfigureDevice("nosuch", WgDeviceConfig{}).error().HasKind(ErrorKind::kNotFound));

  // A program without the resource: kernel32.dll stands for one.
  auto unloaded = win::LoadWireGuardDllFrom(GetModuleHandleW(L"kernel32.dll"));
  ASSERT_FALSE(unloaded.ok());
  EXPECT_TRUE(unloaded.error().HasKind(ErrorKind::kNotFound)) << unloaded.error().Text();
  EXPECT_NE(unloaded.error().Text().find("WIREGUARD.DLL"), std::string::npos) << unloaded.error().Text();
}

}  // namespace
}  // namespace qn::platform
