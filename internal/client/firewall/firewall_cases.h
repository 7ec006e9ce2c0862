// What the firewall tests of both systems share: the configurations they apply and the table of
// inbound packets with what the filters must decide for each, which passes against the model on
// Linux and against the system's engine (the engine stand-in) on Windows.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "internal/models/config.h"
#include "internal/platform/filtering_platform.h"

namespace qn::firewall {
namespace {

constexpr std::uint64_t kLuid = 0x0035000007000000;
constexpr const char* kOwnAddress = "100.64.0.2";
// The broker's UDP port that the policy table allows.
constexpr std::uint16_t kBrokerPort = 41641;

Uuid id(int i) {
  std::array<std::uint8_t, 16> b{};
  b[0] = 0xab;
  b[15] = static_cast<std::uint8_t>(i);
  return Uuid(b);
}

std::string peerAddress(int i) { return fmt::format("100.64.{}.{}", 1 + i / 250, i % 250 + 1); }

models::PeerConfig peer(int i) {
  models::PeerConfig p;
  p.Id = id(i);
  p.AllowedIps = peerAddress(i) + ",10.9." + std::to_string(i % 250) + ".0/24";
  return p;
}

models::PolicyConfig policy(int i, std::vector<int> peers, std::vector<models::LocalServiceConfig> services) {
  models::PolicyConfig p;
  p.Id = id(200 + i);
  for (int n : peers) p.PeerIDs.push_back(id(n));
  p.LocalServices = std::move(services);
  return p;
}

models::ClientConfig config(int peers, std::vector<models::PolicyConfig> policies, std::string address = kOwnAddress) {
  models::ClientConfig c;
  c.Enabled = true;
  c.IpAddress = std::move(address);
  for (int i = 1; i <= peers; ++i) c.Peers.emplace_back(peer(i));
  for (auto& p : policies) c.Policies.emplace_back(std::move(p));
  return c;
}

// Five peers and four policies: TCP and a UDP range for peers 1 and 2, ICMP for peer 3 (and a
// peer the configuration lacks), everything for peer 2, and a policy of a missing peer only.
models::ClientConfig policyTableConfig() {
  return config(5, {policy(1, {1, 2}, {{"22", "tcp"}, {"1000:2000", "udp"}}),
                    policy(2, {3, 99}, {{"", "icmp"}}),
                    policy(3, {2}, {{"whatever", "all"}}),
                    policy(4, {98}, {{"80", "tcp"}})});
}

struct InboundCase {
  const char* what;
  std::uint8_t protocol;
  std::string from;
  std::uint16_t port;
  platform::FwpDecision want;
};

// On the tunnel adapter, with policyTableConfig applied and kBrokerPort allowed.
std::vector<InboundCase> policyTableCases() {
  using platform::FwpDecision;
  using platform::kIpProtocolIcmp;
  using platform::kIpProtocolTcp;
  using platform::kIpProtocolUdp;
  return {
      {"policy peer to its TCP service", kIpProtocolTcp, peerAddress(1), 22, FwpDecision::kPermit},
      {"policy peer to another port", kIpProtocolTcp, peerAddress(1), 23, FwpDecision::kBlock},
      {"policy peer into the UDP range", kIpProtocolUdp, peerAddress(1), 2000, FwpDecision::kPermit},
      {"policy peer past the UDP range", kIpProtocolUdp, peerAddress(1), 2001, FwpDecision::kBlock},
      {"peer of another policy", kIpProtocolTcp, peerAddress(3), 22, FwpDecision::kBlock},
      {"its ICMP", kIpProtocolIcmp, peerAddress(3), 0, FwpDecision::kPermit},
      {"a peer allowed everything", kIpProtocolTcp, peerAddress(2), 9999, FwpDecision::kPermit},
      {"a peer in no policy", kIpProtocolTcp, peerAddress(4), 22, FwpDecision::kBlock},
      {"anyone to the broker's UDP port", kIpProtocolUdp, peerAddress(4), kBrokerPort, FwpDecision::kPermit},
      {"the device's own address", kIpProtocolTcp, kOwnAddress, 445, FwpDecision::kPermit},
  };
}

}  // namespace
}  // namespace qn::firewall
