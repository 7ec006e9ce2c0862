// The lab: two agents behind NAT routers on one machine, each in network namespaces the lab
// makes. An "internet" namespace holds the fake control plane, the fake broker and two fake
// relays on addresses of their own; each host has a router namespace in front of it whose
// nftables table translates as a cone NAT, a symmetric NAT or one that drops all UDP. Each host runs the real
// qnManagerService installed as a service under the stand-in service manager, which starts
// its own qnTunnelService and wireguard-go device; every process of a host runs in the host's
// network namespace and in a mount namespace of its own in which the stand-ins' fixed
// folders are the host's, so the programs run unchanged.
//
// Names of namespaces, links and nftables tables start with a prefix unique to the run
// ("qlab" and the process id); the lab removes everything it made when it goes away, and
// removes what a run that died left behind before it starts. Addresses come from
// 198.18.0.0/15 (the internet and the home networks) and 100.64.0.0/10 (the tunnel); nothing
// links to the host's own network.
//
// The scenario tests and the lab program (the README's main command) both bring the lab up
// with Lab::Create and take it down with its destructor.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/client/ipc/records.h"
#include "internal/platform/named_pipe.h"
#include "internal/util/errors/error.h"
#include "tests/fakes/broker/fake_broker.h"
#include "tests/fakes/controlplane/fake_control_plane.h"
#include "tests/fakes/relay/fake_relay.h"
#include "tests/wireguard/netns_fixture.h"

namespace qn::lab {

using namespace std::chrono_literals;

enum class Nat {
  kCone,        // one port-preserving mapping for every destination
  kSymmetric,   // a random port for every destination
  kUdpBlocked,  // no UDP at all passes
};
std::string_view NatName(Nat nat);
std::optional<Nat> ParseNat(std::string_view text);

// Empty when the lab can run here; otherwise why not.
std::string UnavailableReason();

// Ends the processes and removes the namespaces and folders of lab runs whose process is gone.
void RemoveLeftovers();

// Every record the desktop program would see on a host's info pipe, read on a task of its
// own from the moment the service opens the pipe; reconnects when the pipe ends.
class InfoWatcher {
 public:
  explicit InfoWatcher(std::filesystem::path pipePath);
  ~InfoWatcher();
  InfoWatcher(const InfoWatcher&) = delete;
  InfoWatcher& operator=(const InfoWatcher&) = delete;

  using Pred = std::function<bool(const ipc::Information&)>;
  // The first record after the last one a wait returned that pred accepts; none when the
  // limit (which only catches a hang) passes or stop is requested.
  std::optional<ipc::Information> WaitFor(const Pred& pred, std::chrono::milliseconds limit = 3min,
                                          std::stop_token stop = {});
  // The newest record once pred accepts it, as the desktop program shows the state then: an
  // older record that pred accepts counts no more once a later one replaced it. Later waits
  // look past it. None when the limit (which only catches a hang) passes or stop is requested.
  std::optional<ipc::Information> WaitForLatest(const Pred& pred, std::chrono::milliseconds limit = 3min,
                                                std::stop_token stop = {});
  std::optional<ipc::Information> Latest() const;
  std::size_t Count() const;
  // Every record so far with the time it was read.
  struct Timed {
    std::chrono::steady_clock::time_point at;
    ipc::Information info;
  };
  std::vector<Timed> Records() const;

 private:
  void run(std::stop_token stop);

  std::filesystem::path path_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::vector<ipc::Information> records_;
  std::vector<std::chrono::steady_clock::time_point> times_;  // of records_
  std::size_t cursor_ = 0;
  std::shared_ptr<platform::PipeConnection> conn_;
  std::jthread reader_;
};

struct HostPlan {
  std::string label;   // "a", "b"
  Nat nat = Nat::kCone;
  int index = 1;       // numbers the host's addresses
};

// One stand-in machine behind its router.
class Host {
 public:
  Host(std::string prefix, const HostPlan& plan, const std::filesystem::path& folder);
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  const std::string& Label() const { return plan_.label; }
  const std::string& Netns() const { return netns_->Name(); }
  const std::string& RouterNetns() const { return router_->Name(); }
  Nat NatKind() const { return plan_.nat; }
  const std::filesystem::path& Folder() const { return folder_; }
  // The host's own address on its home network, and its router's address on the internet.
  std::string LanAddress() const;
  std::string PublicAddress() const;
  std::string TunnelAddress() const;
  const std::string& ClientId() const { return clientId_; }
  // The installation folder as the host's programs see it.
  static std::string InstallFolder();

  // Runs a program inside the host (its network and mount namespaces) to its end.
  testing::Ran Run(const std::vector<std::string>& argv) const;
  // Starts a program inside the host and returns at once; its output goes to the file.
  int Spawn(const std::vector<std::string>& argv, const std::filesystem::path& output) const;
  // Waits until something listens on the TCP port inside the host; false when the limit
  // (which only catches a hang) passes or stop is requested.
  bool WaitForTcpListener(int port, std::chrono::milliseconds limit = 1min, std::stop_token stop = {}) const;

  // The qnService command line inside the host.
  Status Install();
  Status StartService();
  Status StopService();
  // The manager's process, or -1 while none runs.
  int ManagerPid() const;
  // The wireguard-go process of the tunnel, or -1.
  int TunnelPid() const;
  // `wg show qntunnel dump` inside the host; empty without the device.
  std::string WgDump() const;
  // The process log and the service manager's output files, for a failed run's report.
  std::string Logs() const;

