// One connection to one relay: TLS, opened by an HTTP/1.1 upgrade request and then used for
// the relay's frames. Over it the device announces the peers it wants to reach, learns the
// relay's internal client id of each, exchanges the peers' WireGuard datagrams, measures the
// round trip with pings and takes the relay's offer of a UDP channel, which then carries the
// data while it is up.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "internal/api/statistics.h"
#include "internal/brokerprotocol/frame.h"
#include "internal/client/api/components.h"
#include "internal/client/interfaces/client_logger.h"
#include "internal/client/interfaces/config_updater.h"
#include "internal/client/interfaces/statistic_updater.h"
#include "internal/client/relay/ping.h"
#include "internal/client/relay/registry.h"
#include "internal/client/relay/write_queue.h"
#include "internal/client/util/tls_dial.h"
#include "internal/platform/udp_socket.h"
#include "internal/relayprotocol/relayprotocol.h"
#include "internal/util/ipc/task_group.h"

namespace qn::relay {

// An attempt that got further than the dial is repeated no sooner than this after it began.
inline constexpr Duration kReconnectPeriod = std::chrono::seconds(5);
inline constexpr Duration kPingInterval = std::chrono::seconds(15);
// A ping whose pong has not come by then ends the path it was sent on.
inline constexpr Duration kPongLimit = std::chrono::seconds(5);
// The upgrade answer's head may take this long as a whole.
inline constexpr Duration kResponseHeadLimit = std::chrono::seconds(15);
// The relay's answer to the channel token.
inline constexpr Duration kHandshakeLimit = std::chrono::seconds(5);

// udpState: the UDP channel.
inline constexpr std::uint16_t kUdpIdle = 0;
inline constexpr std::uint16_t kUdpConnecting = 1;
inline constexpr std::uint16_t kUdpConnected = 2;

class relayClientImpl final : public uplinkSender {
 public:
  // Registers itself with the registry, which gives it its relay id.
  relayClientImpl(interfaces::ClientLogger& logger, std::string host,
                  std::shared_ptr<interfaces::ConfigUpdater> updater,
                  std::shared_ptr<interfaces::StatisticUpdater> statisticUpdater, std::uint16_t wgPort,
                  debug::FailureQueue* panicChan, relayRegistry& registry, const Environment& environment);
  // Ends the connection and joins every task.
  ~relayClientImpl() override;
  relayClientImpl(const relayClientImpl&) = delete;
  relayClientImpl& operator=(const relayClientImpl&) = delete;

  // Starts the reconnect loop in the session scope and returns at once. failed is the
  // multiplexer's retry action for a failed dial, request write or certificate rejection.
  void Start(const Scope& ctx, std::function<void(const Scope&)> failed, const client::TlsCertificate& certificate);
  // Ends every task of this connection (the multiplexer goes away).
  void Shutdown();

  // The peers this relay should carry: each is announced now when the connection can take
  // frames, and on every connection that follows.
  void addPeers(const std::vector<Uuid>& peers);
  // The peers left the configuration: forgotten here; nothing is sent to the relay.
  void removePeers(const std::vector<Uuid>& peers);

  int getID() const override { return relayID_; }
  std::map<Uuid, std::uint16_t> getPeerIds() override;
  std::optional<std::uint16_t> getPeerId(const Uuid& peer) override;
  Status sendData(std::span<const std::uint8_t> frame) override;

  // Writes one ready frame on the TLS connection (queued for its writer).
  Status sendToRelay(std::span<const std::uint8_t> frame);
  // Forgets the peers of the connection; the registry calls it under its lock while the
  // connection closes, so that no registration of the closing connection outlives it.
  void clearPeers();

  void setStatusError(const std::string& state, const Error* error, const std::string& issuer);
  // The relay's metric for the relay choice: the UDP channel's round trip while it is up,
  // else the TLS connection's; zero when unknown. Reported as the status' RelayPing.
  Duration metric();
  void reportPing(Duration metric);
  api::RelayStatus status();

  void setWgPort(std::uint16_t port) { wgPort_.store(port); }
  const std::string& host() const { return host_; }
  std::uint16_t udpState() const { return udpState_.load(); }
  // Whether the connection can take frames (the upgrade request was written).
  bool sendReady();
  std::set<Uuid> wantedPeers();

