/*
 * Keeps one relay connection alive and carries a set of peers over it. Start runs loopRun as a
 * task. loopRun repeats run, which dials TLS, writes the upgrade request, publishes the link and
 * starts its writer; on a 101 answer it enters mainLoop, where reannounce, receiveLoop and
 * pingLoop share the link's scope until that scope is cancelled. close retires the link once,
 * unregisters the relay and forgets the peers, while wanted_ survives for the next attempt. Uplink
 * data takes the UDP channel while it is connected, else the link's write queue or a direct
 * TryWrite.
 */
#include "internal/client/relay/relay_client.h"

#include <algorithm>

#include <fmt/format.h>

#include "internal/brokerprotocol/upgrade.h"
#include "internal/client/relay/udp_server.h"
#include "internal/util/certificate/tls_config.h"
#include "internal/util/types/base64.h"

namespace qn::relay {

namespace rp = relayprotocol;
namespace bp = brokerprotocol;

namespace {

// Writes that fail for lack of room are datagrams lost; one line per interval counts them.
constexpr Duration kDropLogInterval = std::chrono::seconds(10);

std::string hexText(std::span<const std::uint8_t> bytes) { return HexEncode(bytes.data(), bytes.size()); }

}  // namespace

// One upgraded (or upgrading) TLS connection with what lives exactly as long as it.
struct relayClientImpl::link {
  // The reader's lambda keeps a raw pointer to the connection. conn is declared before reader, so
  // the connection is built first and destroyed last.
  link(std::unique_ptr<clientutil::TlsConn> c, Scope s, std::size_t queueBytes)
      : conn(std::move(c)),
        reader(std::make_unique<bp::BufferedReader>(
            [tls = conn.get()](const Scope& sc, std::span<std::uint8_t> b) { return tls->Read(sc, b); }, 16 * 1024)),
        scope(std::move(s)),
        queue(queueBytes) {}

