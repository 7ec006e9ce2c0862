/*
 * Tests the statistics store against FakeWireGuardControl. The fixture creates the tunnel device
 * with a generated private key and a ManualClock, addPeer configures one peer with a /32 allowed
 * IP per call, and collect runs GetTunnelStatistics and expects it to succeed. The cases cover
 * which device peers enter a record, the logging of unknown peers, one-shot ping samples, lasting
 * relay statuses, a missing device, and a failing read through FlakyControl. ProcessLog captures
 * the debug log lines written while a test runs.
 */
#include "internal/client/statistics/statistics.h"

#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/client/interfaces/tunnel_manager.h"
#include "internal/util/debug/log.h"
#include "internal/util/wg-tools/key.h"

namespace qn::statistics {
namespace {

using namespace std::chrono_literals;
using platform::WgKey;

// Every byte of the key equals n, so n alone names a peer; keyText gives the base64 form the store
// looks up.
WgKey keyBytes(std::uint8_t n) {
  WgKey k{};
  k.fill(n);
  return k;
}
std::string keyText(std::uint8_t n) { return wgtools::Key(keyBytes(n)).String(); }
// The identifier's last byte is n in hex, so peerId(9) ends in 09.
Uuid peerId(std::uint8_t n) { return *Uuid::Parse(fmt::format("00000000-0000-4000-8000-0000000000{:02x}", n)); }

platform::WgEndpoint endpoint(const char* addr, std::uint16_t port) { return {*ip::Addr::Parse(addr), port}; }

// Lines of the process log while it lives.
class ProcessLog {
 public:
  // The previous writer is kept and restored by the destructor, so only lines logged while this
  // object lives are captured; text_ is read and written under mu_.
  ProcessLog() {
    prev_ = debug::SetLineWriter([this](std::string_view l) {
      std::lock_guard lk(mu_);
      text_ += std::string(l);
    });
  }
  ~ProcessLog() { debug::SetLineWriter(prev_); }
  std::string Text() {
    std::lock_guard lk(mu_);
    return text_;
  }

 private:
  debug::LineWriter prev_;
  std::mutex mu_;
  std::string text_;
};

// The fake device, whose reads fail while `failing` is set, like a control socket that
// stopped answering.
class FlakyControl : public platform::WireGuardControl {
 public:
  explicit FlakyControl(std::shared_ptr<platform::FakeWireGuardControl> device) : device_(std::move(device)) {}
  Status ConfigureDevice(const std::string& n, const platform::WgDeviceConfig& c) override {
    return device_->ConfigureDevice(n, c);
  }
  Result<platform::WgDevice> ReadDevice(const std::string& n) override {
    // A kDeadlineExceeded error rather than kNotFound, so the store treats it as a failed read and
    // not as a missing device.
    if (failing) return Error("wireguard device qntunnel: read timed out", ErrorKind::kDeadlineExceeded);
    return device_->ReadDevice(n);
  }
  bool failing = false;

 private:
  std::shared_ptr<platform::FakeWireGuardControl> device_;
};

class StatisticsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    device_->AddDevice(interfaces::kTunnelName);
    // The device exists with its private key before each test, so every record carries the
    // matching public key.
    ASSERT_TRUE(device_->ConfigureDevice(interfaces::kTunnelName, {.privateKey = privateKey_, .listenPort = 51820}).ok());
  }
  // Each call configures only the given peer; the tests rely on peers added earlier staying on the
  // device.
  void addPeer(std::uint8_t n, std::optional<platform::WgEndpoint> ep) {
    platform::WgPeerConfig p{.publicKey = keyBytes(n), .endpoint = ep};
    p.allowedIps.push_back(*ip::Prefix::Parse(fmt::format("100.64.0.{}/32", n)));
    ASSERT_TRUE(device_->ConfigureDevice(interfaces::kTunnelName, {.peers = {p}}).ok());
  }
  std::vector<api::TunnelStatistics> collect(const std::map<std::string, Uuid>& peers) {
    auto r = store_->GetTunnelStatistics(peers);
    EXPECT_TRUE(r.ok()) << r.error().Text();
    return r.ok() ? *r : std::vector<api::TunnelStatistics>{};
  }

