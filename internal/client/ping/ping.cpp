/*
 * Sends bursts of ICMP echo requests to the reference address, matches the replies by identifier
 * and sequence number, and gathers round trips and losses until they are collected. Start cancels
 * any earlier run, opens a new scope and generation, and launches pingTask. pingTask opens one
 * listener per listening period. In each period a reader thread matches replies while the period's
 * own thread waits for triggers and sends one burst per trigger. mu_ guards the cancel scope and
 * the ready mark, and mapMu_ guards the identifier, the sequence counter, the pending map and the
 * results. TriggerTimeoutCheck turns stale pending requests into losses, and RetrievePingResults
 * reduces the batch and clears it.
 */
#include "internal/client/ping/ping.h"

#include <chrono>
#include <exception>
#include <string>
#include <thread>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "internal/platform/process.h"

namespace qn::ping {

namespace {

using namespace std::chrono_literals;

// A burst of kBurstSize requests, each followed by a kPause wait, lasts about five seconds.
constexpr Duration kPause = 1s;
constexpr Duration kLossAfter = 5s;
// Minimum time from the start of one listening period to the next, so a listener that fails at
// once is retried every 3 seconds, 120 times in six minutes.
constexpr Duration kPeriodSpacing = 3s;
constexpr int kBurstSize = 5;

// Internet checksum: the one's complement of the sum of big-endian 16-bit words, with an odd last
// byte padded by a zero low byte and carries folded back in. For type 8, id 0x1234 and seq 1 the
// words sum to 0x1A35, giving 0xE5CA.
std::uint16_t checksum(std::span<const std::uint8_t> b) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i + 1 < b.size(); i += 2) sum += static_cast<std::uint32_t>(b[i] << 8 | b[i + 1]);
  if (b.size() % 2 != 0) sum += static_cast<std::uint32_t>(b.back() << 8);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

std::string localClock(WallTime t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  return fmt::format("{:%H:%M:%S}", fmt::localtime(secs));
}

}  // namespace

// The checksum bytes stay zero while the sum is taken, then receive the result high byte first.
std::vector<std::uint8_t> MarshalEcho(std::uint8_t type, std::uint16_t id, std::uint16_t seq) {
  std::vector<std::uint8_t> m = {type,
                                 0,
                                 0,
                                 0,
                                 static_cast<std::uint8_t>(id >> 8),
                                 static_cast<std::uint8_t>(id),
                                 static_cast<std::uint8_t>(seq >> 8),
                                 static_cast<std::uint8_t>(seq)};
  std::uint16_t c = checksum(m);
  m[2] = static_cast<std::uint8_t>(c >> 8);
  m[3] = static_cast<std::uint8_t>(c);
  return m;
}

// The checksum is not verified, and bytes after the first eight are ignored.
std::optional<Echo> ParseEcho(std::span<const std::uint8_t> m) {
  if (m.size() < 8 || m[1] != 0 || (m[0] != kEchoReply && m[0] != kEchoRequest)) return std::nullopt;
  return Echo{.type = m[0],
              .id = static_cast<std::uint16_t>(m[4] << 8 | m[5]),
              .seq = static_cast<std::uint16_t>(m[6] << 8 | m[7])};
}

// Each failure counter reports its summary lines through the logger's Error.
Pinger::Pinger(Config config)
    : config_(std::move(config)),
      clock_(config_.clock ? *config_.clock : SystemClock()),
      listenFailures_([this](std::string_view s) { config_.logger->Error("{}", s); }, clock_),
      writeFailures_([this](std::string_view s) { config_.logger->Error("{}", s); }, clock_),
      timeouts_([this](std::string_view s) { config_.logger->Error("{}", s); }, clock_) {
  life_ = Scope::Root(clock_).Child();
  if (!config_.listen) {
    config_.listen = [] { return platform::ListenIcmp(ip::Addr::V4(0, 0, 0, 0)); };
  }
}

// life_ is cancelled before the join so the tasks, which run under its child scopes, are told to
// end before the destructor waits on them.
Pinger::~Pinger() {
  life_.Cancel();
  tasks_.Join();
}

