// The broker client of one connection lifetime: the NAT classification over "/classify", the
// persistent connection over "/connection" in every session, the "/update" request for every
// applied configuration, the broker's UDP probe sockets and the peer ping server. The broker
// speaks first and only the broker asks: on an upgraded connection the client only answers.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "internal/brokerprotocol/frame.h"
#include "internal/client/api/components.h"
#include "internal/client/broker/ping_server.h"
#include "internal/client/broker/port_permits.h"
#include "internal/client/interfaces/port_receiver.h"
#include "internal/client/interfaces/statistic_updater.h"
#include "internal/client/util/tls_dial.h"
#include "internal/models/config.h"
#include "internal/models/device.h"
#include "internal/platform/ip_helper.h"
#include "internal/platform/udp_socket.h"
#include "internal/util/ipc/task_group.h"

namespace qn::broker {

// The broker's answer 424: the device's public address changed since it authenticated.
inline const Error ErrPublicIPChanged("public IP changed, go back to authenticate");

inline constexpr int kClassificationAttempts = 10;
inline constexpr Duration kAttemptPeriod = std::chrono::seconds(3);
// A NAT type that no classification takes is dropped after this long, so that a broker that
// sends one on the persistent connection does not hold the connection up.
inline constexpr Duration kNatTypeHandOver = std::chrono::seconds(2);
// Probes kept until the broker asks for them; more are dropped until it does.
inline constexpr std::size_t kMaxReceivedProbes = 8192;
inline constexpr int kMaxProbeReadErrors = 30;

// What a loop does after one attempt; pure, so the schedules test as tables.
enum class AfterAttempt { kRetry, kEnd, kCancelLifetime };
// Classification attempt number `attempt` (1-based) returned `result`; scopeEnded tells
// whether the classification scope ended meanwhile.
AfterAttempt AfterClassificationAttempt(int attempt, const Status& result, bool scopeEnded);
// A persistent-connection attempt returned `result`.
AfterAttempt AfterConnectionAttempt(const Status& result, bool scopeEnded);

// What the platform gives the client; tests replace parts of it.
struct Environment {
  // Trusted roots for the broker's certificate (PEM); empty: the machine's trust store.
  std::string rootCaPem;
  // The host's interfaces; the platform's list when empty.
  std::function<Result<std::vector<platform::NetInterface>>()> interfaces;
  // Whether an up interface has a routable IPv6 address; the platform's answer, looked up
  // once per process, when empty.
  std::function<bool()> hasRoutableIPv6;
};

class ClientImpl final : public client::BrokerClient {
 public:
  ClientImpl(const client::BrokerClientArgs& args, Environment environment = {});
  // Ends the connections and joins every task this client started.
  ~ClientImpl() override;
  ClientImpl(const ClientImpl&) = delete;
  ClientImpl& operator=(const ClientImpl&) = delete;

  std::optional<models::ClientTopology> Classify(std::uint16_t port, const Scope& lifetime,
                                                 client::CancelFunc cancelLifetime) override;
  void Cleanup() override;
  models::ClientBrokerStatus GetBrokerStatus() override;
  void StartPeering(const Scope& session, client::CancelFunc cancelLifetime) override;
  void UpdateCert(const client::TlsCertificate& cert) override;
  void UpdatePeers(const Scope& scope, client::CancelFunc cancelLifetime, client::CancelFunc cancelSession,
                   const models::ClientConfig& config) override;

 private:
  struct Peer {
    ip::Addr ip;
    std::uint16_t port = 0;
  };
  struct Probe {
    brokerprotocol::UdpMessage message;
    std::uint16_t localPort = 0;  // the socket it arrived on
  };
  struct UdpServer {
    std::shared_ptr<platform::UdpSocket> socket;
    std::set<std::uint64_t> owners;  // the connections that asked for it
    std::jthread reader;
  };
  // One upgraded connection as its handlers see it.
  struct Connection {
    std::uint64_t id = 0;
    const Scope& scope;
    brokerprotocol::BufferedWriter& writer;
  };
  struct Dialed;

  Result<Dialed> dial(const Scope& scope);
  std::vector<models::Interface> getInterfaces();
  void setState(const models::ConnectionState& state);
  void setErrorState(const models::ConnectionState& state, const Error* error, const std::string& issuer);

