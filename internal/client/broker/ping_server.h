// The peer ping server: a UDP socket on the device's tunnel address that answers the pings of
// other devices and measures round trips to peers through the tunnel, on the broker's order.
// Every datagram is two bytes, a kind and a counter:
//   1 Ping n -> answered with 2 Pong n;  3 TestPing 1 -> answered with 4 TestPong 1.
// A sequence is ten pings, each sent when the previous one was answered or timed out; its
// results go to the statistics store. One server per ListenPing; a stopped one is not restarted.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "internal/client/interfaces/client_logger.h"
#include "internal/client/interfaces/statistic_updater.h"
#include "internal/client/util/ping.h"
#include "internal/ip/addr.h"
#include "internal/ip/ip_array.h"
#include "internal/platform/udp_socket.h"
#include "internal/util/debug/panic.h"
#include "internal/util/errors/error.h"
#include "internal/util/ipc/scope.h"
#include "internal/util/types/uuid.h"

namespace qn::broker {

inline constexpr std::uint8_t kPing = 1;
inline constexpr std::uint8_t kPong = 2;
inline constexpr std::uint8_t kTestPing = 3;
inline constexpr std::uint8_t kTestPong = 4;

inline constexpr int kPingsPerSequence = 10;
inline constexpr Duration kPingTimeout = std::chrono::seconds(1);
inline constexpr Duration kTestPongFresh = std::chrono::seconds(2);
inline constexpr Duration kTestPingRetryFor = std::chrono::milliseconds(250);
inline constexpr Duration kTestPingRetryPause = std::chrono::milliseconds(20);
inline constexpr int kMaxPingReadErrors = 30;

// No server: the broker asked for pings before it had one opened.
inline constexpr const char* kNoPingServer = "trying to ping without server being initialized";
// The server's socket is gone (stopped, or its reads failed too often).
inline const Error ErrPingServerShutdown("trying to ping while ping server is already shutdown");

class PingServer {
 public:
  struct Args {
    interfaces::ClientLogger* logger = nullptr;
    std::optional<ip::Addr> tunnelIP;  // the socket's address; none before the first configuration
    std::uint16_t port = 0;
    std::shared_ptr<interfaces::StatisticUpdater> statistics;
    debug::FailureQueue* failures = nullptr;
    Clock* clock = nullptr;  // the system clock when null
  };
  // The server comes back also when binding failed: it then has no socket and answers nothing.
  static std::pair<std::shared_ptr<PingServer>, Status> Start(Args args);
  ~PingServer();
  PingServer(const PingServer&) = delete;
  PingServer& operator=(const PingServer&) = delete;

  // Closes the socket and ends both tasks before it returns.
  void Stop();
  // Starts a sequence to address:port for the peer; the error is that of the first ping.
  Status StartPing(const ip::Addr& address, std::uint16_t port, const Uuid& peer);
  // One test ping, retried for up to 250 ms while sending fails.
  Status TestPing(const ip::Addr& address, std::uint16_t port);
  // Whether a test pong from the address arrived in the last 2 seconds; waits up to 250 ms.
  Result<bool> TestPongReceived(const ip::Addr& address);

  std::uint16_t Port() const { return port_; }

 private:
  struct PingRequest {
    TimePoint startTime;
    WallTime sentAt;
    Uuid peerID;
    std::uint16_t port = 0;
    std::uint8_t counter = 0;
  };

  explicit PingServer(Args args);
  Status listen();
  void listenLoop(std::shared_ptr<platform::UdpSocket> socket);
  void timeoutLoop();
  Status ping(const ip::Addr& address, std::uint16_t port, std::uint8_t counter, const Uuid& peer);
  Status sentTestPing(const ip::Addr& address, std::uint16_t port);
  void proceedPing(std::size_t results, const ip::Addr& address, std::uint16_t port, std::uint8_t counter,
                   const Uuid& peer);
  std::size_t pushResult(const Uuid& peer, clientutil::PingResult result);
  std::vector<clientutil::PingResult> getResults(const Uuid& peer);
  void handlePong(const platform::UdpAddr& from, std::uint8_t counter);
  void reply(const platform::UdpAddr& to, std::uint8_t kind, std::uint8_t counter, bool errorOnFailure);
  std::shared_ptr<platform::UdpSocket> socket();

  interfaces::ClientLogger& logger_;
  const std::optional<ip::Addr> listenIP_;
  std::uint16_t port_;  // the bound one when 0 was asked for
  std::shared_ptr<interfaces::StatisticUpdater> statistics_;
  debug::FailureQueue* panicChan_;
  debug::FailureQueue noTaker_{0};
  Clock& clock_;
  // Ended by Stop: the time-out task's sleep and the test-ping waits watch it.
  Scope life_;

  std::mutex mu_;  // conn_, sentPings_, receivedTestPongs_, results_
  std::shared_ptr<platform::UdpSocket> conn_;
  std::map<ip::IpArray, PingRequest> sentPings_;
  std::map<ip::IpArray, TimePoint> receivedTestPongs_;
  std::map<Uuid, std::vector<clientutil::PingResult>> results_;

  std::mutex tasksMu_;
  std::jthread listenTask_;
  std::jthread timeoutTask_;
};

}  // namespace qn::broker