// An earlier pingTask may still be finishing when this runs, so the new generation lets each task
// recognise its own ready mark.
void Pinger::Start() {
  std::lock_guard lock(mu_);
  if (cancel_) cancel_->Cancel();
  // Independent of the client's scopes: only Stop ends it.
  Scope scope = life_.Child();
  cancel_ = scope;
  // Generations start at 1, which keeps 0 free to mean that nothing is listening.
  std::uint64_t generation = ++generation_;
  {
    std::lock_guard results(mapMu_);
    seq_ = 1;
    id_ = static_cast<std::uint16_t>(platform::CurrentProcessId() & 0xffff);
  }
  tasks_.Go([this, scope, generation] { pingTask(scope, generation); });
}

// Calling this twice, or before Start, does nothing.
void Pinger::Stop() {
  std::lock_guard lock(mu_);
  if (cancel_) {
    cancel_->Cancel();
    cancel_.reset();
  }
}

// Triggers are dropped while no listener is ready, and the TrySend result is discarded, so a
// trigger the queue refuses is lost instead of blocking the client's tick.
void Pinger::TriggerPing() {
  std::lock_guard lock(mu_);
  if (ready_ != 0) (void)triggers_.TrySend(true);
}

// A period that returns early, such as a failed listen at t=0, is followed by a sleep until t=3s,
// so a new period starts no sooner than kPeriodSpacing after the last one began.
void Pinger::pingTask(Scope scope, std::uint64_t generation) {
  while (!scope.Done()) {
    auto start = clock_.Now();
    listeningPeriod(scope, generation);
    if (scope.Done()) break;
    auto passed = clock_.Now() - start;
    if (passed < kPeriodSpacing) SleepWithContext(scope, kPeriodSpacing - passed);
  }
}

// The reader holds its own shared_ptr copy of the socket. Closing the socket at the end makes
// readFrom fail with kClosed, which ends readTask so the jthread destructor can join it. Without
// the Close, the join would hang.
void Pinger::listeningPeriod(const Scope& scope, std::uint64_t generation) {
  auto listener = config_.listen();
  if (!listener) {
    auto line = fmt::format("Failed to create ICMP listener: {}", listener.error().Text());
    if (listenFailures_.Failed(line)) config_.logger->Error("{}", line);
    return;
  }
  // Resetting the failure counter lets the next failure after this success be reported in full
  // again.
  listenFailures_.Succeeded();
  std::shared_ptr<platform::IcmpSocket> socket(std::move(*listener));
  {
    std::lock_guard lock(mu_);
    // The ready mark is set only once a socket exists, so TriggerPing calls made earlier are
    // dropped.
    ready_ = generation;
  }
  std::jthread reader([this, socket] { readTask(*socket); });
  try {
    while (triggers_.Receive(scope)) burst(*socket);
  } catch (const std::exception& e) {
    // The period still clears its ready mark and closes the socket after an exception.
    config_.logger->Error("Ping panicked: {}", e.what());
  }
  {
    // A task of an earlier Start that ends late leaves the mark of a newer one alone.
    std::lock_guard lock(mu_);
    if (ready_ == generation) ready_ = 0;
  }
  socket->Close();
}

// seq_ is a uint16 and wraps from 65535 to 0. A wrapped number overwrites any pending entry still
// filed under it.
void Pinger::burst(platform::IcmpSocket& socket) {
  for (int i = 0; i < kBurstSize; ++i) {
    std::uint16_t seq = 0;
    std::uint16_t id = 0;
    {
      std::lock_guard results(mapMu_);
      seq = seq_++;
      id = id_;
    }
    auto request = MarshalEcho(kEchoRequest, id, seq);
    {
      // Filed before the send: on a short path the reply can be read before the send returns.
      std::lock_guard results(mapMu_);
      pings_[seq] = Pending{clock_.Now(), clock_.WallNow()};
    }
    if (auto s = socket.WriteTo(request, config_.reference); !s.ok()) {
      auto line = fmt::format("Failed to write ICMP message: {}", s.error().Text());
      if (writeFailures_.Failed(line)) config_.logger->Error("{}", line);
      std::lock_guard results(mapMu_);
      // A request that was never sent is withdrawn so it is not counted as lost later.
      pings_.erase(seq);
    } else {
      writeFailures_.Succeeded();
    }
    // A burst is not cut short by Stop; only the end of the pinger ends its pauses.
    SleepWithContext(life_, kPause);
  }
}

