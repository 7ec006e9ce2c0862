// The lab as a person watches it: brings up the internet with the fake control plane, two
// hosts behind NAT routers with the installed services, and shows each step until the two
// agents reach each other through the tunnel; then tears everything down, also on Ctrl-C or
// a failure.
//
//   sudo ./build/release/bin/qnlab [--nat-a=cone|symmetric|udp-blocked] [--nat-b=...]
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/util/types/uuid.h"
#include "tests/lab/lab.h"

namespace {

namespace fs = std::filesystem;
using namespace qn;
using namespace std::chrono_literals;

// The signals that stop the lab, and SIGUSR1, which ends the signal task on a normal exit.
sigset_t labSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGUSR1}) sigaddset(&set, sig);
  return set;
}

void say(std::string_view line) {
  std::cout << line << std::endl;
}

std::string lastLine(const std::string& text, std::string_view start) {
  std::string found;
  std::size_t at = 0;
  while ((at = text.find(start, at)) != std::string::npos) {
    auto end = text.find('\n', at);
    found = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
    at = end == std::string::npos ? text.size() : end;
  }
  return found;
}

// Ping and a short throughput figure from a to b through the tunnel.
bool showReach(lab::Lab& lab, lab::Host& a, lab::Host& b) {
  // The first handshake may wait for a retry until both NATs hold their mappings.
  auto first = a.Run({"ping", "-c", "1", "-w", "60", b.TunnelAddress()});
  if (first.exitCode != 0) {
    lab.Narrate(fmt::format("ping {} -> {} through the tunnel: no answer within a minute", a.Label(), b.Label()));
    return false;
  }
  auto ping = a.Run({"ping", "-c", "5", "-i", "0.2", "-W", "2", b.TunnelAddress()});
  lab.Narrate(fmt::format("ping {} -> {} through the tunnel: {}", a.Label(), b.Label(),
                          lastLine(ping.out, "5 packets transmitted")));
  if (ping.exitCode != 0) return false;
  lab.Narrate("          " + lastLine(ping.out, "rtt"));

  fs::path serverLog = fs::temp_directory_path() / (lab.Prefix() + "-iperf3.log");
  int server = b.Spawn({"iperf3", "-s", "-1", "-B", b.TunnelAddress()}, serverLog);
  qn::testing::Ran client;
  if (b.WaitForTcpListener(5201, 1min, lab.Interrupted())) {
    client = a.Run({"iperf3", "-c", b.TunnelAddress(), "-t", "3", "-J"});
  }
  if (server > 0) ::kill(server, SIGTERM);
  std::error_code ec;
  fs::remove(serverLog, ec);
  auto result = nlohmann::json::parse(client.out, nullptr, false);
  if (client.exitCode != 0 || !result.is_object()) {
    lab.Narrate("iperf3 through the tunnel failed: " + client.out);
    return false;
  }
  double bits = result["end"]["sum_received"].value("bits_per_second", 0.0);
  lab.Narrate(fmt::format("iperf3 {} -> {} through the tunnel, 3 s: {:.1f} Mbit/s", a.Label(), b.Label(), bits / 1e6));
  return bits > 0;
}

