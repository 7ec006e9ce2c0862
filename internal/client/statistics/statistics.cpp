/*
 * Implements the Statistics store. GetTunnelStatistics reads the tunnel device through
 * WireGuardControl, turns each device peer that has an endpoint and a known public key into a
 * PeerStatistics, and then, under mu_, attaches that peer's stored ping sample, the udpRelay_ flag
 * and every relay status. UpdatePingJitter and UpdateRelayStatus only write into these maps under
 * the same lock. Ping samples are cleared after each collection that did not fail, while relay
 * statuses, one per URL, stay for the store's lifetime.
 */
#include "internal/client/statistics/statistics.h"

#include <mutex>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "internal/client/interfaces/tunnel_manager.h"
#include "internal/util/debug/log.h"
#include "internal/util/json/codec.h"
#include "internal/util/wg-tools/key.h"

namespace qn::statistics {

namespace {

// What is logged of a device peer that the running configuration does not name: everything
// but its preshared key (the read-back holds no more; the device's private key never
// reaches this record).
struct UnknownPeer {
  std::string PublicKey;
  std::string Endpoint;
  std::int64_t PersistentKeepaliveInterval = 0;  // seconds
  Time LastHandshakeTime;
  std::int64_t ReceiveBytes = 0;
  std::int64_t TransmitBytes = 0;
  std::vector<std::string> AllowedIPs;
  // Gives the json codec the key name and member of each field.
  static constexpr auto JsonFields() {
    using json::F;
    using P = UnknownPeer;
    return std::tuple{F("PublicKey", &P::PublicKey),
                      F("Endpoint", &P::Endpoint),
                      F("PersistentKeepaliveInterval", &P::PersistentKeepaliveInterval),
                      F("LastHandshakeTime", &P::LastHandshakeTime),
                      F("ReceiveBytes", &P::ReceiveBytes),
                      F("TransmitBytes", &P::TransmitBytes),
                      F("AllowedIPs", &P::AllowedIPs)};
  }
};

// A zero WallTime means no handshake yet; it becomes a default Time, which the tests check with
// IsZero, instead of being converted as a real instant.
Time toTime(WallTime t) { return t == WallTime{} ? Time() : Time::FromSystem(t); }

// The same base64 text form as the keys of the peers map, so the lookup below can match.
std::string keyText(const platform::WgKey& key) { return wgtools::Key(key).String(); }

class statisticsImpl : public Statistics {
 public:
  // A null clock falls back to the system clock.
  statisticsImpl(std::shared_ptr<platform::WireGuardControl> device, Clock* clock)
      : device_(std::move(device)), clock_(clock ? clock : &SystemClock()) {}

  Result<std::vector<api::TunnelStatistics>> GetTunnelStatistics(const std::map<std::string, Uuid>& peers) override {
    std::vector<api::TunnelStatistics> out;
    // Read without the statistics lock: the device may take its time to answer.
    auto dev = device_->ReadDevice(interfaces::kTunnelName);
    // A missing device (kNotFound) is not an error and only leaves the result empty. Any other
    // failure is logged and returned before the lock is taken and before the clear, so stored ping
    // samples wait for the next collection.
    if (!dev.ok() && !dev.error().HasKind(ErrorKind::kNotFound)) {
      debug::Log(dev.error().Text());
      return dev.error();
    }
    if (dev.ok()) out.push_back(buildTunnelStatistics(*dev, peers));
    // The lock is taken only after the device read, so updates are not held up by a slow device.
    std::lock_guard lock(mu_);
    for (auto& record : out) {
      for (auto& peer : record.Peers) {
        auto found = pingResults_.find(peer->PeerID);
        if (found != pingResults_.end()) peer->Metrics.emplace_back(found->second);
      }
      record.UdpRelay = udpRelay_;
      for (const auto& [url, status] : relayStates_) record.RelayStatuses.emplace_back(status);
    }
    // Cleared even when no record was built, so samples taken before the device vanished are
    // dropped, as are samples for peers that are not in the output.
    pingResults_.clear();
    return out;
  }

  void UpdatePingJitter(const Uuid& peer, std::uint64_t average, std::uint64_t jitter, std::uint64_t loss) override {
    api::PeerMetrics m{.PeerID = peer,
                       .MeasuredAt = Time::FromSystem(clock_->WallNow()),
                       .AveragePing = average,
                       .Jitter = jitter,
                       .PacketLoss = loss};
    std::lock_guard lock(mu_);
    // Overwrites, so only the latest sample per peer is reported.
    pingResults_[peer] = m;
  }

  void UpdateRelayStatus(const api::RelayStatus& status) override {
    std::lock_guard lock(mu_);
    // Keyed by RelayUrl: a later status for the same relay replaces the earlier one.
    relayStates_[status.RelayUrl] = status;
  }

  // Nothing reports the flag; the records keep it false.
  void UpdateUdpRelay(bool) override {}

 private:
  static api::TunnelStatistics buildTunnelStatistics(const platform::WgDevice& dev,
                                                     const std::map<std::string, Uuid>& peers) {
    api::TunnelStatistics record;
    record.Interface = dev.name;
    // The public key is derived from the device's private key; Pubkey stays empty when the device
    // has no private key or derivation fails.
    if (dev.privateKey) {
      if (auto pub = wgtools::Key(*dev.privateKey).PublicKey()) record.Pubkey = pub->String();
    }
    record.Peers.reserve(dev.peers.size());
    for (const auto& peer : dev.peers) {
      // A peer without an endpoint is skipped silently, not even logged.
      if (!peer.endpoint) continue;
      std::string key = keyText(peer.publicKey);
      auto id = peers.find(key);
      if (id == peers.end()) {
        debug::Log("could not find peer_id for pub_key. skipping...");
        // The unknown peer is logged as a JSON record and left out of the result.
        UnknownPeer dump{.PublicKey = key,
                         .Endpoint = peer.endpoint->String(),
                         .PersistentKeepaliveInterval = peer.keepalive.count(),
                         .LastHandshakeTime = toTime(peer.lastHandshake),
                         .ReceiveBytes = peer.rxBytes,
                         .TransmitBytes = peer.txBytes,
                         .AllowedIPs = {}};
        for (const auto& p : peer.allowedIps) dump.AllowedIPs.push_back(p.String());
        debug::Log(dump);
        continue;
      }
      ip::Addr address = peer.endpoint->addr.Unmap();
      record.Peers.emplace_back(api::PeerStatistics{.Pubkey = std::move(key),
                                                    .PeerID = id->second,
                                                    .IP = address.String(),
                                                    .Port = peer.endpoint->port,
                                                    .Relay = address.IsLoopback(),
                                                    .LastHandshake = toTime(peer.lastHandshake),
                                                    .RxBytes = peer.rxBytes,
                                                    .TxBytes = peer.txBytes,
                                                    .Metrics = {}});
    }
    return record;
  }

  std::shared_ptr<platform::WireGuardControl> device_;
  Clock* clock_;
  std::mutex mu_;  // the statistics lock: the three fields below
  bool udpRelay_ = false;
  std::map<std::string, api::RelayStatus> relayStates_;
  std::unordered_map<Uuid, api::PeerMetrics> pingResults_;
};

}  // namespace

std::shared_ptr<Statistics> New(std::shared_ptr<platform::WireGuardControl> device, Clock* clock) {
  return std::make_shared<statisticsImpl>(std::move(device), clock);
}

}  // namespace qn::statistics
