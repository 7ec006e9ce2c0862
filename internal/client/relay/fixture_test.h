// What the relay client tests share: each test runs in a network namespace of its own (so the
// fixed endpoint ports and WireGuard's port are the test's alone), with fake relays, a
// recording tunnel manager and statistics store, and a UDP socket standing in for WireGuard.
// Windows has no network namespaces: there the tests use the machine's loopback, and their
// ctest entry holds a lock that the other users of those ports (the manager's run under Wine)
// hold too.
#pragma once

#ifndef _WIN32
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>
#endif

#include <chrono>
#include <condition_variable>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/client/relay/multiplexer.h"
#include "internal/models/config.h"
#include "internal/platform/udp_socket.h"
#include "tests/fakes/broker/fake_components.h"
#include "tests/fakes/broker/fake_broker.h"
#include "tests/fakes/relay/fake_relay.h"
#include "tests/support/recording_logger.h"
#include "tests/support/test_pki.h"
#ifndef _WIN32
#include "tests/wireguard/netns_fixture.h"
#endif

namespace qn::relay::testing {

using qn::testing::CallLog;
using qn::testing::FakeRelay;
using qn::testing::FakeRelayOptions;
using qn::testing::RecordingLogger;
using qn::testing::RecordingUpdater;
using qn::testing::RelayFrame;

inline constexpr std::chrono::minutes kHang{1};

using qn::testing::Be16;
using qn::testing::Uuid16;
inline std::span<const std::uint8_t> bytesOf(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The relay statuses as the statistics store would keep them, by relay address.
class StatusRecorder : public interfaces::StatisticUpdater {
 public:
  void UpdatePingJitter(const Uuid&, std::uint64_t, std::uint64_t, std::uint64_t) override {}
  void UpdateRelayStatus(const api::RelayStatus& status) override {
    std::lock_guard lk(mu_);
    latest_[status.RelayUrl] = status;
    cv_.notify_all();
  }
  void UpdateUdpRelay(bool) override {}
  std::optional<api::RelayStatus> Latest(const std::string& relay) {
    std::lock_guard lk(mu_);
    auto it = latest_.find(relay);
    if (it == latest_.end()) return std::nullopt;
    return it->second;
  }
  bool WaitFor(const std::string& relay, const std::function<bool(const api::RelayStatus&)>& condition) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, kHang, [&] {
      auto it = latest_.find(relay);
      return it != latest_.end() && condition(it->second);
    });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, api::RelayStatus> latest_;
};

// One device: its multiplexer and everything it calls.
struct Device {
  RecordingLogger logger;
  std::shared_ptr<CallLog> calls = std::make_shared<CallLog>();
  std::shared_ptr<RecordingUpdater> updater = std::make_shared<RecordingUpdater>(calls);
  // When set before Make, the multiplexer calls this tunnel manager instead of the recorder.
  std::shared_ptr<interfaces::ConfigUpdater> tunnel;
  std::shared_ptr<StatusRecorder> statuses = std::make_shared<StatusRecorder>();
  debug::FailureQueue failures{0};
  std::unique_ptr<multiplexedRelayClient> mux;
  std::unique_ptr<platform::UdpSocket> wg;
  std::uint16_t wgPort = 0;

  ~Device() {
    mux.reset();
    if (wg) (void)wg->Close();
  }

  void Make(const std::vector<std::string>& relays, Environment env, std::uint16_t wireguardPort = 51820) {
    wgPort = wireguardPort;
    auto socket = platform::ListenUDP(platform::IpFamily::kV4, kLoopback, wgPort);
    ASSERT_TRUE(socket.ok()) << socket.error().Text();
    wg = std::move(*socket);
    client::RelayClientArgs args{.logger = &logger,
                                 .relays = relays,
                                 .updater = tunnel ? tunnel : updater,
                                 .statistics = statuses,
                                 .wireguardPort = wgPort,
                                 .failures = &failures};
    mux = std::make_unique<multiplexedRelayClient>(args, std::move(env));
  }

  // What WireGuard reads next: the datagram and the port it came from.
  std::optional<std::pair<std::string, std::uint16_t>> WgReceive() {
    std::vector<std::uint8_t> buffer(65536);
    Scope limit = Scope().WithTimeout(kHang);
    auto got = wg->ReadFrom(limit, buffer);
    if (!got.ok()) return std::nullopt;
    return std::pair{std::string(buffer.begin(), buffer.begin() + static_cast<long>(got->size)), got->from.port};
  }
  void WgSend(const std::string& datagram, std::uint16_t endpointPort) {
    ASSERT_TRUE(wg->WriteTo(bytesOf(datagram), {kLoopback, endpointPort}).ok());
  }
  std::string UpdateCall(const Uuid& peer, std::uint16_t port) const {
    return fmt::format("UpdatePeerAddress {} 127.0.0.1 {} 1", peer.String(), port);
  }
  std::string DeleteCall(const Uuid& peer, std::uint16_t port) const {
    return fmt::format("DeletePeerAddress {} 127.0.0.1 {}", peer.String(), port);
  }
};

// For state of the client that no event announces: looked at every few milliseconds until
// it holds; the limit only catches a hang.
inline bool Eventually(const std::function<bool()>& condition) {
  auto until = std::chrono::steady_clock::now() + kHang;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

inline models::ClientConfig configWith(const std::vector<Uuid>& peers) {
  models::ClientConfig c;
  for (const auto& p : peers) {
    models::PeerConfig peer;
    peer.Id = p;
    c.Peers.emplace_back(peer);
  }
  return c;
}

// Runs the test with its thread in a network namespace of its own; tasks started meanwhile
// stay there.
class RelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
#ifndef _WIN32
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
    ns_ = std::make_unique<qn::testing::NetNs>(qn::testing::UniqueName("qnrl"));
    ASSERT_TRUE(ns_->Ok());
    own_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    int target = ::open(("/var/run/netns/" + ns_->Name()).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(target, 0);
    ASSERT_EQ(::setns(target, CLONE_NEWNET), 0);
    ::close(target);
#endif
  }
  void TearDown() override {
    if (HasFailure()) {
      for (auto& d : devices_) std::cerr << "--- device log\n" << d->logger.All();
    }
    devices_.clear();
    relays_.clear();
#ifndef _WIN32
    if (own_ >= 0) {
      EXPECT_EQ(::setns(own_, CLONE_NEWNET), 0);
      ::close(own_);
    }
    ns_.reset();
#endif
  }

  FakeRelay& NewRelay(FakeRelayOptions options = {}) {
    relays_.push_back(std::make_unique<FakeRelay>(qn::testing::SharedTestPki(), options));
    return *relays_.back();
  }
  Environment Env(Clock* clock = nullptr) const {
    Environment env;
    env.clock = clock;
    env.rootCaPem = qn::testing::SharedTestPki().caCertPem;
    return env;
  }
  Device& NewDevice() {
    devices_.push_back(std::make_unique<Device>());
    return *devices_.back();
  }
  client::TlsCertificate Cert() const {
    const auto& pki = qn::testing::SharedTestPki();
    return {pki.clientCertPem, pki.clientKeyPem};
  }

  std::vector<std::unique_ptr<Device>> devices_;
  std::vector<std::unique_ptr<FakeRelay>> relays_;

 private:
#ifndef _WIN32
  std::unique_ptr<qn::testing::NetNs> ns_;
  int own_ = -1;
#endif
};

}  // namespace qn::relay::testing
