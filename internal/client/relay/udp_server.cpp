/*
 * Bridges WireGuard and the relay for each peer through a loopback UDP port. udpServerStore gives
 * each peer a port from a bitmap of its range and starts a udpServerImpl on it. The server's
 * receive loop packs WireGuard's datagrams into uplink frames for the peer's current uplinkSender,
 * while sentToWg writes the relay's datagrams back to WireGuard's port. The store guards its peer
 * map, held ports and paused set with one mutex, and each server guards its socket, sender, id,
 * counters and pause flag with another. A pause asked for before a server exists is applied when
 * the server is created.
 */
#include "internal/client/relay/udp_server.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "internal/relayprotocol/relayprotocol.h"

namespace qn::relay {

namespace rp = relayprotocol;

namespace {

// Send failures repeat with every datagram while a relay is away; one line per interval says so.
constexpr Duration kSendFailureLogInterval = std::chrono::seconds(10);

// Datagrams from WireGuard that have already arrived when one is read go to the relay with it,
// up to this many bytes of frames (about one TLS record) and this many datagrams.
constexpr std::size_t kBatchBytes = 16 * 1024;
constexpr std::size_t kBatchDatagrams = 64;

}  // namespace

// Servers built without a failure queue share one static queue, so the panic wrapper always has
// somewhere to report.
debug::FailureQueue& failuresOf(debug::FailureQueue* given) {
  static debug::FailureQueue noTaker(0);
  return given ? *given : noTaker;
}

// rAddr_ is WireGuard's port on loopback. It is the only sender the receive loop accepts, and the
// address sentToWg writes to until the socket is connected.
udpServerImpl::udpServerImpl(interfaces::ClientLogger& logger, std::uint16_t wgPort, std::uint16_t peerId,
                             uplinkSender* sender, debug::FailureQueue* panicChan)
    : logger_(logger),
      wgPort_(wgPort),
      rAddr_{kLoopback, wgPort},
      panicChan_(panicChan),
      sender_(sender),
      peerId_(peerId) {}

// The scope callback is released first, so it can't call close on an object being destroyed.
udpServerImpl::~udpServerImpl() {
  closeOnEnd_.reset();
  close();
}

// Binds on IPv4 loopback only. A failure is logged and returned, so startUdpServer moves on to the
// next free port.
Status udpServerImpl::listen(std::uint16_t port) {
  auto socket = platform::ListenUDP(platform::IpFamily::kV4, kLoopback, port);
  if (!socket.ok()) {
    logger_.Error("{}", socket.error().Text());
    return socket.error();
  }
  std::lock_guard lk(mu_);
  conn_ = std::move(*socket);
  port_ = port;
  return Ok();
}

void udpServerImpl::run(const Scope& scope, TaskGroup& tasks) {
  // The task holds a shared_ptr, so the server outlives its removal from the store until the loop
  // returns.
  tasks.Go([self = shared_from_this(), scope] {
    debug::PrintPanicEscalateAndExit(failuresOf(self->panicChan_),
                                     [&] { self->runRecvLoop(scope); }, scope.GetClock());
  });
  // When the scope ends, close runs and the pending read in runRecvLoop fails, ending the loop.
  closeOnEnd_.emplace(scope.Token(), std::function<void()>([this] { close(); }));
}

// Moving conn_ out under the lock makes a second call find no socket and return without logging.
void udpServerImpl::close() {
  std::shared_ptr<platform::UdpSocket> socket;
  {
    std::lock_guard lk(mu_);
    socket = std::move(conn_);
  }
  if (!socket) return;
  logger_.Debug("Closing UDP server on port {}", port_);
  (void)socket->Close();
}

// Carries the relay's datagrams to WireGuard. recvCounter_ counts every datagram handed in, even
// those dropped with Ok while the server is paused or closed. Before the receive loop has
// connected the socket, WriteTo aims at rAddr_.
Status udpServerImpl::sentToWg(std::span<const std::uint8_t> datagram) {
  std::shared_ptr<platform::UdpSocket> socket;
  bool connected = false;
  {
    std::lock_guard lk(mu_);
    ++recvCounter_;
    if (paused_ || !conn_) return Ok();
    socket = conn_;
    connected = connected_;
  }
  auto written = connected ? socket->Write(datagram) : socket->WriteTo(datagram, rAddr_);
  if (!written.ok()) return written.error();
  return Ok();
}

// Reads and zeroes both counts in one locked step, so no datagram is counted in two reports. In
// the test, two round trips report send: 2, received: 2, and one more reports 1 and 1.
std::pair<std::uint32_t, std::uint32_t> udpServerImpl::clearCounter() {
  std::lock_guard lk(mu_);
  std::pair<std::uint32_t, std::uint32_t> counts{sendCounter_, recvCounter_};
  sendCounter_ = 0;
  recvCounter_ = 0;
  return counts;
}

// The id and the sender change together, so the loop never pairs one relay's id with another
// relay's sender.
void udpServerImpl::setPeerIDAndSender(std::uint16_t id, uplinkSender* sender) {
  std::lock_guard lk(mu_);
  peerId_ = id;
  sender_ = sender;
}

void udpServerImpl::pause() {
  std::lock_guard lk(mu_);
  paused_ = true;
}

void udpServerImpl::unpause() {
  std::lock_guard lk(mu_);
  paused_ = false;
}

bool udpServerImpl::paused() {
  std::lock_guard lk(mu_);
  return paused_;
}

uplinkSender* udpServerImpl::sender() {
  std::lock_guard lk(mu_);
  return sender_;
}

// Each unexpected port and each unexpected IP is logged once per server, so a stray sender can't
// flood the log.
void udpServerImpl::reportSource(const platform::UdpAddr& from) {
  if (from.port != rAddr_.port && reportedPorts_.insert(from.port).second) {
    logger_.Error("Unexpected wireguard sender port: {}, expected: {}", from.port, rAddr_.port);
  }
  std::string ip = from.ip.Unmap().String();
  if (from.ip.Unmap() != rAddr_.ip && reportedIPs_.insert(ip).second) {
    logger_.Error("Unexpected wireguard sender IP: {}, expected: {}", ip, rAddr_.ip.String());
  }
}

// Reads from WireGuard until the scope ends or the socket fails. Each datagram lands in place
// behind room for its frame header, whatever else has already arrived is drained too, and the
// batch goes to the relay in one sendData call.
void udpServerImpl::runRecvLoop(const Scope& scope) {
  // Datagrams are read straight behind their frame headers, so framing copies nothing; room
  // for a batch and one more frame of the largest size behind it.
  std::unique_ptr<std::uint8_t[]> frames(new std::uint8_t[kBatchBytes + rp::kMaxFrame]);
  std::array<std::size_t, kBatchDatagrams> sizes{};
  logger_.Debug("Starting Read on udp port: {}", port_);
  for (;;) {
    if (scope.Done()) return;
    std::shared_ptr<platform::UdpSocket> socket;
    bool connected = false;
    {
      std::lock_guard lk(mu_);
      socket = conn_;
      connected = connected_;
    }
    // close has already run.
    if (!socket) {
      logger_.Debug("Udp connection closed already");
      return;
    }
    // Whether a datagram read to the batch's end goes to the relay.
    auto keep = [&](const platform::Datagram& got) {
      if (!connected) {
        // Until WireGuard's own port has spoken, anybody on this host could write to the port;
        // afterwards the socket takes WireGuard's datagrams alone.
        if (got.from.ip.Unmap() != rAddr_.ip || got.from.port != rAddr_.port) {
          reportSource(got.from);
          return false;
        }
        // A connected UDP socket takes datagrams only from that address. If connect fails, the
        // source check above keeps running for each datagram.
        if (auto st = socket->Connect(rAddr_); !st.ok()) {
          logger_.Error("{}", st.error().Text());
        } else {
          std::lock_guard lk(mu_);
          connected_ = true;
          connected = true;
        }
      }
      // A datagram larger than one frame can carry is dropped, not split.
      if (got.size > rp::kMaxDatagram) {
        logger_.Error("Datagram of {} bytes from wireguard is too long for a relay frame, dropped", got.size);
        return false;
      }
      return true;
    };
    // The slot for the next datagram starts kDataOverhead bytes past the frames already packed.
    // For example, after one 100-byte datagram, used is kDataOverhead + 100, and the next datagram
    // lands at 2·kDataOverhead + 100.
    auto room = [&](std::size_t used) { return std::span<std::uint8_t>(frames.get() + used + rp::kDataOverhead, rp::kMaxDatagram); };
    auto got = socket->ReadFrom(scope, room(0));
    if (!got.ok()) {
      // WireGuard's port answered "unreachable" to a datagram we wrote: the tunnel restarts.
      if (platform::IsPortUnreachable(got.error())) continue;
      logger_.Error("closed udp server connection: {}", got.error().Text());
      return;
    }
    // A datagram that keep rejects does not advance used, so the next read overwrites its slot.
    std::size_t count = 0;
    std::size_t used = 0;
    if (keep(*got)) {
      sizes[count++] = got->size;
      used = rp::kDataOverhead + got->size;
    }
    // Datagrams that have arrived meanwhile go with this one: one write to the relay for all.
    // A failure here shows again at the next read.
    while (count < kBatchDatagrams && used <= kBatchBytes) {
      auto more = socket->TryReadFrom(room(used));
      if (!more.ok() || !*more) break;
      if (keep(**more)) {
        sizes[count++] = (*more)->size;
        used += rp::kDataOverhead + (*more)->size;
      }
    }
    if (count == 0) continue;
    // The relay is taken after the read: the choice may have changed while it waited.
    uplinkSender* sender = nullptr;
    std::uint16_t id = 0;
    {
      std::lock_guard lk(mu_);
      sender = sender_;
      id = peerId_;
      // Counted before the send: the relay's echo, and a count report after it, can arrive
      // before the send call returns.
      sendCounter_ += static_cast<std::uint32_t>(count);
    }
    // Headers are written only now, with the id read above, each at the offset the loop advances
    // by header plus datagram size.
    for (std::size_t i = 0, at = 0; i < count; at += rp::kDataOverhead + sizes[i], ++i) {
      rp::PutUplinkHeader(frames.get() + at, id, sizes[i]);
    }
    Status sent = sender ? sender->sendData(std::span<const std::uint8_t>(frames.get(), used))
                         : Status(Error("no relay to send through"));
    // The failed batch's count is taken back. min keeps it from wrapping if clearCounter zeroed
    // the counter meanwhile.
    if (!sent.ok()) {
      {
        std::lock_guard lk(mu_);
        sendCounter_ -= std::min(sendCounter_, static_cast<std::uint32_t>(count));
      }
      sendFailures_ += count;
      TimePoint now = scope.GetClock().Now();
      // sendFailures_ == count holds only for the first failure since the last line, so a new run
      // of failures is logged at once. Later ones wait out kSendFailureLogInterval, and the line
      // says how many datagrams piled up.
      if (sendFailures_ == count || now - lastSendFailureLog_ >= kSendFailureLogInterval) {
        logger_.Error("{} ({} datagrams not sent since the last line)", sent.error().Text(), sendFailures_);
        lastSendFailureLog_ = now;
        sendFailures_ = 0;
      }
      continue;
    }
  }
}

// A lastPort below firstPort becomes firstPort, a range of one port. The bitmap holds one word per
// 64 ports: 1000 to 1063 need one word, and 1000 to 1064 need two.
udpServerStore::udpServerStore(interfaces::ClientLogger& logger, std::uint16_t firstPort, std::uint16_t lastPort,
                               TaskGroup& tasks)
    : logger_(logger),
      tasks_(tasks),
      firstPort_(firstPort),
      lastPort_(std::max(firstPort, lastPort)),
      usedPorts_((lastPort_ - firstPort_) / 64 + 1, 0) {}

// port must lie between firstPort_ and lastPort_.
bool udpServerStore::used(std::uint16_t port) const {
  std::size_t bit = port - firstPort_;
  return (usedPorts_[bit / 64] >> (bit % 64)) & 1u;
}

void udpServerStore::setUsed(std::uint16_t port, bool used) {
  std::size_t bit = port - firstPort_;
  if (used) {
    usedPorts_[bit / 64] |= std::uint64_t{1} << (bit % 64);
  } else {
    usedPorts_[bit / 64] &= ~(std::uint64_t{1} << (bit % 64));
  }
}

// A peer that already has a server gets it back. Otherwise the scan looks for the lowest unused
// port that listen accepts, marks it, records the server and starts it. A port whose listen fails
// stays unmarked.
Result<std::shared_ptr<udpServerImpl>> udpServerStore::startUdpServer(interfaces::ClientLogger& logger,
                                                                      const Scope& scope, std::uint16_t wgPort,
                                                                      const Uuid& peer, std::uint16_t id,
                                                                      uplinkSender* sender,
                                                                      debug::FailureQueue* panicChan) {
  std::unique_lock lk(mu_);
  if (auto it = servers_.find(peer); it != servers_.end()) return it->second;
  auto server = std::make_shared<udpServerImpl>(logger, wgPort, id, sender, panicChan);
  // The broker found a direct path before the relay registered the peer: it stays paused.
  if (paused_.contains(peer)) server->pause();
  bool bound = false;
  for (std::uint32_t port = firstPort_; port <= lastPort_ && !bound; ++port) {
    auto p = static_cast<std::uint16_t>(port);
    // Whole words of held ports are passed over at once.
    std::size_t bit = p - firstPort_;
    // A word is checked only at its first port. With all 64 bits set, port += 63 plus the loop's
    // increment lands on the next word's first port.
    if (bit % 64 == 0 && usedPorts_[bit / 64] == ~std::uint64_t{0}) {
      port += 63;
      continue;
    }
    if (used(p)) continue;
    // listen runs without the store's lock held.
    lk.unlock();
    bool ok = server->listen(p).ok();
    lk.lock();
    if (ok) {
      setUsed(p, true);
      bound = true;
    }
  }
  if (!bound) {
    Error e(fmt::format("no free local port from {} to {}", firstPort_, lastPort_), ErrorKind::kNetwork);
    return e;
  }
  servers_[peer] = server;
  lk.unlock();
  server->run(scope, tasks_);
  return server;
}

// The peer leaves the map first, so get and setSender no longer find it. Then its WireGuard
// address is deleted and the socket closed, and only after that is the port's bit cleared for
// reuse.
void udpServerStore::remove(interfaces::ConfigUpdater& updater, const Uuid& peer) {
  std::shared_ptr<udpServerImpl> server;
  {
    std::lock_guard lk(mu_);
    auto it = servers_.find(peer);
    if (it == servers_.end()) return;
    server = std::move(it->second);
    servers_.erase(it);
  }
  updater.DeletePeerAddress(peer, kLoopback, server->port());
  server->close();
  std::lock_guard lk(mu_);
  setUsed(server->port(), false);
}

std::shared_ptr<udpServerImpl> udpServerStore::get(const Uuid& peer) {
  std::lock_guard lk(mu_);
  auto it = servers_.find(peer);
  return it == servers_.end() ? nullptr : it->second;
}

// The peer is remembered as paused even without a server. The return value says whether a running
// server was paused.
bool udpServerStore::pause(const Uuid& peer) {
  std::lock_guard lk(mu_);
  paused_.insert(peer);
  auto it = servers_.find(peer);
  if (it == servers_.end()) return false;
  it->second->pause();
  return true;
}

bool udpServerStore::unpause(const Uuid& peer) {
  std::lock_guard lk(mu_);
  paused_.erase(peer);
  auto it = servers_.find(peer);
  if (it == servers_.end()) return false;
  it->second->unpause();
  return true;
}

// Every peer the sender has an id for and the store has a server for moves to this sender; the
// rest are skipped.
void udpServerStore::setSender(uplinkSender& sender) {
  auto ids = sender.getPeerIds();
  std::lock_guard lk(mu_);
  for (const auto& [peer, id] : ids) {
    auto it = servers_.find(peer);
    if (it == servers_.end()) continue;
    it->second->setPeerIDAndSender(id, &sender);
    logger_.Debug("Peer {} is sending via relay {}", peer.String(), sender.getID());
  }
}

// A peer the sender has no id for, or that has no server, is logged and left as it was.
void udpServerStore::setSenderForPeer(uplinkSender& sender, const Uuid& peer) {
  auto id = sender.getPeerId(peer);
  if (!id) {
    logger_.Error("Peer {} is not known for sender: {}", peer.String(), sender.getID());
    return;
  }
  auto server = get(peer);
  if (!server) {
    logger_.Error("No UDP server found for peer: {}", peer.String());
    return;
  }
  server->setPeerIDAndSender(*id, &sender);
  logger_.Debug("Peer {} is sending via relay {}", peer.String(), sender.getID());
}

std::vector<Uuid> udpServerStore::peers() {
  std::lock_guard lk(mu_);
  std::vector<Uuid> out;
  out.reserve(servers_.size());
  for (const auto& entry : servers_) out.push_back(entry.first);
  return out;
}

// The map and the bitmap are cleared in one locked step, and the sockets are closed afterwards,
// outside the lock. Unlike remove, this deletes no peer address from WireGuard.
void udpServerStore::closeAll() {
  std::map<Uuid, std::shared_ptr<udpServerImpl>> servers;
  {
    std::lock_guard lk(mu_);
    servers.swap(servers_);
    std::fill(usedPorts_.begin(), usedPorts_.end(), 0);
  }
  for (auto& entry : servers) entry.second->close();
}

}  // namespace qn::relay
