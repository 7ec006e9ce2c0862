// The whole system in the lab: two installed agents behind NAT routers, connected to the fake
// control plane, broker and relays. Each figure stands beside an anchor measured in the same run (the
// machine is shared and noisy):
//
// - Idle cost of each host's manager over a period: CPU as a share of one core (utime+stime
//   over wall time, from /proc/<pid>/stat), RSS at start, median and end, and the RSS slope
//   after the first minute (warm-up is not growth). The anchor is host a's wireguard-go
//   device of the same run: a resident daemon with one peer and no traffic, whose work while
//   idle is the Go runtime's background and answering the tunnel service's reads, so it shows
//   what an idle process costs on this machine right now.
// - Throughput (iperf3, TCP) and latency (ping: median and p99) from host a to host b through
//   the tunnel on the direct path and then relayed (UDP between the routers dropped, so the
//   pair goes through the lab's relays), each beside the same two hosts without the tunnel:
//   host b's router forwards echo requests and iperf3's port to host b, so the plain figures
//   cross the same NATs and links, only without WireGuard.
//
// Needs root (namespaces, nftables) and the release build beside it.
//
//   system_bench [--idle-seconds=600] [--sample-seconds=5] [--iperf-seconds=5] [--rounds=3]
//                [--pings=200] [--ping-interval=0.02]
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench/common/stats.h"
#include "tests/lab/lab.h"

namespace {

namespace fs = std::filesystem;
using namespace qn;
using bench::Median;
using bench::Percentile;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr double kCpuTargetPercent = 0.1;
constexpr double kRssTargetMb = 12.0;
constexpr int kIperfPort = 5201;

struct Settings {
  bool connectOnly = false;
  bool timeline = false;
  std::string keepLogs;  // a folder for the hosts' logs after the connect measurements
  int idleSeconds = 600;
  int sampleSeconds = 5;
  int iperfSeconds = 5;
  int rounds = 3;
  int pings = 200;
  double pingInterval = 0.02;
};

// ---- one process's cost, from /proc

struct ProcSample {
  double seconds = 0;       // since the idle period began
  double cpuSeconds = 0;    // utime + stime
  double childSeconds = 0;  // cutime + cstime: children it started and waited for
  double rssMb = 0;
  double privateMb = 0;  // pages no other process shares: what the process itself costs
  int threads = 0;
};

std::optional<ProcSample> sampleProcess(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The command name may hold spaces and parentheses: the fields start after the last ')'.
  auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(text.substr(close + 2));
  std::vector<std::string> f;
  for (std::string s; fields >> s;) f.push_back(s);
  // Field 3 (state) is f[0]; utime, stime, cutime, cstime are fields 14 to 17.
  if (f.size() < 15) return std::nullopt;
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  ProcSample s;
  s.cpuSeconds = (std::stod(f[11]) + std::stod(f[12])) / tick;
  s.childSeconds = (std::stod(f[13]) + std::stod(f[14])) / tick;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) s.rssMb = std::stod(line.substr(6)) / 1024.0;
    if (line.starts_with("Threads:")) s.threads = std::stoi(line.substr(8));
  }
  std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
  for (std::string line; std::getline(rollup, line);) {
    if (line.starts_with("Private_Clean:") || line.starts_with("Private_Dirty:")) {
      s.privateMb += std::stod(line.substr(line.find(':') + 1)) / 1024.0;
    }
  }
  return s;
}

// Lines of /proc/<pid>/smaps_rollup and /proc/<pid>/status that say where the RSS lies.
std::string memoryBreakdown(int pid) {
  std::string out;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    for (const char* key : {"RssAnon:", "RssFile:", "VmSize:", "Threads:"}) {
      if (line.starts_with(key)) out += line.substr(0, line.find_first_of(" \t")) + " " +
                                        line.substr(line.find_first_not_of(" \t", std::string(key).size())) + ", ";
    }
  }
  if (out.size() >= 2) out.resize(out.size() - 2);
  return out;
}

struct IdleFigures {
  std::string name;
  int pid = -1;
  std::vector<ProcSample> samples;
};

// RSS growth in MB per minute, a least-squares line through the samples from `from` seconds.
std::optional<double> slopeFrom(const std::vector<ProcSample>& samples, double from) {
  double n = 0, st = 0, sr = 0, stt = 0, str = 0;
  for (const auto& s : samples) {
    if (s.seconds < from) continue;
    double t = s.seconds / 60.0;
    n += 1, st += t, sr += s.rssMb, stt += t * t, str += t * s.rssMb;
  }
  double den = n * stt - st * st;
  if (n < 3 || den <= 0) return std::nullopt;
  return (n * str - st * sr) / den;
}

