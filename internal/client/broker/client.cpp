/*
 * Implements the broker client of one connection lifetime. Every request dials a fresh TLS
 * connection with the current client certificate and sends one HTTP request: an upgrade for
 * "/classify" and "/connection", a plain POST for "/update". It then reads only the answer's head,
 * within bp::kResponseHeadLimit. A 101 answer hands the connection to mainLoop. repeatAttempts
 * drives the classification and persistent loops, and the pure AfterClassificationAttempt and
 * AfterConnectionAttempt decide between retrying, ending and cancelling the lifetime. Status is
 * written under stateMu_ and the certificate under certMu_. Scopes made by StartPeering are kept
 * in ownScopes_ so that the destructor can cancel them before joining tasks_.
 */
#include "internal/client/broker/client.h"

#include <algorithm>

#include <fmt/format.h>

#include "internal/brokerprotocol/peering.h"
#include "internal/brokerprotocol/upgrade.h"
#include "internal/client/util/net_interfaces.h"
#include "internal/util/certificate/tls_config.h"
#include "internal/util/debug/panic.h"
#include "internal/util/json/json.h"

namespace qn::broker {

namespace bp = brokerprotocol;

AfterAttempt AfterClassificationAttempt(int attempt, const Status& result, bool scopeEnded) {
  // A bad certificate is checked first, so it cancels the lifetime even on attempt 1 or after the
  // scope ended. Otherwise the scope test comes before the count: attempt 10 failing with the
  // scope alive gives kCancelLifetime, attempt 9 gives kRetry, and attempt 10 after the scope
  // ended gives kEnd.
  if (!result.ok() && certificate::IsBadCertificateError(result.error())) return AfterAttempt::kCancelLifetime;
  if (result.ok() || scopeEnded) return AfterAttempt::kEnd;
  return attempt >= kClassificationAttempts ? AfterAttempt::kCancelLifetime : AfterAttempt::kRetry;
}

AfterAttempt AfterConnectionAttempt(const Status& result, bool scopeEnded) {
  // An attempt that failed because its session ended says nothing about the broker.
  if (scopeEnded) return AfterAttempt::kEnd;
  // An ok result with the scope still alive means the upgraded connection ended on its own, so the
  // loop reconnects.
  if (!result.ok()) {
    const Error& e = result.error();
    // Retrying cannot help for these three errors. run maps both dial failures and request-write
    // failures to ErrTLSConnectionFailed, so an unreachable broker ends the lifetime.
    if (certificate::IsBadCertificateError(e) || e == ErrPublicIPChanged || e == clientutil::ErrTLSConnectionFailed) {
      return AfterAttempt::kCancelLifetime;
    }
  }
  return AfterAttempt::kRetry;
}

// The reader and writer lambdas hold a raw pointer into tls. Members are destroyed in reverse
// order, so writer and reader go before the connection they use.
struct ClientImpl::Dialed {
  std::unique_ptr<clientutil::TlsConn> tls;
  std::unique_ptr<bp::BufferedReader> reader;
  std::unique_ptr<bp::BufferedWriter> writer;
};

ClientImpl::ClientImpl(const client::BrokerClientArgs& args, Environment environment)
    : host_(args.host),
      env_(std::move(environment)),
      logger_(*args.logger),
      configUpdater_(args.updater),
      statisticUpdater_(args.statistics),
      portReceiver_(args.ports),
      relayClient_(args.relay),
      panicChan_(args.failures ? args.failures : &noTaker_),
      permits_(args.updater),
      certificate_(args.certificate) {
  // The status starts with only the broker URL set. State, error text and issuer stay empty until
  // the first classification attempt.
  state_.BrokerURL = host_;
}

ClientImpl::~ClientImpl() {
  {
    // Own scopes are cancelled before joining, so every loopRun sees its scope done and returns;
    // otherwise Join would wait forever.
    std::lock_guard lk(scopesMu_);
    for (auto& s : ownScopes_) s.Cancel();
  }
  tasks_.Join();
  std::shared_ptr<PingServer> ping;
  {
    // The ping server is moved out under mu_ and stopped after the lock is released.
    std::lock_guard lk(mu_);
    ping = std::move(pingServer_);
  }
  if (ping) ping->Stop();
}

std::shared_ptr<client::BrokerClient> NewClient(const client::BrokerClientArgs& args, Environment environment) {
  return std::make_shared<ClientImpl>(args, std::move(environment));
}

models::ClientBrokerStatus ClientImpl::GetBrokerStatus() {
  std::lock_guard lk(stateMu_);
  return state_;
}

void ClientImpl::UpdateCert(const client::TlsCertificate& cert) {
  std::lock_guard lk(certMu_);
  certificate_ = cert;
}

void ClientImpl::setState(const models::ConnectionState& state) {
  std::lock_guard lk(stateMu_);
  state_.State = state;
  // A success clears both the error text and the issuer left by an earlier failure.
  state_.ErrorMessage.clear();
  state_.CertificateIssuer.clear();
}

void ClientImpl::setErrorState(const models::ConnectionState& state, const Error* error, const std::string& issuer) {
  std::lock_guard lk(stateMu_);
  state_.State = state;
  // With a null error the previous ErrorMessage is kept, while the issuer is always replaced, even
  // by an empty string.
  if (error) state_.ErrorMessage = error->Text();
  state_.CertificateIssuer = issuer;
}

Result<ClientImpl::Dialed> ClientImpl::dial(const Scope& scope) {
  client::TlsCertificate cert;
  {
    // The certificate is copied under the lock, so an UpdateCert that races a dial only takes
    // effect on the next connection.
    std::lock_guard lk(certMu_);
    cert = certificate_;
  }
  certificate::TLSConfig config;
  // A client certificate is presented only if the certificate or the key is non-empty.
  if (!cert.certPem.empty() || !cert.keyPem.empty()) {
    config.clientCertificate = certificate::Certificate{cert.certPem, cert.keyPem};
  }
  config.rootCaPem = env_.rootCaPem;
  auto tls = clientutil::DialTLSContext(scope, "tcp", host_, config);
  if (!tls.ok()) return tls.error();
  Dialed d;
  d.tls = std::move(*tls);
  clientutil::TlsConn* conn = d.tls.get();
  d.reader = std::make_unique<bp::BufferedReader>(
      [conn](const Scope& s, std::span<std::uint8_t> b) { return conn->Read(s, b); });
  d.writer = std::make_unique<bp::BufferedWriter>(
      [conn](const Scope& s, std::span<const std::uint8_t> b) { return conn->Write(s, b); });
  return d;
}

std::vector<models::Interface> ClientImpl::getInterfaces() {
  // On a listing error the request still goes out, with an empty interface list.
  auto list = env_.interfaces ? env_.interfaces() : platform::ListNetInterfaces();
  if (!list.ok()) {
    logger_.Error("{}", list.error().Text());
    return {};
  }
  // The tunnel's own "qntunnel" interface is left out of what the broker is told.
  return clientutil::FromNetInterfaces(*list, {"qntunnel"});
}

namespace {

// Writes the request and reads the answer's head, both within the head's limit.
Result<bp::ResponseHead> exchange(const Scope& scope, bp::BufferedReader& reader, bp::BufferedWriter& writer,
                                  const std::string& request, Status* writeFailure = nullptr) {
  // One deadline covers the write, the flush and the head read together, so a broker that accepts
  // the request but never answers holds the caller at most kResponseHeadLimit.
  Scope limited = scope.WithTimeout(bp::kResponseHeadLimit);
  Status written = writer.Write(limited, request);
  if (written.ok()) written = writer.Flush(limited);
  if (!written.ok()) {
    // writeFailure lets run tell a failed write apart from a failed head read, because the two
    // lead to different loop decisions.
    if (writeFailure) *writeFailure = written;
    return written.error();
  }
  return bp::ReadResponseHead(limited, reader);
}

}  // namespace

Status ClientImpl::runClassification(std::uint16_t port, const Scope& scope) {
  auto conn = dial(scope);
  if (!conn.ok()) {
    // A dial failure marks the state failed with the error text and no issuer.
    setErrorState("failed", &conn.error(), "");
    logger_.Error("{}", conn.error().Text());
    return conn.error();
  }
  models::ClassificationRequest body{port, getInterfaces()};
  std::string request = bp::BuildUpgradeRequest(host_, "/classify", bp::NewWebSocketKey(), json::StructToBytes(body));
  auto head = exchange(scope, *conn->reader, *conn->writer, request);
  if (!head.ok()) {
    setErrorState("failed", &head.error(), "");
    logger_.Error("{}", head.error().Text());
    return head.error();
  }
  if (head->status == 101) {
    setState("success");
    // The upgraded connection's outcome becomes this attempt's result, so a connection that later
    // drops still counts as a failed attempt and is retried.
    return mainLoop(*conn->tls, *conn->reader, *conn->writer, scope);
  }
  // A refused upgrade records the issuer of the broker's certificate and no error text;
  // ErrorMessage keeps whatever it held before.
  setErrorState("failed", nullptr, conn->tls->PeerIssuer());
  Error e(fmt::format("unnexpected HTTP Status: {}", head->status), ErrorKind::kHttp);
  logger_.Error("{}", e.Text());
  return e;
}

namespace {

// Runs attempts while the scope lasts, each starting no sooner than kAttemptPeriod after the
// one before; after() decides what follows each (the n-th, 1-based).
void repeatAttempts(const Scope& scope, const client::CancelFunc& cancel, const std::function<Status()>& attempt,
                    const std::function<AfterAttempt(int, const Status&, bool)>& after) {
  // Attempt numbers start at 1, which matches the count kClassificationAttempts is compared
  // against.
  for (int n = 1; !scope.Done(); ++n) {
    TimePoint start = scope.GetClock().Now();
    Status result = attempt();
    // scope.Done() is read after the attempt, so a failure caused by the scope ending can be told
    // apart from a genuine one.
    switch (after(n, result, scope.Done())) {
      case AfterAttempt::kEnd:
        return;
      case AfterAttempt::kCancelLifetime:
        if (cancel) cancel();
        return;
      case AfterAttempt::kRetry: {
        // Only the rest of the period is slept. Example: an attempt that took 1 s is followed by a
        // 2 s pause, and one that took 4 s is followed at once by the next attempt.
        Duration left = kAttemptPeriod - (scope.GetClock().Now() - start);
        if (left > Duration::zero()) SleepWithContext(scope, left);
      }
    }
  }
}

}  // namespace

void ClientImpl::loopClassification(std::uint16_t port, const Scope& scope, const client::CancelFunc& cancel) {
  repeatAttempts(scope, cancel, [&] { return runClassification(port, scope); }, AfterClassificationAttempt);
}

std::optional<models::ClientTopology> ClientImpl::Classify(std::uint16_t port, const Scope& lifetime,
                                                           client::CancelFunc cancelLifetime) {
  // The child scope lets Classify end the loop and its connection without ending the lifetime.
  Scope classification = lifetime.Child();
  std::jthread loop([this, port, classification, cancelLifetime] {
    // A panic inside the loop is reported on panicChan_ and escalated; without a taker, noTaker_
    // receives it.
    debug::PrintPanicEscalateAndExit(
        *panicChan_, [&] { loopClassification(port, classification, cancelLifetime); }, classification.GetClock());
  });
  // Blocks until a topology is delivered on topoChan_. An empty result, such as the lifetime
  // ending, makes Classify return nullopt.
  auto topology = topoChan_.Receive(lifetime);
  // The classification connection ends with its scope, and its dispatcher closes the probe
  // sockets on the way out; the tunnel may bind the same port as soon as this returns.
  classification.Cancel();
  // Joining before returning guarantees that the probe sockets are closed when the caller binds
  // the port.
  loop.join();
  if (!topology) return std::nullopt;
  // Only Port and NatType are passed on to the caller.
  return models::ClientTopology{.Port = topology->Port, .NatType = topology->NatType};
}

Status ClientImpl::run(const Scope& scope) {
  auto conn = dial(scope);
  if (!conn.ok()) {
    logger_.Error("{}", conn.error().Text());
    // Dial failures are reported as ErrTLSConnectionFailed, which ends the lifetime in
    // AfterConnectionAttempt. The original error is only logged.
    return clientutil::ErrTLSConnectionFailed;
  }
  std::string request = bp::BuildUpgradeRequest(host_, "/connection", bp::NewWebSocketKey(), "");
  Status writeFailure;
  auto head = exchange(scope, *conn->reader, *conn->writer, request, &writeFailure);
  if (!writeFailure.ok()) {
    logger_.Error("{}", writeFailure.error().Text());
    return clientutil::ErrTLSConnectionFailed;
  }
  if (!head.ok()) {
    logger_.Error("{}", head.error().Text());
    // A failed or timed-out head read keeps its own error and is therefore retried.
    return head.error();
  }
  // 424 means the public address changed, and AfterConnectionAttempt answers it by cancelling the
  // lifetime.
  if (head->status == 424) return ErrPublicIPChanged;
  if (head->status == 101) return mainLoop(*conn->tls, *conn->reader, *conn->writer, scope);
  Error e(fmt::format("unexpected HTTP: Status: {}", head->status), ErrorKind::kHttp);
  logger_.Error("{}", e.Text());
  return e;
}

void ClientImpl::loopRun(const Scope& scope, const client::CancelFunc& cancel) {
  // The destructor logs on every exit from the loop, including the cancel paths.
  struct LogOnExit {
    interfaces::ClientLogger& logger;
    ~LogOnExit() { logger.Debug("broker connection loop of the session ended"); }
  } logOnExit{logger_};
  // The attempt number is dropped, since persistent attempts are not counted.
  repeatAttempts(scope, cancel, [&] { return run(scope); },
                 [](int, const Status& result, bool ended) { return AfterConnectionAttempt(result, ended); });
}

void ClientImpl::StartPeering(const Scope& session, client::CancelFunc cancelLifetime) {
  Scope own = session.Child();
  {
    std::lock_guard lk(scopesMu_);
    // Scopes that have already ended are pruned on each call, so repeated sessions do not grow the
    // list.
    std::erase_if(ownScopes_, [](const Scope& s) { return s.Done(); });
    ownScopes_.push_back(own);
  }
  tasks_.Go([this, own, cancelLifetime] {
    debug::PrintPanicAndExit([&] { loopRun(own, cancelLifetime); });
  });
}

Status ClientImpl::runUpdate(const Scope& scope, const models::ClientConfig& config) {
  // Each update dials its own connection, separate from the persistent one.
  auto conn = dial(scope);
  if (!conn.ok()) {
    logger_.Error("{}", conn.error().Text());
    return conn.error();
  }
  auto addresses = clientutil::InterfacesToAddresses(getInterfaces());
  std::string body = json::StructToBytes(bp::NewPeeringRequest(config, std::move(addresses)));
  // A plain request with no upgrade headers, and only 200 counts as success.
  auto head = exchange(scope, *conn->reader, *conn->writer, bp::BuildRequest(host_, "/update", body));
  if (!head.ok()) {
    logger_.Error("{}", head.error().Text());
    return head.error();
  }
  if (head->status == 424) return ErrPublicIPChanged;
  if (head->status == 200) return Ok();
  Error e(fmt::format("unexpected HTTP: Status: {}", head->status), ErrorKind::kHttp);
  logger_.Error("{}", e.Text());
  return e;
}

void ClientImpl::UpdatePeers(const Scope& scope, client::CancelFunc cancelLifetime, client::CancelFunc cancelSession,
                             const models::ClientConfig& config) {
  {
    std::lock_guard lk(mu_);
    // The tunnel address is stored before the request is sent, so a failed update still updates
    // it.
    auto tunnel = ip::Addr::Parse(config.IpAddress);
    if (tunnel && tunnel->Zone().empty()) {
      tunnelIP_ = ip::Addr::V6(tunnel->As16());
    } else {
      tunnelIP_.reset();
    }
  }
  Status st = runUpdate(scope, config);
  if (st.ok()) return;
  // A rejected certificate cancels only the session, a 424 cancels the whole lifetime, and any
  // other failure is only logged.
  if (certificate::IsBadCertificateError(st.error())) {
    if (cancelSession) cancelSession();
  } else if (st.error() == ErrPublicIPChanged) {
    if (cancelLifetime) cancelLifetime();
  } else {
    logger_.Error("Unexpected error returning sending update_peer to broker: {}", st.error().Text());
  }
}

void ClientImpl::Cleanup() {
  std::lock_guard lk(mu_);
  // closed_ tells the other handlers not to set anything up after this point.
  closed_ = true;
  for (const auto& [peer, address] : peers_) {
    // Each address in peers_ is withdrawn from the tunnel. This is skipped when no config updater
    // was given.
    if (configUpdater_) configUpdater_->DeletePeerAddress(peer, address.ip, address.port);
  }
  if (pingServer_) pingServer_->Stop();
}

}  // namespace qn::broker