// Read errors other than kClosed are logged at debug level and the read is retried.
void Pinger::readTask(platform::IcmpSocket& socket) {
  std::uint8_t buf[1500];
  while (true) {
    auto packet = socket.ReadFrom(buf);
    if (!packet) {
      if (packet.error().HasKind(ErrorKind::kClosed)) return;
      config_.logger->Debug("Failed to read ICMP packet: {}", packet.error().Text());
      continue;
    }
    // The receive time is taken before parsing and locking, so lock waits do not enter the round
    // trip.
    auto received = clock_.Now();
    auto echo = ParseEcho(std::span<const std::uint8_t>(buf, packet->size));
    // Only replies of the reference count: our own requests and other hosts' replies do not.
    if (!echo || echo->type != kEchoReply || packet->from.Unmap() != config_.reference.Unmap()) continue;
    bool matched = false;
    std::uint16_t ours = 0;
    {
      std::lock_guard results(mapMu_);
      ours = id_;
      // id_ is read under the same lock as pings_. A reply whose sequence number is no longer
      // pending finds nothing, which is the case for a duplicate or a reply to a request already
      // counted as lost.
      if (echo->id == ours) {
        if (auto it = pings_.find(echo->seq); it != pings_.end()) {
          pingResults_.push_back(clientutil::PingResult{.StartTime = it->second.sent,
                                                        .EndTime = received,
                                                        .Lost = false,
                                                        .SentAt = it->second.sentAt});
          pings_.erase(it);
          matched = true;
        }
      }
    }
    if (matched) timeouts_.Succeeded();
    if (echo->id != ours) {
      config_.logger->Debug("ICMP reply id ({}) does not match our id: {}", echo->id, ours);
    } else if (!matched) {
      config_.logger->Debug("Retrieved ICMP Response with sequence number not matching our requests");
    }
  }
}

// A request counts as lost only when strictly more than five seconds have passed. With requests
// sent at 0 to 4 s, a check at 5 s keeps them all, and a check at 10 s loses all five. Logging
// happens after mapMu_ is released, with one Failed call per lost request.
void Pinger::TriggerTimeoutCheck() {
  auto now = clock_.Now();
  std::vector<WallTime> lost;
  {
    std::lock_guard results(mapMu_);
    for (auto it = pings_.begin(); it != pings_.end();) {
      if (now - it->second.sent > kLossAfter) {
        pingResults_.push_back(clientutil::PingResult{
            .StartTime = it->second.sent, .EndTime = {}, .Lost = true, .SentAt = it->second.sentAt});
        lost.push_back(it->second.sentAt);
        it = pings_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Each line names its request's time; the failure is the same.
  std::string failure = fmt::format("Ping to {} timed out", config_.reference.String());
  for (const auto& at : lost) {
    if (timeouts_.Failed(failure)) {
      config_.logger->Error("Ping to {}, started at: {} timed out", config_.reference.String(), localClock(at));
    }
  }
}

// Count includes lost requests. MeasuredAt is the send time of the first result recorded in the
// batch. Clearing the results means each one is reported only once.
std::optional<api::ReferenceMetrics> Pinger::RetrievePingResults() {
  std::lock_guard results(mapMu_);
  if (pingResults_.empty()) return std::nullopt;
  auto s = clientutil::CalcPingJitter(pingResults_);
  api::ReferenceMetrics m{.ReferenceIP = config_.reference.String(),
                          .MeasuredAt = Time::FromSystem(pingResults_.front().SentAt),
                          .Count = pingResults_.size(),
                          .AveragePing = s.AveragePing,
                          .Jitter = s.Jitter,
                          .PacketLoss = s.PacketLoss};
  pingResults_.clear();
  return m;
}

}  // namespace qn::ping
