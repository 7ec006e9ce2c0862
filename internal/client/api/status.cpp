// The information record for the user interface, and Windows session events.
#include "internal/client/api/client.h"

namespace qn::client {

// Converts endpoints keyed by peer id. Ids that do not parse as a Uuid are dropped, and a peer
// without an endpoint is kept as an empty entry.
decltype(ipc::Information::PeerAddresses) ToInfoPeerAddresses(const interfaces::PeerAddressMap& peers) {
  decltype(ipc::Information::PeerAddresses) out;
  for (const auto& [id, ep] : peers) {
    auto key = Uuid::Parse(id);
    if (!key) continue;
    if (!ep) {
      out[*key] = std::nullopt;
      continue;
    }
    ipc::UdpAddr a;
    a.IP = ep->ip;
    a.Port = ep->port;
    out[*key] = a;
  }
  return out;
}

// Callers hold lastInfoMutex_, so each push sees a record no other thread is changing.
void Client::pushLocked() { infoChan_.Push(lastInfo_); }

// Status is left as it is; only the connection data goes.
void Client::clearInfoLocked() {
  lastInfo_.Config.reset();
  lastInfo_.PeerAddresses.clear();
  lastInfo_.TunnelStatistics.reset();
  lastInfo_.ClientInfo.reset();
}

ipc::ClientInformation Client::clientInformationLocked() {
  ipc::ClientInformation ci;
  if (options_) ci.Mode = options_->GetAuthMode();
  ci.ClientID = info_.ClientID;
  ci.PublicIP = info_.PublicIP;
  ci.NatType = info_.NatType;
  return ci;
}

void Client::ReportStatus(const interfaces::ClientStatus& status) {
  std::lock_guard lk(lastInfoMutex_);
  // Any status ordered below Connected drops the old connection data before the push.
  if (static_cast<int>(status.Status) < static_cast<int>(interfaces::StatusType::Connected)) clearInfoLocked();
  lastInfo_.Status = status;
  pushLocked();
}

void Client::ReportErrorStatus(const interfaces::ClientError& error) {
  std::lock_guard lk(lastInfoMutex_);
  clearInfoLocked();
  lastInfo_.Status = interfaces::ClientStatus{.Status = interfaces::StatusType::Error, .Error = error};
  pushLocked();
}

void Client::ReportInfo() {
  std::lock_guard lk(lastInfoMutex_);
  pushLocked();
}

// The manager is read before the lock is taken; without a manager the record is pushed unchanged.
void Client::updateInformation() {
  Debug("sending information update");
  auto manager = tunnelManager();
  std::optional<models::ClientConfig> config;
  interfaces::PeerAddressMap peers;
  if (manager) {
    config = manager->GetRunningConfig();
    peers = manager->GetPeerAddresses();
  }
  std::lock_guard lk(lastInfoMutex_);
  if (manager) {
    lastInfo_.Config = config;
    lastInfo_.PeerAddresses = ToInfoPeerAddresses(peers);
    lastInfo_.ClientInfo = clientInformationLocked();
  }
  pushLocked();
}

ipc::Information Client::LastInfo() const {
  std::lock_guard lk(lastInfoMutex_);
  return lastInfo_;
}

// logoutAggressivity_ is copied under stateMu_ and the lock released before any logout. Event 4
// needs level 3 or more and cancels the run before logging out. Event 5 needs level 2. Event 1
// logs out only in User auth mode.
void Client::OSSessionUpdate(int event, const CancelFunc& cancelRun) {
  models::UserLogoutAggressivityLevel level;
  {
    std::lock_guard lk(stateMu_);
    level = logoutAggressivity_;
  }
  // Bounded so that a full signal queue never holds up the service host.
  Scope unbounded = Scope::Root(clock()).WithTimeout(std::chrono::seconds(5));
  switch (event) {
    case 1:
      if (options_ && options_->GetAuthMode() == models::AuthMode::User) Logout(unbounded);
      break;
    case 4:
      if (level >= 3) {
        if (cancelRun) cancelRun();
        Logout(unbounded);
      }
      break;
    case 5:
      if (level >= 2) Logout(unbounded);
      break;
    default:
      break;
  }
}

}  // namespace qn::client
