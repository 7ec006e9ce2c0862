// The reference pinger: short bursts of ICMP echo requests to a fixed IPv4 address, reduced
// to average ping, jitter and loss for the heartbeat with statistics. One per process; the
// client starts it for each connection lifetime and drives it from its 3-second tick.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "internal/client/api/components.h"
#include "internal/client/interfaces/client_logger.h"
#include "internal/client/util/ping.h"
#include "internal/ip/addr.h"
#include "internal/platform/icmp.h"
#include "internal/util/debug/repeats.h"
#include "internal/util/ipc/queue.h"
#include "internal/util/ipc/scope.h"
#include "internal/util/ipc/task_group.h"

namespace qn::ping {

// Echo messages on the wire: type, code 0, checksum, identifier, sequence number, no payload.
inline constexpr std::uint8_t kEchoReply = 0;
inline constexpr std::uint8_t kEchoRequest = 8;
std::vector<std::uint8_t> MarshalEcho(std::uint8_t type, std::uint16_t id, std::uint16_t seq);
struct Echo {
  std::uint8_t type = 0;
  std::uint16_t id = 0;
  std::uint16_t seq = 0;
};
// An echo request or reply; none for anything else or a message too short.
std::optional<Echo> ParseEcho(std::span<const std::uint8_t> message);

struct Config {
  ip::Addr reference;  // the address pinged, fixed for the process
  interfaces::ClientLogger* logger = nullptr;
  Clock* clock = nullptr;  // the system clock when null
  // Opens the raw listener of one listening period; a raw socket on 0.0.0.0 when empty.
  std::function<Result<std::unique_ptr<platform::IcmpSocket>>()> listen;
};

class Pinger : public client::Pinger {
 public:
  explicit Pinger(Config config);
  ~Pinger() override;

  std::optional<api::ReferenceMetrics> RetrievePingResults() override;
  void Start() override;
  void Stop() override;
  void TriggerPing() override;
  void TriggerTimeoutCheck() override;

 private:
  struct Pending {
    TimePoint sent;
    WallTime sentAt;
  };
  void pingTask(Scope scope, std::uint64_t generation);
  void listeningPeriod(const Scope& scope, std::uint64_t generation);
  void burst(platform::IcmpSocket& socket);
  void readTask(platform::IcmpSocket& socket);

  Config config_;
  Clock& clock_;
  Scope life_;  // ends with the pinger: bounds the pauses of a burst

  std::mutex mu_;  // the pinger lock: cancel_ and ready_
  std::optional<Scope> cancel_;
  std::uint64_t ready_ = 0;  // generation of the listening task, 0 while none listens
  std::uint64_t generation_ = 0;
  Queue<bool> triggers_{5};

  std::mutex mapMu_;  // the results lock: the four fields below
  std::uint16_t id_ = 0;
  std::uint16_t seq_ = 1;
  std::map<std::uint16_t, Pending> pings_;
  std::vector<clientutil::PingResult> pingResults_;

  // A reference that cannot be reached fails every request the same way: said once, then counted.
  debug::RepeatedFailures listenFailures_;
  debug::RepeatedFailures writeFailures_;
  debug::RepeatedFailures timeouts_;

  TaskGroup tasks_;
};

}  // namespace qn::ping