  ManualClock clock_;
  WgKey privateKey_ = wgtools::GeneratePrivateKey()->Bytes();
  std::shared_ptr<platform::FakeWireGuardControl> device_ = std::make_shared<platform::FakeWireGuardControl>();
  // The store reads the same fake device that the tests configure and dates its ping samples with
  // clock_.
  std::shared_ptr<Statistics> store_ = New(device_, &clock_);
};

TEST_F(StatisticsTest, RecordHoldsEveryConfiguredPeerWithItsCountersEndpointAndRelayFlag) {
  // The peers are loopback, public IPv4, none and IPv6; only peer 2 gets counters, with a
  // handshake at the clock's current time.
  addPeer(1, endpoint("127.0.0.1", 41820));
  addPeer(2, endpoint("203.0.113.7", 51820));
  addPeer(3, std::nullopt);
  addPeer(4, endpoint("2001:db8::4", 51820));
  device_->SetPeerCounters(interfaces::kTunnelName, keyBytes(2), 1000, 2000, clock_.WallNow());
  std::map<std::string, Uuid> configured{
      {keyText(1), peerId(1)}, {keyText(2), peerId(2)}, {keyText(3), peerId(3)}, {keyText(4), peerId(4)}};

  auto records = collect(configured);
  ASSERT_EQ(records.size(), 1u);
  const auto& r = records[0];
  EXPECT_EQ(r.Interface, "qntunnel");
  EXPECT_EQ(r.Pubkey, wgtools::Key(privateKey_).PublicKey()->String());
  EXPECT_FALSE(r.ReferenceMetric);
  EXPECT_FALSE(r.UdpRelay);

  struct Case {
    Uuid id;
    std::string ip;
    std::int64_t port;
    bool relay;
    std::int64_t rx, tx;
    bool handshake;
  } want[] = {
      {peerId(1), "127.0.0.1", 41820, true, 0, 0, false},
      {peerId(2), "203.0.113.7", 51820, false, 1000, 2000, true},
      {peerId(4), "2001:db8::4", 51820, false, 0, 0, false},
  };
  // The peer without an endpoint is left out.
  ASSERT_EQ(r.Peers.size(), std::size(want));
  // want lists the peers in the order they were added, which is the order expected in r.Peers.
  for (std::size_t i = 0; i < std::size(want); ++i) {
    SCOPED_TRACE(want[i].ip);
    ASSERT_TRUE(r.Peers[i]);
    const auto& p = *r.Peers[i];
    EXPECT_EQ(p.PeerID, want[i].id);
    EXPECT_EQ(p.IP, want[i].ip);
    EXPECT_EQ(p.Port, want[i].port);
    EXPECT_EQ(p.Relay, want[i].relay);
    EXPECT_EQ(p.RxBytes, want[i].rx);
    EXPECT_EQ(p.TxBytes, want[i].tx);
    EXPECT_EQ(p.LastHandshake.IsZero(), !want[i].handshake);
    EXPECT_TRUE(p.Metrics.empty());
  }
  EXPECT_EQ(r.Peers[1]->LastHandshake, Time::FromSystem(clock_.WallNow()));
}

TEST_F(StatisticsTest, PeerUnknownToTheConfigurationIsLoggedWithoutAnyKeyMaterialAndLeftOut) {
  // Peer 9 is absent from the map, so its key and endpoint must show up in the log while the
  // device's private key text does not.
  ProcessLog log;
  addPeer(1, endpoint("198.51.100.1", 51820));
  addPeer(9, endpoint("198.51.100.9", 51820));

  auto records = collect({{keyText(1), peerId(1)}});
  ASSERT_EQ(records.size(), 1u);
  ASSERT_EQ(records[0].Peers.size(), 1u);
  EXPECT_EQ(records[0].Peers[0]->PeerID, peerId(1));
  std::string text = log.Text();
  EXPECT_NE(text.find("could not find peer_id for pub_key. skipping..."), std::string::npos) << text;
  EXPECT_NE(text.find(keyText(9)), std::string::npos) << text;
  EXPECT_NE(text.find("198.51.100.9:51820"), std::string::npos) << text;
  EXPECT_EQ(text.find(wgtools::Key(privateKey_).String()), std::string::npos) << text;
}