  // Records from the info pipe; present once the service was started.
  InfoWatcher& Info();

  // Replaces the router's table with one for another kind of NAT; mappings made before
  // stay until they expire, as on a real router.
  Status SetNat(Nat nat);

  // Forwards echo requests and one TCP port that reach the router's public address to the
  // host, so the path between two hosts can be measured without the tunnel.
  Status ForwardFromInternet(int tcpPort);

 private:
  friend class Lab;
  Status linkTo(const testing::NetNs& internet);
  std::string program() const;
  int findProcess(std::string_view name, std::string_view arg) const;

  std::string prefix_;
  HostPlan plan_;
  std::filesystem::path folder_;
  std::unique_ptr<testing::NetNs> router_;
  std::unique_ptr<testing::NetNs> netns_;
  std::string clientId_;
  std::unique_ptr<InfoWatcher> info_;
};

struct Options {
  Nat natA = Nat::kCone;
  Nat natB = Nat::kCone;
  // Where qnManagerService and qnTunnelService were built.
  std::filesystem::path programs;
  // Told each step as it happens; may be empty.
  std::function<void(std::string_view)> narrate;
  // The relays offer their UDP channel on every connection; otherwise only on OfferUdp.
  bool relayOffersUdp = true;
  // How often the broker tests each pair's path again (zero: only once, when it pairs them).
  std::chrono::milliseconds brokerRetest = 5s;
};

// What the relays carried from one host: datagrams over TLS and over the UDP channel, per
// relay in the order the control plane lists them.
struct Carried {
  std::vector<std::size_t> tls, udp;
  std::size_t Total(std::size_t relay) const { return tls[relay] + udp[relay]; }
};

class Lab {
 public:
  // The network, the fakes and both hosts with their options, trust store and installation
  // folder; the services are not started yet.
  static Result<std::unique_ptr<Lab>> Create(Options options);
  ~Lab();
  Lab(const Lab&) = delete;
  Lab& operator=(const Lab&) = delete;

  const std::string& Prefix() const { return prefix_; }
  Host& A() { return *hosts_[0]; }
  Host& B() { return *hosts_[1]; }
  std::vector<Host*> Hosts();
  testing::FakeControlPlane& ControlPlane() { return *cp_; }
  testing::FakeBroker& Broker() { return *broker_; }
  std::size_t RelayCount() const { return relays_.size(); }
  testing::FakeRelay& Relay(std::size_t i) { return *relays_.at(i); }
  // Ends relay i for good: its connections close and new ones are refused.
  void StopRelay(std::size_t i);
  // Offers every open connection of every relay the UDP channel.
  void OfferUdpEverywhere();
  Carried CarriedFrom(const Host& host) const;
  const testing::TestPki& Pki() const { return tls_->Pki(); }
  std::string ControlPlaneAddress() const;

  // Installs and starts qnService on every host and begins to read their info pipes.
  Status StartAgents();

  // Cuts the control plane off from the hosts (every TCP segment to it, also on connections
  // already open, is answered with a reset) or lets them reach it again.
  Status SetControlPlaneReachable(bool reachable);

  // Drops every UDP datagram between the two routers in the internet (the hosts reach the
  // services, not each other, on UDP) or lets them through again.
  Status SetDirectUdp(bool pass);

  // The path from self to other as the desktop program sees it: "direct at ip:port",
  // "relayed over TLS via relay 198.18.0.30:port" or "... over the UDP channel ...", from
  // the info record and from what the relays carried between before and now; empty when
  // the record shows no endpoint. With an empty `before`, a relayed path names only its
  // local endpoint.
  std::string DescribePath(const ipc::Information& info, const Host& self, const Host& other,
                           const Carried& before) const;
  // The configuration the control plane holds for a host, changed under its lock; the
  // host's next heartbeat learns that it changed.
  void ChangeConfig(Host& host, const std::function<void(models::ClientConfig&)>& change);

  // Ends the waits of InfoWatcher given Interrupted() (the lab program on Ctrl-C).
  void Interrupt() { stop_.request_stop(); }
  std::stop_token Interrupted() const { return stop_.get_token(); }

  void Narrate(std::string_view text) const;

 private:
  Lab() = default;
  Status build();
  void writeHost(Host& host, const Host& peer);

  Options options_;
  std::string prefix_;
  std::filesystem::path folder_;
  std::unique_ptr<testing::NetNs> internet_;
  std::shared_ptr<testing::FakeControlPlane> cp_;
  std::unique_ptr<testing::TlsControlPlane> tls_;
  std::unique_ptr<testing::FakeBroker> broker_;
  std::vector<std::unique_ptr<testing::FakeRelay>> relays_;
  std::vector<std::unique_ptr<Host>> hosts_;
  std::stop_source stop_;
  std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
};

// The peer's endpoint as the info pipe shows it: empty when it has none.
std::string PeerEndpoint(const ipc::Information& info, const std::string& peerId);
// A record that shows the agent connected with its configuration.
bool ShowsConnected(const ipc::Information& info);
// An endpoint that is a local relay endpoint.
bool IsRelayed(std::string_view endpoint);

}  // namespace qn::lab