void printIdle(const std::vector<IdleFigures>& all, double period) {
  // Warm-up is told apart from growth: the slope starts after the first minute (after the
  // first half of a period shorter than two minutes).
  double from = period > 120 ? 60 : period / 2;
  std::printf("\nIdle cost over %.0f s (slope from %.0f s on); targets: CPU <= %.1f %% of a core, RSS <= %.0f MB, "
              "no growth\n\n",
              period, from, kCpuTargetPercent, kRssTargetMb);
  std::printf("%-28s %8s %10s %9s %9s %9s %12s %8s %12s\n", "process", "pid", "CPU %core", "children", "RSS start",
              "RSS med", "RSS end MB", "MB/min", "private end");
  for (const auto& p : all) {
    if (p.samples.size() < 2) {
      std::printf("%-28s %8d  (gone during the period)\n", p.name.c_str(), p.pid);
      continue;
    }
    const auto& first = p.samples.front();
    const auto& last = p.samples.back();
    double wall = last.seconds - first.seconds;
    double cpu = 100.0 * (last.cpuSeconds - first.cpuSeconds) / wall;
    double children = 100.0 * (last.childSeconds - first.childSeconds) / wall;
    std::vector<double> rss;
    for (const auto& s : p.samples) rss.push_back(s.rssMb);
    auto slope = slopeFrom(p.samples, from);
    std::printf("%-28s %8d %10.3f %9.3f %9.1f %9.1f %12.1f %8s %12.1f\n", p.name.c_str(), p.pid, cpu, children,
                first.rssMb, Median(rss), last.rssMb, slope ? fmt::format("{:+.3f}", *slope).c_str() : "-",
                last.privateMb);
  }
  for (const auto& p : all) {
    if (auto breakdown = memoryBreakdown(p.pid); !breakdown.empty()) {
      std::printf("  %s at the end: %s\n", p.name.c_str(), breakdown.c_str());
    }
  }
  std::printf("  (RSS counts the shared libraries' pages too; private counts only the process's own)\n");
}

IdleFigures idleOf(std::string name, int pid) { return IdleFigures{std::move(name), pid, {}}; }

std::vector<IdleFigures> measureIdle(lab::Lab& lab, const Settings& settings) {
  std::vector<IdleFigures> all = {idleOf("manager a", lab.A().ManagerPid()),
                                  idleOf("manager b", lab.B().ManagerPid()),
                                  idleOf("anchor: wireguard-go a", lab.A().TunnelPid())};
  lab.Narrate(fmt::format("idle for {} s, a sample every {} s", settings.idleSeconds, settings.sampleSeconds));
  const auto start = Clock::now();
  for (int i = 0;; ++i) {
    auto at = start + std::chrono::seconds(i * settings.sampleSeconds);
    std::this_thread::sleep_until(at);
    if (lab.Interrupted().stop_requested()) break;
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    for (auto& p : all) {
      if (p.pid <= 0) continue;
      if (auto s = sampleProcess(p.pid)) {
        s->seconds = seconds;
        p.samples.push_back(*s);
      }
    }
    if (i > 0 && i % std::max(1, 60 / settings.sampleSeconds) == 0 && !all[0].samples.empty()) {
      lab.Narrate(fmt::format("  {:.0f} s: manager a RSS {:.1f} MB, {} threads", seconds, all[0].samples.back().rssMb,
                              all[0].samples.back().threads));
    }
    if (seconds >= settings.idleSeconds) break;
  }
  return all;
}

// ---- throughput and latency

std::optional<double> iperfOnce(lab::Lab& lab, const std::string& server, int seconds) {
  lab::Host& a = lab.A();
  lab::Host& b = lab.B();
  fs::path serverLog = fs::temp_directory_path() / (lab.Prefix() + "-bench-iperf3.log");
  // On every address of host b: the tunnel's and the home network's, which the router forwards to.
  int pid = b.Spawn({"iperf3", "-s", "-1", "-p", std::to_string(kIperfPort)}, serverLog);
  std::optional<double> bits;
  if (b.WaitForTcpListener(kIperfPort, 1min, lab.Interrupted())) {
    auto client = a.Run({"iperf3", "-c", server, "-p", std::to_string(kIperfPort), "-t", std::to_string(seconds), "-J"});
    auto result = nlohmann::json::parse(client.out, nullptr, false);
    if (client.exitCode == 0 && result.is_object() && result["end"].is_object() &&
        result["end"]["sum_received"].is_object()) {
      bits = result["end"]["sum_received"].value("bits_per_second", 0.0);
    }
  }
  if (pid > 0) {
    ::kill(pid, SIGTERM);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  std::error_code ec;
  fs::remove(serverLog, ec);
  return bits;
}

// Round trips in milliseconds, one for each answered echo request.
std::vector<double> pingTimes(lab::Host& from, const std::string& to, const Settings& settings) {
  auto r = from.Run({"ping", "-n", "-c", std::to_string(settings.pings), "-i", fmt::format("{:.3f}", settings.pingInterval),
                     "-W", "2", to});
  std::vector<double> out;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    auto at = line.find("time=");
    if (at != std::string::npos) out.push_back(std::stod(line.substr(at + 5)));
  }
  return out;
}

struct PathPlan {
  std::string name;
  std::string target;
};

struct PathFigures {
  std::string name;
  double mbits = 0, pingMedian = 0, pingP99 = 0, vsPlain = 0;
  int lost = 0;
};

// The plain path and one through the tunnel, in interleaved rounds, so a busy moment of the
// machine falls on both alike.
std::vector<PathFigures> measurePaths(lab::Lab& lab, const Settings& settings, const std::string& tunnelName) {
  std::vector<PathPlan> paths = {{"plain (NATs, port forward)", lab.B().PublicAddress()},
                                 {tunnelName, lab.B().TunnelAddress()}};
  std::vector<std::vector<double>> rates(paths.size()), medians(paths.size()), p99s(paths.size());
  std::vector<int> lost(paths.size(), 0);
  for (int round = 0; round < settings.rounds && !lab.Interrupted().stop_requested(); ++round) {
    for (std::size_t p = 0; p < paths.size(); ++p) {
      if (auto bits = iperfOnce(lab, paths[p].target, settings.iperfSeconds)) {
        rates[p].push_back(*bits / 1e6);
      } else {
        lab.Narrate("iperf3 to " + paths[p].target + " failed");
      }
      auto times = pingTimes(lab.A(), paths[p].target, settings);
      lost[p] += settings.pings - static_cast<int>(times.size());
      if (!times.empty()) {
        medians[p].push_back(Median(times));
        p99s[p].push_back(Percentile(times, 99));
      }
    }
    lab.Narrate(fmt::format("{}: round {} of {} measured", tunnelName, round + 1, settings.rounds));
  }
  std::vector<PathFigures> out;
  for (std::size_t p = 0; p < paths.size(); ++p) {
    out.push_back({paths[p].name, Median(rates[p]), Median(medians[p]), Median(p99s[p]), 0, lost[p]});
    out.back().vsPlain = out.front().mbits > 0 ? out.back().mbits / out.front().mbits : 0;
  }
  return out;
}

