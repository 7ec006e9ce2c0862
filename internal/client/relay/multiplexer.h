// The relay client as the control-plane and broker clients see it: one connection per relay
// address, the choice of the relay that carries outbound traffic (the fastest, every 30
// seconds), and one local endpoint per relayed peer, which the tunnel uses as its endpoint.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "internal/client/api/components.h"
#include "internal/client/relay/registry.h"
#include "internal/client/relay/relay_client.h"
#include "internal/client/relay/udp_server.h"
#include "internal/util/ipc/task_group.h"

namespace qn::relay {

inline constexpr Duration kChoiceInterval = std::chrono::seconds(30);
// A round trip this long or longer counts as none.
inline constexpr Duration kMaxMetric = std::chrono::seconds(30);
// Rounds in a row without any relay's round trip after which the session ends.
inline constexpr int kMissedRoundsLimit = 4;
inline constexpr Duration kFirstRetryWait = std::chrono::seconds(1);

// One round of the relay choice, decided from each relay's metric (zero: none) in list order.
struct RelayRound {
  std::optional<int> best;  // the relay with the smallest usable metric; the first among equals
  bool endSession = false;  // the kMissedRoundsLimit-th round in a row without one
};
// missedRounds counts the rounds without a usable metric; the call updates it.
RelayRound PlanRelayRound(const std::vector<Duration>& metrics, int& missedRounds);

// A duration as the log shows it: "0s", "850µs", "12.5ms", "1.5s".
std::string DurationText(Duration d);

class multiplexedRelayClient final : public client::RelayClient, public relayRegistry {
 public:
  multiplexedRelayClient(const client::RelayClientArgs& args, Environment environment);
  // Ends every connection and endpoint and joins their tasks.
  ~multiplexedRelayClient() override;
  multiplexedRelayClient(const multiplexedRelayClient&) = delete;
  multiplexedRelayClient& operator=(const multiplexedRelayClient&) = delete;

  // RelayClient
  void PauseClient(const std::string& peer) override;
  void Start(const Scope& session, client::CancelFunc cancelSession, const client::TlsCertificate& cert) override;
  void UnpauseClient(const std::string& peer) override;
  void UpdateWireguardPort(std::uint16_t port) override;
  void UseConfig(const Scope& scope, const models::ClientConfig& config) override;

  // relayRegistry
  void cleanUdpServer(const Uuid& peer) override;
  int registerRelay(relayClientImpl* relay) override;
  void registerClient(int relayID, const Uuid& peer) override;
  Result<std::shared_ptr<udpServerImpl>> startUdpServer(interfaces::ClientLogger& logger, const Scope& scope,
                                                        std::uint16_t wgPort, const Uuid& peer, std::uint16_t id,
                                                        uplinkSender* sender,
                                                        debug::FailureQueue* panicChan) override;
  void unregister(int relayID) override;
  void unregisterClient(int relayID, const Uuid& peer) override;

  int usedRelay() const { return usedRelay_.load(); }
  std::size_t relayCount() const { return relays_.size(); }
  relayClientImpl& relay(int id) { return *relays_.at(static_cast<std::size_t>(id)); }
  udpServerStore& store() { return store_; }
  // The relays on which the peer is registered.
  std::set<int> relaysOf(const Uuid& peer);

 private:
  using RetryAction = std::function<void(const Scope&)>;
  RetryAction relayFailed(int id, Duration wait, Scope session, client::TlsCertificate cert);
  void checkRelaysLoop(const Scope& session, const client::CancelFunc& cancelSession);
  // mu_ held.
  void chooseRelay(int id);
  void setSenderAmong(const std::set<int>& relays, const Uuid& peer);
  Scope ownScope(const Scope& parent);

  interfaces::ClientLogger& logger_;
  const Environment env_;
  std::shared_ptr<interfaces::ConfigUpdater> updater_;
  // Endpoint tasks and relay-choice tasks; joined before anything they use goes.
  TaskGroup tasks_;
  std::mutex scopesMu_;
  std::vector<Scope> ownScopes_;

  // relayPeers_, usedRelay_ (its changes), every change of the store
  std::mutex mu_;
  udpServerStore store_;
  // Filled while the constructor runs and never changed afterwards, so it is read unlocked.
  std::vector<relayClientImpl*> relays_;
  std::map<Uuid, std::set<int>> relayPeers_;
  std::atomic<int> usedRelay_{0};
  std::vector<std::unique_ptr<relayClientImpl>> owned_;
};

// The factory the control-plane client calls, for the service host.
std::shared_ptr<client::RelayClient> NewMultiRelayClient(const client::RelayClientArgs& args,
                                                         Environment environment = {});

}  // namespace qn::relay
