// Local relay endpoints: one UDP socket on 127.0.0.1 per relayed peer, which the tunnel uses as
// that peer's endpoint. The endpoint frames what WireGuard sends and hands it to a relay
// connection, and writes what relays deliver for the peer to WireGuard's port.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "internal/client/interfaces/client_logger.h"
#include "internal/client/interfaces/config_updater.h"
#include "internal/client/relay/registry.h"
#include "internal/platform/udp_socket.h"
#include "internal/util/debug/panic.h"
#include "internal/util/ipc/task_group.h"
#include "internal/util/types/uuid.h"

namespace qn::relay {

class udpServerImpl : public std::enable_shared_from_this<udpServerImpl> {
 public:
  udpServerImpl(interfaces::ClientLogger& logger, std::uint16_t wgPort, std::uint16_t peerId, uplinkSender* sender,
                debug::FailureQueue* panicChan);
  ~udpServerImpl();
  udpServerImpl(const udpServerImpl&) = delete;
  udpServerImpl& operator=(const udpServerImpl&) = delete;

  // Binds UDP on 127.0.0.1 and that port.
  Status listen(std::uint16_t port);
  // Starts the receive task in tasks; the socket closes when the scope ends. The task keeps
  // the endpoint alive until it has seen the socket closed.
  void run(const Scope& scope, TaskGroup& tasks);
  void close();

  // A datagram from a relay for WireGuard; dropped (and counted) while paused or closed.
  Status sentToWg(std::span<const std::uint8_t> datagram);
  // Datagrams sent towards relays and received from them since the last call.
  std::pair<std::uint32_t, std::uint32_t> clearCounter();
  void setPeerIDAndSender(std::uint16_t id, uplinkSender* sender);
  void pause();
  void unpause();

  std::uint16_t port() const { return port_; }
  std::uint16_t wgPort() const { return wgPort_; }
  bool paused();
  uplinkSender* sender();

 private:
  void runRecvLoop(const Scope& scope);
  // A datagram from an unexpected source; logged once per distinct port and address.
  void reportSource(const platform::UdpAddr& from);

  interfaces::ClientLogger& logger_;
  const std::uint16_t wgPort_;
  const platform::UdpAddr rAddr_;
  debug::FailureQueue* const panicChan_;
  std::uint16_t port_ = 0;

  // conn_, sender_, peerId_, the counters, paused_
  std::mutex mu_;
  std::shared_ptr<platform::UdpSocket> conn_;
  uplinkSender* sender_;
  std::uint16_t peerId_;
  std::uint32_t sendCounter_ = 0;
  std::uint32_t recvCounter_ = 0;
  bool paused_ = false;
  // Set once WireGuard's first datagram came: the socket then takes WireGuard's alone.
  bool connected_ = false;

  // Only the receive task touches these.
  std::set<std::uint16_t> reportedPorts_;
  std::set<std::string> reportedIPs_;
  TimePoint lastSendFailureLog_{};
  std::uint64_t sendFailures_ = 0;

  std::optional<std::stop_callback<std::function<void()>>> closeOnEnd_;
};

// The endpoints of one multiplexer, by peer, and the ports they hold.
class udpServerStore {
 public:
  // Endpoint tasks run in tasks, which the owner joins after closeAll.
  udpServerStore(interfaces::ClientLogger& logger, std::uint16_t firstPort, std::uint16_t lastPort,
                 TaskGroup& tasks);

  // The peer's endpoint: the existing one, or a new one on the first free port of the range.
  // Fails when no port of the range can be bound.
  Result<std::shared_ptr<udpServerImpl>> startUdpServer(interfaces::ClientLogger& logger, const Scope& scope,
                                                        std::uint16_t wgPort, const Uuid& peer, std::uint16_t id,
                                                        uplinkSender* sender, debug::FailureQueue* panicChan);
  // Withdraws the endpoint from the tunnel, closes it and frees its port.
  void remove(interfaces::ConfigUpdater& updater, const Uuid& peer);
  std::shared_ptr<udpServerImpl> get(const Uuid& peer);
  // Pauses or resumes the peer's endpoint, and one made for it later; false when it has none yet.
  bool pause(const Uuid& peer);
  bool unpause(const Uuid& peer);
  // Every endpoint whose peer the relay registered sends through it.
  void setSender(uplinkSender& sender);
  void setSenderForPeer(uplinkSender& sender, const Uuid& peer);
  std::vector<Uuid> peers();
  // Closes every endpoint (the multiplexer goes away).
  void closeAll();

 private:
  bool used(std::uint16_t port) const;
  void setUsed(std::uint16_t port, bool used);

  interfaces::ClientLogger& logger_;
  TaskGroup& tasks_;
  const std::uint16_t firstPort_;
  const std::uint16_t lastPort_;
  std::mutex mu_;
  // One bit per port of the range.
  std::vector<std::uint64_t> usedPorts_;
  std::map<Uuid, std::shared_ptr<udpServerImpl>> servers_;
  std::set<Uuid> paused_;
};

}  // namespace qn::relay