void printPaths(const std::vector<PathFigures>& rows, const Settings& settings) {
  std::printf("\nHost a to host b: iperf3 TCP %d s, ping %d at %.3f s; medians of %d rounds, each tunnel path\n"
              "beside the plain path measured in the same rounds\n\n",
              settings.iperfSeconds, settings.pings, settings.pingInterval, settings.rounds);
  std::printf("%-28s %12s %10s %12s %12s %8s\n", "path", "Mbit/s", "vs plain", "ping med ms", "ping p99 ms", "lost");
  for (const auto& r : rows) {
    std::printf("%-28s %12.1f %9.2fx %12.3f %12.3f %8d\n", r.name.c_str(), r.mbits, r.vsPlain, r.pingMedian,
                r.pingP99, r.lost);
  }
}

// Both hosts' info records show the peer at an endpoint the predicate accepts.
bool waitForPaths(lab::Lab& lab, const std::function<bool(const std::string&)>& accept) {
  for (auto [self, other] : {std::pair{&lab.A(), &lab.B()}, std::pair{&lab.B(), &lab.A()}}) {
    auto shown = self->Info().WaitFor(
        [&](const ipc::Information& i) {
          std::string endpoint = lab::PeerEndpoint(i, other->ClientId());
          return !endpoint.empty() && accept(endpoint);
        },
        3min, lab.Interrupted());
    if (!shown) return false;
  }
  return true;
}

// ---- time to connect

using TimePoint = Clock::time_point;

double secondsBetween(TimePoint from, TimePoint to) { return std::chrono::duration<double>(to - from).count(); }

// What the bench sees of one host from outside, polled: the manager's process, the tunnel's
// device, the peer's endpoint on the device and its first handshake.
// The manager's threads as the scheduler counted them, summed: time on a CPU and time ready to
// run but waiting for one (/proc/<pid>/task/*/schedstat, nanoseconds).
struct Sched {
  TimePoint at;
  double running = 0, queued = 0;
};

// A thread that ended keeps the counts of the last look that saw it, so the sums never go back.
using ThreadCounts = std::map<std::string, std::pair<double, double>>;

std::optional<Sched> schedOf(int pid, ThreadCounts& threads) {
  Sched s;
  s.at = Clock::now();
  std::error_code ec;
  bool any = false;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(task.path() / "schedstat");
    double running = 0, queued = 0;
    if (in >> running >> queued) {
      auto tid = task.path().filename().string();
      // Bounded far above the threads of one connect.
      if (threads.size() < 10000 || threads.count(tid) != 0) threads[tid] = {running / 1e9, queued / 1e9};
      any = true;
    }
  }
  if (!any) return std::nullopt;
  for (const auto& [tid, counts] : threads) {
    s.running += counts.first;
    s.queued += counts.second;
  }
  return s;
}

struct Seen {
  std::optional<TimePoint> manager, device, endpoint, handshake;
  std::vector<Sched> sched;  // the manager's, at each look
};

// The manager's scheduler counts at a moment, between the looks around it; nullopt outside them.
std::optional<Sched> schedAt(const std::vector<Sched>& samples, TimePoint t) {
  for (std::size_t i = 1; i < samples.size(); ++i) {
    const Sched& a = samples[i - 1];
    const Sched& b = samples[i];
    if (t < a.at || t > b.at) continue;
    double f = b.at == a.at ? 0 : secondsBetween(a.at, t) / secondsBetween(a.at, b.at);
    return Sched{t, a.running + f * (b.running - a.running), a.queued + f * (b.queued - a.queued)};
  }
  return std::nullopt;
}

class HostWatch {
 public:
  HostWatch(lab::Host& host, std::stop_token interrupted) : host_(host) {
    task_ = std::jthread([this, interrupted](std::stop_token stop) {
      while (!stop.stop_requested() && !interrupted.stop_requested()) {
        poll();
        std::this_thread::sleep_for(20ms);
      }
    });
  }
  ~HostWatch() {
    task_.request_stop();
    task_.join();
  }
  Seen Get() {
    std::lock_guard lk(mu_);
    return seen_;
  }

