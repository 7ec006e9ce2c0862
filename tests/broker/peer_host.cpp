// One device of the two-namespace tests: the tunnel manager on its real path (qnTunnelService,
// wireguard-go) and the broker client or the relay client feeding it, driven by lines on
// standard input:
//   pubkey | manage <ClientConfig JSON> | broker <host> <cert file> <key file> <CA file> |
//   classify <port> | peering | update <ClientConfig JSON> | jitter <peer> |
//   relay <host> <cert file> <key file> <CA file> <ClientConfig JSON> | shutdown
// Each command is answered by one line: "ok [value]" or "error <text>".
#include <condition_variable>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>

#include <fmt/format.h>

#include "internal/client/broker/client.h"
#include "internal/client/relay/multiplexer.h"
#include "internal/client/statistics/statistics.h"
#include "internal/client/wireguard/client_manager.h"
#include "internal/platform/wireguard_device.h"
#include "internal/util/json/codec.h"
#include "tests/support/stderr_logger.h"

using namespace qn;

namespace {

// Returns the whole file as a string; used for the PEM files named in commands.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Hands the ping results on to the lifetime's statistics store and lets a command wait for them.
class WatchedStatistics : public interfaces::StatisticUpdater {
 public:
  explicit WatchedStatistics(std::shared_ptr<statistics::Statistics> store) : store_(std::move(store)) {}
  // Forwards to the store first, then keeps the newest average, jitter and loss for the peer as
  // text and wakes every waiter.
  void UpdatePingJitter(const Uuid& peer, std::uint64_t average, std::uint64_t jitter, std::uint64_t loss) override {
    store_->UpdatePingJitter(peer, average, jitter, loss);
    std::lock_guard lk(mu_);
    results_[peer] = fmt::format("{} {} {}", average, jitter, loss);
    cv_.notify_all();
  }
  void UpdateRelayStatus(const api::RelayStatus& s) override { store_->UpdateRelayStatus(s); }
  void UpdateUdpRelay(bool inUse) override { store_->UpdateUdpRelay(inUse); }
  // Waits up to two minutes for the first result for peer. Once any result is there it returns at
  // once with the newest one; on timeout it gives nullopt.
  std::optional<std::string> Wait(const Uuid& peer) {
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, std::chrono::minutes(2), [&] { return results_.contains(peer); })) return std::nullopt;
    return results_[peer];
  }

 private:
  std::shared_ptr<statistics::Statistics> store_;
  // Guards results_; cv_ is notified after each new result.
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<Uuid, std::string> results_;
};

}  // namespace

// Reads commands one line at a time until standard input closes. Every branch writes exactly one
// answer line, which the test side reads as the reply.
int main(int argc, char** argv) {
  testing::StderrLogger logger("peer");
  std::string self = argc > 0 ? argv[0] : "peer_host";
  // The manager writes to this store directly, while the broker and relay clients reach it through
  // watched.
  auto store = statistics::New(platform::NewWireGuardControl());
  auto watched = std::make_shared<WatchedStatistics>(store);
  auto manager = wireguard::NewHostManager(logger, self, store);
  // A child scope that is cancelled by shutdown or by any client's failure callback; every started
  // client runs inside it.
  Scope lifetime = Scope().Child();
  std::shared_ptr<broker::ClientImpl> brokerClient;
  std::shared_ptr<client::RelayClient> relayClient;
  debug::FailureQueue relayFailures(0);
  // Writes ok with an optional value after one space, or error with the error text. endl flushes,
  // so the parent sees the line at once.
  auto answer = [](const Status& s, const std::string& value = "") {
    if (s.ok()) {
      std::cout << "ok" << (value.empty() ? "" : " " + value) << std::endl;
    } else {
      std::cout << "error " << s.error().Text() << std::endl;
    }
  };
  // Everything after the command is parsed as one ClientConfig JSON, so the JSON must fit on a
  // single line.
  auto config = [](std::istringstream& in, models::ClientConfig& c) {
    std::string text;
    std::getline(in, text);
    return json::Unmarshal(text, c);
  };
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    if (cmd == "pubkey") {
      answer(Ok(), manager->GetPublicKey());
    } else if (cmd == "manage") {
      models::ClientConfig c;
      auto st = config(in, c);
      answer(st.ok() ? manager->Manage(c) : st);
    } else if (cmd == "broker") {
      std::string host, cert, key, ca;
      in >> host >> cert >> key >> ca;
      client::BrokerClientArgs args{.host = host,
                                    .certificate = {readFile(cert), readFile(key)},
                                    .updater = manager,
                                    .statistics = watched,
                                    .logger = &logger};
      brokerClient = std::make_shared<broker::ClientImpl>(args, broker::Environment{.rootCaPem = readFile(ca)});
      answer(Ok());
    } else if (cmd == "relay") {
      std::string host, cert, key, ca;
      in >> host >> cert >> key >> ca;
      models::ClientConfig c;
      auto st = config(in, c);
      if (st.ok()) {
        client::RelayClientArgs args{.logger = &logger,
                                     .relays = {host},
                                     .updater = manager,
                                     .statistics = watched,
                                     .wireguardPort = c.ListenPort,
                                     .failures = &relayFailures};
        // Replaces any earlier relay client; its failure callback cancels the whole lifetime.
        relayClient = relay::NewMultiRelayClient(args, relay::Environment{.rootCaPem = readFile(ca)});
        relayClient->UseConfig(lifetime, c);
        relayClient->Start(lifetime, [&] { lifetime.Cancel(); }, {readFile(cert), readFile(key)});
      }
      answer(st);
    } else if (!brokerClient && cmd != "shutdown") {
      answer(Error("no broker client yet"));
    } else if (cmd == "classify") {
      unsigned port = 0;
      in >> port;
      // The port is narrowed to 16 bits. The answer gives the port and the NAT type that the
      // broker reported.
      auto topology = brokerClient->Classify(static_cast<std::uint16_t>(port), lifetime, [&] { lifetime.Cancel(); });
      answer(topology ? Ok() : Status(Error("not classified")),
             topology ? fmt::format("{} {}", topology->Port, topology->NatType) : "");
    } else if (cmd == "peering") {
      brokerClient->StartPeering(lifetime, [&] { lifetime.Cancel(); });
      answer(Ok());
    } else if (cmd == "update") {
      models::ClientConfig c;
      auto st = config(in, c);
      if (st.ok()) brokerClient->UpdatePeers(lifetime, [&] { lifetime.Cancel(); }, [&] { lifetime.Cancel(); }, c);
      answer(st);
    } else if (cmd == "jitter") {
      std::string peer;
      in >> peer;
      auto id = Uuid::Parse(peer);
      // A peer id that doesn't parse answers with no ping results straight away, without waiting.
      auto got = id ? watched->Wait(*id) : std::nullopt;
      answer(got ? Ok() : Status(Error("no ping results")), got.value_or(""));
    } else if (cmd == "shutdown") {
      // Cancelling first stops running work. The clients are then cleaned up and dropped before
      // the manager shuts the tunnel down.
      lifetime.Cancel();
      if (brokerClient) brokerClient->Cleanup();
      brokerClient.reset();
      relayClient.reset();
      manager->Shutdown();
      answer(Ok());
    } else {
      answer(Error("unknown command " + cmd));
    }
  }
  return 0;
}
