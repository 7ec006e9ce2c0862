/*
 * Runs the peer ping server: it binds a UDP socket on the IPv4 tunnel address, answers other
 * devices' pings and test pings, and measures ten-ping sequences to peers. Start binds the socket
 * and then launches two threads: a read loop that dispatches each two-byte datagram by its first
 * byte, and a time-out loop that sweeps pings left unanswered. A sequence advances on each
 * matching pong (handlePong) or time-out (timeoutLoop); both record a result with pushResult and
 * then call proceedPing, which sends the next counter or, at ten results, reports jitter and loss.
 * mu_ guards the socket and the three maps these threads and the callers share, and a cleared
 * conn_ is the shutdown signal every path checks.
 */
#include "internal/client/broker/ping_server.h"

#include <array>

#include <fmt/format.h>

namespace qn::broker {

// With no failure queue given, panics in the tasks go to noTaker_, a queue with no capacity.
PingServer::PingServer(Args args)
    : logger_(*args.logger),
      listenIP_(args.tunnelIP),
      port_(args.port),
      statistics_(std::move(args.statistics)),
      panicChan_(args.failures ? args.failures : &noTaker_),
      clock_(args.clock ? *args.clock : SystemClock()),
      life_(Scope::Root(clock_).Child()) {}

std::pair<std::shared_ptr<PingServer>, Status> PingServer::Start(Args args) {
  std::shared_ptr<PingServer> server(new PingServer(std::move(args)));
  // On a failed bind no task is started, so the returned server has no socket and Stop has nothing
  // to join.
  if (auto st = server->listen(); !st.ok()) {
    server->logger_.Error("{}", st.error().Text());
    return {server, st};
  }
  // The read task gets its own reference to the socket, so it can tell a socket Stop has closed
  // from a read error on a live one.
  std::shared_ptr<platform::UdpSocket> socket = server->socket();
  PingServer* self = server.get();
  // Held while both tasks are assigned, so a concurrent Stop cannot join before they exist.
  std::lock_guard lk(server->tasksMu_);
  server->listenTask_ = std::jthread([self, socket] { self->listenLoop(socket); });
  server->timeoutTask_ = std::jthread([self] {
    debug::PrintPanicEscalateAndExit(*self->panicChan_, [self] { self->timeoutLoop(); }, self->clock_);
  });
  return {server, Ok()};
}

// The tasks hold a raw self pointer, so they must be joined here before any member is destroyed.
PingServer::~PingServer() { Stop(); }

Status PingServer::listen() {
  // Only an IPv4 tunnel address can carry the socket, as the tunnel is IPv4.
  if (!listenIP_ || !listenIP_->Is4In6()) {
    std::string address = listenIP_ ? listenIP_->String() : "no tunnel address";
    return Error(fmt::format("failed to resolve UDP address: {}:{}: not an IPv4 tunnel address", address, port_),
                 ErrorKind::kInvalidArgument);
  }
  auto socket = platform::ListenUDP(platform::IpFamily::kV4, listenIP_->Unmap(), port_);
  if (!socket.ok()) return Error(fmt::format("failed to listenUDP: {}", socket.error().Text()), socket.error().kind());
  if (port_ == 0) port_ = (*socket)->LocalAddr().port;
  std::lock_guard lk(mu_);
  conn_ = std::move(*socket);
  return Ok();
}

std::shared_ptr<platform::UdpSocket> PingServer::socket() {
  std::lock_guard lk(mu_);
  return conn_;
}

// The socket is cleared first: the read task, on its next error, sees conn_ is no longer its
// socket and returns, and the time-out task returns on its next pass once life_ ends its sleep.
void PingServer::Stop() {
  {
    std::lock_guard lk(mu_);
    if (conn_) {
      (void)conn_->Close();
      conn_.reset();
    }
  }
  life_.Cancel();
  std::lock_guard lk(tasksMu_);
  if (listenTask_.joinable()) listenTask_.join();
  if (timeoutTask_.joinable()) timeoutTask_.join();
}

void PingServer::listenLoop(std::shared_ptr<platform::UdpSocket> socket) {
  debug::PrintPanicEscalateAndExit(
      *panicChan_,
      [&] {
        // However the task ends, the server's socket goes with it: a server that no longer
        // reads answers nothing.
        struct CloseOnExit {
          PingServer* self;
          ~CloseOnExit() {
            std::lock_guard lk(self->mu_);
            if (self->conn_) {
              (void)self->conn_->Close();
              self->conn_.reset();
            }
          }
        } closeOnExit{this};
        // Counts consecutive read errors only; any successful read resets it, so the loop ends on
        // the 31st error in a row.
        int failures = 0;
        std::array<std::uint8_t, 10> buffer{};
        for (;;) {
          auto got = socket->ReadFrom(Scope(), buffer);
          if (!got.ok()) {
            logger_.Error("{}", got.error().Text());
            {
              std::lock_guard lk(mu_);
              // conn_ differs when Stop or CloseOnExit has cleared it, so the error comes from
              // shutdown and is not retried.
              if (conn_ != socket) return;
            }
            if (++failures > kMaxPingReadErrors) {
              logger_.Error("Excessive UDP read errors, stopping read loop for port: {}", port_);
              return;
            }
            logger_.Debug("Retrying read on udp port {}, after {} errors", port_, failures);
            continue;
          }
          failures = 0;
          // Only two-byte datagrams are valid; the larger buffer lets longer ones be seen and
          // rejected instead of passing as two bytes.
          if (got->size != 2) {
            logger_.Debug("Wrong length of received ping packet: {}, expected: 2", got->size);
            continue;
          }
          switch (buffer[0]) {
            case kPing:
              logger_.Debug("Ping received");
              // A ping is echoed with its own counter so the sender can match the pong to its
              // outstanding ping.
              reply(got->from, kPong, buffer[1], false);
              break;
            case kPong:
              logger_.Debug("Pong for Ping received");
              handlePong(got->from, buffer[1]);
              break;
            case kTestPing:
              logger_.Debug("TestPing received from {}", got->from.ip.Unmap().String());
              reply(got->from, kTestPong, 1, true);
              break;
            case kTestPong: {
              {
                std::lock_guard lk(mu_);
                // Only the arrival time per sender address is kept; TestPongReceived judges its
                // freshness later.
                receivedTestPongs_[ip::IpArray::From(got->from.ip)] = clock_.Now();
              }
              logger_.Debug("TestPong for TestPing received from {}", got->from.ip.Unmap().String());
              break;
            }
            default:
              logger_.Debug("Neither Ping nor Pong received");
          }
        }
      },
      clock_);
}

void PingServer::reply(const platform::UdpAddr& to, std::uint8_t kind, std::uint8_t counter, bool errorOnFailure) {
  auto socket = this->socket();
  std::array<std::uint8_t, 2> packet{kind, counter};
  // A socket already cleared by Stop or by the read task's exit counts as a shutdown failure.
  Status st = ErrPingServerShutdown;
  if (socket) {
    auto sent = socket->WriteTo(packet, to);
    st = sent.ok() ? Ok() : Status(sent.error());
  }
  if (st.ok()) return;
  // Failed test-pong replies are logged as errors, failed pong replies only at debug level.
  if (errorOnFailure) {
    logger_.Error("Replying to ping failed: {}", st.error().Text());
  } else {
    logger_.Debug("Replying to ping failed: {}", st.error().Text());
  }
}

void PingServer::handlePong(const platform::UdpAddr& from, std::uint8_t counter) {
  auto key = ip::IpArray::From(from.ip);
  PingRequest request;
  {
    std::lock_guard lk(mu_);
    auto it = sentPings_.find(key);
    // Pings are keyed by the peer's address, so a pong from an address with nothing outstanding is
    // dropped.
    if (it == sentPings_.end()) {
      logger_.Debug("Received pong without registered ping");
      return;
    }
    // A stale pong, e.g. counter 3 arriving after ping 3 timed out and ping 4 replaced it, is
    // dropped so it cannot complete the newer ping.
    if (it->second.counter != counter) {
      logger_.Debug("Received pong for timed out ping");
      return;
    }
    request = it->second;
    sentPings_.erase(it);
  }
  TimePoint now = clock_.Now();
  if (now - request.startTime < std::chrono::microseconds(1)) logger_.Debug("Measured 0 Microseconds for ping");
  std::size_t count = pushResult(request.peerID, {request.startTime, now, false, request.sentAt});
  logger_.Debug("Pong result count: {}", count);
  // The follow-up goes to the port the pong came from; the address is rebuilt from the key's 16
  // bytes.
  proceedPing(count, ip::Addr::V6(key.Bytes), from.port, counter, request.peerID);
}

void PingServer::timeoutLoop() {
  for (;;) {
    SleepWithContext(life_, std::chrono::seconds(1));
    std::vector<ip::IpArray> due;
    {
      std::lock_guard lk(mu_);
      if (!conn_) {
        logger_.Debug("Connection closed, thus loop checking for timed out pings terminates as well");
        return;
      }
      TimePoint now = clock_.Now();
      for (const auto& [address, request] : sentPings_) {
        // Only pings older than one second are collected; with a one-second sweep a ping waits
        // between about one and two seconds before it times out.
        if (now - request.startTime > kPingTimeout) due.push_back(address);
      }
    }
    // The lock is let go for each result: a follow-up ping and the pongs of other peers
    // go on meanwhile, and a ping answered or replaced meanwhile is no longer due.
    for (const auto& address : due) {
      PingRequest request;
      {
        std::lock_guard lk(mu_);
        auto it = sentPings_.find(address);
        if (it == sentPings_.end() || clock_.Now() - it->second.startTime <= kPingTimeout) continue;
        request = it->second;
        sentPings_.erase(it);
      }
      logger_.Debug("Ping {} to {} timed out", request.counter, request.peerID.String());
      // A time-out is stored as a lost result with no times, so it still counts toward the ten.
      std::size_t count = pushResult(request.peerID, {TimePoint{}, TimePoint{}, true, WallTime{}});
      proceedPing(count, ip::Addr::V6(address.Bytes), request.port, request.counter, request.peerID);
    }
  }
}

Status PingServer::ping(const ip::Addr& address, std::uint16_t port, std::uint8_t counter, const Uuid& peer) {
  std::lock_guard lk(mu_);
  if (!conn_) return ErrPingServerShutdown;
  PingRequest request{clock_.Now(), clock_.WallNow(), peer, port, counter};
  std::array<std::uint8_t, 2> packet{kPing, counter};
  platform::UdpAddr to{address, port};
  // The request is stored only after a successful send; it replaces any earlier entry for the
  // address, so each address has at most one ping outstanding.
  if (auto sent = conn_->WriteTo(packet, to); !sent.ok()) {
    logger_.Debug("Ping failed: {}", sent.error().Text());
    return sent.error();
  }
  if (counter == 0) logger_.Debug("First Ping to {} sent successfully", to.String());
  if (counter == kPingsPerSequence - 1) logger_.Debug("Last Ping to {} sent successfully", to.String());
  sentPings_[ip::IpArray::From(address)] = request;
  return Ok();
}

Status PingServer::StartPing(const ip::Addr& address, std::uint16_t port, const Uuid& peer) {
  {
    std::lock_guard lk(mu_);
    // Clears the peer's old results and any ping still outstanding to the address, so the new
    // sequence counts from zero and late pongs of the old one are dropped.
    results_.erase(peer);
    sentPings_.erase(ip::IpArray::From(address));
  }
  return ping(address, port, 0, peer);
}

void PingServer::proceedPing(std::size_t results, const ip::Addr& address, std::uint16_t port, std::uint8_t counter,
                             const Uuid& peer) {
  // Answered and lost pings both count: after the result for counter 9 the count is 10, and the
  // statistics get the sequence's average, jitter and loss.
  if (results >= static_cast<std::size_t>(kPingsPerSequence)) {
    auto stats = clientutil::CalcPingJitter(getResults(peer));
    if (statistics_) statistics_->UpdatePingJitter(peer, stats.AveragePing, stats.Jitter, stats.PacketLoss);
    return;
  }
  // A failed follow-up leaves nothing registered, so neither loop continues the sequence and no
  // statistics are sent for it.
  if (auto st = ping(address, port, static_cast<std::uint8_t>(counter + 1), peer); !st.ok()) {
    logger_.Error("Sending follow up ping failed: {}", st.error().Text());
  }
}

std::size_t PingServer::pushResult(const Uuid& peer, clientutil::PingResult result) {
  std::lock_guard lk(mu_);
  auto& list = results_[peer];
  list.push_back(result);
  // The size after the push is what proceedPing compares with the sequence length.
  return list.size();
}

std::vector<clientutil::PingResult> PingServer::getResults(const Uuid& peer) {
  std::lock_guard lk(mu_);
  auto it = results_.find(peer);
  // A copy is returned so CalcPingJitter runs without holding mu_.
  return it == results_.end() ? std::vector<clientutil::PingResult>{} : it->second;
}

Status PingServer::sentTestPing(const ip::Addr& address, std::uint16_t port) {
  std::lock_guard lk(mu_);
  if (!conn_) return ErrPingServerShutdown;
  std::array<std::uint8_t, 2> packet{kTestPing, 1};
  auto sent = conn_->WriteTo(packet, {address, port});
  return sent.ok() ? Ok() : Status(sent.error());
}

Status PingServer::TestPing(const ip::Addr& address, std::uint16_t port) {
  Status st = sentTestPing(address, port);
  TimePoint start = clock_.Now();
  // Retries only while sending fails, every 20 ms for up to 250 ms from the first try, and stops
  // early on shutdown or once life_ ends.
  while (!st.ok()) {
    if (st.error() == ErrPingServerShutdown) return st;
    if (clock_.Now() - start >= kTestPingRetryFor || life_.Done()) break;
    logger_.Debug("Ping failed: {} retrying", st.error().Text());
    st = sentTestPing(address, port);
    if (!st.ok() && st.error() == ErrPingServerShutdown) return st;
    SleepWithContext(life_, kTestPingRetryPause);
  }
  if (!st.ok()) {
    logger_.Debug("Ping finally failed: {}", st.error().Text());
    return st;
  }
  logger_.Debug("Ping sent to {}", address.Unmap().String());
  return Ok();
}

Result<bool> PingServer::TestPongReceived(const ip::Addr& address) {
  auto key = ip::IpArray::From(address);
  // Empty means the socket is gone; otherwise true only if a test pong from this address was seen
  // less than two seconds ago.
  auto fresh = [&]() -> std::optional<bool> {
    std::lock_guard lk(mu_);
    if (!conn_) return std::nullopt;
    auto it = receivedTestPongs_.find(key);
    return it != receivedTestPongs_.end() && clock_.Now() - it->second < kTestPongFresh;
  };
  TimePoint start = clock_.Now();
  for (;;) {
    auto seen = fresh();
    if (!seen) return ErrPingServerShutdown;
    if (*seen) return true;
    // Polled every 20 ms; after 250 ms with no fresh pong, or once life_ ends, the answer is false
    // instead of an error.
    if (clock_.Now() - start >= kTestPingRetryFor || life_.Done()) return false;
    SleepWithContext(life_, kTestPingRetryPause);
  }
}

}  // namespace qn::broker