TEST_F(StatisticsTest, PingSampleIsReportedOnceAndOnlyTheLatestPerPeer) {
  addPeer(1, endpoint("198.51.100.1", 51820));
  addPeer(2, endpoint("198.51.100.2", 51820));
  std::map<std::string, Uuid> configured{{keyText(1), peerId(1)}, {keyText(2), peerId(2)}};

  // Two samples for peer 1, two seconds apart: only the second (1200, 100, 20, dated at the
  // advanced clock) is reported, peer 2 has none, and a second collection finds none.
  store_->UpdatePingJitter(peerId(1), 900, 90, 50);
  clock_.Advance(2s);
  store_->UpdatePingJitter(peerId(1), 1200, 100, 20);
  auto first = collect(configured);
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(first[0].Peers[0]->Metrics.size(), 1u);
  EXPECT_EQ(*first[0].Peers[0]->Metrics[0], (api::PeerMetrics{.PeerID = peerId(1),
                                                                .MeasuredAt = Time::FromSystem(clock_.WallNow()),
                                                                .AveragePing = 1200,
                                                                .Jitter = 100,
                                                                .PacketLoss = 20}));
  EXPECT_TRUE(first[0].Peers[1]->Metrics.empty());

  auto second = collect(configured);
  EXPECT_TRUE(second[0].Peers[0]->Metrics.empty());
}

TEST_F(StatisticsTest, RelayStatusesStayForTheLifetimeOnePerRelay) {
  store_->UpdateRelayStatus({.RelayUrl = "relay-a:443", .State = "connecting"});
  store_->UpdateRelayStatus({.RelayUrl = "relay-b:443", .State = "connected", .RelayPing = 1500});
  store_->UpdateRelayStatus({.RelayUrl = "relay-a:443", .State = "connected", .RelayPing = 800});
  // UpdateUdpRelay(true) has no effect; two rounds show the statuses staying, with the latest one
  // per URL winning.
  store_->UpdateUdpRelay(true);

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto records = collect({});
    ASSERT_EQ(records.size(), 1u);
    std::map<std::string, api::RelayStatus> byUrl;
    for (const auto& s : records[0].RelayStatuses) byUrl[s->RelayUrl] = *s;
    ASSERT_EQ(byUrl.size(), 2u);
    EXPECT_EQ(byUrl["relay-a:443"].State, "connected");
    EXPECT_EQ(byUrl["relay-a:443"].RelayPing, 800u);
    EXPECT_EQ(byUrl["relay-b:443"].RelayPing, 1500u);
    EXPECT_FALSE(records[0].UdpRelay);
  }
}

TEST_F(StatisticsTest, WithoutTheAdapterTheResultIsEmptyAndStoredSamplesAreDropped) {
  addPeer(1, endpoint("198.51.100.1", 51820));
  store_->UpdatePingJitter(peerId(1), 900, 90, 0);
  // With the device gone the result is empty, and that collection still drops the stored sample,
  // so the re-added peer shows no metrics.
  device_->RemoveDevice(interfaces::kTunnelName);
  EXPECT_TRUE(collect({{keyText(1), peerId(1)}}).empty());

  device_->AddDevice(interfaces::kTunnelName);
  addPeer(1, endpoint("198.51.100.1", 51820));
  auto records = collect({{keyText(1), peerId(1)}});
  ASSERT_EQ(records.size(), 1u);
  EXPECT_TRUE(records[0].Peers[0]->Metrics.empty());
}

TEST_F(StatisticsTest, FailedReadIsReturnedAndKeepsTheSamplesForTheNextCollection) {
  ProcessLog log;
  auto flaky = std::make_shared<FlakyControl>(device_);
  // The store is rebuilt over FlakyControl wrapping the same device; the failed read returns its
  // error, the message appears in the log in quotes, and the sample is still reported once reads
  // work again.
  store_ = New(flaky, &clock_);
  addPeer(1, endpoint("198.51.100.1", 51820));
  store_->UpdatePingJitter(peerId(1), 900, 90, 0);

  flaky->failing = true;
  auto r = store_->GetTunnelStatistics({{keyText(1), peerId(1)}});
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().HasKind(ErrorKind::kDeadlineExceeded));
  EXPECT_NE(log.Text().find("\"wireguard device qntunnel: read timed out\""), std::string::npos) << log.Text();

  flaky->failing = false;
  auto records = collect({{keyText(1), peerId(1)}});
  ASSERT_EQ(records.size(), 1u);
  ASSERT_EQ(records[0].Peers[0]->Metrics.size(), 1u);
  EXPECT_EQ(records[0].Peers[0]->Metrics[0]->AveragePing, 900u);
}

}  // namespace
}  // namespace qn::statistics
