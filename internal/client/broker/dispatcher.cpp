// The frames of one upgraded broker connection: the reader task, the dispatcher and the
// handling of every broker message with its reply.
#include <thread>

#include <fmt/format.h>

#include "internal/client/broker/client.h"
#include "internal/util/debug/panic.h"

namespace qn::broker {

namespace bp = brokerprotocol;

namespace {

// Per-step pause of onGetUDPMessages; with kProbeWaitSteps of 5 it waits at most 5 × 100 ms = 500
// ms for a first probe before replying.
constexpr Duration kProbeWaitStep = std::chrono::milliseconds(100);
constexpr int kProbeWaitSteps = 5;
// onUDPReceived polls for a probe for at most this long, pausing kUDPReceivedPause between checks:
// 250 ms at 20 ms gives about a dozen checks.
constexpr Duration kUDPReceivedWait = std::chrono::milliseconds(250);
constexpr Duration kUDPReceivedPause = std::chrono::milliseconds(20);
// waitTunnelRunning sleeps this long between checks of IsTunnelRunning.
constexpr Duration kTunnelPoll = std::chrono::milliseconds(300);

// Closes the frame queue however the reader task ends, so the dispatcher never waits on a
// reader that is gone.
struct CloseOnExit {
  Queue<bp::Message>& frames;
  ~CloseOnExit() { frames.Close(); }
};

}  // namespace

// Runs on its own thread, one per broker connection. It reads frames until a read fails or the
// queue refuses one, which happens when the scope ends or the queue is closed. On either exit the
// CloseOnExit guard closes the queue, so mainLoop's Receive returns empty.
void ClientImpl::messageReceiveLoop(const Scope& scope, bp::BufferedReader& reader, Queue<bp::Message>& frames) {
  CloseOnExit closeOnExit{frames};
  for (;;) {
    // The header callback only logs the type. Frames whose payload exceeds kMaxBrokerPayload come
    // back as an error, which ends the loop.
    auto message = bp::ReadFrame(scope, reader, bp::kMaxBrokerPayload, [this](const bp::Header& h) {
      logger_.Debug("Receiving message of type: {}", h.mType);
    });
    // Any read error, including a closed socket, ends reading for good. Nothing here reconnects.
    if (!message.ok()) {
      logger_.Error("{}", message.error().Text());
      return;
    }
    // The queue holds one frame: while the dispatcher is busy, nothing more is read.
    if (!frames.Send(scope, std::move(*message))) return;
  }
}

// Serves one upgraded connection. Frames are handled one at a time in arrival order, so each reply
// goes out before the next request is looked at. The result stays default when the scope ended the
// loop, and is a kClosed error when the reader stopped on its own.
Status ClientImpl::mainLoop(clientutil::TlsConn& conn, bp::BufferedReader& reader, bp::BufferedWriter& writer,
                            const Scope& scope) {
  // The id from nextConnection_ ties probe sockets to this connection. closeUdpServer releases
  // them with it at the end.
  Connection connection{nextConnection_++, scope, writer};
  // Capacity one: the reader is at most one frame ahead of the dispatcher.
  Queue<bp::Message> frames(1);
  // Joined below, before the reader and the queue it uses go away.
  std::jthread readerTask([this, &scope, &reader, &frames] {
    debug::PrintPanicEscalateAndExit(
        *panicChan_, [&] { messageReceiveLoop(scope, reader, frames); }, scope.GetClock());
  });
  Status result;
  for (;;) {
    auto frame = frames.Receive(scope);
    if (!frame) {
      // An empty Receive while the scope is still live means the reader task ended, for example on
      // a read error. Only that case counts as a failure.
      if (!scope.Done()) {
        Error e("messageReceiveLoop was closed", ErrorKind::kClosed);
        logger_.Error("{}", e.Text());
        result = e;
      }
      break;
    }
    parseMessage(connection, *frame);
  }
  // Closed before the join, so a reader still blocked on the socket returns and the join can
  // finish.
  conn.Close();
  readerTask.join();
  // Runs only after the reader is joined, so no frame of this connection can start a handler once
  // its probe sockets are released.
  closeUdpServer(connection.id);
  return result;
}

// A failed write is only logged. Handlers return void, so a lost reply never stops dispatch of
// later frames.
void ClientImpl::reply(Connection& conn, const bp::Message& message) {
  if (auto st = bp::Write(conn.scope, conn.writer, message); !st.ok()) logger_.Error("{}", st.error().Text());
}

// Each type demands an exact payload length matching the offsets its handler reads. For example,
// SendUDP's 36 = 16-byte IP + 2-byte destination port + 2-byte source port + 16-byte probe id. A
// malformed frame is logged and gets no reply, so the broker sees silence rather than an error.
void ClientImpl::parseMessage(Connection& conn, const bp::Message& message) {
  const std::size_t len = message.data.size();
  std::span<const std::uint8_t> p(message.data);
  switch (message.header.mType) {
    case bp::kListenUDP:
      if (len != 2) return logger_.Error("ListenUDP message malformed, length: {}, expected: 2", len);
      return onListenUDP(conn, p);
    case bp::kSendUDP:
      if (len != 36) return logger_.Error("SendUDP message malformed, length: {}, expected: 36", len);
      return onSendUDP(conn, p);
    case bp::kGetUDPMessages:
      return onGetUDPMessages(conn);
    case bp::kUDPReceived:
      if (len != 16) return logger_.Error("UDPReceived message malformed, length: {}, expected: {}", len, 16);
      return onUDPReceived(conn, p);
    case bp::kSetNatType:
      if (len != 3) return logger_.Error("SetNatType message malformed, length: {}, expected: {}", len, 3);
      return onSetNatType(conn, p);
    case bp::kSetPeer:
      if (len != 34) return logger_.Error("SetPeer message malformed, length: {}, expected: 34", len);
      return onSetPeer(conn, p);
    // Checked only for the log: a well-formed or malformed FinishPeering both end here with no
    // reply.
    case bp::kFinishPeering:
      // A signal that nothing in the client waits for.
      if (len != 0) logger_.Error("FinishPeering message malformed, length: {}, expected: 0", len);
      return;
    case bp::kClearPeer:
      if (len != 16) return logger_.Error("ClearPeer message malformed, length: {}, expected: 16", len);
      return onClearPeer(p);
    case bp::kListenPing:
      if (len != 2) return logger_.Error("ListenPing message malformed, length: {}, expected: 2", len);
      return onListenPing(conn, p);
    case bp::kSendPing:
      if (len != 34) return logger_.Error("SendPing message malformed, length: {}, expected: 34", len);
      return onSendPing(conn, p);
    case bp::kSendTestPing:
      if (len != 18) return logger_.Error("SendTestPing message malformed, length: {}, expected: 18", len);
      return onSendTestPing(conn, p);
    case bp::kTestPongReceived:
      if (len != 16) return logger_.Error("TestPongReceived message malformed, length: {}, expected: 16", len);
      return onTestPongReceived(conn, p);
    default:
      // The type is printed in hex, so type 20 is logged as 14.
      logger_.Error("message type not supported {:x}", message.header.mType);
  }
}

// Payload: a 2-byte port. A socket this client already has on the port is adopted for this
// connection and answered OK straight away, without a second permit or announcement. Otherwise a
// new socket is started; on failure the broker gets a port-in-use error and no permit is granted.
void ClientImpl::onListenUDP(Connection& conn, std::span<const std::uint8_t> p) {
  std::uint16_t port = bp::Uint16At(p, 0);
  if (adoptUdpServer(port, conn.id)) return reply(conn, bp::NewMessage(bp::kListenUDPOk));
  if (auto st = startUdpServer(port, conn.id); !st.ok()) return reply(conn, bp::NewPortInUseErrorMessage(port));
  // The permit and the announcement come only after the socket is open, so a failed start leaves
  // neither behind.
  permits_.Allow(port);
  if (portReceiver_) portReceiver_->AnnounceBrokerPort(port);
  reply(conn, bp::NewMessage(bp::kListenUDPOk));
}

// Layout: 16-byte IP, destination port at 16, source port at 18, then the 16-byte probe id at 20,
// which is also the datagram sent.
void ClientImpl::onSendUDP(Connection& conn, std::span<const std::uint8_t> p) {
  ip::Addr ip = bp::IpAt(p, 0);
  std::uint16_t dst = bp::Uint16At(p, 16), src = bp::Uint16At(p, 18);
  auto id = p.subspan(20, 16);
  logger_.Debug("Sending UDP Message {} to {}:{} with srcPort: {}", bp::ProbeIdText(bp::ProbeIdAt(p, 20)), ip.String(),
                dst, src);
  if (auto st = sendUdpMessage(ip, dst, src, id); !st.ok()) {
    return reply(conn, bp::NewCustomErrorMessage(
                           fmt::format("Send of UDP to: {} on port: {} failed: {}", ip.String(), dst, st.error().Text())));
  }
  reply(conn, bp::NewMessage(bp::kSendUDPOk));
}

// The lock is taken per check inside the lambda, not held across the sleeps, so the receiving side
// can add probes meanwhile. The wait ends early on the first probe or when the connection's scope
// ends, and an empty reply is still sent after 500 ms.
void ClientImpl::onGetUDPMessages(Connection& conn) {
  auto empty = [this] {
    std::lock_guard lk(mu_);
    return receivedMessages_.empty();
  };
  for (int i = 0; i < kProbeWaitSteps && empty() && !conn.scope.Done(); ++i) {
    logger_.Debug("No udp messages received yet, waiting 100 ms");
    SleepWithContext(conn.scope, kProbeWaitStep);
  }
  // Taken probes are erased from receivedMessages_, so each probe is handed to the broker at most
  // once.
  std::vector<bp::UdpMessage> taken;
  {
    std::lock_guard lk(mu_);
    // What one reply cannot carry waits for the next request.
    for (auto it = receivedMessages_.begin();
         it != receivedMessages_.end() && taken.size() < bp::kMaxUdpMessagesPerReply;) {
      taken.push_back(it->second.message);
      it = receivedMessages_.erase(it);
    }
  }
  reply(conn, bp::NewReceiveOnUdpMessage(taken));
}

// The 16-byte payload is a probe id. It is only looked up and never removed, so asking twice
// succeeds twice, and GetUDPMessages can still hand it over later.
void ClientImpl::onUDPReceived(Connection& conn, std::span<const std::uint8_t> p) {
  bp::ProbeId id = bp::ProbeIdAt(p, 0);
  auto seen = [&] {
    std::lock_guard lk(mu_);
    return receivedMessages_.contains(id);
  };
  Clock& clock = conn.scope.GetClock();
  TimePoint start = clock.Now();
  bool found = seen();
  while (!found && clock.Now() - start < kUDPReceivedWait && !conn.scope.Done()) {
    SleepWithContext(conn.scope, kUDPReceivedPause);
    found = seen();
  }
  // A probe arriving within 250 ms gets the ACK. Otherwise the broker gets the custom error "Not
  // received".
  if (found) return reply(conn, bp::NewACKReceivedUDPMessage());
  logger_.Debug("Message with id: {} not received!", bp::ProbeIdText(id));
  reply(conn, bp::NewCustomErrorMessage("Not received"));
}

// Payload: NAT type in byte 0, port in bytes 1–2. Either way no reply is sent; the value only goes
// to a waiting reader of topoChan_.
void ClientImpl::onSetNatType(Connection& conn, std::span<const std::uint8_t> p) {
  models::ClientTopology topology{.Port = bp::Uint16At(p, 1), .NatType = p[0]};
  // Only a waiting classification takes it; on any other connection it must not hold up the
  // frames behind it.
  if (!topoChan_.Send(conn.scope.WithTimeout(kNatTypeHandOver), topology)) {
    logger_.Debug("NAT type {} with port {} dropped: no classification waits for it", topology.NatType, topology.Port);
  }
}

// Payload: 16-byte peer UUID, 16-byte IP, 2-byte port at 32. The relay client is paused for the
// peer before the tunnel address is set, and unpaused again if setting it fails.
void ClientImpl::onSetPeer(Connection& conn, std::span<const std::uint8_t> p) {
  Uuid peer = bp::UuidAt(p, 0);
  ip::Addr ip = bp::IpAt(p, 16);
  std::uint16_t port = bp::Uint16At(p, 32);
  logger_.Debug("Setting peer with id: {} to {}:{}", peer.String(), ip.String(), port);
  if (relayClient_) relayClient_->PauseClient(peer.String());
  Status st = configUpdater_ ? configUpdater_->UpdatePeerAddress(peer, ip, port, interfaces::kPriorityBroker)
                             : Status(Error("no tunnel manager"));
  if (!st.ok()) {
    logger_.Error("{}", st.error().Text());
    if (relayClient_) relayClient_->UnpauseClient(peer.String());
    // The error reply carries an empty text; the cause goes only to the log.
    return reply(conn, bp::NewCustomErrorMessage(""));
  }
  {
    std::lock_guard lk(mu_);
    // Recorded only on success, so ClearPeer later finds the exact address to delete. A repeated
    // SetPeer overwrites the earlier record.
    peers_[peer] = Peer{ip, port};
  }
  reply(conn, bp::NewMessage(bp::kSetPeerOk));
}

// No reply is ever sent. A UUID never set by SetPeer is ignored silently. The record is copied
// under mu_ and the relay and tunnel calls are made outside the lock.
void ClientImpl::onClearPeer(std::span<const std::uint8_t> p) {
  Uuid peer = bp::UuidAt(p, 0);
  Peer recorded;
  {
    std::lock_guard lk(mu_);
    auto it = peers_.find(peer);
    if (it == peers_.end()) return;
    // The record stays, so that Cleanup withdraws it once more; that changes nothing then.
    recorded = it->second;
  }
  if (relayClient_) relayClient_->UnpauseClient(peer.String());
  logger_.Debug("Deleting peer with id: {} to {}:{}", peer.String(), recorded.ip.String(), recorded.port);
  if (configUpdater_) configUpdater_->DeletePeerAddress(peer, recorded.ip, recorded.port);
}

// Checks before the first sleep, so a running tunnel returns at once. With no configUpdater_ it
// keeps polling every 300 ms until the scope ends and returns the scope's error.
Status ClientImpl::waitTunnelRunning(const Scope& scope) {
  for (;;) {
    if (configUpdater_ && configUpdater_->IsTunnelRunning()) return Ok();
    SleepWithContext(scope, kTunnelPoll);
    if (scope.Done()) return scope.Err();
  }
}

// Hands out a copy of the shared_ptr taken under mu_. The caller can then use the server outside
// the lock, and the server stays alive for that use even if pingServer_ is replaced.
std::shared_ptr<PingServer> ClientImpl::currentPingServer() {
  std::lock_guard lk(mu_);
  return pingServer_;
}

// Payload: a 2-byte port. Any running ping server is stopped first. If the tunnel never runs
// before the scope ends, only a log line results and the broker gets no reply.
void ClientImpl::onListenPing(Connection& conn, std::span<const std::uint8_t> p) {
  std::uint16_t port = bp::Uint16At(p, 0);
  if (auto current = currentPingServer()) current->Stop();
  if (auto st = waitTunnelRunning(conn.scope); !st.ok()) return logger_.Error("{}", st.error().Text());
  std::optional<ip::Addr> tunnel;
  {
    std::lock_guard lk(mu_);
    tunnel = tunnelIP_;
  }
  // The server binds to the tunnel IP that UpdatePeers stored, read under mu_ just above.
  auto [server, st] = PingServer::Start({.logger = &logger_,
                                         .tunnelIP = tunnel,
                                         .port = port,
                                         .statistics = statisticUpdater_,
                                         .failures = panicChan_,
                                         .clock = &conn.scope.GetClock()});
  // Any start failure is reported as port-in-use for the requested port.
  if (!st.ok()) return reply(conn, bp::NewPortInUseErrorMessage(port));
  permits_.Allow(port);
  if (portReceiver_) portReceiver_->AnnouncePingPort(port);
  {
    std::lock_guard lk(mu_);
    // closed_ is checked under the same lock that publishes pingServer_, so a server is never
    // stored after the lifetime has been closed. Resetting the local copy marks that it was taken.
    if (!closed_) {
      pingServer_ = server;
      server.reset();
    }
  }
  if (server) {
    // The lifetime was cleaned up while this waited: a server now would outlive it.
    server->Stop();
    return reply(conn, bp::NewPortInUseErrorMessage(port));
  }
  reply(conn, bp::NewMessage(bp::kListenPingOk));
}

// Payload: 16-byte IP, 2-byte port at 16, 16-byte peer UUID at 18. Without a ListenPing first, the
// broker gets a custom error carrying kNoPingServer's text.
void ClientImpl::onSendPing(Connection& conn, std::span<const std::uint8_t> p) {
  ip::Addr ip = bp::IpAt(p, 0);
  std::uint16_t port = bp::Uint16At(p, 16);
  Uuid peer = bp::UuidAt(p, 18);
  auto server = currentPingServer();
  Status st = server ? server->StartPing(ip, port, peer) : Status(Error(kNoPingServer));
  if (!st.ok()) {
    logger_.Error("{}", st.error().Text());
    return reply(conn, bp::NewCustomErrorMessage(
                           fmt::format("Send of Ping to: {} on port: {} failed: {}", ip.String(), port, st.error().Text())));
  }
  reply(conn, bp::NewMessage(bp::kPingSent));
}

// Same reply type as SendPing on success. Payload: 16-byte IP and 2-byte port.
void ClientImpl::onSendTestPing(Connection& conn, std::span<const std::uint8_t> p) {
  ip::Addr ip = bp::IpAt(p, 0);
  std::uint16_t port = bp::Uint16At(p, 16);
  auto server = currentPingServer();
  Status st = server ? server->TestPing(ip, port) : Status(Error(kNoPingServer));
  if (!st.ok()) {
    logger_.Error("{}", st.error().Text());
    return reply(conn, bp::NewCustomErrorMessage(fmt::format("Send of TestPing to: {} on port: {} failed: {}",
                                                             ip.String(), port, st.error().Text())));
  }
  reply(conn, bp::NewMessage(bp::kPingSent));
}

// Three outcomes: a lookup error becomes a custom error with its text, true gives
// kTestPongReceivedOk, and false gives "not received".
void ClientImpl::onTestPongReceived(Connection& conn, std::span<const std::uint8_t> p) {
  ip::Addr ip = bp::IpAt(p, 0);
  auto server = currentPingServer();
  Result<bool> got = server ? server->TestPongReceived(ip) : Result<bool>(Error(kNoPingServer));
  if (!got.ok()) {
    logger_.Error("{}", got.error().Text());
    return reply(conn, bp::NewCustomErrorMessage(
                           fmt::format("TestPongReceived for ip {} had error {}", ip.String(), got.error().Text())));
  }
  if (*got) return reply(conn, bp::NewMessage(bp::kTestPongReceivedOk));
  reply(conn, bp::NewCustomErrorMessage("not received"));
}

}  // namespace qn::broker
