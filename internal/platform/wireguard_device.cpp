#include "internal/platform/wireguard_device.h"

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>

namespace qn::platform {

std::string WgEndpoint::String() const {
  ip::Addr a = addr.Unmap();
  if (a.Is6()) return fmt::format("[{}]:{}", a.String(), port);
  return fmt::format("{}:{}", a.String(), port);
}

std::string DefaultWireGuardSocketFolder() {
  // Set by tests that run several stand-in hosts on one machine.
  const char* folder = std::getenv("QN_WIREGUARD_SOCKET_DIR");
  return folder && *folder ? folder : "/var/run/wireguard";
}

namespace {

std::mutex adapterLibraryMu;
std::string adapterLibrary;

}  // namespace

void SetWireGuardAdapterLibrary(std::string path) {
  std::lock_guard lock(adapterLibraryMu);
  adapterLibrary = std::move(path);
}

std::string WireGuardAdapterLibrary() {
  std::lock_guard lock(adapterLibraryMu);
  return adapterLibrary;
}

namespace {

void applyPeer(WgDevice& dev, const WgPeerConfig& pc) {
  auto it = std::find_if(dev.peers.begin(), dev.peers.end(),
                         [&](const WgPeer& p) { return p.publicKey == pc.publicKey; });
  if (pc.remove) {
    if (it != dev.peers.end()) dev.peers.erase(it);
    return;
  }
  if (it == dev.peers.end()) {
    dev.peers.push_back(WgPeer{.publicKey = pc.publicKey});
    it = dev.peers.end() - 1;
  }
  if (pc.endpoint) it->endpoint = WgEndpoint{pc.endpoint->addr.Unmap(), pc.endpoint->port};
  if (pc.keepalive) it->keepalive = *pc.keepalive;
  if (pc.replaceAllowedIps) it->allowedIps.clear();
  for (const auto& p : pc.allowedIps) {
    ip::Prefix m = p.Masked();
    // An allowed IP belongs to one peer only: the device moves it.
    for (auto& other : dev.peers) {
      std::erase(other.allowedIps, m);
    }
    it->allowedIps.push_back(m);
  }
}

}  // namespace

Status FakeWireGuardControl::ConfigureDevice(const std::string& name, const WgDeviceConfig& config) {
  std::lock_guard lock(mu_);
  pushes_[name].push_back(config);
  auto dev = devices_.find(name);
  if (dev == devices_.end()) {
    return Error(fmt::format("wireguard device {} not found", name), ErrorKind::kNotFound);
  }
  std::optional<Failure> failure;
  if (auto f = failures_.find(name); f != failures_.end()) {
    failure = f->second;
    failures_.erase(f);
  }
  if (config.privateKey) dev->second.privateKey = config.privateKey;
  if (config.listenPort) dev->second.listenPort = *config.listenPort;
  for (std::size_t i = 0; i < config.peers.size(); ++i) {
    if (failure && i == failure->appliedPeers) return failure->error;
    applyPeer(dev->second, config.peers[i]);
  }
  if (failure) return failure->error;
  return Ok();
}

Result<WgDevice> FakeWireGuardControl::ReadDevice(const std::string& name) {
  std::lock_guard lock(mu_);
  auto dev = devices_.find(name);
  if (dev == devices_.end()) {
    return Error(fmt::format("wireguard device {} not found", name), ErrorKind::kNotFound);
  }
  return dev->second;
}

void FakeWireGuardControl::AddDevice(const std::string& name) {
  std::lock_guard lock(mu_);
  devices_[name] = WgDevice{.name = name};
}

void FakeWireGuardControl::RemoveDevice(const std::string& name) {
  std::lock_guard lock(mu_);
  devices_.erase(name);
}

bool FakeWireGuardControl::HasDevice(const std::string& name) const {
  std::lock_guard lock(mu_);
  return devices_.count(name) != 0;
}

void FakeWireGuardControl::FailNextConfigure(const std::string& name, std::size_t appliedPeers,
                                             Error error) {
  std::lock_guard lock(mu_);
  failures_.insert_or_assign(name, Failure{appliedPeers, std::move(error)});
}

std::vector<WgDeviceConfig> FakeWireGuardControl::Pushes(const std::string& name) const {
  std::lock_guard lock(mu_);
  auto it = pushes_.find(name);
  return it == pushes_.end() ? std::vector<WgDeviceConfig>{} : it->second;
}

void FakeWireGuardControl::ClearPushes() {
  std::lock_guard lock(mu_);
  pushes_.clear();
}

void FakeWireGuardControl::SetPeerCounters(const std::string& name, const WgKey& peer,
                                           std::int64_t rx, std::int64_t tx, WallTime lastHandshake) {
  std::lock_guard lock(mu_);
  auto dev = devices_.find(name);
  if (dev == devices_.end()) return;
  for (auto& p : dev->second.peers) {
    if (p.publicKey == peer) {
      p.rxBytes = rx;
      p.txBytes = tx;
      p.lastHandshake = lastHandshake;
    }
  }
}

}  // namespace qn::platform
