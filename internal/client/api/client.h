// The control-plane client: the one object that drives the manager. It authenticates, polls
// the basic configuration, fetches the certificate and service addresses, builds the
// per-lifetime components, runs sessions on a 3-second tick and tears everything down again.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/client/api/components.h"
#include "internal/client/api/http.h"
#include "internal/client/api/info_queue.h"
#include "internal/client/api/records.h"
#include "internal/client/api/system_options.h"
#include "internal/client/interfaces/api_client.h"
#include "internal/client/interfaces/client_logger.h"
#include "internal/settings/settings.h"
#include "internal/util/errors/error.h"
#include "internal/util/ipc/queue.h"
#include "internal/util/ipc/scope.h"
#include "internal/util/ipc/task_group.h"

namespace qn::client {

// Stands for a client that the control plane has not registered yet (a setting of the deployment).
inline constexpr const char* kOnboardingClientID = settings::kOnboardingClientID;
inline constexpr std::uint16_t kDefaultWireguardPort = 51820;

enum class AuthErrorType : std::uint8_t {
  InitFailed = 0,
  TokenRetrievalFailed = 2,
  RefreshFailed = 3,
  ClientUnknown = 4,
  RegistrationFailed = 5,
};

// The authentication kind of a failure, by which the run task decides how to restart.
struct ApiError {
  AuthErrorType errType = AuthErrorType::InitFailed;
  std::string clientID;  // kind 4: the identifier the control plane named
};

// A failure that may carry an authentication kind. Its text is "Authentication Error: "
// followed by the cause when it does.
class Outcome {
 public:
  Outcome() = default;
  Outcome(Error error) : error_(std::move(error)) {}  // NOLINT: implicit by design
  Outcome(const Status& s) {                           // NOLINT
    if (!s.ok()) error_ = s.error();
  }
  static Outcome Auth(AuthErrorType type, std::string clientId, const std::string& cause) {
    Outcome o(Error("Authentication Error: " + cause));
    o.auth_ = ApiError{type, std::move(clientId)};
    return o;
  }
  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return *error_; }
  const std::optional<ApiError>& auth() const { return auth_; }
  bool IsAuth(AuthErrorType t) const { return auth_ && auth_->errType == t; }
  std::string Text() const { return error_ ? error_->message() : std::string(); }

 private:
  std::optional<Error> error_;
  std::optional<ApiError> auth_;
};

struct Tokens {
  std::string access;
  std::string refresh;
};

class StatusUpdater {
 public:
  virtual ~StatusUpdater() = default;
  virtual void ReportStatus(const interfaces::ClientStatus& status) = 0;
};

// Asset or user mode authentication against the control plane.
class Authenticator {
 public:
  virtual ~Authenticator() = default;
  virtual Outcome Authenticate(const Scope& scope, HttpDoer& http, Tokens* out) = 0;
  virtual std::string GetConfigEndpoint(const std::string& clientId) = 0;
  virtual std::string GetDomain() = 0;
  virtual std::string GetEmail() = 0;
  virtual std::string GetEndpointPrefix(const std::string& clientId) = 0;
  virtual Outcome Login(const Scope& scope, StatusUpdater& status, HttpDoer& http, Tokens* out) = 0;
  virtual Outcome RefreshTokens(const Scope& scope, HttpDoer& http, const std::string& refreshToken,
                                RefreshResponse* out) = 0;
  virtual void SetApi(const std::string& api) = 0;
  virtual void SetAuthSecret(const std::string& secret) = 0;
  virtual void SetClientID(const std::string& clientId) = 0;
};

std::unique_ptr<Authenticator> NewHeadlessAuthenticator(std::string clientId, std::string hostId,
                                                        std::string secret, std::string api,
                                                        interfaces::ClientLogger* logger);
std::unique_ptr<Authenticator> NewUserAuthenticator(std::string clientId, std::string hostId,
                                                    std::string email, std::string domain,
                                                    std::string secret, std::string api,
                                                    interfaces::ClientLogger* logger);

// What one tick of the steady state decides; the session loop carries it out.
struct HeartbeatFlags {
  bool configChanged = false;
  bool logsRequested = false;
  bool adfsSendGroups = false;
  bool adfsSyncGroups = false;
};

// The schedule of one tick, by uptime after the addition of 3 seconds.
struct TickPlan {
  bool heartbeatWithStatistics = false;
  bool triggerPing = false;
  bool checkPingTimeouts = false;
  bool refreshPosture = false;   // multiple of 180 (posture also on a reported change)
  bool forceClientInfo = false;  // multiple of 180
  bool refreshTokens = false;    // multiple of 1800
  bool monitorPeers = false;     // multiple of 60
};
TickPlan PlanTick(std::uint32_t uptime);

// The tunnel manager's applied endpoints in the form of the information record.
decltype(ipc::Information::PeerAddresses) ToInfoPeerAddresses(const interfaces::PeerAddressMap& peers);

enum class AuthSignal : std::uint8_t { Login = 0, Logout = 1 };