 private:
  // Each look runs programs inside the host, which takes the host's CPU too: what was seen once
  // is not looked for again.
  void poll() {
    Seen was = Get();
    TimePoint now = Clock::now();
    if (pid_ <= 0 || !fs::exists("/proc/" + std::to_string(pid_))) {
      int found = host_.ManagerPid();
      if (found != pid_) threads_.clear();
      pid_ = found;
    }
    bool manager = was.manager || pid_ > 0;
    std::optional<Sched> sched = pid_ > 0 ? schedOf(pid_, threads_) : std::nullopt;
    bool device = was.device || host_.TunnelPid() > 0;
    std::string endpoint, handshake;
    if (device) {
      // The interface line, then one line per peer: key, psk, endpoint, allowed ips, handshake, ...
      std::istringstream lines(host_.WgDump());
      std::string line;
      std::getline(lines, line);
      if (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::vector<std::string> f;
        for (std::string x; std::getline(fields, x, '\t');) f.push_back(x);
        if (f.size() >= 5) {
          endpoint = f[2];
          handshake = f[4];
        }
      }
    }
    std::lock_guard lk(mu_);
    if (manager && !seen_.manager) seen_.manager = now;
    // A bound that only a run far longer than a connect reaches.
    if (sched && seen_.sched.size() < 100000) seen_.sched.push_back(*sched);
    if (device && !seen_.device) seen_.device = now;
    if (!endpoint.empty() && endpoint != "(none)" && !lab::IsRelayed(endpoint) && !seen_.endpoint) seen_.endpoint = now;
    if (!handshake.empty() && handshake != "0" && !seen_.handshake) seen_.handshake = now;
  }

  lab::Host& host_;
  int pid_ = -1;
  ThreadCounts threads_;  // of the process pid_, on the watch's task only
  std::mutex mu_;
  Seen seen_;
  std::jthread task_;
};

// The first echo answered from `from` to `to` through the tunnel, pinging every 50 ms.
std::optional<TimePoint> firstPing(lab::Lab& lab, lab::Host& from, lab::Host& to, std::chrono::seconds limit) {
  auto until = Clock::now() + limit;
  while (Clock::now() < until && !lab.Interrupted().stop_requested()) {
    // Without a route to the tunnel address ping ends at once; then it is tried again.
    auto r = from.Run({"ping", "-n", "-q", "-i", "0.05", "-w", "30", "-c", "1", to.TunnelAddress()});
    if (r.exitCode == 0) return Clock::now();
    std::this_thread::sleep_for(20ms);
  }
  return std::nullopt;
}

std::string readText(const fs::path& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The reference beside the agents' time to connect: a wireguard-go device on each host,
// configured by `wg set` alone (key, port, the other host's router as the endpoint), from
// starting both devices to the first echo answered a -> b through them. Host b is configured
// first: its first handshake, though its router's peer drops it, opens b's router to a's
// reply, so neither waits for WireGuard's 5-second retry. Each round takes a port of its own,
// so the routers' mappings of an earlier round never help a later one.
std::optional<double> referenceConnect(lab::Lab& lab, int round) {
  const std::string device = "qlabref";
  const int port = 51830 + round;
  struct End {
    lab::Host* host;
    std::string keyFile, publicKey, address;
    int pid = -1;
  };
  std::vector<End> ends;
  for (lab::Host* h : lab.Hosts()) {
    End e{h, (h->Folder() / "reference.key").string(), "", fmt::format("100.127.0.{}", ends.size() + 1)};
    auto key = testing::Run({"sh", "-c", "umask 077; wg genkey > '" + e.keyFile + "' && wg pubkey < '" + e.keyFile + "'"});
    if (key.exitCode != 0) return std::nullopt;
    e.publicKey = key.out.substr(0, key.out.find('\n'));
    ends.push_back(std::move(e));
  }
  auto stopDevices = [&] {
    for (auto& e : ends) {
      if (e.pid <= 0) continue;
      ::kill(e.pid, SIGTERM);
      while (::waitpid(e.pid, nullptr, 0) < 0 && errno == EINTR) {
      }
      e.pid = -1;
    }
  };
  std::string why;
  auto ok = [&](const testing::Ran& r) {
    if (r.exitCode != 0 && why.empty()) why = fmt::format("status {}: {}{}", r.exitCode, r.out, r.err);
    return r.exitCode == 0;
  };
  std::optional<double> seconds;
  TimePoint t0 = Clock::now();
  for (auto& e : ends) e.pid = e.host->Spawn({"wireguard-go", "-f", device}, e.host->Folder() / "reference.out");
  bool up = true;
  // Host b first (see above), then host a.
  for (int i : {1, 0}) {
    End& self = ends[i];
    const End& other = ends[1 - i];
    // wireguard-go makes its control socket once the device is there.
    fs::path socket = self.host->Folder() / "wireguard" / (device + ".sock");
    auto until = Clock::now() + 30s;
    while (!fs::exists(socket) && Clock::now() < until) std::this_thread::sleep_for(1ms);
    up = up && ok(self.host->Run({"wg", "set", device, "private-key", self.keyFile, "listen-port", std::to_string(port),
                                  "peer", other.publicKey, "endpoint",
                                  fmt::format("{}:{}", other.host->PublicAddress(), port), "allowed-ips",
                                  other.address + "/32", "persistent-keepalive", "25"})) &&
         ok(self.host->Run({"ip", "address", "add", self.address + "/24", "dev", device})) &&
         ok(self.host->Run({"ip", "link", "set", device, "up"}));
  }
  if (up) {
    auto until = Clock::now() + 30s;
    while (Clock::now() < until && !lab.Interrupted().stop_requested()) {
      auto r = ends[0].host->Run({"ping", "-n", "-q", "-i", "0.05", "-w", "30", "-c", "1", ends[1].address});
      if (r.exitCode == 0) {
        seconds = secondsBetween(t0, Clock::now());
        break;
      }
      std::this_thread::sleep_for(20ms);
    }
  }
  stopDevices();
  if (!seconds) {
    std::string out;
    for (auto& e : ends) out += readText(e.host->Folder() / "reference.out");
    lab.Narrate(fmt::format("reference round {}: no echo; {}; the devices said: {}", round + 1,
                            why.empty() ? "every step ran" : why, out));
  }
  return seconds;
}

// Where one agent's time to connect went, phase by phase, from events that are there anyway:
// the requests the fake control plane and broker receive, the info records the agent pushes, what
// the bench sees of its processes and device, and the waits its log lines announce.
enum class Whose {
  kOwn,         // the agent's own work
  kPrescribed,  // waits the agent is built to make (timers, intervals, polls)
  kOthers,      // the service manager, control plane, broker, tunnel service, WireGuard
};
const char* whoseName(Whose w) {
  switch (w) {
    case Whose::kOwn:
      return "own work";
    case Whose::kPrescribed:
      return "prescribed wait";
    case Whose::kOthers:
      return "others";
  }
  return "?";
}

struct Phase {
  std::string name;
  double seconds = 0;
  Whose whose = Whose::kOwn;
  std::string note;
  // The manager's threads during the phase: on a CPU, and ready but waiting for one.
  std::optional<double> running, queued;
};

// Lines of the agent's log written at or after `since` (the log's time has whole seconds).
std::vector<std::string> logLinesSince(const std::string& log, std::chrono::system_clock::time_point since) {
  std::vector<std::string> out;
  std::time_t t = std::chrono::system_clock::to_time_t(since);
  std::tm local{};
  ::localtime_r(&t, &local);
  char first[32];
  std::strftime(first, sizeof first, "%Y/%m/%d %H:%M:%S", &local);
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    if (line.size() >= 19 && line[4] == '/' && line.compare(0, 19, first) >= 0) out.push_back(line);
  }
  return out;
}

