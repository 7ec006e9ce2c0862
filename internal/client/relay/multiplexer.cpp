/*
 * Runs one connection per relay host and decides which of them carries each peer's outbound
 * datagrams. Start launches the connections, each with a retry callback, and a loop that every
 * kChoiceInterval reads their round trips and then either switches the used relay or ends the
 * session. The connections call back through the registry methods. These keep relayPeers_, the
 * relay indices on which each peer is registered, and point each peer's endpoint in store_ at one
 * of those relays, all under mu_.
 */
#include "internal/client/relay/multiplexer.h"

#include <algorithm>

#include <fmt/format.h>

#include "internal/models/config.h"

namespace qn::relay {

// Metrics that are zero, negative or at least kMaxMetric are skipped, and the strict comparison
// keeps the first of equals, so {30s, 40s, 10ms} gives best 2. A round with a best resets the
// counter and a round without one raises it. Starting from 0, the fourth empty round in a row sets
// endSession.
RelayRound PlanRelayRound(const std::vector<Duration>& metrics, int& missedRounds) {
  RelayRound round;
  for (std::size_t j = 0; j < metrics.size(); ++j) {
    Duration m = metrics[j];
    if (m <= Duration::zero() || m >= kMaxMetric) continue;
    if (!round.best || m < metrics[static_cast<std::size_t>(*round.best)]) round.best = static_cast<int>(j);
  }
  if (round.best) {
    missedRounds = 0;
  } else if (++missedRounds >= kMissedRoundsLimit) {
    round.endSession = true;
  }
  return round;
}

// 12500us is 12500000 ns, below a second, so it prints as 12.500000 and trims to 12.5ms. A
// negative duration is the text of its absolute value after a minus sign.
std::string DurationText(Duration d) {
  using namespace std::chrono;
  auto ns = d.count();
  if (ns == 0) return "0s";
  // Drops trailing zeros and then a bare point, so 12.000000 becomes 12; text without a point is
  // left alone.
  auto trim = [](std::string s) {
    if (s.find('.') != std::string::npos) {
      while (s.back() == '0') s.pop_back();
      if (s.back() == '.') s.pop_back();
    }
    return s;
  };
  if (ns < 0) return "-" + DurationText(-d);
  if (ns < 1000) return fmt::format("{}ns", ns);
  if (ns < 1000000) return trim(fmt::format("{:.3f}", static_cast<double>(ns) / 1e3)) + "µs";
  if (ns < 1000000000) return trim(fmt::format("{:.6f}", static_cast<double>(ns) / 1e6)) + "ms";
  return trim(fmt::format("{:.9f}", static_cast<double>(ns) / 1e9)) + "s";
}

// tasks_ is declared before store_, so it already exists when store_ takes it. Each connection
// gets this object as its registry.
multiplexedRelayClient::multiplexedRelayClient(const client::RelayClientArgs& args, Environment environment)
    : logger_(*args.logger),
      env_(std::move(environment)),
      updater_(args.updater),
      store_(logger_, env_.firstPort, env_.lastPort, tasks_) {
  for (const auto& host : args.relays) {
    owned_.push_back(std::make_unique<relayClientImpl>(logger_, host, updater_, args.statistics, args.wireguardPort,
                                                       args.failures, *this, env_));
  }
}

// Cancelling the owned scopes lets the choice loop return. Connections and endpoints close next,
// and tasks_ is joined before owned_ and store_, which those tasks use, are destroyed as members.
multiplexedRelayClient::~multiplexedRelayClient() {
  {
    std::lock_guard lk(scopesMu_);
    for (auto& s : ownScopes_) s.Cancel();
  }
  for (auto& r : owned_) r->Shutdown();
  store_.closeAll();
  tasks_.Join();
}

std::shared_ptr<client::RelayClient> NewMultiRelayClient(const client::RelayClientArgs& args, Environment environment) {
  return std::make_shared<multiplexedRelayClient>(args, std::move(environment));
}

// Finished scopes are pruned on each call, so the list holds only the live ones the destructor
// must cancel.
Scope multiplexedRelayClient::ownScope(const Scope& parent) {
  Scope s = parent.Child();
  std::lock_guard lk(scopesMu_);
  std::erase_if(ownScopes_, [](const Scope& o) { return o.Done(); });
  ownScopes_.push_back(s);
  return s;
}

void multiplexedRelayClient::PauseClient(const std::string& peer) {
  auto id = Uuid::Parse(peer);
  if (!id || !store_.pause(*id)) logger_.Error("No UDP server found for peer {}", peer);
}

void multiplexedRelayClient::UnpauseClient(const std::string& peer) {
  auto id = Uuid::Parse(peer);
  if (!id || !store_.unpause(*id)) logger_.Error("No UDP server found for peer {}", peer);
}

void multiplexedRelayClient::UpdateWireguardPort(std::uint16_t port) {
  for (auto* r : relays_) r->setWgPort(port);
}

// The choice loop runs in an owned child of the session, so the destructor can stop it while the
// session itself lives on.
void multiplexedRelayClient::Start(const Scope& session, client::CancelFunc cancelSession,
                                   const client::TlsCertificate& cert) {
  for (std::size_t i = 0; i < relays_.size(); ++i) {
    int id = static_cast<int>(i);
    relays_[i]->Start(session, relayFailed(id, kFirstRetryWait, session, cert), cert);
  }
  Scope choice = ownScope(session);
  tasks_.Go([this, choice, cancel = std::move(cancelSession)] { checkRelaysLoop(choice, cancel); });
}

multiplexedRelayClient::RetryAction multiplexedRelayClient::relayFailed(int id, Duration wait, Scope session,
                                                                        client::TlsCertificate cert) {
  // Sleeps unless the task is cancelled, then restarts the relay with a new callback whose wait is
  // backoffProgression(wait), so successive failures of one relay step on from kFirstRetryWait.
  return [this, id, wait, session, cert](const Scope& task) {
    logger_.Error("Connection to relay {} failed, retry after wait", id);
    SleepWithContext(task, wait);
    if (task.Done()) return;
    relayClientImpl* relay = nullptr;
    {
      std::lock_guard lk(mu_);
      if (id >= 0 && static_cast<std::size_t>(id) < relays_.size()) relay = relays_[static_cast<std::size_t>(id)];
    }
    if (!relay) {
      logger_.Error("Relay {} is already nil", id);
      return;
    }
    relay->Start(session, relayFailed(id, backoffProgression(wait), session, cert), cert);
  };
}

// Sleeps before each round, so the first choice comes one interval after Start. missed carries
// across rounds, and with no relays every round misses.
void multiplexedRelayClient::checkRelaysLoop(const Scope& session, const client::CancelFunc& cancelSession) {
  int missed = 0;
  std::vector<Duration> metrics(relays_.size());
  for (;;) {
    SleepWithContext(session, kChoiceInterval);
    if (session.Done()) return;
    for (std::size_t j = 0; j < relays_.size(); ++j) {
      metrics[j] = relays_[j]->metric();
      relays_[j]->reportPing(metrics[j]);
      logger_.Debug("Relay {} has metric {}", j, DurationText(metrics[j]));
    }
    RelayRound round = PlanRelayRound(metrics, missed);
    if (round.endSession) {
      logger_.Error("No relay answered a ping for {} rounds, ending the session", kMissedRoundsLimit);
      if (cancelSession) cancelSession();
      return;
    }
    if (round.best && *round.best != usedRelay_.load()) {
      std::lock_guard lk(mu_);
      chooseRelay(*round.best);
    }
  }
}

// The caller holds mu_; usedRelay_ changes before the store's sender does.
void multiplexedRelayClient::chooseRelay(int id) {
  logger_.Info("Switch relay to {}", id);
  usedRelay_.store(id);
  store_.setSender(*relays_[static_cast<std::size_t>(id)]);
}

// The set must not be empty, and both callers check this. The used relay wins when it has the
// peer, otherwise the lowest index does: {1, 2} with relay 0 used gives 1.
void multiplexedRelayClient::setSenderAmong(const std::set<int>& relays, const Uuid& peer) {
  int used = usedRelay_.load();
  int pick = relays.contains(used) ? used : *relays.begin();
  store_.setSenderForPeer(*relays_[static_cast<std::size_t>(pick)], peer);
}

// Removes the endpoint only when no relay has the peer registered.
void multiplexedRelayClient::cleanUdpServer(const Uuid& peer) {
  std::lock_guard lk(mu_);
  auto it = relayPeers_.find(peer);
  if (it == relayPeers_.end() || it->second.empty()) store_.remove(*updater_, peer);
}

int multiplexedRelayClient::registerRelay(relayClientImpl* relay) {
  std::lock_guard lk(mu_);
  relays_.push_back(relay);
  return static_cast<int>(relays_.size() - 1);
}

// The used relay always becomes the sender, another relay only as the first to register the peer.
// With relay 0 used, relay 1 carries the peer until relay 0 registers it, and a later registration
// on relay 1 leaves the peer on relay 0.
void multiplexedRelayClient::registerClient(int relayID, const Uuid& peer) {
  std::lock_guard lk(mu_);
  auto& relay = *relays_[static_cast<std::size_t>(relayID)];
  // The connection closed since it filed the peer: it has forgotten it already.
  if (!relay.getPeerId(peer)) return;
  auto& set = relayPeers_[peer];
  set.insert(relayID);
  if (relayID == usedRelay_.load() || set.size() == 1) store_.setSenderForPeer(relay, peer);
}

Result<std::shared_ptr<udpServerImpl>> multiplexedRelayClient::startUdpServer(
    interfaces::ClientLogger& logger, const Scope& scope, std::uint16_t wgPort, const Uuid& peer, std::uint16_t id,
    uplinkSender* sender, debug::FailureQueue* panicChan) {
  std::lock_guard lk(mu_);
  return store_.startUdpServer(logger, scope, wgPort, peer, id, sender, panicChan);
}

// When the used relay closes, chooseRelay runs for every other index in order, so the highest
// other index ends up used: of three relays, closing 0 switches to 1, then to 2. Each peer then
// loses this relay. A peer with no relay left loses its endpoint, and one sending through the
// closing relay moves to another relay that has it.
void multiplexedRelayClient::unregister(int relayID) {
  std::lock_guard lk(mu_);
  auto* closing = relays_[static_cast<std::size_t>(relayID)];
  closing->clearPeers();
  if (relayID == usedRelay_.load()) {
    for (std::size_t j = 0; j < relays_.size(); ++j) {
      if (static_cast<int>(j) != relayID) chooseRelay(static_cast<int>(j));
    }
  }
  for (auto it = relayPeers_.begin(); it != relayPeers_.end();) {
    it->second.erase(relayID);
    if (it->second.empty()) {
      store_.remove(*updater_, it->first);
      it = relayPeers_.erase(it);
      continue;
    }
    // Peers that sent through the closing relay go on through another one that has them.
    if (auto server = store_.get(it->first); server && server->sender() == closing) {
      setSenderAmong(it->second, it->first);
    }
    ++it;
  }
}

// A peer still on some relay keeps its endpoint and gets a sender among those relays.
void multiplexedRelayClient::unregisterClient(int relayID, const Uuid& peer) {
  std::lock_guard lk(mu_);
  auto it = relayPeers_.find(peer);
  if (it == relayPeers_.end()) return;
  it->second.erase(relayID);
  if (!it->second.empty()) {
    setSenderAmong(it->second, peer);
    return;
  }
  store_.remove(*updater_, peer);
  relayPeers_.erase(it);
}

// gone ends as the peers with an endpoint that the configuration no longer lists, and added as the
// listed peers without an endpoint, so peers already served are not announced again; null entries
// are skipped. Dropped peers leave the relays, the store and relayPeers_ before the new ones are
// announced.
void multiplexedRelayClient::UseConfig(const Scope&, const models::ClientConfig& config) {
  std::lock_guard lk(mu_);
  auto current = store_.peers();
  std::set<Uuid> gone(current.begin(), current.end());
  std::vector<Uuid> added;
  for (const auto& p : config.Peers) {
    if (!p) continue;
    if (gone.erase(p->Id) == 0 && !store_.get(p->Id)) added.push_back(p->Id);
  }
  if (!gone.empty()) {
    std::vector<Uuid> list(gone.begin(), gone.end());
    for (auto* r : relays_) r->removePeers(list);
    for (const auto& p : list) {
      store_.remove(*updater_, p);
      relayPeers_.erase(p);
    }
  }
  for (auto* r : relays_) r->addPeers(added);
}

// Returns a copy, empty for a peer that no relay has registered.
std::set<int> multiplexedRelayClient::relaysOf(const Uuid& peer) {
  std::lock_guard lk(mu_);
  auto it = relayPeers_.find(peer);
  return it == relayPeers_.end() ? std::set<int>{} : it->second;
}

}  // namespace qn::relay