class Client : public interfaces::ApiClient, public StatusUpdater, public ApiAccess {
 public:
  static std::unique_ptr<Client> New(std::shared_ptr<SystemOptions> options, std::string version,
                                     std::shared_ptr<LogCollector> logCollector, Dependencies deps);
  ~Client() override;

  // ApiClient.
  bool IsRunning() override;
  void Login(const Scope& scope) override;
  void Logout(const Scope& scope) override;
  void ReportErrorStatus(const interfaces::ClientError& error) override;
  void Run(const Scope& runScope) override;
  Status SendLogs(const std::string& path) override;
  // Takes options of the client's own kind or the service host's options store.
  Status SetOptions(interfaces::Options& options) override;
  Status SetOptions(std::shared_ptr<SystemOptions> options);
  void Shutdown() override;
  void WaitMainLoop() override;

  // User interface.
  void ReportStatus(const interfaces::ClientStatus& status) override;
  void ReportInfo();
  InfoQueue& InfoChannel() { return infoChan_; }
  // 0 logon, 1 logoff, 4 lock, 5 unlock; cancelRun ends the current run scope.
  void OSSessionUpdate(int event, const CancelFunc& cancelRun);

  // Logger back-ends.
  bool DebugEnabled() const override;
  bool InfoEnabled() const override;
  void DebugMessage(std::source_location loc, std::string_view message) override;
  void DebugObjectMessage(std::source_location loc, std::string_view indentedJson) override;
  void DebugResponseMessage(std::source_location loc, const interfaces::ResponseView& response) override;
  void ErrorMessage(std::source_location loc, std::string_view message) override;
  void InfoMessage(std::source_location loc, std::string_view message) override;
  void InfoObjectMessage(std::source_location loc, std::string_view indentedJson) override;

  // For tests and the service host.
  models::ClientLoggingConfig Logging() const;
  std::size_t QueuedErrors() const;
  // At most this many errors wait for upload.
  static constexpr std::size_t kMaxQueuedErrors = 3000;
  std::string ClientID() const;
  ipc::Information LastInfo() const;
  std::uint32_t Uptime() const;
  std::uint64_t TicksDone() const { return ticksDone_.load(); }
  FailureQueue& FailureChannel() { return panicChan_; }
  Queue<AuthSignal>& SignalChannel() { return authChan_; }

 private:
  struct Lifetime;  // the per-lifetime components and cancel functions
  Client(std::shared_ptr<SystemOptions> options, std::string version,
         std::shared_ptr<LogCollector> logCollector, Dependencies deps);

  Clock& clock() const;
  std::shared_ptr<HttpDoer> httpClient();
  void newHttpClient();

  // Core.
  Status setOptions(std::shared_ptr<SystemOptions> options);
  Status setAuthenticator();
  // The host facts, then the client identifier; fails as HostInfo::UpdateInfo does or on an
  // identifier that is not a UUID.
  Status updateInfo();
  Status updateClientID();
  void runTask(Scope runScope);
  bool processMainLoopError(const Scope& runScope, const Outcome& result, TimePoint start);
  Outcome mainLoop(const Scope& runScope);
  Outcome disabledLoop(const Scope& lifetime, models::BasicClientConfig* out);
  void exitLifetime(const Outcome& result);
  std::shared_ptr<interfaces::TunnelManager> tunnelManager();
  void setTunnelManager(std::shared_ptr<interfaces::TunnelManager> m);

  // Authentication and tokens.
  Outcome authenticate(const Scope& scope);
  Outcome reauthenticate(const Scope& scope);
  Outcome refreshTokens(const Scope& scope);
  void sendSignal(const Scope& scope, AuthSignal signal);
  void loginLoop(const Scope& scope, bool endAfterLogin);
  Outcome login(const Scope& scope);
  void logout(const Scope& scope);
  std::string getAccessToken();
  std::string getRefreshToken();
  void setRefreshToken(const std::string& token);
  bool popTokenChanged();
  void updateTokens(const std::string& access, const std::string& refresh, bool isUser);

