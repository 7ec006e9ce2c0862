#include "internal/client/wireguard/manager.h"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <tuple>
#include <type_traits>

#include <fmt/format.h>

#include "internal/util/types/base64.h"

namespace qn::wireguard {
namespace {

using namespace std::chrono_literals;

constexpr auto kStartSpacing = 3s;
constexpr auto kKeepalive = 5s;
constexpr auto kHandshakeLost = 180s;

bool peerEquals(const models::PeerConfig& a, const models::PeerConfig& b) {
  return a.Id == b.Id && a.AllowedIps == b.AllowedIps && a.PubKey == b.PubKey && a.Hostname == b.Hostname;
}

std::string keyText(const platform::WgKey& k) { return Base64Encode(k.data(), k.size()); }

std::optional<Endpoint> fromDevice(const std::optional<platform::WgEndpoint>& e) {
  if (!e) return std::nullopt;
  return Endpoint{e->addr, e->port};
}

}  // namespace

wgtools::Key GenerateManagerKey(interfaces::ClientLogger& logger) {
  auto key = wgtools::GeneratePrivateKey();
  if (!key.ok()) {
    logger.Error("{}", key.error().Text());
    return wgtools::Key();
  }
  return *key;
}

Manager::Manager(ManagerDeps deps)
    : logger_(*deps.logger),
      deps_(std::move(deps)),
      clock_(deps_.clock ? *deps_.clock : SystemClock()),
      startParent_(Scope::Root(clock_)),
      servicesFailures_([this](std::string_view s) { logger_.Error("{}", s); }, clock_) {
  auto key = GenerateManagerKey(logger_);
  std::lock_guard lock(mu_);
  wgPrivateKey_ = key;
}

Manager::~Manager() {
  std::lock_guard lock(startMu_);
  startParent_.Cancel();
}

// ---- configuration ----

Status Manager::Manage(const models::ClientConfig& config) {
  logger_.Debug("wireguard::Manager.Manage");
  if (!config.Enabled) {
    (void)StopInterface();
    clearServices();
    return Ok();
  }
  bool running;
  {
    std::lock_guard lock(mu_);
    running = runningConfig_.has_value();
  }
  if (running) {
    applyServices(config);
    if (auto s = UpdateInterface(config); !s.ok()) {
      logger_.Error("{}", s.error().Text());
      return s;
    }
    clearDNS();
    configureDNS(config);
    return Ok();
  }
  // The start applies the firewall's services before it pushes the peers.
  if (auto s = StartInterface(config); !s.ok()) {
    logger_.Error("{}", s.error().Text());
    return s;
  }
  configureDNS(config);
  return Ok();
}

Status Manager::StartInterface(const models::ClientConfig& config) {
  logger_.Debug("StartInterface");
  Scope scope;
  {
    std::lock_guard startLock(startMu_);
    if (shutDown_) return Error("tunnel manager is shut down", ErrorKind::kCancelled);
    scope = startParent_.Child();
  }
  std::lock_guard tunnel(tunnelMu_);
  if (scope.Done()) return Error("tunnel start cancelled", ErrorKind::kCancelled);

  // A service left running by an earlier lifetime carries the address, MTU and peers of its
  // own file: restart it so the adapter takes this configuration.
  if (!serviceChecked_) {
    serviceChecked_ = true;
    if (deps_.tunnelService->IsRunning()) {
      logger_.Info("Tunnel service already running, restarting it");
      if (auto s = deps_.tunnelService->Stop(); !s.ok()) {
        logger_.Error("Stopping Tunnel service failed: {}", s.error().Text());
      }
    }
  }

  deps_.tunnelService->WriteConfigFile(config);

  // The wait for the service goes without the main lock: a start that keeps failing would
  // otherwise hold up every broker and relay task that updates an endpoint, and with them the
  // locks they hold. Endpoints given meanwhile go into the book and ride on the push below,
  // which carries every peer when no configuration runs (a restart has stopped it).
  {
    std::lock_guard lock(mu_);
    if (!runningConfig_) {
      startingPeers_.emplace();
      startingPeers_->reserve(config.Peers.size());
      for (const auto& p : config.Peers) {
        if (p) startingPeers_->insert(p->Id);
      }
    }
  }
  TimePoint t0 = clock_.Now();
  bool started = false;
  for (int n = 1; !scope.Done(); ++n) {
    auto s = deps_.tunnelService->Start(scope);
    if (s.ok()) {
      started = true;
      break;
    }
    logger_.Error("{}", s.error().Text());
    TimePoint due = t0 + n * kStartSpacing;
    if (clock_.Now() < due) SleepWithContext(scope, due - clock_.Now());
  }
  // A cancelled start pushes nothing and adds no routes.
  if (!started) {
    std::lock_guard lock(mu_);
    startingPeers_.reset();
    return Error("tunnel start cancelled", ErrorKind::kCancelled);
  }

  setFirewall();
  // Before any peer is on the adapter: the block filter is in force when the first one is.
  applyServices(config);
  std::lock_guard lock(mu_);
  startingPeers_.reset();
  devicePort_.reset();  // the device may be a new one
  return writeConfigLocked(config);
}

Status Manager::StopInterface() {
  logger_.Debug("StopInterface");
  {
    std::lock_guard startLock(startMu_);
    startParent_.Cancel();
    startParent_ = Scope::Root(clock_);
  }
  // Waits for a running start to return.
  std::lock_guard tunnel(tunnelMu_);
  std::lock_guard lock(mu_);
  return stopInterfaceLocked();
}

Status Manager::stopInterfaceLocked() {
  if (!connected_.load() && !deps_.tunnelService->IsRunning()) return Ok();
  if (auto s = deps_.tunnelService->Stop(); !s.ok()) {
    logger_.Error("Stopping Tunnel service failed: {}", s.error().Text());
  }
  runningConfig_.reset();
  runningPeerIndex_.clear();
  runningKeysUnique_.reset();
  devicePort_.reset();
  connected_.store(false);
  clearDNS();
  return Ok();
}

Status Manager::UpdateInterface(const models::ClientConfig& config) {
  logger_.Debug("UpdateInterface");
  {
    std::lock_guard tunnel(tunnelMu_);
    std::lock_guard lock(mu_);
    // The file, and so address, netmask and MTU, is read only when the service starts.
    if (runningConfig_ && runningConfig_->IpAddress == config.IpAddress &&
        runningConfig_->MTU == config.MTU && runningConfig_->Netmask == config.Netmask) {
      return writeConfigLocked(config);
    }
  }
  (void)StopInterface();
  return StartInterface(config);
}

void Manager::Shutdown() {
  logger_.Debug("Shutdown");
  {
    // Before the tunnel lock: a start that keeps failing holds it until cancelled.
    std::lock_guard startLock(startMu_);
    shutDown_ = true;
    startParent_.Cancel();
  }
  shuttingDown_.store(true);
  {
    // After a start that was past its wait has pushed: its routes go too.
    std::lock_guard tunnel(tunnelMu_);
    std::lock_guard lock(mu_);
    if (auto s = deps_.router->ClearRouting(); !s.ok()) logger_.Error("{}", s.error().Text());
  }
  if (auto s = StopInterface(); !s.ok()) logger_.Error("{}", s.error().Text());
  clearServices();
  // Closing the session takes the firewall's filters, provider and sublayer along.
  std::lock_guard fw(firewallMu_);
  firewall_.reset();
}

// ---- pushing to the device ----

Status Manager::writeConfigLocked(const models::ClientConfig& config) {
  {
    std::lock_guard fw(firewallMu_);
    if (firewall_) firewall_->AllowWGPort(config.ListenPort);
  }
  if (auto inPlace = writeInPlaceLocked(config)) {
    if (!inPlace->ok()) return *inPlace;
  } else {
    models::ClientConfig next = config;
    platform::WgDeviceConfig wg = buildWgConfigLocked(next);
    if (auto s = pushLocked(wg, config.ListenPort); !s.ok()) return s;
    // Replaced in the same hold of the lock as the push, so that an endpoint update can never
    // bring back a peer that this configuration removed.
    setRunningConfigLocked(std::move(next));
  }
  if (auto s = deps_.router->ApplyRouting(*runningConfig_); !s.ok()) {
    logger_.Error("{}", s.error().Text());
  }
  return Ok();
}

std::optional<std::uint16_t> Manager::listenPortToPushLocked(std::uint16_t port) const {
  // The device rebinds its sockets whenever it is given a port, the one it has included:
  // that costs it time that grows with its peers and drops what arrives meanwhile, at every
  // configuration. The port it took in this start is therefore left out.
  if (devicePort_ == port) return std::nullopt;
  return port;
}

Status Manager::pushLocked(const platform::WgDeviceConfig& wg, std::uint16_t listenPort) {
  if (auto s = applyDeviceConfig(wg); !s.ok()) {
    // A refused push may have been taken in part: the next one carries the port again.
    devicePort_.reset();
    return s;
  }
  devicePort_ = listenPort;
  connected_.store(true);
  return Ok();
}

namespace {

// The peer fields that the comparison leaves out, besides the applied endpoint (Endpoint,
// Port): a configuration's new values of them are taken without a push.
static_assert(std::tuple_size_v<decltype(models::PeerConfig::JsonFields())> == 9,
              "a new peer field is either compared or taken over here");
bool sameUncompared(const models::PeerConfig& a, const models::PeerConfig& b) {
  return a.IsAsset == b.IsAsset && a.NatType == b.NatType && a.Updated == b.Updated;
}
void takeUncompared(models::PeerConfig& to, const models::PeerConfig& from) {
  to.IsAsset = from.IsAsset;
  to.NatType = from.NatType;
  to.Updated = from.Updated;
}

// Every field of the configuration but its peers, each replaced only where it differs: the
// policies and host entries of a large overlay are compared, not copied, when they stay.
void takeAllButPeers(models::ClientConfig& to, const models::ClientConfig& from) {
  std::apply(
      [&](const auto&... field) {
        auto take = [&](const auto& f) {
          auto& a = to.*(f.member);
          const auto& b = from.*(f.member);
          if constexpr (!std::is_same_v<std::remove_cvref_t<decltype(a)>, decltype(from.Peers)>) {
            if (!(a == b)) a = b;
          }
        };
        (take(field), ...);
      },
      models::ClientConfig::JsonFields());
}

}  // namespace

bool Manager::runningKeysUniqueLocked() {
  if (!runningKeysUnique_) {
    std::unordered_set<std::string_view> keys;
    keys.reserve(runningConfig_->Peers.size());
    runningKeysUnique_ = true;
    for (const auto& p : runningConfig_->Peers) {
      if (p && !keys.insert(p->PubKey).second) {
        runningKeysUnique_ = false;
        break;
      }
    }
  }
  return *runningKeysUnique_;
}

// When every running key stays at its place, each once, no peer is removed and each new peer
// is compared with the running peer at its place; the running configuration then takes what
// differs instead of being copied whole, so the work grows with the change, not with the
// overlay. What reaches the device, the log and the running configuration is what the
// comparison by key gives. None when the keys do not stay: nothing has been done then.
std::optional<Status> Manager::writeInPlaceLocked(const models::ClientConfig& config) {
  if (!runningConfig_) return std::nullopt;
  auto& running = runningConfig_->Peers;
  if (running.size() != config.Peers.size()) return std::nullopt;
  // One pass over both lists, which a large overlay holds in far more memory than the caches.
  std::vector<std::size_t> changedAt;   // peers that differ
  std::vector<std::size_t> retagged;    // equal peers with new values of the fields not compared
  std::vector<std::size_t> equalNoKey;  // equal peers without a key
  for (std::size_t i = 0; i < running.size(); ++i) {
    const auto& peer = config.Peers[i];
    if (running[i].has_value() != peer.has_value()) return std::nullopt;
    if (!peer) continue;
    const models::PeerConfig& r = *running[i];
    if (r.PubKey != peer->PubKey) return std::nullopt;
    if (r.Id == peer->Id && r.AllowedIps == peer->AllowedIps && r.Hostname == peer->Hostname) {
      if (peer->PubKey.empty()) equalNoKey.push_back(i);
      if (!sameUncompared(r, *peer)) retagged.push_back(i);
    } else {
      changedAt.push_back(i);
    }
  }
  // With a key twice, the peer compared with is the last running one of that key, which need
  // not be the one at the same place.
  if (!runningKeysUniqueLocked()) return std::nullopt;

  platform::WgDeviceConfig wg{.privateKey = wgPrivateKey_.Bytes(), .listenPort = listenPortToPushLocked(config.ListenPort)};
  struct Taken {
    std::size_t at;
    models::PeerConfig record;
  };
  std::vector<Taken> taken;  // records that replace the running ones
  for (std::size_t i : changedAt) {
    const auto& peer = config.Peers[i];
    // A peer without a key is never on the device: its record is taken as given.
    if (peer->PubKey.empty()) {
      taken.push_back({i, *peer});
      continue;
    }
    models::PeerConfig record = *peer;
    if (auto s = buildPeerConfigLocked(wg, record); !s.ok()) {
      // The device keeps the entry it has under this key, and so does the running record.
      logger_.Error("Skipping peer {}: {}", peer->Id.String(), s.error().Text());
      continue;
    }
    taken.push_back({i, std::move(record)});
  }
  if (auto s = pushLocked(wg, config.ListenPort); !s.ok()) return s;
  bool idsMoved = false;
  for (auto& t : taken) {
    idsMoved = idsMoved || running[t.at]->Id != t.record.Id;
    *running[t.at] = std::move(t.record);
  }
  for (std::size_t i : retagged) takeUncompared(*running[i], *config.Peers[i]);
  // A changed list takes a peer without a key as given, its endpoint fields included.
  if (!changedAt.empty()) {
    for (std::size_t i : equalNoKey) {
      running[i]->Endpoint = config.Peers[i]->Endpoint;
      running[i]->Port = config.Peers[i]->Port;
    }
  }
  takeAllButPeers(*runningConfig_, config);
  if (idsMoved) indexRunningPeersLocked();
  return Ok();
}

bool Manager::peersChangedLocked(const models::ClientConfig& config) const {
  if (!runningConfig_) return true;
  const auto& old = runningConfig_->Peers;
  if (old.size() != config.Peers.size()) return true;
  for (std::size_t i = 0; i < old.size(); ++i) {
    const auto& a = old[i];
    const auto& b = config.Peers[i];
    if (a.has_value() != b.has_value()) return true;
    if (a && !peerEquals(*a, *b)) return true;
  }
  return false;
}

platform::WgDeviceConfig Manager::buildWgConfigLocked(models::ClientConfig& config) {
  platform::WgDeviceConfig out{.privateKey = wgPrivateKey_.Bytes(), .listenPort = listenPortToPushLocked(config.ListenPort)};
  if (!peersChangedLocked(config)) {
    // Nothing is pushed for the peers: they keep the endpoints they have.
    for (std::size_t i = 0; i < config.Peers.size(); ++i) {
      if (config.Peers[i] && runningConfig_->Peers[i]) {
        config.Peers[i]->Endpoint = runningConfig_->Peers[i]->Endpoint;
        config.Peers[i]->Port = runningConfig_->Peers[i]->Port;
      }
    }
    return out;
  }
  // The running peers by key, so that the comparison grows with the peers, not with their
  // square. Each key's entry is marked kept when a new peer has the key.
  RunningByKey running;
  std::vector<const RunningPeer*> runningAt;  // per running position, the entry of its key
  if (runningConfig_) {
    running.reserve(runningConfig_->Peers.size());
    runningAt.reserve(runningConfig_->Peers.size());
    for (const auto& r : runningConfig_->Peers) {
      if (!r) {
        runningAt.push_back(nullptr);
        continue;
      }
      auto [it, fresh] = running.try_emplace(r->PubKey, RunningPeer{&*r, false});
      if (!fresh) it->second.peer = &*r;  // the last one counts
      runningAt.push_back(&it->second);
    }
  }
  // Removals go first on the wire, so the new entries wait in a list of their own.
  platform::WgDeviceConfig additions;
  std::vector<std::size_t> droppedAt;  // positions of new peers the device will not hold
  for (std::size_t i = 0; i < config.Peers.size(); ++i) {
    auto& peer = config.Peers[i];
    if (!peer) continue;
    auto r = running.find(peer->PubKey);
    if (r != running.end()) r->second.kept = true;
    if (peer->PubKey.empty()) continue;
    if (r != running.end() && peerEquals(*r->second.peer, *peer)) {
      peer->Endpoint = r->second.peer->Endpoint;
      peer->Port = r->second.peer->Port;
      continue;
    }
    // One bad peer must not keep the others off the device.
    if (auto s = buildPeerConfigLocked(additions, *peer); !s.ok()) {
      logger_.Error("Skipping peer {}: {}", peer->Id.String(), s.error().Text());
      // The running configuration says what the device holds (routes, the info pipe and the
      // next comparison read it): the entry the device keeps under that key, else none.
      if (r != running.end()) {
        peer = *r->second.peer;
      } else {
        droppedAt.push_back(i);
      }
    }
  }
  if (!droppedAt.empty()) {
    std::size_t w = 0;
    for (std::size_t i = 0, j = 0; i < config.Peers.size(); ++i) {
      if (j < droppedAt.size() && droppedAt[j] == i) {
        ++j;
        continue;
      }
      if (w != i) config.Peers[w] = std::move(config.Peers[i]);
      ++w;
    }
    config.Peers.resize(w);
  }
  buildRemovedPeersConfigLocked(runningAt, out);
  out.peers.reserve(out.peers.size() + additions.peers.size());
  std::move(additions.peers.begin(), additions.peers.end(), std::back_inserter(out.peers));
  return out;
}

void Manager::buildRemovedPeersConfigLocked(const std::vector<const RunningPeer*>& runningAt,
                                            platform::WgDeviceConfig& out) {
  if (!runningConfig_) return;
  for (std::size_t i = 0; i < runningConfig_->Peers.size(); ++i) {
    const auto& old = runningConfig_->Peers[i];
    if (!old || runningAt[i]->kept) continue;
    logger_.Debug("removing peer {} pubkey:{}", old->Id.String(), old->PubKey);
    auto key = wgtools::ParseKey(old->PubKey);
    if (!key.ok()) {
      logger_.Error("{}", key.error().Text());
      continue;
    }
    out.peers.push_back(platform::WgPeerConfig{.publicKey = key->Bytes(), .remove = true});
  }
}

Status Manager::buildPeerConfigLocked(platform::WgDeviceConfig& out, models::PeerConfig& peer) {
  auto key = wgtools::ParseKey(peer.PubKey);
  if (!key.ok()) return key.error().Wrap(fmt::format("peer {} public key", peer.Id.String()));
  platform::WgPeerConfig entry{.publicKey = key->Bytes(), .keepalive = kKeepalive, .replaceAllowedIps = true};
  std::string_view rest = peer.AllowedIps;
  while (true) {
    std::size_t comma = rest.find(',');
    std::string element(rest.substr(0, comma));
    if (element.find('/') == std::string::npos) element += "/32";
    auto prefix = ip::Prefix::Parse(element);
    if (!prefix) {
      Error e(fmt::format("invalid CIDR address: {}", element), ErrorKind::kInvalidArgument);
      logger_.Error("{}", e.Text());
      return e;
    }
    entry.allowedIps.push_back(prefix->Masked());
    if (comma == std::string_view::npos) break;
    rest = rest.substr(comma + 1);
  }
  if (auto best = peerAddresses_.Best(peer.Id)) {
    entry.endpoint = platform::WgEndpoint{best->ip, best->port};
    peer.Endpoint = best->IpText();
    peer.Port = best->port;
  }
  out.peers.push_back(std::move(entry));
  return Ok();
}

Status Manager::applyDeviceConfig(const platform::WgDeviceConfig& config) {
  auto s = deps_.device->ConfigureDevice(kDeviceName, config);
  if (!s.ok()) logger_.Error("{}", s.error().Text());
  return s;
}

std::vector<platform::WgPeer> Manager::getPeers() {
  // The read-back holds the private key: only the peers leave this function.
  auto dev = deps_.device->ReadDevice(kDeviceName);
  if (!dev.ok()) {
    logger_.Error("{}", dev.error().Text());
    return {};
  }
  return std::move(dev->peers);
}

// ---- host settings ----

void Manager::setFirewall() {
  std::lock_guard fw(firewallMu_);
  if (!firewall_ && deps_.newFirewall) firewall_ = deps_.newFirewall();
}

void Manager::applyServices(const models::ClientConfig& config) {
  std::lock_guard fw(firewallMu_);
  if (!firewall_) return;
  if (auto s = firewall_->ApplyServices(config); !s.ok()) {
    if (servicesFailures_.Failed(s.error().Text())) logger_.Error("{}", s.error().Text());
  } else {
    servicesFailures_.Succeeded();
  }
}

void Manager::clearServices() {
  std::lock_guard fw(firewallMu_);
  if (firewall_) firewall_->ClearServices();
}

void Manager::clearDNS() {
  std::lock_guard dns(dnsMu_);
  if (auto s = deps_.dns->ClearDNS(); !s.ok()) logger_.Error("{}", s.error().Text());
}

void Manager::configureDNS(const models::ClientConfig& config) {
  std::lock_guard dns(dnsMu_);
  // A configuration applied while the lifetime ends must not leave DNS behind the clear.
  if (shuttingDown_.load()) return;
  if (auto s = deps_.dns->ConfigureDNS(config); !s.ok()) logger_.Error("{}", s.error().Text());
}

// ---- queries ----

models::ClientConfig Manager::GetRunningConfig() {
  std::lock_guard lock(mu_);
  return runningConfig_ ? *runningConfig_ : models::ClientConfig{};
}

std::string Manager::GetPublicKey() {
  std::lock_guard lock(mu_);
  auto pub = wgPrivateKey_.PublicKey();
  if (!pub.ok()) {
    logger_.Error("{}", pub.error().Text());
    return "";
  }
  return pub->String();
}

Status Manager::AddExceptionUri(const std::string& address) {
  std::string host = address.substr(0, address.find(':'));
  // Resolved before the main lock: name resolution can take seconds.
  auto addrs = deps_.resolve(host);
  if (!addrs.ok()) return addrs.error();
  std::lock_guard lock(mu_);
  for (const auto& a : *addrs) {
    if (a.Is4In6()) deps_.router->AddException(a.Unmap());
  }
  return Ok();
}

Result<std::vector<api::TunnelStatistics>> Manager::GetTunnelStatistics() {
  std::map<std::string, Uuid> peers;
  {
    std::lock_guard lock(mu_);
    if (runningConfig_) {
      for (const auto& p : runningConfig_->Peers) {
        if (p) peers[p->PubKey] = p->Id;
      }
    }
  }
  // The store reads the whole device: endpoint updates need not wait for that.
  return deps_.statistics->GetTunnelStatistics(peers);
}

std::optional<models::SplitDnsState> Manager::GetSplitDNSState() { return deps_.dns->GetSplitDNSState(); }

void Manager::Monitor() {
  logger_.Debug("Monitor");
  // What the pass compares, copied under the main lock; the device is read without it.
  struct Expected {
    Uuid id;
    std::optional<Endpoint> best;
  };
  std::unordered_map<std::string, Expected> expected;
  {
    std::lock_guard lock(mu_);
    if (runningConfig_) {
      expected.reserve(runningConfig_->Peers.size());
      for (const auto& p : runningConfig_->Peers) {
        if (p) expected.insert_or_assign(p->PubKey, Expected{p->Id, peerAddresses_.Best(p->Id)});
      }
    }
  }
  auto peers = getPeers();

  std::lock_guard lock(monitorMu_);
  TimePoint now = clock_.Now();
  WallTime wallNow = clock_.WallNow();
  std::uint64_t pass = ++monitorPass_;
  struct Counts {
    std::size_t changed = 0, mismatch = 0, noAddress = 0, unknown = 0, lost = 0, noRx = 0, noTx = 0;
  } n;
  // Departure from a line per finding and peer at every pass: at most kMonitorLinesPerPass
  // lines a pass, the rest only counted in the summary. The first two passes of a lifetime
  // would otherwise say something about every peer of the overlay (100,000 lines at 50,000
  // peers), and so would a relay failure that silences them all.
  std::size_t logged = 0, notLogged = 0;
  auto room = [&] {
    if (logged < kMonitorLinesPerPass) {
      ++logged;
      return true;
    }
    ++notLogged;
    return false;
  };
  for (const auto& peer : peers) {
    MicroTunnel sample{keyText(peer.publicKey), peer.rxBytes, peer.txBytes, peer.lastHandshake, now, pass};
    Uuid id;
    if (auto it = expected.find(sample.id); it != expected.end()) {
      id = it->second.id;
      if (const auto& best = it->second.best) {
        std::string actual = EndpointText(fromDevice(peer.endpoint));
        if (std::string want = best->String(); want != actual) {
          ++n.mismatch;
          sample.findings |= kEndpointMismatch;
          sample.expectedEndpoint = std::move(want);
          sample.foundEndpoint = std::move(actual);
        }
      } else {
        ++n.noAddress;
        sample.findings |= kNoPeerAddress;
      }
    } else {
      ++n.unknown;
      sample.findings |= kNoPeerUuid;
    }
    auto prev = microTunnels_.find(sample.id);
    if (prev != microTunnels_.end()) {
      if (sample.lastHandshake == WallTime{} || wallNow - sample.lastHandshake > kHandshakeLost) {
        ++n.lost;
        sample.findings |= kLostConnection;
      }
      if (sample.rx == prev->second.rx) {
        ++n.noRx;
        sample.findings |= kNoReceive;
      }
      if (sample.tx == prev->second.tx) {
        ++n.noTx;
        sample.findings |= kNoSend;
      }
    }
    // A finding is said when it appears, not again at every pass while it stays: a quiet peer
    // of a large overlay is said once, not every minute.
    unsigned before = prev != microTunnels_.end() ? prev->second.findings : 0;
    unsigned appeared = sample.findings & ~before;
    bool stillMismatched = (sample.findings & before & kEndpointMismatch) != 0;
    if (stillMismatched && (sample.expectedEndpoint != prev->second.expectedEndpoint ||
                            sample.foundEndpoint != prev->second.foundEndpoint)) {
      appeared |= kEndpointMismatch;  // said again when what was expected or found moved
    }
    if (appeared != 0 || sample.findings != before) ++n.changed;
    if ((appeared & kEndpointMismatch) && room()) {
      logger_.Info("monitor: peer {} endpoint mismatch: expected {} but found {}", id.String(),
                   sample.expectedEndpoint, sample.foundEndpoint);
    }
    if ((appeared & kNoPeerAddress) && room()) logger_.Info("monitor: no peer address for peer {} found", id.String());
    if ((appeared & kNoPeerUuid) && room()) logger_.Info("monitor: no peer uuid found for peer {} found", sample.id);
    if ((appeared & kLostConnection) && room()) {
      logger_.Info("monitor: {} ({}) lost connection", id.String(), sample.id);
    }
    if ((appeared & kNoReceive) && room()) {
      logger_.Info("monitor: {} ({}) did not receive traffic", id.String(), sample.id);
    }
    if ((appeared & kNoSend) && room()) logger_.Info("monitor: {} ({}) did not send traffic", id.String(), sample.id);
    if (sample.findings == 0 && before != 0 && room()) {
      logger_.Info("monitor: {} ({}) back to normal", id.String(), sample.id);
    }
    if (prev != microTunnels_.end()) {
      prev->second = std::move(sample);
    } else {
      microTunnels_.emplace(sample.id, std::move(sample));
    }
  }
  std::erase_if(microTunnels_, [&](const auto& kv) { return kv.second.pass != pass; });
  logger_.Info(
      "monitor: {} peers, {} changed; {} lost connection, {} did not receive traffic, {} did not send traffic, "
      "{} endpoint mismatches, {} without peer address, {} without peer uuid; {} lines not logged",
      peers.size(), n.changed, n.lost, n.noRx, n.noTx, n.mismatch, n.noAddress, n.unknown, notLogged);
}

// ---- endpoint book ----

void Manager::setRunningConfigLocked(models::ClientConfig config) {
  bool samePeers = runningConfig_ &&
                   std::equal(runningConfig_->Peers.begin(), runningConfig_->Peers.end(), config.Peers.begin(),
                              config.Peers.end(), [](const auto& a, const auto& b) {
                                return a.has_value() == b.has_value() && (!a || a->Id == b->Id);
                              });
  runningConfig_ = std::move(config);
  runningKeysUnique_.reset();
  if (samePeers) return;  // the same identifiers at the same places: the index holds
  indexRunningPeersLocked();
}

void Manager::indexRunningPeersLocked() {
  runningPeerIndex_.clear();
  runningPeerIndex_.reserve(runningConfig_->Peers.size());
  for (std::size_t i = 0; i < runningConfig_->Peers.size(); ++i) {
    if (const auto& p = runningConfig_->Peers[i]) runningPeerIndex_.emplace(p->Id, i);  // the first one counts
  }
}

models::PeerConfig* Manager::findRunningPeerLocked(const Uuid& id) {
  if (!runningConfig_) return nullptr;
  auto it = runningPeerIndex_.find(id);
  if (it == runningPeerIndex_.end()) return nullptr;
  return &*runningConfig_->Peers[it->second];
}

void Manager::AllowUDPPort(std::uint16_t port) {
  std::lock_guard fw(firewallMu_);
  if (firewall_) firewall_->AllowUDPPort(port);
}

void Manager::ClearUDPPort(std::uint16_t port) {
  std::lock_guard fw(firewallMu_);
  if (firewall_) firewall_->ClearUDPPort(port);
}

bool Manager::IsTunnelRunning() { return connected_.load(); }

Status Manager::UpdatePeerAddress(const Uuid& peer, const ip::Addr& address, std::uint16_t port,
                                  std::uint8_t priority) {
  std::lock_guard lock(mu_);
  // A failed update leaves the book as it found it, the entry it overwrote included.
  auto before = peerAddresses_.Get(peer);
  peerAddresses_.Add(peer, address, port, priority);
  if (startingPeers_) {
    // The device is not up yet: the start pushes the book's best endpoints when it is. A
    // caller that waited for the start would have been given the same answer then.
    if (!startingPeers_->contains(peer)) {
      peerAddresses_.Put(peer, before);
      return Error(fmt::format("No Peer with id: {} in config.\n", peer.String()), ErrorKind::kNotFound);
    }
    auto previous = before ? before->Best() : std::nullopt;
    auto best = peerAddresses_.Best(peer);
    if (!previous || !(*previous == *best)) peerAddressesChanged_ = true;
    if (!address.Unmap().IsLoopback()) deps_.router->AddException(address.Unmap());
    return Ok();
  }
  if (!runningConfig_) {
    peerAddresses_.Put(peer, before);
    return Error("no runningConfig yet, can't UpdatePeerAddress");
  }
  Endpoint best = *peerAddresses_.Best(peer);
  logger_.Debug("Setting address: {} for peer: {}", best.String(), peer.String());
  models::PeerConfig* record = findRunningPeerLocked(peer);
  if (!record) {
    peerAddresses_.Put(peer, before);
    return Error(fmt::format("No Peer with id: {} in config.\n", peer.String()), ErrorKind::kNotFound);
  }
  if (best.IpText() == record->Endpoint && best.port == record->Port) {
    // The record keeps the endpoint of a peer whose last candidate went, so an endpoint that
    // comes back (a relay reconnecting takes the freed local port again) is already applied;
    // the book gained it all the same, and without the flag the desktop program would go
    // on seeing the peer without an endpoint.
    if (!before) peerAddressesChanged_ = true;
    return Ok();
  }
  peerAddressesChanged_ = true;
  std::string oldEndpoint = record->Endpoint;
  std::uint16_t oldPort = record->Port;
  Status result = updatePeerLocked(*record);
  if (!address.Unmap().IsLoopback()) deps_.router->AddException(address.Unmap());
  if (!result.ok()) {
    peerAddresses_.Put(peer, before);
    record->Endpoint = oldEndpoint;
    record->Port = oldPort;
  }
  return result;
}

void Manager::DeletePeerAddress(const Uuid& peer, const ip::Addr& address, std::uint16_t port) {
  std::lock_guard lock(mu_);
  if (!peerAddresses_.Del(peer, address, port)) {
    logger_.Debug("Peer with id {} is not using {}:{} which should be deleted", peer.String(),
                  address.String(), port);
    return;
  }
  auto best = peerAddresses_.Best(peer);
  logger_.Debug("IP {} for peer {} deleted, falling back to {}\n", address.String(), peer.String(),
                EndpointText(best));
  if (!runningConfig_) return;
  models::PeerConfig* record = findRunningPeerLocked(peer);
  if (!record) {
    logger_.Debug("No Peer with id: {} in config.", peer.String());
    return;
  }
  if (best && best->IpText() == record->Endpoint && best->port == record->Port) {
    logger_.Debug("Peer with id {} has not changed.", peer.String());
    return;
  }
  peerAddressesChanged_ = true;
  (void)updatePeerLocked(*record);
}

Status Manager::updatePeerLocked(models::PeerConfig& peer) {
  if (!runningConfig_) {
    logger_.Debug("No Config yet, nothing to be done");
    return Ok();
  }
  std::optional<Endpoint> applied;
  if (auto a = ip::Addr::Parse(peer.Endpoint)) applied = Endpoint{*a, peer.Port};
  platform::WgDeviceConfig cfg;
  if (auto s = buildPeerConfigLocked(cfg, peer); !s.ok()) {
    logger_.Error("{}", s.error().Text());
    return s;
  }
  if (auto s = applyDeviceConfig(cfg); !s.ok()) return s;
  // The device took the one-peer set whole, so it holds the entry's endpoint, or, for an
  // entry without one, the endpoint applied before. Reading it back would cost a read of
  // every peer for each update.
  std::optional<Endpoint> actual = cfg.peers[0].endpoint ? fromDevice(cfg.peers[0].endpoint) : applied;
  std::string expected = EndpointText(peerAddresses_.Best(peer.Id));
  Status check = Ok();
  if (expected != EndpointText(actual)) {
    check = Error(fmt::format("wireguard endpoint mismatch, expected: {}, actual: {}", expected, EndpointText(actual)));
    logger_.Debug("Peer: {} update failed: {}", peer.Id.String(), check.error().Text());
  } else {
    logger_.Debug("Peer: {} successfully updated", peer.Id.String());
  }
  return check;
}

std::map<Uuid, Endpoint> Manager::GetPeerAddresses() {
  std::lock_guard lock(mu_);
  std::map<Uuid, Endpoint> out;
  for (const auto& [id, list] : peerAddresses_.Peers()) {
    if (auto best = list.Best()) out[id] = *best;
  }
  peerAddressesChanged_ = false;
  return out;
}

bool Manager::DidPeerAddressesChange() {
  std::lock_guard lock(mu_);
  return peerAddressesChanged_;
}

}  // namespace qn::wireguard
