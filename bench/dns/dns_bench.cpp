// The local DNS server while names it does not hold hang: dnsperf asks names of the host table
// at a steady rate while a second dnsperf asks names the server does not hold at 10 queries a
// second, against a resolver that never answers (each lookup waits for its limit). Beside it,
// measured in the same run and interleaved with it, dnsmasq in the same network namespace holds
// the same names as host records and forwards the others to an upstream that never answers.
// Printed: the share of held-name queries answered (NOERROR within dnsperf's time-out of 2 s)
// and their latency, medians of several rounds; a query that got no answer counts as
// infinitely late in the percentiles. The unheld queries wait up to 8 s for an answer.
// Needs root (a network namespace of its own, port 53), dnsperf and dnsmasq.
//
//   dns_bench [--rates=1000,100] [--rounds=3] [--seconds=10] [--unheld=10]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <limits>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/common/stats.h"
#include "internal/client/provider/provider.h"
#include "internal/models/config.h"
#include "tests/wireguard/netns_fixture.h"

using namespace qn;
using bench::Median;
using bench::Percentile;
using namespace std::chrono_literals;

namespace {

namespace fs = std::filesystem;

constexpr const char* kOurs = "100.64.0.2";
constexpr const char* kDnsmasq = "100.64.0.3";
constexpr std::uint16_t kUpstreamPort = 5300;  // on 127.0.0.1: reads queries, answers none
constexpr int kHeldNames = 100;
constexpr double kWarmUp = 6;  // seconds of unheld queries before the held ones are measured

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "dns_bench: %s\n", what.c_str());
  std::exit(1);
}

class QuietLogger : public interfaces::ClientLogger {
 public:
  bool DebugEnabled() const override { return false; }
  bool InfoEnabled() const override { return false; }
  void DebugMessage(std::source_location, std::string_view) override {}
  void DebugObjectMessage(std::source_location, std::string_view) override {}
  void DebugResponseMessage(std::source_location, const interfaces::ResponseView&) override {}
  void ErrorMessage(std::source_location, std::string_view) override { ++errors; }
  void InfoMessage(std::source_location, std::string_view) override {}
  void InfoObjectMessage(std::source_location, std::string_view) override {}
  std::atomic<long> errors{0};
};

// A resolver that never answers: every lookup waits until its limit ends it.
Result<std::vector<ip::Addr>> hang(const Scope& scope, const std::string& name) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait(lock, scope.Token(), [] { return false; });
  return scope.Err().error().Wrap("lookup " + name);
}

// The upstream dnsmasq forwards unheld names to: it reads and never answers.
class SilentUpstream {
 public:
  SilentUpstream() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(kUpstreamPort);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) die("upstream socket");
    reader_ = std::jthread([this] {
      char buf[1500];
      while (!stop_ && ::recv(fd_, buf, sizeof buf, 0) >= 0) {
      }
    });
  }
  ~SilentUpstream() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    reader_.join();
    ::close(fd_);
  }

 private:
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::jthread reader_;
};

class Dnsmasq {
 public:
  explicit Dnsmasq(const fs::path& dir) {
    std::vector<std::string> argv = {"/usr/sbin/dnsmasq",
                                     "--keep-in-foreground",
                                     "--conf-file=" + (dir / "dnsmasq.conf").string(),
                                     "--pid-file=" + (dir / "dnsmasq.pid").string(),
                                     "--no-resolv",
                                     "--no-hosts",
                                     fmt::format("--server=127.0.0.1#{}", kUpstreamPort),
                                     std::string("--listen-address=") + kDnsmasq,
                                     "--bind-interfaces",
                                     "--port=53",
                                     "--user=root",
                                     "--log-facility=" + (dir / "dnsmasq.log").string()};
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    if (posix_spawn(&pid_, args[0], nullptr, nullptr, args.data(), environ) != 0) die("starting dnsmasq");
  }
  ~Dnsmasq() {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }

 private:
  pid_t pid_ = -1;
};

bool answers(const char* server, const std::string& name) {
  auto ran = testing::Run({"dig", std::string("@") + server, "+tries=1", "+time=1", "+short", name});
  return ran.exitCode == 0 && !ran.out.empty();
}