  Status runClassification(std::uint16_t port, const Scope& scope);
  void loopClassification(std::uint16_t port, const Scope& scope, const client::CancelFunc& cancel);
  Status run(const Scope& scope);
  void loopRun(const Scope& scope, const client::CancelFunc& cancel);
  Status runUpdate(const Scope& scope, const models::ClientConfig& config);

  // The frames of one upgraded connection.
  Status mainLoop(clientutil::TlsConn& conn, brokerprotocol::BufferedReader& reader,
                  brokerprotocol::BufferedWriter& writer, const Scope& scope);
  void messageReceiveLoop(const Scope& scope, brokerprotocol::BufferedReader& reader,
                          Queue<brokerprotocol::Message>& frames);
  void parseMessage(Connection& conn, const brokerprotocol::Message& message);
  void reply(Connection& conn, const brokerprotocol::Message& message);
  Status waitTunnelRunning(const Scope& scope);

  void onListenUDP(Connection& conn, std::span<const std::uint8_t> p);
  void onSendUDP(Connection& conn, std::span<const std::uint8_t> p);
  void onGetUDPMessages(Connection& conn);
  void onUDPReceived(Connection& conn, std::span<const std::uint8_t> p);
  void onSetNatType(Connection& conn, std::span<const std::uint8_t> p);
  void onSetPeer(Connection& conn, std::span<const std::uint8_t> p);
  void onClearPeer(std::span<const std::uint8_t> p);
  void onListenPing(Connection& conn, std::span<const std::uint8_t> p);
  void onSendPing(Connection& conn, std::span<const std::uint8_t> p);
  void onSendTestPing(Connection& conn, std::span<const std::uint8_t> p);
  void onTestPongReceived(Connection& conn, std::span<const std::uint8_t> p);

  // Broker UDP sockets.
  Status startUdpServer(std::uint16_t port, std::uint64_t owner);
  bool adoptUdpServer(std::uint16_t port, std::uint64_t owner);
  Status checkV6Port(std::uint16_t port);
  Status sendUdpMessage(const ip::Addr& ip, std::uint16_t dstPort, std::uint16_t srcPort,
                        std::span<const std::uint8_t> data);
  std::shared_ptr<platform::UdpSocket> getUdpServer(std::uint16_t port);
  // Lets go of the connection's sockets; those that no connection holds any more are closed.
  void closeUdpServer(std::uint64_t owner);
  void udpReadLoop(std::uint16_t port, std::shared_ptr<platform::UdpSocket> socket);
  std::shared_ptr<PingServer> currentPingServer();

  const std::string host_;
  Environment env_;
  interfaces::ClientLogger& logger_;
  std::shared_ptr<interfaces::ConfigUpdater> configUpdater_;
  std::shared_ptr<interfaces::StatisticUpdater> statisticUpdater_;
  std::shared_ptr<interfaces::PortReceiver> portReceiver_;
  std::shared_ptr<client::RelayClient> relayClient_;
  debug::FailureQueue* panicChan_;
  debug::FailureQueue noTaker_{0};
  PortPermits permits_;

  std::mutex certMu_;
  client::TlsCertificate certificate_;

  Queue<models::ClientTopology> topoChan_{0};

  // peers_, receivedMessages_, udpServer_, tunnelIP_, pingServer_, closed_
  std::mutex mu_;
  std::map<Uuid, Peer> peers_;
  std::map<brokerprotocol::ProbeId, Probe> receivedMessages_;
  std::map<std::uint16_t, std::unique_ptr<UdpServer>> udpServer_;
  std::optional<ip::Addr> tunnelIP_;
  std::shared_ptr<PingServer> pingServer_;
  bool closed_ = false;  // Cleanup ran: nothing new is set up

  std::mutex stateMu_;
  models::ClientBrokerStatus state_;

  std::atomic<std::uint64_t> nextConnection_{1};
  // Scopes this client made below the ones it was given, ended when it goes away.
  std::mutex scopesMu_;
  std::vector<Scope> ownScopes_;
  TaskGroup tasks_;
};

// The factory the control-plane client calls, for the service host.
std::shared_ptr<client::BrokerClient> NewClient(const client::BrokerClientArgs& args, Environment environment = {});

}  // namespace qn::broker