// The waits the agent's log announces, in seconds: each check for a tunnel service that has not
// started yet is followed by a pause of 100 ms more than the one before, each look for broker
// probes that have not come by one of 100 ms.
struct Announced {
  double tunnelChecks = 0, probeWaits = 0;
  int checks = 0, looks = 0;
};
Announced announcedWaits(const std::vector<std::string>& lines) {
  Announced a;
  int inAttempt = 0;
  for (const auto& line : lines) {
    if (line.find("(StartInterface): StartInterface") != std::string::npos) inAttempt = 0;
    if (line.find("Tunnel Service not yet started, waiting and checking again.") != std::string::npos) {
      ++a.checks;
      a.tunnelChecks += 0.1 * ++inAttempt;
    }
    if (line.find("No udp messages received yet, waiting 100 ms") != std::string::npos) {
      ++a.looks;
      a.probeWaits += 0.1;
    }
  }
  return a;
}

struct Marks {
  std::optional<TimePoint> start, process, signIn, classify, classified, config, device, applied, peerKnown,
      endpoint, handshake, ping;
};

Marks marksOf(lab::Lab& lab, lab::Host& h, lab::Host& other, TimePoint start, const Seen& seen, TimePoint ping) {
  Marks m;
  m.start = start;
  if (seen.manager && *seen.manager > start) m.process = seen.manager;
  auto cp = lab.ControlPlane().Log();
  const std::string id = h.ClientId();
  // The sign-in carries no token: it is the last one before this agent's first request with one.
  std::optional<TimePoint> lastAuth;
  for (const auto& r : cp) {
    if (r.at < start) continue;
    if (r.path.find("/auth/") != std::string::npos) lastAuth = r.at;
    if (r.clientId == id) {
      m.signIn = lastAuth;
      break;
    }
  }
  const std::string subject = "CN=lab host " + h.Label() + ",";
  for (const auto& r : lab.Broker().Requests()) {
    if (r.at < start || !r.clientCertSubject.starts_with(subject)) continue;
    if (r.path == "/classify" && !m.classify) m.classify = r.at;
  }
  for (const auto& r : cp) {
    if (r.at < start || r.clientId != id) continue;
    if (m.classify && !m.classified && r.at > *m.classify && r.path.ends_with("/state/broker")) m.classified = r.at;
    if (m.classified && !m.config && r.path.ends_with("/config") && !r.path.ends_with("basic_config")) m.config = r.at;
  }
  if (seen.device && m.config && *seen.device > *m.config) m.device = seen.device;
  for (const auto& r : lab.Broker().Requests()) {
    if (!r.clientCertSubject.starts_with(subject) || r.path != "/update") continue;
    if (m.config && r.at > *m.config && !m.applied) m.applied = r.at;
  }
  for (const auto& rec : h.Info().Records()) {
    if (rec.at < start || !rec.info.Config) continue;
    bool has = false;
    for (const auto& p : rec.info.Config->Peers) has = has || (p && p->Id.String() == other.ClientId());
    if (has) {
      m.peerKnown = rec.at;
      break;
    }
  }
  if (seen.endpoint && *seen.endpoint > start) m.endpoint = seen.endpoint;
  if (seen.handshake && *seen.handshake > start) m.handshake = seen.handshake;
  m.ping = ping;
  return m;
}