int runLab(const lab::Options& options) {
  auto made = lab::Lab::Create(options);
  if (!made.ok()) {
    say("lab: " + made.error().Text());
    return 1;
  }
  lab::Lab& lab = **made;

  // Ctrl-C and termination end the waits; the lab then tears itself down on the way out.
  std::jthread signals([&lab](std::stop_token stop) {
    sigset_t set = labSignals();
    int sig = 0;
    sigwait(&set, &sig);
    if (!stop.stop_requested()) {
      say(fmt::format("\nlab: {} received, stopping", strsignal(sig)));
      lab.Interrupt();
    }
  });
  auto stopSignals = [&] {
    signals.request_stop();
    ::kill(::getpid(), SIGUSR1);
  };

  bool ok = [&] {
    if (auto s = lab.StartAgents(); !s.ok()) {
      lab.Narrate(s.error().Text());
      return false;
    }
    for (lab::Host* h : lab.Hosts()) {
      auto shown = h->Info().WaitFor(lab::ShowsConnected, 3min, lab.Interrupted());
      if (!shown) {
        if (lab.Interrupted().stop_requested()) return false;
        lab.Narrate(fmt::format("host {}: never signed in", h->Label()));
        return false;
      }
      lab.Narrate(fmt::format("host {}: signed in to the control plane as {}, tunnel address {}", h->Label(),
                              h->ClientId(), shown->Config->IpAddress));
      int nat = shown->ClientInfo ? shown->ClientInfo->NatType : 0;
      lab.Narrate(fmt::format("host {}: NAT type {} (behind a {} router)", h->Label(), nat, lab::NatName(h->NatKind())));
    }
    // Unless a router drops UDP, the broker pairs the two and tests the direct path with pings
    // through the tunnel; the relays carry the pair when the test fails.
    std::optional<bool> direct;
    if (lab.A().NatKind() != lab::Nat::kUdpBlocked && lab.B().NatKind() != lab::Nat::kUdpBlocked) {
      auto a = *Uuid::Parse(lab.A().ClientId()), b = *Uuid::Parse(lab.B().ClientId());
      for (int waited = 0; !direct && waited < 180 && !lab.Interrupted().stop_requested(); ++waited) {
        if (auto verdict = lab.Broker().WaitForTests(a, b, 1, 1s)) direct = verdict->direct;
      }
      if (!direct) {
        if (!lab.Interrupted().stop_requested()) lab.Narrate("broker: the pair's direct path was never tested");
        return false;
      }
      lab.Narrate(*direct ? "broker: the test pings crossed the direct path; the pair stays on it"
                          : "broker: the test pings found no direct path; the relays carry the pair");
    }
    for (auto [self, other] : {std::pair{&lab.A(), &lab.B()}, std::pair{&lab.B(), &lab.A()}}) {
      auto withPath = self->Info().WaitFor(
          [&](const ipc::Information& i) {
            std::string endpoint = lab::PeerEndpoint(i, other->ClientId());
            return !endpoint.empty() && (!direct || lab::IsRelayed(endpoint) != *direct);
          },
          3min, lab.Interrupted());
      if (!withPath) {
        if (lab.Interrupted().stop_requested()) return false;
        lab.Narrate(fmt::format("host {}: no path to host {}", self->Label(), other->Label()));
        return false;
      }
      lab.Narrate(fmt::format("host {}: path to host {}: {}", self->Label(), other->Label(),
                              lab.DescribePath(*withPath, *self, *other, {})));
    }
    lab::Carried before[] = {lab.CarriedFrom(lab.A()), lab.CarriedFrom(lab.B())};
    if (!showReach(lab, lab.A(), lab.B())) return false;
    int n = 0;
    for (auto [self, other] : {std::pair{&lab.A(), &lab.B()}, std::pair{&lab.B(), &lab.A()}}) {
      auto latest = self->Info().Latest();
      if (latest) {
        lab.Narrate(fmt::format("host {}: traffic to host {}: {}", self->Label(), other->Label(),
                                lab.DescribePath(*latest, *self, *other, before[n])));
      }
      ++n;
    }
    return true;
  }();
  if (!ok && !lab.Interrupted().stop_requested()) {
    for (lab::Host* h : lab.Hosts()) std::cerr << h->Logs();
  }
  bool interrupted = lab.Interrupted().stop_requested();
  stopSignals();
  made->reset();
  if (interrupted) return 130;
  say(ok ? "lab: the two agents reached each other through the tunnel" : "lab: failed");
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  lab::Options options;
  options.programs = fs::read_symlink("/proc/self/exe").parent_path();
  options.narrate = say;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&](std::string_view name) -> std::optional<std::string> {
      if (!arg.starts_with(name)) return std::nullopt;
      return arg.substr(name.size());
    };
    if (auto v = value("--nat-a=")) {
      auto nat = lab::ParseNat(*v);
      if (!nat) return say("unknown NAT kind: " + *v), 2;
      options.natA = *nat;
    } else if (auto w = value("--nat-b=")) {
      auto nat = lab::ParseNat(*w);
      if (!nat) return say("unknown NAT kind: " + *w), 2;
      options.natB = *nat;
    } else {
      say("usage: qnlab [--nat-a=cone|symmetric|udp-blocked] [--nat-b=cone|symmetric|udp-blocked]");
      return 2;
    }
  }
  if (::geteuid() != 0) {
    say("qnlab needs root: it makes network and mount namespaces, links and nftables tables (run it with sudo)");
    return 1;
  }
  // Blocked before any task starts, so only the lab's signal task takes them.
  sigset_t set = labSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  return runLab(options);
}
