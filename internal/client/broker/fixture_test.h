// What the broker client tests share: a fake broker, recording stand-ins for the components
// the client calls, and helpers for ports and probe sockets on the loopback interface.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/client/broker/client.h"
#include "tests/fakes/broker/fake_broker.h"
#include "tests/fakes/broker/fake_components.h"
#include "tests/support/recording_logger.h"
#include "tests/support/test_pki.h"

namespace qn::broker {

using namespace std::chrono_literals;

inline const ip::Addr kLoopback = ip::Addr::V4(127, 0, 0, 1);

// A UDP port that was free a moment ago (ports are never fixed in the shared namespace).
inline std::uint16_t FreeUdpPort() {
  auto s = platform::ListenUDP(platform::IpFamily::kV4, ip::Addr(), 0);
  EXPECT_TRUE(s.ok());
  return s.ok() ? (*s)->LocalAddr().port : 0;
}

inline bool UdpPortFree(std::uint16_t port) { return platform::ListenUDP(platform::IpFamily::kV4, ip::Addr(), port).ok(); }

inline std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int x : b) s.push_back(static_cast<char>(x));
  return s;
}

// One device's view: its broker client and the recording components around it.
struct Device {
  explicit Device(const std::string& host, testing::IssuedCertificate cert = {},
                  std::function<bool()> hasRoutableIPv6 = [] { return false; })
      : certificate(std::move(cert)) {
    const auto& pki = testing::SharedTestPki();
    if (certificate.certPem.empty()) {
      certificate = {pki.clientCertPem, pki.clientKeyPem, pki.clientName};
    }
    client::BrokerClientArgs args{.host = host,
                                  .certificate = {certificate.certPem, certificate.keyPem},
                                  .updater = updater,
                                  .statistics = statistics,
                                  .ports = ports,
                                  .relay = relay,
                                  .failures = &failures,
                                  .logger = &logger};
    client = std::make_unique<ClientImpl>(args, Environment{.rootCaPem = pki.caCertPem,
                                                            .interfaces = {},
                                                            .hasRoutableIPv6 = std::move(hasRoutableIPv6)});
  }
  ~Device() { client.reset(); }

  testing::IssuedCertificate certificate;
  testing::RecordingLogger logger;
  std::shared_ptr<testing::CallLog> calls = std::make_shared<testing::CallLog>();
  std::shared_ptr<testing::RecordingUpdater> updater = std::make_shared<testing::RecordingUpdater>(calls);
  std::shared_ptr<testing::RecordingStatistics> statistics = std::make_shared<testing::RecordingStatistics>(calls);
  std::shared_ptr<testing::RecordingPorts> ports = std::make_shared<testing::RecordingPorts>(calls);
  std::shared_ptr<testing::RecordingRelay> relay = std::make_shared<testing::RecordingRelay>(calls);
  debug::FailureQueue failures{0};
  std::unique_ptr<ClientImpl> client;
};

// A configuration with a tunnel address and peers, for UpdatePeers.
inline models::ClientConfig ConfigWith(const std::string& tunnel, std::vector<Uuid> peers) {
  models::ClientConfig c;
  c.IpAddress = tunnel;
  for (const auto& id : peers) {
    models::PeerConfig p;
    p.Id = id;
    c.Peers.emplace_back(p);
  }
  return c;
}

}  // namespace qn::broker