// The phases between the marks that were seen, in order; a mark that was not seen (or came out of
// order) folds its phase into the next one.
std::vector<Phase> phasesOf(const Marks& m, const Announced& announced, const std::vector<Sched>& sched) {
  struct Step {
    const std::optional<TimePoint>* mark;
    const char* name;
    Whose whose;
  } steps[] = {
      {&m.process, "service start (start command, service manager)", Whose::kOthers},
      {&m.signIn, "process start to the sign-in request", Whose::kOwn},
      {&m.classify, "sign-in, basic configuration, certificate, addresses", Whose::kOwn},
      {&m.classified, "NAT classification (the broker's probes)", Whose::kOthers},
      {&m.config, "session start to the configuration request", Whose::kOwn},
      {&m.device, "first configuration to the tunnel device", Whose::kOwn},
      {&m.applied, "device up to the configuration applied", Whose::kOwn},
      {&m.peerKnown, "the peer in a configuration (a later 3 s tick)", Whose::kPrescribed},
      {&m.endpoint, "endpoint from the broker (its path test)", Whose::kOthers},
      {&m.handshake, "first handshake (WireGuard's own timers)", Whose::kOthers},
      {&m.ping, "first echo answered", Whose::kOthers},
  };
  std::vector<Phase> out;
  TimePoint at = *m.start;
  for (const auto& step : steps) {
    if (!*step.mark || **step.mark < at) continue;
    out.push_back({step.name, secondsBetween(at, **step.mark), step.whose, "", std::nullopt, std::nullopt});
    // The process's own counts start at zero when it starts.
    auto from = step.mark == &m.signIn ? std::optional<Sched>(Sched{}) : schedAt(sched, at);
    if (auto to = schedAt(sched, **step.mark); from && to && step.whose == Whose::kOwn) {
      out.back().running = to->running - from->running;
      out.back().queued = to->queued - from->queued;
    }
    at = **step.mark;
  }
  // The announced waits lie inside phases measured from outside: taken out of the phase they
  // belong to and shown as prescribed.
  auto takeFrom = [&](std::initializer_list<std::string_view> names, double seconds, const std::string& what) {
    double left = seconds;
    for (auto name : names) {
      for (auto& p : out) {
        if (p.name != name || left <= 0) continue;
        double take = std::min(left, p.seconds);
        p.seconds -= take;
        p.note += fmt::format("{}{:.3f} s of it {}", p.note.empty() ? "" : "; ", take, what);
        left -= take;
      }
    }
    return seconds - left;
  };
  double tunnel = takeFrom({"device up to the configuration applied", "first configuration to the tunnel device"},
                           announced.tunnelChecks, "in tunnel service checks");
  double probes = takeFrom({"NAT classification (the broker's probes)"}, announced.probeWaits, "in probe waits");
  if (tunnel > 0) {
    out.push_back({fmt::format("pauses between {} tunnel service checks", announced.checks), tunnel, Whose::kPrescribed, ""});
  }
  if (probes > 0) out.push_back({fmt::format("{} waits of 100 ms for probes", announced.looks), probes, Whose::kPrescribed, ""});
  return out;
}

void printPhases(const std::string& title, const std::vector<Phase>& phases, double reference) {
  std::printf("\n  %s\n", title.c_str());
  double sums[3] = {};
  for (const auto& p : phases) {
    std::string note = p.note;
    if (p.running) {
      note = fmt::format("manager on a CPU {:.3f} s, waiting for one {:.3f} s{}{}", *p.running, *p.queued,
                         note.empty() ? "" : "; ", note);
    }
    std::printf("    %-56s %8.3f s  %-16s %s\n", p.name.c_str(), p.seconds, whoseName(p.whose), note.c_str());
    sums[static_cast<int>(p.whose)] += p.seconds;
  }
  std::printf("    %-56s %8.3f s own work (%.1fx the reference), %.3f s prescribed waits, %.3f s others%s\n", "total",
              sums[0], sums[0] / reference, sums[1], sums[2], sums[0] <= 0.5 ? "" : "  (own work above 0.5 s)");
}

// The raw events of one start, for reading by hand (--timeline).
void printTimeline(lab::Lab& lab, TimePoint t0, const std::vector<std::pair<lab::Host*, Seen>>& seen) {
  std::vector<std::pair<double, std::string>> events;
  for (const auto& r : lab.ControlPlane().Log()) {
    if (r.at < t0) continue;
    events.emplace_back(secondsBetween(t0, r.at), fmt::format("control plane {} {} [{}]", r.method, r.path, r.clientId));
  }
  for (const auto& r : lab.Broker().Requests()) {
    if (r.at < t0) continue;
    events.emplace_back(secondsBetween(t0, r.at), fmt::format("broker {} {} [{}]", r.method, r.path, r.clientCertSubject));
  }
  for (const auto& [h, s] : seen) {
    auto add = [&](const std::optional<TimePoint>& t, const char* what) {
      if (t) events.emplace_back(secondsBetween(t0, *t), fmt::format("host {}: {}", h->Label(), what));
    };
    add(s.manager, "manager process");
    add(s.device, "tunnel device");
    add(s.endpoint, "direct endpoint on the device");
    add(s.handshake, "first handshake");
    for (const auto& rec : h->Info().Records()) {
      if (rec.at < t0) continue;
      events.emplace_back(
          secondsBetween(t0, rec.at),
          fmt::format("host {}: info record: status {}{}, peer at '{}'", h->Label(),
                      rec.info.Status ? static_cast<int>(rec.info.Status->Status) : -1,
                      rec.info.Config ? " with configuration" : "",
                      lab::PeerEndpoint(rec.info, (h == &lab.A() ? lab.B() : lab.A()).ClientId())));
    }
  }
  std::sort(events.begin(), events.end());
  for (const auto& [t, what] : events) std::printf("  %8.3f s  %s\n", t, what.c_str());
}