  // Requests.
  HttpRequest request(const std::string& method, const std::string& path, std::string body = {});
  Result<HttpResponse> send(const Scope& scope, const HttpRequest& req, bool logFailure = true);
  Result<HttpResponse> sendWith(const Scope& scope, HttpDoer& http, const HttpRequest& req, bool logFailure = true);
  Result<models::ServerUris> getURIs(const Scope& scope);
  Outcome createNewUserClient(const Scope& scope, const CancelFunc& cancel);
  void sendBrokerState(const models::ClientBrokerStatus& state);
  void sendClientInfo(const Scope& scope, const CancelFunc& cancel);
  Result<HeartbeatFlags> sendHeartbeat(const Scope& scope, const CancelFunc& cancel);
  HeartbeatFlags sendHeartbeatWithStatistics(const Scope& scope, const CancelFunc& cancel);
  void sendLogs(const Scope& scope, const CancelFunc& cancel);
  Status sendAcknowledgeSendLogs(const Scope& scope, const CancelFunc& cancel);
  Status sendGroups(const Scope& scope, const CancelFunc& cancel, const std::vector<models::adfs::ADGroup>& groups);
  Status getSyncGroupsData(const Scope& scope, const CancelFunc& cancel, std::vector<std::string>* users,
                           std::vector<std::string>* groups);
  Status sendSyncGroupsData(const Scope& scope, const CancelFunc& cancel,
                            const std::vector<models::adfs::ADGroup>& groups);
  Result<std::optional<models::BasicClientConfig>> getBasicConfig(const Scope& scope);
  Outcome getConfig(const Scope& scope, const CancelFunc& cancelLifetime, const CancelFunc& cancelSession);
  Result<TlsCertificate> retrieveCertificate(const Scope& scope, const CancelFunc& cancel);
  void updateOptions();
  void startLogUpload(const Scope& scope, const CancelFunc& cancel);

  // Session loop.
  void authenticatedLoop(const Scope& session, const CancelFunc& cancelLifetime, const CancelFunc& cancelSession);
  void certifiedLoop(const Scope& session, const CancelFunc& cancelLifetime, const CancelFunc& cancelSession);
  // One 3-second tick; returns the failure counter after it.
  int tick(const Scope& session, const CancelFunc& cancelLifetime, const CancelFunc& cancelSession, int failures);

  // User interface.
  void pushLocked();
  void updateInformation();
  ipc::ClientInformation clientInformationLocked();
  void clearInfoLocked();

  // Logger and error upload.
  void writeLine(std::string_view line);
  void queueError(std::source_location loc, std::string_view message);
  void startSendErrorLoop();
  void stopSendErrorLoop();
  void sendErrors();
  void applyLogging(const models::ClientLoggingConfig& logging);

  // Taken by Run and given back by the run task at its end, on another thread than the one
  // that took it, which a std::mutex does not allow.
  class RunningLock {
   public:
    void Lock() {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [this] { return !held_; });
      held_ = true;
    }
    void Unlock() {
      {
        std::lock_guard lk(mu_);
        held_ = false;
      }
      cv_.notify_all();
    }
    bool Held() const {
      std::lock_guard lk(mu_);
      return held_;
    }
    void WaitFree() {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [this] { return !held_; });
    }

   private:
    mutable std::mutex mu_;
    std::condition_variable cv_;
    bool held_ = false;
  };

  // Fields.
  RunningLock running_;  // held by the run task for its whole life
  std::shared_ptr<SystemOptions> options_;
  Dependencies deps_;
  std::shared_ptr<LogCollector> logCollector_;
  // Per-process helpers with the client as their logger; gone before the client.
  std::shared_ptr<HostInfo> hostInfo_;
  std::shared_ptr<Pinger> pinger_;
  std::shared_ptr<ConditionMonitor> monitor_;

  mutable std::mutex stateMu_;  // guards the fields below that other tasks read
  std::shared_ptr<HttpDoer> httpClient_;
  std::string clientID_;
  std::string api_;
  std::string loggingUrl_;
  models::UserLogoutAggressivityLevel logoutAggressivity_ = 0;
  std::shared_ptr<interfaces::TunnelManager> wgManager_;

  models::ClientInfo info_;  // run task only (and setOptions while idle)
  bool portFixated_ = false;
  bool configWanted_ = false;  // run task only
  std::atomic<std::uint64_t> ticksDone_{0};
  std::optional<models::ClientConfig> runningConfig_;
  std::shared_ptr<BrokerClient> brokerClient_;
  std::shared_ptr<RelayClient> relayClient_;
  std::unique_ptr<Authenticator> authenticator_;
  std::shared_ptr<Authenticator> authView_;

  mutable std::mutex lastInfoMutex_;
  ipc::Information lastInfo_;
  InfoQueue infoChan_{100};
  FailureQueue panicChan_{0};
  Queue<AuthSignal> authChan_{10};

  std::mutex tokenMutex_;
  bool tokenChanged_ = false;
  bool loggedIn_ = false;
  std::string accessToken_;
  std::string refreshToken_;

  std::mutex certificateMu_;
  std::optional<TlsCertificate> certificate_;

  std::mutex logsMu_;
  std::optional<TimePoint> lastLogsSent_;

  // Logger.
  mutable std::mutex loggingMu_;
  std::atomic<std::uint32_t> level_{5};
  models::ClientLoggingConfig logging_;
  bool loopRunning_ = false;
  std::optional<Scope> sendErrorLoop_;
  Queue<bool> sendErrorLoopChan_{1};
  // Bounded: without an upload address, or with posts that keep failing, errors would pile
  // up for the life of the process. The oldest go first and are counted.
  std::deque<ErrorRecord> errors_;
  std::uint64_t droppedErrors_ = 0;

  std::string version_;
  std::thread runThread_;
  TaskGroup tasks_;  // upload and error-upload tasks
};

}  // namespace qn::client