 private:
  struct link;

  void loopRun(const Scope& ctx, const std::function<void(const Scope&)>& failed, const client::TlsCertificate& certificate);
  Status run(const Scope& ctx, const client::TlsCertificate& certificate);
  void mainLoop(const Scope& ctx, const std::shared_ptr<link>& l);
  void receiveLoop(const Scope& ctx, const std::shared_ptr<link>& l);
  void reannounce();
  void pingLoop(const std::shared_ptr<link>& l);
  void writeLoop(const std::shared_ptr<link>& l);
  void close(const std::shared_ptr<link>& l);
  void addPeer(const Uuid& peer);

  // Registration of a peer; false ends the receive loop.
  bool onClientRegistered(const Scope& ctx, const std::shared_ptr<link>& l, const Uuid& peer, std::uint16_t id);
  void onRemovePeer(std::uint16_t id);
  void onPacketCount();
  void onPong(const std::shared_ptr<link>& l);
  void onUdpOffer(const Scope& ctx, const std::shared_ptr<link>& l, std::uint16_t port,
                  const relayprotocol::Token& token);
  void deliver(std::uint16_t id, std::span<const std::uint8_t> datagram);

  // The UDP relay channel (udp_relay.cpp).
  void startUdpRelay(const Scope& ctx, std::optional<ip::Addr> relayIP, std::uint16_t port,
                     relayprotocol::Token token);
  Status initUdpMessages(const Scope& ctx, platform::UdpSocket& socket, const platform::UdpAddr& relay,
                         const relayprotocol::Token& token);
  void runUdpChannel(const Scope& channel, std::uint64_t generation, std::shared_ptr<platform::UdpSocket> socket);
  void pingUDPLoop(const Scope& channel, std::uint64_t generation);
  void endUdpChannel(std::uint64_t generation);
  Status sendUdp(std::span<const std::uint8_t> frame);
  void closeUdp();
  void setUdpState(std::uint16_t state);
  void informUdpClosed();
  void reportUdpRelay(bool inUse);

  interfaces::ClientLogger& logger_;
  const std::string host_;
  const Environment env_;
  std::shared_ptr<interfaces::ConfigUpdater> updater_;
  std::shared_ptr<interfaces::StatisticUpdater> statisticUpdater_;
  std::atomic<std::uint16_t> wgPort_;
  debug::FailureQueue* const panicChan_;
  relayRegistry& relayRegistry_;
  int relayID_ = -1;

  // One reconnect loop at a time: a loop of the last session may still be closing its
  // connection when the next session starts the relay again.
  std::mutex runMu_;

  // link_ (the connection, its writer queue, its scope); the pong deadline of the TLS path
  std::mutex sendMu_;
  std::shared_ptr<link> link_;

  // peerIDs_, wanted_, udpServers_
  std::mutex mapMu_;
  std::map<Uuid, std::uint16_t> peerIDs_;
  // Survives the connection: what every new connection announces.
  std::set<Uuid> wanted_;
  std::unordered_map<std::uint16_t, std::shared_ptr<udpServerImpl>> udpServers_;

  std::mutex statusMu_;
  api::RelayStatus status_;

  pinger pinger_;

  // The UDP channel: udpConn_, raddr_, udpGeneration_, udpConnGeneration_, the channel's pong
  // deadline. udpState_ is also read without the lock (to pick the path, and the metric).
  std::mutex udpMu_;
  std::shared_ptr<platform::UdpSocket> udpConn_;
  platform::UdpAddr raddr_;
  std::uint64_t udpGeneration_ = 0;      // of the last channel attempt that was taken
  std::uint64_t udpConnGeneration_ = 0;  // of the channel udpConn_ belongs to
  std::shared_ptr<Timer> udpPongDeadline_;
  std::uint64_t udpPongMissed_ = 0;  // the generation whose pong did not come
  std::atomic<std::uint16_t> udpState_{kUdpIdle};
  pinger udpPinger_;

  // Ends, through Shutdown, every scope this connection made below the ones it was given.
  Scope ownScope_;
  TaskGroup tasks_;
};

// The next wait of a relay's retry action: one second more, at most ten.
Duration backoffProgression(Duration wait);

}  // namespace qn::relay