  std::unique_ptr<clientutil::TlsConn> conn;
  std::unique_ptr<bp::BufferedReader> reader;
  // The connection scope: reads, the writer and the ping loop end with it.
  Scope scope;
  writeQueue queue;
  // Set only by the close that retires this link. onClientRegistered checks it so that a
  // registration racing that close is not stored.
  std::atomic<bool> closed{false};
  // The pong deadline passed: the connection ends as a read would at its deadline.
  std::atomic<bool> pongMissed{false};
  // Under sendMu_.
  std::shared_ptr<Timer> pongDeadline;
};

// Adds one second to the wait and caps it at ten: 3s gives 4s, 9.5s gives 10s, and 10s stays 10s.
Duration backoffProgression(Duration wait) {
  return std::min<Duration>(wait + std::chrono::seconds(1), std::chrono::seconds(10));
}

relayClientImpl::relayClientImpl(interfaces::ClientLogger& logger, std::string host,
                                 std::shared_ptr<interfaces::ConfigUpdater> updater,
                                 std::shared_ptr<interfaces::StatisticUpdater> statisticUpdater, std::uint16_t wgPort,
                                 debug::FailureQueue* panicChan, relayRegistry& registry,
                                 const Environment& environment)
    : logger_(logger),
      host_(std::move(host)),
      env_(environment),
      updater_(std::move(updater)),
      statisticUpdater_(std::move(statisticUpdater)),
      wgPort_(wgPort),
      panicChan_(panicChan),
      relayRegistry_(registry),
      pinger_(env_.clock ? *env_.clock : SystemClock()),
      udpPinger_(env_.clock ? *env_.clock : SystemClock()),
      ownScope_(Scope::Root(env_.clock ? *env_.clock : SystemClock())) {
  status_.RelayUrl = host_;
  // The id is taken once per object. close unregisters by it, and later connections register their
  // peers under the same id.
  relayID_ = relayRegistry_.registerRelay(this);
}

relayClientImpl::~relayClientImpl() { Shutdown(); }

void relayClientImpl::Shutdown() {
  // Cancelling ownScope_ first fires the stop callbacks, which cancel the scope of each task Start
  // made. The current link is copied under sendMu_ and cancelled outside it, and the UDP channel
  // is closed before the join.
  ownScope_.Cancel();
  std::shared_ptr<link> current;
  {
    std::lock_guard lk(sendMu_);
    current = link_;
  }
  if (current) current->scope.Cancel();
  closeUdp();
  tasks_.Join();
}

void relayClientImpl::Start(const Scope& ctx, std::function<void(const Scope&)> failed,
                            const client::TlsCertificate& certificate) {
  // A task's scope ends with the session and with Shutdown.
  Scope own = ctx.Child();
  // The stop callback cancels this task's scope when ownScope_ is cancelled, or at once if it
  // already was. The lambda holds it by shared_ptr, so it stays registered while the task lives.
  auto onShutdown = std::make_shared<std::stop_callback<std::function<void()>>>(
      ownScope_.Token(), std::function<void()>([own] { own.Cancel(); }));
  tasks_.Go([this, own, onShutdown, failed = std::move(failed), certificate] {
    debug::PrintPanicEscalateAndExit(failuresOf(panicChan_),
                                     [&] { loopRun(own, failed, certificate); }, own.GetClock());
  });
}

void relayClientImpl::loopRun(const Scope& ctx, const std::function<void(const Scope&)>& failed,
                              const client::TlsCertificate& certificate) {
  // Held for the whole loop, so a second Start waits here until the previous loop has returned.
  std::lock_guard one(runMu_);
  while (!ctx.Done()) {
    TimePoint start = ctx.GetClock().Now();
    Status result = run(ctx, certificate);
    if (ctx.Done()) return;
    // A failed dial or upgrade write (both returned as ErrTLSConnectionFailed) or a rejected
    // certificate hands over to failed and ends this loop. Other errors and a normal end of the
    // connection are retried here.
    if (!result.ok() &&
        (certificate::IsBadCertificateError(result.error()) || result.error() == clientutil::ErrTLSConnectionFailed)) {
      if (failed) failed(ctx);
      return;
    }
    // Attempts start at most once per kReconnectPeriod: a run that lasted 2s is followed by a 3s
    // sleep, and one that lasted 7s is retried at once.
    Duration left = kReconnectPeriod - (ctx.GetClock().Now() - start);
    if (left > Duration::zero()) SleepWithContext(ctx, left);
  }
}

Status relayClientImpl::run(const Scope& ctx, const client::TlsCertificate& certificate) {
  certificate::TLSConfig config;
  // A client certificate is set only when a certificate or key PEM is given; otherwise
  // clientCertificate stays unset.
  if (!certificate.certPem.empty() || !certificate.keyPem.empty()) {
    config.clientCertificate = certificate::Certificate{certificate.certPem, certificate.keyPem};
  }
  config.rootCaPem = env_.rootCaPem;
  auto dialed = clientutil::DialTLSContext(ctx, "tcp", host_, config);
  if (!dialed.ok()) {
    logger_.Error("{}", dialed.error().Text());
    setStatusError("failed", &dialed.error(), "");
    return clientutil::ErrTLSConnectionFailed;
  }
  (*dialed)->SetWriteTimeout(env_.writeTimeout);
  // The link's scope is a child of the session scope, so ending the session also ends its reads,
  // its writer and its pings.
  auto l = std::make_shared<link>(std::move(*dialed), ctx.Child(), env_.writeQueueBytes);
  // Runs close on every return from here on, including after mainLoop. close acts only on the link
  // that link_ still holds, and only once, so repeated calls do nothing.
  struct Closer {
    relayClientImpl* self;
    std::shared_ptr<link> l;
    ~Closer() { self->close(l); }
  } closer{this, l};

  std::string request = rp::BuildUpgradeRequest(host_, bp::NewWebSocketKey());
  // The upgrade request is written directly, before link_ is set and before the writer starts, so
  // no queued frame can precede it.
  if (auto st = l->conn->Write(l->scope, request); !st.ok()) {
    logger_.Error("{}", st.error().Text());
    setStatusError("failed", &st.error(), "");
    return clientutil::ErrTLSConnectionFailed;
  }
  {
    // Publishing the link makes sendReady true and lets addPeer, sendToRelay and sendData queue
    // frames before the 101 answer arrives. The writer started next sends those frames after the
    // request.
    std::lock_guard lk(sendMu_);
    link_ = l;
  }
  tasks_.Go([this, l] { writeLoop(l); });

  auto head = [&] {
    // The timeout bounds the whole head read; the link's own scope keeps no deadline.
    Scope limited = l->scope.WithTimeout(kResponseHeadLimit);
    return bp::ReadResponseHead(limited, *l->reader);
  }();
  if (!head.ok()) {
    logger_.Error("{}", head.error().Text());
    setStatusError("failed", &head.error(), "");
    return head.error();
  }
  // On success the status is reported and mainLoop runs until the connection ends. Ok then lets
  // loopRun pace the next attempt.
  if (head->status == 101) {
    {
      std::lock_guard lk(statusMu_);
      status_.State = "success";
      if (statisticUpdater_) statisticUpdater_->UpdateRelayStatus(status_);
    }
    mainLoop(ctx, l);
    return Ok();
  }
  // Any other status records the issuer of the relay's certificate and returns an error that
  // carries the HTTP status.
  setStatusError("failed", nullptr, l->conn->PeerIssuer());
  Error e(fmt::format("unexpected HTTP: Status: {}", head->status), ErrorKind::kHttp);
  e.WithHttpStatus(head->status);
  logger_.Error("{}", e.Text());
  return e;
}

void relayClientImpl::mainLoop(const Scope& ctx, const std::shared_ptr<link>& l) {
  TaskGroup connectionTasks;
  // Announces the wanted peers and the still-registered peers on the new connection.
  connectionTasks.Go([this] {
    debug::PrintPanicEscalateAndExit(failuresOf(panicChan_), [&] { reannounce(); });
  });
  connectionTasks.Go([this, ctx, l] {
    debug::PrintPanicEscalateAndExit(
        failuresOf(panicChan_),
        [&] {
          // When the relay's stream ends, close retires the link. The cancel then wakes the wait
          // below and ends the ping loop and the writer.
          receiveLoop(ctx, l);
          close(l);
          l->scope.Cancel();
        },
        ctx.GetClock());
  });
  connectionTasks.Go([this, l] { pingLoop(l); });
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lk(mu);
  // The predicate never holds, so only a stop of the link's scope ends this wait: the stream
  // ending, a failed write, a missed pong, the end of the session or Shutdown.
  cv.wait(lk, l->scope.Token(), [] { return false; });
  lk.unlock();
  // close runs here too for a stop that came from outside. The three tasks started above are
  // joined before run's Closer runs.
  close(l);
  connectionTasks.Join();
}

void relayClientImpl::writeLoop(const std::shared_ptr<link>& l) {
  std::vector<std::uint8_t> batch;
  batch.reserve(env_.writeQueueBytes);
  TimePoint lastDropLog{};
  std::uint64_t dropped = 0;
  // Drops are summed from the queue and logged at most once per kDropLogInterval unless always is
  // set. The first drop is logged at once, because lastDropLog starts at zero. With drops at 0s,
  // 3s and 11s, the first is logged alone, the second waits, and the third is logged together with
  // it.
  auto logDrops = [&](bool always) {
    dropped += l->queue.TakeDropped();
    if (dropped == 0) return;
    TimePoint now = l->scope.GetClock().Now();
    if (always || lastDropLog == TimePoint{} || now - lastDropLog >= kDropLogInterval) {
      logger_.Error("Relay {} could not take {} datagrams in time, dropped", host_, dropped);
      lastDropLog = now;
      dropped = 0;
    }
  };
  bool flushFirst = false;
  // Take fills batch and may ask for a flush first; the loop ends when Take returns false.
  while (l->queue.Take(l->scope, batch, flushFirst)) {
    Status st = flushFirst ? l->conn->Flush(l->scope) : Ok();
    if (st.ok() && !batch.empty()) st = l->conn->Write(l->scope, batch);
    // A failed flush or write closes the queue, so later pushes report closed. It also cancels the
    // scope, which ends the whole connection.
    if (!st.ok()) {
      // An error that comes after the scope has ended was caused by that end and is not logged.
      if (!l->scope.Done()) logger_.Error("{}", st.error().Text());
      l->queue.Close();
      logDrops(true);
      l->scope.Cancel();
      return;
    }
    logDrops(false);
  }
  logDrops(true);
}

void relayClientImpl::reannounce() {
  // The union of wanted_ and the registered peers is copied under mapMu_. addPeer is called only
  // after that lock is released, because it takes sendMu_.
  std::set<Uuid> peers;
  {
    std::lock_guard lk(mapMu_);
    peers = wanted_;
    for (const auto& entry : peerIDs_) peers.insert(entry.first);
  }
  for (const auto& p : peers) addPeer(p);
}

void relayClientImpl::receiveLoop(const Scope& ctx, const std::shared_ptr<link>& l) {
  rp::StreamReader reader(*l->reader);
  for (;;) {
    rp::Message message;
    rp::StreamEnd end;
    if (!reader.Next(l->scope, message, end)) {
      // A missed pong cancels the scope, so the read ends like any cancel; its end text is
      // replaced by a read-timeout message that names the pong limit.
      if (l->pongMissed.load()) {
        end = {fmt::format("read tcp {}: i/o timeout (no pong within {}s)", l->conn->RemoteAddress(),
                           std::chrono::duration_cast<std::chrono::seconds>(kPongLimit).count()),
               ""};
      }
      // An end this device caused (session over, failed write) was logged where it happened.
      if (!l->scope.Done() || l->pongMissed.load()) {
        logger_.Error("{}", end.error);
        if (!end.debug.empty()) logger_.Debug("{}", end.debug);
      }
      return;
    }
    // Only a failed registration returns false. The loop then returns, and mainLoop's task closes
    // the link.
    bool goOn = std::visit(
        [&](auto& m) -> bool {
          using T = std::decay_t<decltype(m)>;
          if constexpr (std::is_same_v<T, rp::Data>) {
            deliver(m.id, m.datagram);
          } else if constexpr (std::is_same_v<T, rp::EmptyData>) {
            logger_.Debug("Data message of 0 length received, nothing to be done");
          } else if constexpr (std::is_same_v<T, rp::ClientRegistered>) {
            return onClientRegistered(ctx, l, m.peer, m.id);
          } else if constexpr (std::is_same_v<T, rp::RemovePeer>) {
            onRemovePeer(m.id);
          } else if constexpr (std::is_same_v<T, rp::PacketCount>) {
            onPacketCount();
          } else if constexpr (std::is_same_v<T, rp::PongReply>) {
            onPong(l);
          } else {
            // Every message kind not handled above reaches this branch as a UDP channel offer with
            // its port and token.
            onUdpOffer(ctx, l, m.port, m.token);
          }
          return true;
        },
        message);
    if (!goOn) return;
  }
}

// The server is looked up under mapMu_ and fed outside it. A datagram for an id without a local
// endpoint is dropped with a debug line.
void relayClientImpl::deliver(std::uint16_t id, std::span<const std::uint8_t> datagram) {
  std::shared_ptr<udpServerImpl> server;
  {
    std::lock_guard lk(mapMu_);
    if (auto it = udpServers_.find(id); it != udpServers_.end()) server = it->second;
  }
  if (!server) {
    logger_.Debug("Data Message received without waiting UDP server for internal client id: {}", id);
    return;
  }
  if (auto st = server->sentToWg(datagram); !st.ok()) {
    logger_.Error("Error sending to wireguard: {}", st.error().Text());
  }
}

// An existing endpoint for the id is reused; otherwise the registry supplies one for the peer
// under the session scope ctx.
bool relayClientImpl::onClientRegistered(const Scope& ctx, const std::shared_ptr<link>& l, const Uuid& peer,
                                         std::uint16_t id) {
  std::shared_ptr<udpServerImpl> server;
  {
    std::lock_guard lk(mapMu_);
    if (auto it = udpServers_.find(id); it != udpServers_.end()) server = it->second;
  }
  if (!server) {
    auto made = relayRegistry_.startUdpServer(logger_, ctx, wgPort_.load(), peer, id, this, panicChan_);
    if (!made.ok()) {
      logger_.Error("Creating UDP Server for client with internal id {} failed: {}", id, made.error().Text());
      return false;
    }
    server = *made;
  }
  if (auto st = updater_->UpdatePeerAddress(peer, kLoopback, server->port(), interfaces::kPriorityRelay); !st.ok()) {
    logger_.Error("{}", st.error().Text());
    relayRegistry_.cleanUdpServer(peer);
    return true;
  }
  {
    std::lock_guard lk(mapMu_);
    // A connection that closed meanwhile has forgotten its peers; this one must not come back.
    if (l->closed.load()) {
      server.reset();
    } else {
      udpServers_[id] = server;
      peerIDs_[peer] = id;
    }
  }
  if (!server) {
    relayRegistry_.cleanUdpServer(peer);
    return true;
  }
  // The registry learns of the registration only after it is stored, and outside mapMu_.
  relayRegistry_.registerClient(relayID_, peer);
  return true;
}

void relayClientImpl::onRemovePeer(std::uint16_t id) {
  logger_.Debug("RemovePeer received");
  std::optional<Uuid> peer;
  {
    std::lock_guard lk(mapMu_);
    // peerIDs_ is keyed by peer, so the id is found by a linear scan; an unknown id changes
    // nothing.
    for (auto it = peerIDs_.begin(); it != peerIDs_.end(); ++it) {
      if (it->second == id) {
        peer = it->first;
        peerIDs_.erase(it);
        break;
      }
    }
  }
  if (!peer) return;
  relayRegistry_.unregisterClient(relayID_, *peer);
  // The endpoint is moved out of the map, so this function's reference is dropped at its end,
  // after mapMu_ has been released.
  std::shared_ptr<udpServerImpl> server;
  {
    std::lock_guard lk(mapMu_);
    if (auto it = udpServers_.find(id); it != udpServers_.end()) {
      server = std::move(it->second);
      udpServers_.erase(it);
    }
  }
}

void relayClientImpl::onPacketCount() {
  // The pairs are copied under mapMu_, and the counters are read outside it.
  std::vector<std::pair<Uuid, std::shared_ptr<udpServerImpl>>> servers;
  {
    std::lock_guard lk(mapMu_);
    for (const auto& [peer, id] : peerIDs_) {
      if (auto it = udpServers_.find(id); it != udpServers_.end()) servers.emplace_back(peer, it->second);
    }
  }
  for (auto& [peer, server] : servers) {
    auto [sent, received] = server->clearCounter();
    // A peer without traffic has nothing to report; lines for all of them would only repeat zeros.
    if (sent == 0 && received == 0) continue;
    logger_.Info("PacketCount {}: send: {}, received: {}", peer.String(), sent, received);
  }
}

void relayClientImpl::onPong(const std::shared_ptr<link>& l) {
  {
    // The deadline is stopped under sendMu_, the same lock pingLoop arms it under. A pong without
    // a deadline still reaches the pinger, which ignores it when no ping is outstanding.
    std::lock_guard lk(sendMu_);
    if (l->pongDeadline) {
      l->pongDeadline->Stop();
      l->pongDeadline.reset();
    }
  }
  pinger_.pongReceived();
}

void relayClientImpl::onUdpOffer(const Scope& ctx, const std::shared_ptr<link>& l, std::uint16_t port,
                                 const rp::Token& token) {
  std::string remote = l->conn->RemoteAddress();
  std::optional<ip::Addr> relayIP;
  // The host is the text before the first ':' of the remote address. Only an address for which
  // Is4In6 holds is kept; otherwise relayIP stays empty and startUdpRelay receives none.
  auto parsed = ip::Addr::Parse(remote.substr(0, remote.find(':')));
  if (parsed && parsed->Is4In6()) {
    relayIP = *parsed;
  } else {
    logger_.Error("Couldn't determine IP for relay server: {}", remote);
  }
  // The channel setup runs in tasks_, so the receive loop keeps reading meanwhile. It uses the
  // session scope ctx, not the link's.
  tasks_.Go([this, ctx, relayIP, port, token] { startUdpRelay(ctx, relayIP, port, token); });
}

void relayClientImpl::pingLoop(const std::shared_ptr<link>& l) {
  Clock& clock = l->scope.GetClock();
  for (;;) {
    // The sleep ends early on a cancel, and the check after it then stops the loop.
    SleepWithContext(l->scope, kPingInterval);
    if (l->scope.Done()) return;
    {
      std::lock_guard lk(sendMu_);
      // A link that is no longer link_ has been closed, so its ping loop stops.
      if (link_ != l) {
        logger_.Error("connection already closed");
        return;
      }
      // The deadline is armed before the ping is queued, so a pong that arrives at once finds it,
      // and any pending deadline is replaced. The timer holds only a weak_ptr, so it cannot keep a
      // retired link alive.
      if (l->pongDeadline) l->pongDeadline->Stop();
      std::weak_ptr<link> weak = l;
      l->pongDeadline = clock.AfterFunc(kPongLimit, [weak] {
        if (auto alive = weak.lock()) {
          alive->pongMissed.store(true);
          alive->scope.Cancel();
        }
      });
    }
    auto ping = rp::NewPingBytes();
    if (auto st = sendToRelay(ping); !st.ok()) {
      logger_.Error("{}", st.error().Text());
      // A ping that cannot be queued means the link is closed or closing; cancelling its scope
      // ends mainLoop's wait.
      l->scope.Cancel();
      return;
    }
    pinger_.pingSend();
  }
}

void relayClientImpl::close(const std::shared_ptr<link>& l) {
  {
    std::lock_guard lk(sendMu_);
    // Only the first close of the current link gets past this line; a replaced link or a second
    // call returns here.
    if (link_ != l || l->closed.exchange(true)) return;
    link_.reset();
    if (l->pongDeadline) {
      l->pongDeadline->Stop();
      l->pongDeadline.reset();
    }
    // With the queue closed, later pushes on a copy of this link report closed.
    l->queue.Close();
    l->conn->Close();
  }
  l->scope.Cancel();
  // The registry and the peer maps are handled after sendMu_ is released, as relayRegistry
  // requires of its callers.
  relayRegistry_.unregister(relayID_);
  clearPeers();
  {
    std::lock_guard lk(sendMu_);
    // After the reset, the TLS path's round trip reads zero until a pong arrives on a later
    // connection.
    pinger_.reset();
  }
  closeUdp();
}

void relayClientImpl::clearPeers() {
  // The servers are swapped out, so their map references are released after mapMu_.
  std::unordered_map<std::uint16_t, std::shared_ptr<udpServerImpl>> servers;
  {
    std::lock_guard lk(mapMu_);
    servers.swap(udpServers_);
    peerIDs_.clear();
  }
}

bool relayClientImpl::sendReady() {
  std::lock_guard lk(sendMu_);
  return link_ != nullptr;
}

std::set<Uuid> relayClientImpl::wantedPeers() {
  std::lock_guard lk(mapMu_);
  return wanted_;
}

void relayClientImpl::addPeers(const std::vector<Uuid>& peers) {
  {
    std::lock_guard lk(mapMu_);
    // wanted_ is updated first, so a peer added while there is no link is announced by the next
    // connection's reannounce.
    wanted_.insert(peers.begin(), peers.end());
  }
  for (const auto& p : peers) addPeer(p);
}

void relayClientImpl::addPeer(const Uuid& peer) {
  // The frame is built before sendMu_ is taken, and a push the queue refuses is not reported.
  auto frame = rp::NewAddPeerBytes(peer);
  // Without a connection the peer waits in wanted_ for the next one.
  std::lock_guard lk(sendMu_);
  if (!link_) return;
  logger_.Debug("Sending message: {}", hexText(frame));
  (void)link_->queue.PushControl(frame);
}

void relayClientImpl::removePeers(const std::vector<Uuid>& peers) {
  // lk is declared after servers, so the lock is released before the removed endpoints are
  // destroyed. Neither the relay nor the registry is told.
  std::vector<std::shared_ptr<udpServerImpl>> servers;
  std::lock_guard lk(mapMu_);
  for (const auto& p : peers) {
    wanted_.erase(p);
    auto it = peerIDs_.find(p);
    if (it == peerIDs_.end()) continue;
    if (auto s = udpServers_.find(it->second); s != udpServers_.end()) {
      servers.push_back(std::move(s->second));
      udpServers_.erase(s);
    }
    peerIDs_.erase(it);
  }
}

std::map<Uuid, std::uint16_t> relayClientImpl::getPeerIds() {
  std::lock_guard lk(mapMu_);
  return peerIDs_;
}

std::optional<std::uint16_t> relayClientImpl::getPeerId(const Uuid& peer) {
  std::lock_guard lk(mapMu_);
  auto it = peerIDs_.find(peer);
  if (it == peerIDs_.end()) return std::nullopt;
  return it->second;
}

// A missing link and a queue that does not take the frame both report the connection as closed.
Status relayClientImpl::sendToRelay(std::span<const std::uint8_t> frame) {
  std::lock_guard lk(sendMu_);
  if (!link_) return Error("relay connection closed", ErrorKind::kClosed);
  if (link_->queue.PushControl(frame) != writeQueue::Put::kQueued) {
    return Error("relay connection closed", ErrorKind::kClosed);
  }
  return Ok();
}

Status relayClientImpl::sendData(std::span<const std::uint8_t> frame) {
  // The relaxed load only picks the path. A send that fails during the loop closes the channel and
  // returns its error, with no retry over TLS.
  if (udpState_.load(std::memory_order_relaxed) == kUdpConnected) {
    // One frame per datagram on the channel.
    for (auto rest = frame; rest.size() >= rp::kHeaderSize;) {
      // Bytes 1 and 2 of a header hold the payload length, big-endian: 0x01 0x2C gives 300, so the
      // frame is kHeaderSize + 300 bytes, capped at what remains. A tail shorter than a header is
      // not sent.
      std::size_t size = std::min(rest.size(), rp::kHeaderSize + (std::size_t{rest[1]} << 8 | rest[2]));
      if (auto st = sendUdp(rest.first(size)); !st.ok()) {
        closeUdp();
        return st;
      }
      rest = rest.subspan(size);
    }
    return Ok();
  }
  std::shared_ptr<link> l;
  {
    std::lock_guard lk(sendMu_);
    l = link_;
  }
  if (!l) return Error("relay connection closed", ErrorKind::kClosed);
  // kWrite means this caller writes directly; kQueued leaves the frame to the writer.
  switch (l->queue.PushData(frame)) {
    case writeQueue::Put::kClosed:
      return Error("relay connection closed", ErrorKind::kClosed);
    case writeQueue::Put::kQueued:
    // A full queue drops the datagram as a full network would; the writer counts it in its log.
    case writeQueue::Put::kDropped:
      return Ok();
    case writeQueue::Put::kWrite:
      break;
  }
  // Nobody else writes: the frame goes out from this thread, without a hand-over to the
  // writer; what the socket cannot take at once the writer sends, so this never waits.
  auto written = l->conn->TryWrite(frame);
  if (!written.ok()) {
    // A failed direct write ends the connection the same way a failed writer does: the queue
    // closes and the scope is cancelled. The error is logged only if nothing else ended the
    // connection first.
    l->queue.Close();
    if (!l->scope.Done() && !l->closed.load()) logger_.Error("{}", written.error().Text());
    l->scope.Cancel();
    return written.error();
  }
  l->queue.Release(!*written);
  return Ok();
}

// The issuer is always replaced, with empty text on dial or write failures. The error message is
// kept when no error is given, as for a non-101 answer.
void relayClientImpl::setStatusError(const std::string& state, const Error* error, const std::string& issuer) {
  std::lock_guard lk(statusMu_);
  status_.State = state;
  if (error) status_.ErrorMessage = error->Text();
  status_.CertificateIssuer = issuer;
  if (statisticUpdater_) statisticUpdater_->UpdateRelayStatus(status_);
}

// The path that carries the data decides which round trip counts.
Duration relayClientImpl::metric() {
  return udpState_.load() == kUdpConnected ? udpPinger_.getLastPing() : pinger_.getLastPing();
}

void relayClientImpl::reportPing(Duration m) {
  std::lock_guard lk(statusMu_);
  // The value is truncated to whole microseconds: 12.3456 ms is reported as 12345.
  status_.RelayPing = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(m).count());
  if (statisticUpdater_) statisticUpdater_->UpdateRelayStatus(status_);
}

api::RelayStatus relayClientImpl::status() {
  std::lock_guard lk(statusMu_);
  return status_;
}

void relayClientImpl::reportUdpRelay(bool inUse) {
  std::lock_guard lk(statusMu_);
  status_.UdpRelay = inUse;
  if (statisticUpdater_) statisticUpdater_->UpdateRelayStatus(status_);
}

}  // namespace qn::relay