bool parseArgs(int argc, char** argv, Settings& s) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&](std::string_view name) -> std::optional<std::string> {
      if (!arg.starts_with(name)) return std::nullopt;
      return arg.substr(name.size());
    };
    try {
      if (arg == "--connect-only") {
        s.connectOnly = true;
      } else if (arg == "--timeline") {
        s.timeline = true;
      } else if (auto k = value("--keep-logs=")) {
        s.keepLogs = *k;
      } else if (auto v = value("--idle-seconds=")) {
        s.idleSeconds = std::stoi(*v);
      } else if (auto v2 = value("--sample-seconds=")) {
        s.sampleSeconds = std::stoi(*v2);
      } else if (auto v3 = value("--iperf-seconds=")) {
        s.iperfSeconds = std::stoi(*v3);
      } else if (auto v4 = value("--rounds=")) {
        s.rounds = std::stoi(*v4);
      } else if (auto v5 = value("--pings=")) {
        s.pings = std::stoi(*v5);
      } else if (auto v6 = value("--ping-interval=")) {
        s.pingInterval = std::stod(*v6);
      } else {
        return false;
      }
    } catch (const std::exception&) {
      return false;
    }
  }
  return s.idleSeconds >= 0 && s.sampleSeconds > 0 && s.iperfSeconds > 0 && s.rounds > 0 && s.pings > 0 &&
         s.pingInterval > 0;
}

