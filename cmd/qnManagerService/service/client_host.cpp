/*
 * Builds the service's control-plane client and adapts it to the HostedClient interface.
 * NewHostedClient fills client::Dependencies with factory lambdas, one per component, which the
 * client calls with its own logger. It then creates the client from the options store and wraps
 * it. RealHostedClient is the client's sole owner and forwards each HostedClient call to it
 * unchanged, with no state of its own.
 */
#include "cmd/qnManagerService/service/client_host.h"

#include "internal/client/api/client.h"
#include "internal/client/api/store_options.h"
#include "internal/client/api/transport.h"
#include "internal/client/api/adfs/adfs.h"
#include "internal/client/broker/client.h"
#include "internal/client/info/info.h"
#include "internal/client/monitor/monitor.h"
#include "internal/client/ping/ping.h"
#include "internal/client/provider/provider.h"
#include "internal/client/relay/multiplexer.h"
#include "internal/client/statistics/statistics.h"
#include "internal/client/wireguard/client_manager.h"
#include "internal/models/device.h"
#include "internal/platform/wireguard_device.h"
#include "internal/settings/settings.h"

namespace qn::service {

namespace {

// The reference ping's address, a setting of the deployment (the build checks its form).
const ip::Addr kReferenceAddress = ip::Addr::Parse(settings::kReferencePingAddress).value_or(ip::Addr());

class RealHostedClient : public HostedClient {
 public:
  explicit RealHostedClient(std::unique_ptr<client::Client> c) : c_(std::move(c)) {}

  bool DebugEnabled() const override { return c_->DebugEnabled(); }
  bool InfoEnabled() const override { return c_->InfoEnabled(); }
  void DebugMessage(std::source_location l, std::string_view m) override { c_->DebugMessage(l, m); }
  void DebugObjectMessage(std::source_location l, std::string_view m) override { c_->DebugObjectMessage(l, m); }
  void DebugResponseMessage(std::source_location l, const interfaces::ResponseView& r) override {
    c_->DebugResponseMessage(l, r);
  }
  void ErrorMessage(std::source_location l, std::string_view m) override { c_->ErrorMessage(l, m); }
  void InfoMessage(std::source_location l, std::string_view m) override { c_->InfoMessage(l, m); }
  void InfoObjectMessage(std::source_location l, std::string_view m) override { c_->InfoObjectMessage(l, m); }

  bool IsRunning() override { return c_->IsRunning(); }
  void Login(const Scope& s) override { c_->Login(s); }
  void Logout(const Scope& s) override { c_->Logout(s); }
  void ReportErrorStatus(const interfaces::ClientError& e) override { c_->ReportErrorStatus(e); }
  void Run(const Scope& s) override { c_->Run(s); }
  Status SendLogs(const std::string& path) override { return c_->SendLogs(path); }
  Status SetOptions(interfaces::Options& o) override { return c_->SetOptions(o); }
  void Shutdown() override { c_->Shutdown(); }
  void WaitMainLoop() override { c_->WaitMainLoop(); }
  void OSSessionUpdate(int event, std::function<void()> cancelRun) override { c_->OSSessionUpdate(event, cancelRun); }
  Queue<ipc::Information>& InfoChannel() override { return c_->InfoChannel(); }

 private:
  // Sole owner of the client, so destroying the wrapper destroys the client too.
  std::unique_ptr<client::Client> c_;
};

}  // namespace

std::shared_ptr<HostedClient> NewHostedClient(std::shared_ptr<options::OptionsStore> store, const std::string& version,
                                              std::shared_ptr<logbundle::LogCollector> collector,
                                              ClientHostParts parts) {
  client::Dependencies deps;
  // Trusts the machine's trust store, as every TLS client does.
  deps.http = std::make_shared<client::TransportHttp>();
  // parts arrives by value, so its exitProcess can be moved out; an empty function is moved along
  // as it is.
  deps.exitProcess = std::move(parts.exitProcess);
  deps.newHostInfo = [](interfaces::ClientLogger& logger) {
    // Each call makes a new collector with default dependencies, logging to the logger the client
    // passes in.
    return std::make_shared<info::Collector>(logger, info::CollectorDeps{});
  };
  deps.newPinger = [](interfaces::ClientLogger& logger) {
    // If the reference setting failed to parse, kReferenceAddress is a default-constructed Addr,
    // and the pinger is given that.
    return std::make_shared<ping::Pinger>(ping::Config{.reference = kReferenceAddress, .logger = &logger});
  };
  deps.newMonitor = [](interfaces::ClientLogger& logger) {
    return std::make_shared<monitor::Monitor>(monitor::kListenInterval, &logger);
  };
  deps.newServiceProvider = [](interfaces::ClientLogger& logger) {
    return provider::NewServiceProvider({.logger = &logger});
  };
  deps.directoryGroups = std::make_shared<adfs::DirectoryGroups>();
  deps.newBrokerClient = [](const client::BrokerClientArgs& args) {
    return broker::NewClient(args, broker::Environment{});
  };
  deps.newRelayClient = [](const client::RelayClientArgs& args) {
    return relay::NewMultiRelayClient(args, relay::Environment{});
  };
  // Copied out of parts so that the tunnel-manager lambda holds its own string by value, valid for
  // as long as the client keeps the factory.
  std::string program = parts.programPath;
  // Each statistics object gets a newly made WireGuard control.
  deps.newStatistics = [] { return statistics::New(platform::NewWireGuardControl()); };
  // The condition monitor argument matches the factory signature but is not used; the statistics
  // object goes straight to the host manager.
  deps.newTunnelManager = [program](interfaces::ClientLogger& logger, std::shared_ptr<statistics::Statistics> stats,
                                    std::shared_ptr<client::ConditionMonitor>) {
    return wireguard::ForClient(wireguard::NewHostManager(logger, program, std::move(stats)));
  };
  // The options store is wrapped by client::FromStore before the client sees it; store, collector
  // and deps are all moved in, leaving this function's copies empty.
  auto c = client::Client::New(client::FromStore(std::move(store)), version, std::move(collector), std::move(deps));
  return std::make_shared<RealHostedClient>(std::move(c));
}

}  // namespace qn::service
