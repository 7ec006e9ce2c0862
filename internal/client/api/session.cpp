// The authenticated session: its start, and the steady state on a 3-second tick.
#include "internal/util/ipc/ticker.h"
#include "internal/client/api/client.h"

namespace qn::client {

// Maps an uptime in seconds to the work due on this tick. tick adds 3 before calling, so the
// checks land on multiples of 3. With u = 30 the heartbeat carries statistics, u = 33 triggers a
// ping and u = 54 checks ping timeouts. u = 180 also refreshes posture, forces client information
// and monitors peers, and u = 1800 adds a token refresh: every 10, 60 and 600 ticks.
TickPlan PlanTick(std::uint32_t u) {
  TickPlan p;
  p.heartbeatWithStatistics = u % 30 == 0;
  p.triggerPing = u % 30 == 3;
  p.checkPingTimeouts = u % 30 == 24;
  p.refreshPosture = u % 180 == 0;
  p.forceClientInfo = u % 180 == 0;
  p.refreshTokens = u % 1800 == 0;
  p.monitorPeers = u % 60 == 0;
  return p;
}

// Sets the session up once, then hands over to certifiedLoop. The certificate comes first because
// the broker and relay are given it. Each later step checks session.Done(), so a cancelled session
// stops before the next call.
void Client::authenticatedLoop(const Scope& session, const CancelFunc& cancelLifetime, const CancelFunc& cancelSession) {
  auto cert = retrieveCertificate(session, cancelSession);
  if (!cert.ok()) return;
  if (brokerClient_) brokerClient_->UpdateCert(*cert);
  if (relayClient_) relayClient_->Start(session, cancelSession, *cert);
  if (session.Done()) return;
  if (brokerClient_) brokerClient_->StartPeering(session, cancelLifetime);
  if (session.Done()) return;

  // Guard whose destructor unsubscribes from host changes on every return below, including the
  // early ones.
  struct Unsubscribe {
    HostInfo* host;
    ~Unsubscribe() {
      if (host) host->UnsubscribeWscChanges();
    }
  } unsubscribe{hostInfo_.get()};
  if (auto s = updateInfo(); !s.ok()) {
    // A host that cannot be read at the start of a lifetime: it starts again after its back-off.
    Error("{}", s.error().Text());
    cancelLifetime();
    return;
  }
  // Posture is refreshed into info_ before the first sendClientInfo.
  if (hostInfo_ && options_) (void)hostInfo_->UpdatePosture(info_, *options_);
  sendClientInfo(session, cancelSession);
  if (session.Done()) return;
  HeartbeatFlags flags;
  // A failed first heartbeat is only logged: flags stay default-constructed and setup goes on.
  if (auto h = sendHeartbeat(session, cancelSession); h.ok()) {
    flags = *h;
  } else {
    Error("{}", h.error().message());
  }
  if (session.Done()) return;
  if (flags.logsRequested) startLogUpload(session, cancelSession);
  // A failed config fetch is logged and the loop still starts.
  if (auto r = getConfig(session, cancelLifetime, cancelSession); !r.ok()) Error("{}", r.Text());
  if (session.Done()) return;
  certifiedLoop(session, cancelLifetime, cancelSession);
}

// Runs the 3-second schedule until the session scope ends, a reconnect is asked for, a fault
// arrives, or failures reaches 6. Only the last case reports Disconnected and cancels the session
// itself, leaving the lifetime to its caller.
void Client::certifiedLoop(const Scope& session, const CancelFunc& cancelLifetime, const CancelFunc& cancelSession) {
  // Clock timers feed the tick queue, so a ManualClock drives the schedule.
  Ticker ticker(session.GetClock(), std::chrono::seconds(3));

  // Without a monitor, a fresh queue held nowhere else takes its place, so Select always waits on
  // the same three sources.
  std::shared_ptr<Queue<ActionEvent>> events =
      monitor_ ? monitor_->Listen(session) : std::make_shared<Queue<ActionEvent>>(0);

  // Takes whatever tick returns, and a successful plain heartbeat resets it to 0. The loop ends
  // after six failing plain heartbeats with no success between them.
  int failures = 0;
  while (failures < 6) {
    auto got = Select(session, ticker.Ticks(), *events, panicChan_);
    if (!got) return;  // the session scope ended
    if (got->index() == 2) {
      // Unwinds the session and the lifetime (its exit handler runs) up to the run task's
      // guard, which logs the fault with the stack of the task that raised it.
      auto& f = std::get<2>(*got);
      debug::RaiseAgain(f ? *f : debug::PanicReport{"failure queue closed", ""});
    }
    if (got->index() == 1) {
      auto& ev = std::get<1>(*got);
      // An empty event is skipped and no tick runs for it.
      if (!ev) continue;
      // Restarts only when there is both a running config and a tunnel manager; a failed stop is
      // logged and the start is still tried.
      if (*ev == kRestartTunnel) {
        auto manager = tunnelManager();
        if (runningConfig_ && manager) {
          if (auto s = manager->StopInterface(); !s.ok()) Error("{}", s.error().message());
          if (auto s = manager->StartInterface(*runningConfig_); !s.ok()) Error("{}", s.error().message());
        }
      } else if (*ev == kReconnectClient) {
        // Ends the whole lifetime rather than only this session.
        cancelLifetime();
        return;
      }
      continue;
    }
    // Index 0, a tick: the count is passed in so tick can add to it or reset it.
    failures = tick(session, cancelLifetime, cancelSession, failures);
    // Counted for ticks only, not for events or faults.
    ++ticksDone_;
  }
  ReportStatus({.Status = interfaces::StatusType::Disconnected});
  cancelSession();
}

// Runs one 3-second step and returns the new failure count. A failed token refresh or config fetch
// returns early and skips every later step of this tick.
int Client::tick(const Scope& session, const CancelFunc& cancelLifetime, const CancelFunc& cancelSession, int failures) {
  info_.Uptime += 3;
  const std::uint32_t u = info_.Uptime;
  const TickPlan plan = PlanTick(u);

  HeartbeatFlags flags;
  if (!plan.heartbeatWithStatistics) {
    auto h = sendHeartbeat(session, cancelSession);
    if (h.ok()) {
      flags = *h;
      failures = 0;
    } else {
      Error("{}", h.error().message());
      ++failures;
    }
  } else {
    // The statistics heartbeat returns flags directly and neither resets nor adds to failures.
    flags = sendHeartbeatWithStatistics(session, cancelSession);
  }

  // Wanted until a fetch succeeds; a token change that coincides with config_changed stays
  // flagged for a later tick.
  if (flags.configChanged) {
    configWanted_ = true;
  } else if (popTokenChanged()) {
    configWanted_ = true;
  }

  if (plan.triggerPing && pinger_) pinger_->TriggerPing();
  if (plan.checkPingTimeouts && pinger_) pinger_->TriggerTimeoutCheck();
  if (flags.logsRequested) startLogUpload(session, cancelSession);

  // Errors from the local directory lookups are only logged; only failed exchanges with the server
  // add to failures.
  if (flags.adfsSendGroups && deps_.directoryGroups) {
    Debug("sendGroups received");
    auto groups = deps_.directoryGroups->GetADGroups(*this);
    if (!groups.ok()) {
      Error("{}", groups.error().message());
    } else {
      DebugObject(*groups);
      if (auto s = sendGroups(session, cancelSession, *groups); !s.ok()) {
        Error("{}", s.error().message());
        ++failures;
      }
    }
  }
  if (flags.adfsSyncGroups && deps_.directoryGroups) {
    Debug("syncGroups received");
    std::vector<std::string> users, groups;
    if (auto s = getSyncGroupsData(session, cancelSession, &users, &groups); !s.ok()) {
      Error("{}", s.error().message());
      ++failures;
    } else {
      auto result = deps_.directoryGroups->SyncADGroups(*this, users, groups);
      if (!result.ok()) {
        Error("{}", result.error().message());
      } else {
        DebugObject(*result);
        if (auto p = sendSyncGroupsData(session, cancelSession, *result); !p.ok()) {
          Error("{}", p.error().message());
          ++failures;
        }
      }
    }
  }

  (void)updateInfo();
  // Posture is redone on the 180-second plan or whenever host info reports a change.
  bool postureDue = plan.refreshPosture || (hostInfo_ && hostInfo_->DidPostureChange());
  if (postureDue) {
    if (hostInfo_ && options_ && hostInfo_->UpdatePosture(info_, *options_)) info_.Updated = true;
    auto manager = tunnelManager();
    std::optional<models::SplitDnsState> state = manager ? manager->GetSplitDNSState() : std::nullopt;
    // Split DNS is compared only if nothing else set Updated. A change in presence, status or
    // policies marks it, and the new state is stored either way for the next comparison.
    if (!info_.Updated) {
      const auto& old = info_.SplitDnsState;
      bool differs = old.has_value() != state.has_value() ||
                     (old && state && (old->Status != state->Status || old->ActualPolicies != state->ActualPolicies));
      if (differs) info_.Updated = true;
    }
    info_.SplitDnsState = state;
  }
  if (info_.Updated || plan.forceClientInfo) sendClientInfo(session, cancelSession);

  // A failed refresh returns here, skipping the peer push, the config fetch and the peer monitor.
  if (plan.refreshTokens && !getRefreshToken().empty()) {
    Debug("refreshing tokens");
    if (auto r = refreshTokens(session); !r.ok()) {
      Error("token refresh failed: {}", r.Text());
      return failures;
    }
  }

  // Config and peers are read before lastInfoMutex_ is taken; the lock covers building and pushing
  // lastInfo_.
  auto manager = tunnelManager();
  if (manager && manager->DidPeerAddressesChange()) {
    auto config = manager->GetRunningConfig();
    auto peers = manager->GetPeerAddresses();
    std::lock_guard lk(lastInfoMutex_);
    lastInfo_.ClientInfo = clientInformationLocked();
    lastInfo_.Config = config;
    lastInfo_.PeerAddresses = ToInfoPeerAddresses(peers);
    pushLocked();
  }

  // On failure configWanted_ stays set, so the next tick fetches again; the early return also
  // skips Monitor.
  if (configWanted_) {
    auto r = getConfig(session, cancelLifetime, cancelSession);
    if (!r.ok()) {
      Error("{}", r.Text());
      return failures;
    }
    configWanted_ = false;
  }
  if (plan.monitorPeers && manager) manager->Monitor();
  return failures;
}

}  // namespace qn::client
