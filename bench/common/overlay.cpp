/*
 * Builds a large client configuration from a seed for the benchmarks: OverlayConfig fills the
 * fixed device settings, then peers, policies and hosts, and OverlayConfigText serialises the
 * result to JSON. Every random field comes from one Mersenne Twister seeded once, drawn in a fixed
 * order: peer ids, keys and NAT types, then policy ids. The same seed and peer count therefore
 * give the same configuration, but reordering any draw changes everything after it.
 * OverlayPeerAddress gives the tunnel address that the peers and host entries share.
 */
#include "bench/common/overlay.h"

#include <array>
#include <random>

#include "internal/util/types/base64.h"

namespace qn::bench {
namespace {

Uuid uuidFrom(std::mt19937_64& rng) {
  std::array<std::uint8_t, 16> b{};
  for (auto& x : b) x = static_cast<std::uint8_t>(rng());
  // Forces the version and variant bits of a random UUID, so each id is well formed whatever the
  // generator drew.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);
  return Uuid(b);
}

std::string keyFrom(std::mt19937_64& rng, int i) {
  std::array<std::uint8_t, 32> k{};
  for (auto& x : k) x = static_cast<std::uint8_t>(rng());
  // The index in the first bytes keeps keys distinct whatever the generator gives.
  k[0] = static_cast<std::uint8_t>(i);
  // The three bytes keep keys distinct for i below 2^24; 32 bytes encode to 44 Base64 characters.
  k[1] = static_cast<std::uint8_t>(i >> 8);
  k[2] = static_cast<std::uint8_t>(i >> 16);
  return Base64Encode(k.data(), k.size());
}

}  // namespace

std::string OverlayPeerAddress(int i) {
  // 100.64.0.0/10 from 100.64.0.2 on, the device itself being 100.64.0.1.
  unsigned n = static_cast<unsigned>(i) + 2;
  return "100." + std::to_string(64 + (n >> 16)) + "." + std::to_string((n >> 8) & 255) + "." +
         std::to_string(n & 255);
}

models::ClientConfig OverlayConfig(int peers, std::uint64_t seed) {
  // One generator serves the whole build, so the order of the draws below is part of the output.
  std::mt19937_64 rng(seed);
  models::ClientConfig c;
  c.Enabled = true;
  c.Authenticated = true;
  c.Hostname = "agent-0.corp.example";
  c.IpAddress = "100.64.0.1";
  c.ListenPort = 51820;
  c.Netmask = 10;
  c.MTU = 1380;
  c.DNS = "100.64.0.1";
  c.Security = models::ClientSecurityConfig{.UserLogoutAggressivity = 1, .ClientAutologinAggressivity = 1};
  c.Network = models::ClientNetworkConfig{
      .DNSServers = {{.DNSServer = "10.0.0.53", .ExcludeHosts = false, .Domains = "corp.example,lab.example"},
                     {.DNSServer = "10.0.1.53", .ExcludeHosts = true, .Domains = "branch.example"}},
      .ReverseSubnetRouting = false};
  c.Logging = models::ClientLoggingConfig{.LogLevel = models::LogLevel::Info};
  c.DNSProvider = models::DNSProviderConfig{.Network = "100.64.0.0/10", .Hosts = {}};
  c.Peers.reserve(static_cast<std::size_t>(peers));
  for (int i = 0; i < peers; ++i) {
    models::PeerConfig p;
    p.Id = uuidFrom(rng);
    p.IsAsset = i % 5 == 0;
    p.Hostname = (p.IsAsset ? "srv-" : "laptop-") + std::to_string(i) + ".corp.example";
    p.PubKey = keyFrom(rng, i);
    p.AllowedIps = OverlayPeerAddress(i);
    if (i % 10 == 0) {
      int net = i / 10;
      p.AllowedIps += ",10." + std::to_string(16 + net / 256) + "." + std::to_string(net % 256) + ".0/24";
    }
    p.NatType = static_cast<models::NatType>(rng() % 5);
    c.Peers.emplace_back(std::move(p));
  }
  for (int i = 0; i < peers; i += 25) {
    models::PolicyConfig policy;
    policy.Id = uuidFrom(rng);
    // Each policy names every fifth peer of its block of 25: for i = 0 that is peers 0, 5, 10, 15
    // and 20, and a last partial block takes fewer.
    for (int j = i; j < i + 25 && j < peers; j += 5) policy.PeerIDs.push_back(c.Peers[static_cast<std::size_t>(j)]->Id);
    policy.LocalServices = {{.PortRange = "443", .Protocol = "tcp"}, {.PortRange = "3389", .Protocol = "tcp"}};
    policy.SubnetServices = {{.LocalService = {.PortRange = "8000:8080", .Protocol = "tcp"},
                              .Network = "10.20." + std::to_string(i / 25 % 256) + ".0/24",
                              .NoNat = i % 2 == 0}};
    if (i % 100 == 0) {
      policy.ExternalServices = {{.LocalService = {.PortRange = "53", .Protocol = "udp"},
                                  .ExternalIP = "198.51.100." + std::to_string(i / 100 % 250 + 1),
                                  .IPAddress = "10.30.0.53",
                                  .Hostname = "dns-" + std::to_string(i / 100) + ".corp.example"}};
    }
    c.Policies.emplace_back(std::move(policy));
  }
  for (int i = 0; i < peers; i += 10) {
    models::HostConfig h;
    h.DNSNames = {"srv-" + std::to_string(i) + ".corp.example", "srv-" + std::to_string(i) + ".lab.example"};
    h.IpAddress = OverlayPeerAddress(i);
    c.Hosts.push_back(h);
    // h is copied into Hosts before it is moved here, so both lists hold the entry; every fiftieth
    // peer gets one.
    if (i % 50 == 0) c.DNSProvider->Hosts.push_back(std::move(h));
  }
  return c;
}

std::string OverlayConfigText(int peers, std::uint64_t seed) {
  auto text = json::Marshal(OverlayConfig(peers, seed));
  // A failed encode yields an empty string, which callers must treat as no configuration.
  return text.ok() ? *text : std::string();
}

}  // namespace qn::bench