struct Measured {
  double answered = 0;  // share of held-name queries sent, in percent
  double p50 = 0, p99 = 0;  // milliseconds; infinity when that many got no answer
  long sent = 0;
  std::string unheld;  // what the unheld queries got
};

long statistic(const std::string& out, const std::string& label) {
  auto at = out.find(label);
  return at == std::string::npos ? -1 : std::atol(out.c_str() + at + label.size());
}

std::string line(const std::string& out, const std::string& label) {
  auto at = out.find(label);
  if (at == std::string::npos) return "";
  auto end = out.find('\n', at);
  std::string l = out.substr(at + label.size(), end - at - label.size());
  l.erase(0, l.find_first_not_of(' '));
  return l;
}

Measured measure(const char* server, const fs::path& dir, int rate, double seconds, int unheldRate) {
  auto unheld = std::async(std::launch::async, [&] {
    return testing::Run({"dnsperf", "-s", server, "-d", (dir / "unheld.txt").string(), "-Q", std::to_string(unheldRate),
                         "-l", fmt::format("{:.0f}", kWarmUp + seconds), "-t", "8", "-q", "1000"});
  });
  std::this_thread::sleep_for(std::chrono::duration<double>(kWarmUp));
  auto held = testing::Run({"dnsperf", "-s", server, "-d", (dir / "held.txt").string(), "-Q", std::to_string(rate), "-l",
                            fmt::format("{:.0f}", seconds), "-t", "2", "-q", "1000", "-v"});
  auto other = unheld.get();
  if (held.exitCode != 0) die("dnsperf: " + held.err + held.out);

  Measured m;
  m.sent = statistic(held.out, "Queries sent:");
  std::vector<double> latencies;
  std::istringstream lines(held.out);
  for (std::string l; std::getline(lines, l);) {
    if (!l.starts_with("> NOERROR ")) continue;
    latencies.push_back(std::stod(l.substr(l.rfind(' ') + 1)) * 1000);
  }
  if (m.sent > 0) {
    m.answered = 100.0 * static_cast<double>(latencies.size()) / static_cast<double>(m.sent);
    // The unanswered ones, infinitely late.
    while (latencies.size() < static_cast<std::size_t>(m.sent)) latencies.push_back(std::numeric_limits<double>::infinity());
  }
  m.p50 = Percentile(latencies, 50);
  m.p99 = Percentile(latencies, 99);
  m.unheld = fmt::format("{} sent, {}, {} lost", statistic(other.out, "Queries sent:"), line(other.out, "Response codes:"),
                         statistic(other.out, "Queries lost:"));
  return m;
}

std::string ms(double v) { return std::isinf(v) ? std::string("no answer") : fmt::format("{:.3f}", v); }