int run(const Settings& settings) {
  lab::Options options;
  options.programs = fs::read_symlink("/proc/self/exe").parent_path();
  // A broker tests a working pair now and then, not every few seconds as the lab's scenarios
  // need: at the lab's 5 s its tests would be a third of the idle cost measured.
  options.brokerRetest = 60s;
  options.narrate = [](std::string_view line) { std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data()); };
  auto made = lab::Lab::Create(options);
  if (!made.ok()) {
    std::fprintf(stderr, "system_bench: %s\n", made.error().Text().c_str());
    return 1;
  }
  lab::Lab& lab = **made;
  std::jthread signals([&lab](std::stop_token stop) {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : {SIGINT, SIGTERM, SIGUSR1}) sigaddset(&set, sig);
    int sig = 0;
    sigwait(&set, &sig);
    if (!stop.stop_requested()) lab.Interrupt();
  });
  auto fail = [&](const std::string& why) {
    std::fprintf(stderr, "system_bench: %s\n", why.c_str());
    for (lab::Host* h : lab.Hosts()) std::fprintf(stderr, "%s", h->Logs().c_str());
    return 1;
  };
  int status = [&] {
    std::vector<double> reference;
    for (int round = 0; round < settings.rounds && !lab.Interrupted().stop_requested(); ++round) {
      if (auto r = referenceConnect(lab, round)) reference.push_back(*r);
    }
    if (reference.empty()) return fail("the reference devices never answered through their tunnel");
    const double ref = Median(reference);
    auto ratio = [&](double seconds) { return fmt::format("{:.1f}x the reference", seconds / ref); };
    TimePoint coldStart = Clock::now();
    auto coldWall = std::chrono::system_clock::now();
    std::vector<std::unique_ptr<HostWatch>> watches;
    for (lab::Host* h : lab.Hosts()) watches.push_back(std::make_unique<HostWatch>(*h, lab.Interrupted()));
    // As StartAgents does, with the moment each service is started.
    std::vector<TimePoint> started;
    for (lab::Host* h : lab.Hosts()) {
      if (auto s = h->Install(); !s.ok()) return fail(s.error().Text());
      started.push_back(Clock::now());
      if (auto s = h->StartService(); !s.ok()) return fail(s.error().Text());
    }
    auto coldPing = firstPing(lab, lab.A(), lab.B(), 120s);
    if (!coldPing) return fail("no answer through the tunnel within two minutes of the start");
    // The handshake's poll may come a little after the echo.
    std::this_thread::sleep_for(200ms);
    std::printf("\nTime to connect: the first echo answered a -> b through the tunnel, pinged every 50 ms\n");
    std::printf("\nReference: wireguard-go on both hosts configured by wg set alone, from starting both devices to\n"
                "the first echo: %.3f s (median of %zu:%s)\n",
                ref, reference.size(), [&] {
                  std::string all;
                  for (double r : reference) all += fmt::format(" {:.3f}", r);
                  return all;
                }().c_str());
    std::printf("\nCold start of both agents (b started %.3f s after a): %.3f s from a's start, %s\n",
                secondsBetween(started[0], started[1]), secondsBetween(started[0], *coldPing),
                ratio(secondsBetween(started[0], *coldPing)).c_str());
    for (std::size_t i = 0; i < 2; ++i) {
      lab::Host& h = *lab.Hosts()[i];
      lab::Host& other = *lab.Hosts()[1 - i];
      auto marks = marksOf(lab, h, other, started[i], watches[i]->Get(), *coldPing);
      printPhases(fmt::format("host {}: {:.3f} s from its start", h.Label(), secondsBetween(started[i], *coldPing)),
                  phasesOf(marks, announcedWaits(logLinesSince(h.Logs(), coldWall)), watches[i]->Get().sched), ref);
    }
    if (settings.timeline) {
      std::vector<std::pair<lab::Host*, Seen>> seen;
      for (std::size_t i = 0; i < watches.size(); ++i) seen.emplace_back(lab.Hosts()[i], watches[i]->Get());
      printTimeline(lab, coldStart, seen);
    }
    watches.clear();
    std::fflush(stdout);
    {
      // A restart of host b's agent.
      if (auto s = lab.B().StopService(); !s.ok()) return fail(s.error().Text());
      while (lab.B().ManagerPid() > 0 && !lab.Interrupted().stop_requested()) std::this_thread::sleep_for(10ms);
      std::this_thread::sleep_for(1s);
      auto wall = std::chrono::system_clock::now();
      TimePoint restart = Clock::now();
      for (lab::Host* h : lab.Hosts()) watches.push_back(std::make_unique<HostWatch>(*h, lab.Interrupted()));
      if (auto s = lab.B().StartService(); !s.ok()) return fail(s.error().Text());
      auto ping = firstPing(lab, lab.A(), lab.B(), 120s);
      if (!ping) return fail("no answer through the tunnel within two minutes of the restart");
      std::this_thread::sleep_for(200ms);
      std::printf("\nRestart of host b's agent: %.3f s, %s\n", secondsBetween(restart, *ping),
                  ratio(secondsBetween(restart, *ping)).c_str());
      auto marks = marksOf(lab, lab.B(), lab.A(), restart, watches[1]->Get(), *ping);
      printPhases(fmt::format("host b: {:.3f} s from its start", secondsBetween(restart, *ping)),
                  phasesOf(marks, announcedWaits(logLinesSince(lab.B().Logs(), wall)), watches[1]->Get().sched), ref);
      // Host a learns b's new key from the control plane at its next tick.
      std::optional<TimePoint> reported, fetched, applied;
      for (const auto& r : lab.ControlPlane().Log()) {
        if (r.at < restart) continue;
        if (!reported && r.clientId == lab.B().ClientId() && r.path.ends_with("/client/info")) reported = r.at;
        if (reported && !fetched && r.clientId == lab.A().ClientId() && r.path.ends_with("/config") &&
            !r.path.ends_with("basic_config")) {
          fetched = r.at;
        }
      }
      for (const auto& r : lab.Broker().Requests()) {
        if (fetched && !applied && r.at > *fetched && r.path == "/update" &&
            r.clientCertSubject.starts_with("CN=lab host a,")) {
          applied = r.at;
        }
      }
      if (reported && fetched && applied) {
        printPhases("host a: b's new key",
                    {{"b's report to a's next configuration request (3 s tick)", secondsBetween(*reported, *fetched),
                      Whose::kPrescribed, ""},
                     {"a's configuration request to applied", secondsBetween(*fetched, *applied), Whose::kOwn, ""}},
                    ref);
      }
      if (settings.timeline) {
        std::vector<std::pair<lab::Host*, Seen>> seen;
        for (std::size_t i = 0; i < watches.size(); ++i) seen.emplace_back(lab.Hosts()[i], watches[i]->Get());
        printTimeline(lab, restart, seen);
      }
      watches.clear();
      std::fflush(stdout);
    }
    if (!settings.keepLogs.empty()) {
      for (lab::Host* h : lab.Hosts()) {
        std::ofstream(fs::path(settings.keepLogs) / ("host-" + h->Label() + ".log")) << h->Logs();
      }
    }
    if (settings.connectOnly) return 0;
    for (lab::Host* h : lab.Hosts()) {
      if (!h->Info().WaitFor(lab::ShowsConnected, 3min, lab.Interrupted())) return fail("host " + h->Label() + ": never signed in");
    }
    // A relayed endpoint may come first, while the broker still tests the direct path.
    if (!waitForPaths(lab, [](const std::string& e) { return !lab::IsRelayed(e); })) {
      return fail("the hosts found no direct path to each other");
    }
    // The first handshake may wait for a retry until both NATs hold their mappings.
    if (lab.A().Run({"ping", "-c", "1", "-w", "60", lab.B().TunnelAddress()}).exitCode != 0) {
      return fail("no answer through the tunnel within a minute");
    }
    if (auto s = lab.B().ForwardFromInternet(kIperfPort); !s.ok()) return fail(s.error().Text());
    lab.Narrate("agents connected, direct path up");

    auto idle = measureIdle(lab, settings);
    if (lab.Interrupted().stop_requested()) return 130;
    printIdle(idle, settings.idleSeconds);
    std::fflush(stdout);
    auto rows = measurePaths(lab, settings, "tunnel, direct");
    if (lab.Interrupted().stop_requested()) return 130;
    // UDP between the two routers dropped: the broker's tests fail and the pair goes relayed.
    if (auto s = lab.SetDirectUdp(false); !s.ok()) return fail(s.error().Text());
    if (!waitForPaths(lab, [](const std::string& e) { return lab::IsRelayed(e); })) {
      return fail("the hosts never went relayed with UDP between the routers dropped");
    }
    if (lab.A().Run({"ping", "-c", "1", "-w", "60", lab.B().TunnelAddress()}).exitCode != 0) {
      return fail("no answer through the relayed tunnel within a minute");
    }
    lab.Narrate("relayed path up");
    auto relayed = measurePaths(lab, settings, "tunnel, relayed");
    if (lab.Interrupted().stop_requested()) return 130;
    rows.insert(rows.end(), relayed.begin(), relayed.end());
    printPaths(rows, settings);
    return 0;
  }();
  signals.request_stop();
  ::kill(::getpid(), SIGUSR1);
  signals.join();
  made->reset();
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  Settings settings;
  if (!parseArgs(argc, argv, settings)) {
    std::fprintf(stderr,
                 "usage: system_bench [--idle-seconds=600] [--sample-seconds=5] [--iperf-seconds=5] [--rounds=3]\n"
                 "                    [--pings=200] [--ping-interval=0.02]\n");
    return 2;
  }
  if (::geteuid() != 0) {
    std::fprintf(stderr, "system_bench needs root: it makes network namespaces and nftables tables\n");
    return 1;
  }
  // Blocked before any task starts, so only the signal task takes them.
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGINT, SIGTERM, SIGUSR1}) sigaddset(&set, sig);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  return run(settings);
}