std::vector<int> parseList(const std::string& text) {
  std::vector<int> out;
  std::stringstream in(text);
  for (std::string item; std::getline(in, item, ',');) out.push_back(std::stoi(item));
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> rates = {1000, 100};
  int rounds = 3;
  double seconds = 10;
  int unheldRate = 10;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.starts_with("--rates=")) {
      rates = parseList(a.substr(8));
    } else if (a.starts_with("--rounds=")) {
      rounds = std::max(1, std::stoi(a.substr(9)));
    } else if (a.starts_with("--seconds=")) {
      seconds = std::max(1.0, std::stod(a.substr(10)));
    } else if (a.starts_with("--unheld=")) {
      unheldRate = std::max(1, std::stoi(a.substr(9)));
    } else {
      std::fprintf(stderr, "usage: dns_bench [--rates=1000,100] [--rounds=3] [--seconds=10] [--unheld=10]\n");
      return 2;
    }
  }
  if (::geteuid() != 0) die("needs root for a network namespace");
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  for (const char* tool : {"dnsperf", "dig"}) {
    if (testing::Run({tool, "-h"}).exitCode < 0) die(std::string("needs ") + tool);
  }
  if (::access("/usr/sbin/dnsmasq", X_OK) != 0) die("needs /usr/sbin/dnsmasq (dnsmasq-base)");

  testing::NetNs ns(testing::UniqueName("qndnsb"));
  if (!ns.Ok()) die("network namespace");
  for (const char* a : {kOurs, kDnsmasq}) {
    if (testing::RunIn(ns.Name(), {"ip", "address", "add", std::string(a) + "/32", "dev", "lo"}).exitCode != 0) {
      die("address");
    }
  }
  int target = ::open(("/var/run/netns/" + ns.Name()).c_str(), O_RDONLY | O_CLOEXEC);
  if (target < 0 || ::setns(target, CLONE_NEWNET) != 0) die("entering the network namespace");
  ::close(target);

  fs::path dir = fs::temp_directory_path() / fmt::format("qn-dns-bench-{}", ::getpid());
  fs::create_directories(dir);
  models::ClientConfig config;
  config.Enabled = true;
  config.IpAddress = kOurs;
  config.DNSProvider = models::DNSProviderConfig{.Network = "10.20.0.0/24", .Hosts = {}};
  {
    std::ofstream conf(dir / "dnsmasq.conf"), held(dir / "held.txt"), unheld(dir / "unheld.txt");
    // Half in the zone of single labels, half elsewhere (answered by the handler that also
    // looks the unheld names up).
    for (int i = 0; i < kHeldNames; ++i) {
      std::string address = fmt::format("10.9.{}.{}", i / 250, i % 250 + 1);
      std::string name = i % 2 ? fmt::format("pc{}", i) : fmt::format("files{}.corp.example", i);
      std::string full = i % 2 ? name + ".hosts.qn" : name;
      config.DNSProvider->Hosts.push_back({{name}, address});
      conf << "host-record=" << full << "," << address << "\n";
      held << full << " A\n";
    }
    // Never the same name twice in a run, so that neither server can merge them.
    for (int i = 0; i < 100000; ++i) unheld << "u" << i << ".unheld.example A\n";
  }

  SilentUpstream upstream;
  Dnsmasq dnsmasq(dir);
  QuietLogger logger;
  auto provider = provider::NewServiceProvider(
      {.logger = &logger,
       .powershell = [](const std::string&) -> Result<std::string> { return Error("no PowerShell here"); },
       .resolve = hang});
  class NoAccess : public client::ApiAccess {
  } access;
  provider->RunServices(config, access);
  for (int i = 0; !answers(kDnsmasq, "files0.corp.example") || !answers(kOurs, "files0.corp.example"); ++i) {
    if (i == 50) die("a server does not answer");
    std::this_thread::sleep_for(100ms);
  }

  std::printf("Held names (%d, A) at a steady rate while unheld names come at %d/s and hang upstream;\n", kHeldNames,
              unheldRate);
  std::printf("%d rounds of %.0f s after %.0f s of unheld queries alone, medians; answered: NOERROR within 2 s\n\n",
              rounds, seconds, kWarmUp);
  std::printf("%-8s %-28s %10s %12s %12s   %s\n", "held/s", "server", "answered", "p50 ms", "p99 ms",
              "unheld queries (last round)");
  struct Server {
    const char* name;
    const char* address;
  } servers[] = {{"dnsmasq (reference)", kDnsmasq}, {"local DNS server", kOurs}};
  for (int rate : rates) {
    std::vector<double> answered[2], p50[2], p99[2];
    std::string unheld[2];
    long sent[2] = {};
    for (int r = 0; r < rounds; ++r) {
      for (int s = 0; s < 2; ++s) {
        Measured m = measure(servers[s].address, dir, rate, seconds, unheldRate);
        answered[s].push_back(m.answered);
        p50[s].push_back(m.p50);
        p99[s].push_back(m.p99);
        unheld[s] = m.unheld;
        sent[s] += m.sent;
      }
    }
    for (int s = 0; s < 2; ++s) {
      std::printf("%-8d %-28s %9.2f%% %12s %12s   %s\n", rate, servers[s].name, Median(answered[s]),
                  ms(Median(p50[s])).c_str(), ms(Median(p99[s])).c_str(), unheld[s].c_str());
    }
    double ratio = Median(p99[1]) / Median(p99[0]);
    std::printf("target: >= 99%% answered: %.2f%%; p99 <= 2x dnsmasq's: %s\n\n", Median(answered[1]),
                std::isinf(ratio) ? "no answer" : fmt::format("{:.2f}x", ratio).c_str());
  }
  std::printf("manager error lines: %ld\n", logger.errors.load());
  provider->StopServices();
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
