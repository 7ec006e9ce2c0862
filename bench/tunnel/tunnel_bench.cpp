// The tunnel manager on a real wireguard-go device in a network namespace of its own, at
// overlay sizes. Each figure stands beside its reference, measured in the same run and
// interleaved with it (the machine is shared): `wg setconf` for a full push, `wg set` for a
// change of one peer, `wg syncconf` for a configuration that changes nothing, `wg show dump`
// for a whole-device read (also what the monitor must not hold the main lock across). Medians
// of several rounds. Needs root.
//
//   tunnel_bench [--sizes=10000,20000,50000] [--scale-sizes=10000,50000] [--rounds=3]
//                [--rows=push,changed,nochange,read,endpoint,monitor]
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/common/overlay.h"
#include "bench/common/stats.h"
#include "internal/client/statistics/statistics.h"
#include "internal/client/wireguard/client_manager.h"
#include "internal/client/wireguard/manager.h"
#include "internal/util/wg-tools/key.h"
#include "tests/wireguard/netns_fixture.h"

using namespace qn;
using bench::Median;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double threadCpuMs() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

std::string ms(double v) { return v >= 100 ? fmt::format("{:.0f} ms", v) : fmt::format("{:.2f} ms", v); }

// Counts what the manager logs and writes nothing.
class CountingLogger : public interfaces::ClientLogger {
 public:
  bool DebugEnabled() const override { return true; }
  bool InfoEnabled() const override { return true; }
  void DebugMessage(std::source_location, std::string_view) override {}
  void DebugObjectMessage(std::source_location, std::string_view) override {}
  void DebugResponseMessage(std::source_location, const interfaces::ResponseView&) override {}
  void ErrorMessage(std::source_location, std::string_view m) override {
    ++errors;
    if (errors.load() <= 3) std::fprintf(stderr, "manager error: %.*s\n", static_cast<int>(m.size()), m.data());
  }
  void InfoMessage(std::source_location, std::string_view) override { ++infos; }
  void InfoObjectMessage(std::source_location, std::string_view) override { ++infos; }
  std::atomic<long> infos{0}, errors{0};
};

// The device as the manager reaches it, counting what goes to it and what is read.
class CountingControl : public platform::WireGuardControl {
 public:
  explicit CountingControl(std::shared_ptr<platform::WireGuardControl> inner) : inner_(std::move(inner)) {}
  Status ConfigureDevice(const std::string& name, const platform::WgDeviceConfig& config) override {
    ++pushes;
    entries += static_cast<long>(config.peers.size());
    return inner_->ConfigureDevice(name, config);
  }
  Result<platform::WgDevice> ReadDevice(const std::string& name) override {
    ++reads;
    return inner_->ReadDevice(name);
  }
  void Reset() { pushes = entries = reads = 0; }
  std::atomic<long> pushes{0}, entries{0}, reads{0};

 private:
  std::shared_ptr<platform::WireGuardControl> inner_;
};

// The tunnel service as it is once the adapter runs: the benchmark brings the device up.
class RunningService : public wgtools::TunnelService {
 public:
  void WriteConfigFile(const models::ClientConfig&) override {}
  Status Start(const Scope&) override {
    running_ = true;
    return Ok();
  }
  Status Stop() override {
    running_ = false;
    return Ok();
  }
  bool IsRunning() override { return running_; }

 private:
  std::atomic<bool> running_{false};
};

// The network namespace and a wireguard-go device in it, which the manager reaches as
// "qntunnel" in a socket folder of the benchmark's own (a link to the device's socket) and
// `wg` under the device's own name. Processes are started without copying the benchmark's
// memory, so no copy-on-write faults land in what is measured.
class Bed {
 public:
  Bed()
      : ns_(qn::testing::UniqueName("qnbench")),
        folder_(fs::temp_directory_path() / qn::testing::UniqueName("qnbench")),
        deviceName_(qn::testing::UniqueName("qnb")) {
    fs::remove_all(folder_);
    fs::create_directories(folder_ / "wg");
  }
  ~Bed() {
    device_.reset();
    std::error_code ec;
    fs::remove_all(folder_, ec);
  }
  bool Ok() const { return ns_.Ok(); }
  std::string SocketFolder() const { return (folder_ / "wg").string(); }
  fs::path File(const std::string& name) const { return folder_ / name; }
  const std::string& DeviceName() const { return deviceName_; }

  // A new device without peers in place of the old one.
  bool FreshDevice() {
    device_.reset();
    device_ = std::make_unique<qn::testing::WireGuardGo>(ns_, deviceName_);
    if (!device_->Ready()) {
      std::fprintf(stderr, "wireguard-go did not open its control socket\n");
      return false;
    }
    fs::path link = folder_ / "wg" / (std::string(wireguard::kDeviceName) + ".sock");
    std::error_code ec;
    fs::remove(link, ec);
    fs::create_symlink(device_->SocketPath(), link, ec);
    return !ec;
  }

  // `wg` on this bed's device; the wall time of the whole run, or -1 when it failed.
  double Wg(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"wg"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto start = Clock::now();
    auto ran = qn::testing::Run(argv);
    double t = msSince(start);
    if (ran.exitCode != 0) {
      std::fprintf(stderr, "wg %s: exit %d: %s\n", args.empty() ? "" : args[0].c_str(), ran.exitCode,
                   ran.err.c_str());
      return -1;
    }
    return t;
  }

  std::shared_ptr<wireguard::Manager> NewManager(CountingLogger& logger,
                                                std::shared_ptr<platform::WireGuardControl> device = nullptr) {
    return std::make_shared<wireguard::Manager>(wireguard::ManagerDeps{
        .logger = &logger,
        .statistics = statistics::New(Control()),
        .device = device ? device : Control(),
        .tunnelService = std::make_shared<RunningService>(),
        .dns = std::make_shared<wireguard::UnmanagedDNS>(),
        .router = std::make_shared<wireguard::UnmanagedRouting>(),
        .newFirewall = {},
        .resolve = {},
        .clock = nullptr,
    });
  }

  // A manager on a new device that runs config; none when that failed.
  std::shared_ptr<wireguard::Manager> RunningManager(CountingLogger& logger, const models::ClientConfig& config,
                                                    std::shared_ptr<platform::WireGuardControl> device = nullptr) {
    if (!FreshDevice()) return nullptr;
    auto manager = NewManager(logger, device ? std::move(device) : Control(true));
    if (auto s = manager->Manage(config); !s.ok()) {
      std::fprintf(stderr, "Manage: %s\n", s.error().Text().c_str());
      return nullptr;
    }
    return manager;
  }

  // patient: a device of 50,000 peers on a busy machine may pause for longer than the
  // manager's limit while it takes them; the rows that start from such a device measure what
  // follows, not that.
  std::shared_ptr<platform::WireGuardControl> Control(bool patient = false) const {
    platform::WireGuardControlOptions options{.socketFolder = SocketFolder()};
    if (patient) options.progressTimeout = std::chrono::minutes(5);
    return platform::NewWireGuardControl(options);
  }

 private:
  qn::testing::NetNs ns_;
  fs::path folder_;
  std::string deviceName_;
  std::unique_ptr<qn::testing::WireGuardGo> device_;
};

// The configuration's peers as `wg setconf` reads them, with what the manager pushes per peer.
void writeSetconf(const fs::path& path, const models::ClientConfig& c) {
  std::ofstream out(path);
  out << "[Interface]\nPrivateKey = " << wgtools::GeneratePrivateKey()->String() << "\nListenPort = 51820\n";
  for (const auto& p : c.Peers) {
    out << "\n[Peer]\nPublicKey = " << p->PubKey << "\nAllowedIPs = " << p->AllowedIps
        << "\nPersistentKeepalive = 5\n";
  }
}

std::vector<int> parseSizes(const std::string& text) {
  std::vector<int> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t comma = text.find(',', pos);
    out.push_back(std::stoi(text.substr(pos, comma - pos)));
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
  return out;
}

struct Sample {
  std::vector<double> project, reference;
  int projectOk = 0, referenceOk = 0;
};

void row(const std::string& measure, const std::string& project, const std::string& reference,
         const std::string& ratio) {
  std::printf("| %-44s | %-24s | %-24s | %-8s |\n", measure.c_str(), project.c_str(), reference.c_str(),
              ratio.c_str());
}

void header(const char* title) {
  std::printf("\n%s\n", title);
  row("measure", "project", "reference", "ratio");
  row(std::string(44, '-'), std::string(24, '-'), std::string(24, '-'), std::string(8, '-'));
}

std::string ratio(double a, double b) { return b > 0 ? fmt::format("{:.2f}", a / b) : "-"; }

// A full push of every peer into a device that has none: the manager's first Manage beside
// `wg setconf` of the same peers.
void fullPush(Bed& bed, const std::vector<int>& sizes, int rounds) {
  header("Full push into a new device (wall time; successes of rounds)");
  for (int n : sizes) {
    auto config = bench::OverlayConfig(n);
    auto file = bed.File("setconf.conf");
    writeSetconf(file, config);
    Sample s;
    for (int r = 0; r < rounds; ++r) {
      auto project = [&] {
        if (!bed.FreshDevice()) return;
        CountingLogger logger;
        auto manager = bed.NewManager(logger);
        auto start = Clock::now();
        Status st = manager->Manage(config);
        double t = msSince(start);
        if (st.ok()) {
          ++s.projectOk;
          s.project.push_back(t);
        } else {
          std::fprintf(stderr, "push of %d peers: %s\n", n, st.error().Text().c_str());
        }
      };
      auto reference = [&] {
        if (!bed.FreshDevice()) return;
        double t = bed.Wg({"setconf", bed.DeviceName(), file.string()});
        if (t >= 0) {
          ++s.referenceOk;
          s.reference.push_back(t);
        }
      };
      if (r % 2 == 0) {
        project();
        reference();
      } else {
        reference();
        project();
      }
    }
    row(fmt::format("{} peers: Manage / wg setconf", n),
        fmt::format("{} ({}/{})", ms(Median(s.project)), s.projectOk, rounds),
        fmt::format("{} ({}/{})", ms(Median(s.reference)), s.referenceOk, rounds),
        ratio(Median(s.project), Median(s.reference)));
  }
}

// One peer's allowed IPs changed among n: the CPU that Manage spends on this thread (the
// device's own work is another process), beside `wg set` of the same change, with what went
// to the device.
void onePeerChanged(Bed& bed, const std::vector<int>& sizes, int iterations) {
  header("One peer changed, Manage (CPU of the manager's thread; wall)");
  std::vector<std::pair<int, double>> cpuBySize;
  for (int n : sizes) {
    CountingLogger logger;
    auto base = bench::OverlayConfig(n);
    auto control = std::make_shared<CountingControl>(bed.Control(true));
    auto manager = bed.RunningManager(logger, base, control);
    if (!manager) return;
    control->Reset();
    std::vector<double> cpu, wall, wgSet;
    int ok = 0;
    for (int i = 0; i < iterations; ++i) {
      std::size_t k = static_cast<std::size_t>((i * 7919) % n);
      auto next = base;
      auto& peer = *next.Peers[k];
      peer.AllowedIps = bench::OverlayPeerAddress(static_cast<int>(k)) + ",10.250." + std::to_string(i % 250) + ".0/24";
      double c0 = threadCpuMs();
      auto start = Clock::now();
      Status st = manager->Manage(next);
      wall.push_back(msSince(start));
      cpu.push_back(threadCpuMs() - c0);
      if (st.ok()) {
        ++ok;
      } else {
        std::fprintf(stderr, "Manage: %s\n", st.error().Text().c_str());
      }
      base = std::move(next);
      // The same kind of change to another peer, through the tool.
      std::size_t j = (k + 1) % static_cast<std::size_t>(n);
      double t = bed.Wg({"set", bed.DeviceName(), "peer", base.Peers[j]->PubKey, "persistent-keepalive", "5",
                         "allowed-ips", bench::OverlayPeerAddress(static_cast<int>(j)) + ",10.251." +
                                            std::to_string(i % 250) + ".0/24"});
      if (t >= 0) wgSet.push_back(t);
    }
    cpuBySize.emplace_back(n, Median(cpu));
    row(fmt::format("{} peers: Manage CPU / wg set wall ({}/{})", n, ok, iterations), ms(Median(cpu)),
        fmt::format("{} ({}/{})", ms(Median(wgSet)), wgSet.size(), iterations), ratio(Median(cpu), Median(wgSet)));
    row(fmt::format("{} peers: Manage wall / wg set wall", n), ms(Median(wall)), ms(Median(wgSet)),
        ratio(Median(wall), Median(wgSet)));
    row(fmt::format("{} peers: per Manage: pushes, entries, reads", n),
        fmt::format("{:.1f}, {:.1f}, {:.1f}", double(control->pushes) / iterations,
                    double(control->entries) / iterations, double(control->reads) / iterations),
        "1, 1, 0", "-");
  }
  for (std::size_t i = 1; i < cpuBySize.size(); ++i) {
    auto [n0, c0] = cpuBySize[0];
    auto [n1, c1] = cpuBySize[i];
    row(fmt::format("CPU growth {} -> {} peers (linear: {:.0f}x)", n0, n1, double(n1) / n0), fmt::format("{:.1f}x", c1 / c0),
        fmt::format("{:.1f}x", double(n1) / n0), ratio(c1 / c0, double(n1) / n0));
  }
}

// The same configuration again among n peers (the control plane answers every poll with
// it): Manage beside `wg syncconf` of the device's own configuration, which is what the tool
// does to bring a device to a configuration it already has.
void noChange(Bed& bed, const std::vector<int>& sizes, int iterations) {
  header("Configuration that changes nothing, Manage (wall; CPU of the manager's thread)");
  for (int n : sizes) {
    CountingLogger logger;
    auto base = bench::OverlayConfig(n);
    auto control = std::make_shared<CountingControl>(bed.Control(true));
    auto manager = bed.RunningManager(logger, base, control);
    if (!manager) return;
    auto file = bed.File("showconf.conf");
    {
      auto shown = qn::testing::Run({"wg", "showconf", bed.DeviceName()});
      if (shown.exitCode != 0) {
        std::fprintf(stderr, "wg showconf: %s\n", shown.err.c_str());
        return;
      }
      std::ofstream(file) << shown.out;
    }
    control->Reset();
    std::vector<double> cpu, wall, sync;
    int ok = 0;
    for (int i = 0; i < iterations; ++i) {
      auto same = base;
      double c0 = threadCpuMs();
      auto start = Clock::now();
      Status st = manager->Manage(same);
      wall.push_back(msSince(start));
      cpu.push_back(threadCpuMs() - c0);
      if (st.ok()) {
        ++ok;
      } else {
        std::fprintf(stderr, "Manage: %s\n", st.error().Text().c_str());
      }
      double t = bed.Wg({"syncconf", bed.DeviceName(), file.string()});
      if (t >= 0) sync.push_back(t);
    }
    row(fmt::format("{} peers: Manage wall / wg syncconf ({}/{})", n, ok, iterations), ms(Median(wall)),
        fmt::format("{} ({}/{})", ms(Median(sync)), sync.size(), iterations), ratio(Median(wall), Median(sync)));
    row(fmt::format("{} peers: Manage CPU", n), ms(Median(cpu)), "", "-");
    row(fmt::format("{} peers: per Manage: pushes, entries, reads", n),
        fmt::format("{:.1f}, {:.1f}, {:.1f}", double(control->pushes) / iterations,
                    double(control->entries) / iterations, double(control->reads) / iterations),
        "", "-");
  }
}

// A whole-device read of n peers (what the monitor and the statistics take): ReadDevice
// beside `wg show dump`, interleaved.
void deviceRead(Bed& bed, const std::vector<int>& sizes, int rounds) {
  header("Whole-device read (wall; successes of rounds)");
  for (int n : sizes) {
    CountingLogger logger;
    auto manager = bed.RunningManager(logger, bench::OverlayConfig(n));
    if (!manager) return;
    auto control = bed.Control();
    Sample s;
    std::vector<double> cpu;
    std::size_t peers = 0;
    for (int r = 0; r < rounds; ++r) {
      auto project = [&] {
        double c0 = threadCpuMs();
        auto start = Clock::now();
        auto dev = control->ReadDevice(wireguard::kDeviceName);
        double t = msSince(start);
        if (dev.ok()) {
          cpu.push_back(threadCpuMs() - c0);
          ++s.projectOk;
          s.project.push_back(t);
          peers = dev->peers.size();
        } else {
          std::fprintf(stderr, "ReadDevice: %s\n", dev.error().Text().c_str());
        }
      };
      auto reference = [&] {
        double t = bed.Wg({"show", bed.DeviceName(), "dump"});
        if (t >= 0) {
          ++s.referenceOk;
          s.reference.push_back(t);
        }
      };
      if (r % 2 == 0) {
        project();
        reference();
      } else {
        reference();
        project();
      }
    }
    row(fmt::format("{} peers: ReadDevice / wg show dump", n),
        fmt::format("{} ({}/{})", ms(Median(s.project)), s.projectOk, rounds),
        fmt::format("{} ({}/{})", ms(Median(s.reference)), s.referenceOk, rounds),
        ratio(Median(s.project), Median(s.reference)));
    row(fmt::format("{} peers: ReadDevice CPU of the reading thread", n), ms(Median(cpu)), "", "-");
    if (peers != static_cast<std::size_t>(n)) row("  peers read", std::to_string(peers), std::to_string(n), "-");
  }
}

// One endpoint moved among n: UpdatePeerAddress beside `wg set` of one peer's endpoint, and
// the whole-device read that every update used to cost.
void oneEndpointMoved(Bed& bed, int n, int iterations) {
  header(fmt::format("One endpoint moved among {} peers, UpdatePeerAddress (wall)", n).c_str());
  CountingLogger logger;
  auto config = bench::OverlayConfig(n);
  auto manager = bed.RunningManager(logger, config);
  if (!manager) return;
  auto control = bed.Control();
  std::vector<double> update, wgSet, read;
  int failures = 0;
  for (int i = 0; i < iterations; ++i) {
    std::size_t k = static_cast<std::size_t>((i * 7919) % n);
    const auto& peer = *config.Peers[k];
    auto address = *ip::Addr::Parse("10.99." + std::to_string(i % 200) + ".1");
    auto start = Clock::now();
    Status st = manager->UpdatePeerAddress(peer.Id, address, static_cast<std::uint16_t>(40000 + i), 3);
    update.push_back(msSince(start));
    if (!st.ok()) {
      ++failures;
      std::fprintf(stderr, "UpdatePeerAddress: %s\n", st.error().Text().c_str());
    }
    std::size_t j = (k + 1) % static_cast<std::size_t>(n);
    const auto& other = *config.Peers[j];
    double t = bed.Wg({"set", bed.DeviceName(), "peer", other.PubKey, "endpoint",
                       fmt::format("10.98.{}.1:{}", i % 200, 40000 + i), "persistent-keepalive", "5",
                       "allowed-ips", other.AllowedIps});
    if (t >= 0) wgSet.push_back(t);
    if (i % 5 == 0) {
      auto rs = Clock::now();
      auto dev = control->ReadDevice(wireguard::kDeviceName);
      if (dev.ok()) read.push_back(msSince(rs));
    }
  }
  row("UpdatePeerAddress / wg set of one peer", ms(Median(update)), ms(Median(wgSet)),
      ratio(Median(update), Median(wgSet)));
  row("whole-device read (for comparison)", ms(Median(read)), ms(Median(wgSet)), ratio(Median(read), Median(wgSet)));
  if (failures) row("failed updates", std::to_string(failures), "", "");
}

// Monitor passes over n peers, each of which has an endpoint, while another task keeps asking
// for the main lock (as the broker and relay tasks do): the longest it waited beside one
// whole-device read, and the lines each pass wrote.
void monitorPasses(Bed& bed, int n, int passes) {
  header(fmt::format("Monitor over {} peers with endpoints, no traffic", n).c_str());
  CountingLogger logger;
  auto config = bench::OverlayConfig(n);
  auto manager = bed.RunningManager(logger, config);
  if (!manager) return;
  for (int i = 0; i < n; ++i) {
    const auto& peer = *config.Peers[static_cast<std::size_t>(i)];
    auto address = *ip::Addr::Parse(fmt::format("10.{}.{}.{}", 100 + i / 65536, i / 256 % 256, i % 256));
    (void)manager->UpdatePeerAddress(peer.Id, address, 51820, 3);
  }
  auto control = bed.Control();
  std::vector<double> passTimes, worstWait, reads;
  std::vector<long> lines;
  for (int pass = 0; pass < passes; ++pass) {
    auto rs = Clock::now();
    if (control->ReadDevice(wireguard::kDeviceName).ok()) reads.push_back(msSince(rs));
    std::atomic<bool> done{false};
    double worst = 0;
    std::thread asker([&] {
      while (!done.load()) {
        auto start = Clock::now();
        (void)manager->DidPeerAddressesChange();
        worst = std::max(worst, msSince(start));
        std::this_thread::sleep_for(100us);
      }
    });
    long before = logger.infos.load();
    auto start = Clock::now();
    manager->Monitor();
    passTimes.push_back(msSince(start));
    done = true;
    asker.join();
    lines.push_back(logger.infos.load() - before);
    worstWait.push_back(worst);
  }
  row("longest wait for the main lock / device read", ms(Median(worstWait)), ms(Median(reads)),
      ratio(Median(worstWait), Median(reads)));
  row("Monitor pass wall / device read", ms(Median(passTimes)), ms(Median(reads)),
      ratio(Median(passTimes), Median(reads)));
  std::string perPass;
  for (long l : lines) perPass += (perPass.empty() ? "" : ", ") + std::to_string(l);
  row("info lines per pass (pass 1, 2, ...) / peers", perPass, std::to_string(n), "-");
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> sizes = {10000, 20000, 50000};
  std::vector<int> scaleSizes = {10000, 50000};
  int rounds = 3;
  std::string rows = "push,changed,nochange,read,endpoint,monitor";
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--sizes=", 0) == 0) {
      sizes = parseSizes(a.substr(8));
    } else if (a.rfind("--scale-sizes=", 0) == 0) {
      scaleSizes = parseSizes(a.substr(14));
    } else if (a.rfind("--rounds=", 0) == 0) {
      rounds = std::max(1, std::stoi(a.substr(9)));
    } else if (a.rfind("--rows=", 0) == 0) {
      rows = a.substr(7);
    } else {
      std::fprintf(stderr,
                   "usage: %s [--sizes=10000,20000,50000] [--scale-sizes=10000,50000] [--rounds=3]\n"
                   "          [--rows=push,changed,nochange,read,endpoint,monitor]\n",
                   argv[0]);
      return 2;
    }
  }
  auto wanted = [&](const char* name) { return rows.find(name) != std::string::npos; };
  std::string why = qn::testing::RealDeviceUnavailableReason();
  if (!why.empty()) {
    std::fprintf(stderr, "tunnel_bench: %s\n", why.c_str());
    return 1;
  }
  Bed bed;
  if (!bed.Ok()) {
    std::fprintf(stderr, "tunnel_bench: cannot make the network namespace\n");
    return 1;
  }
  if (wanted("push")) fullPush(bed, sizes, rounds);
  if (wanted("changed")) onePeerChanged(bed, scaleSizes, 15);
  if (wanted("nochange")) noChange(bed, scaleSizes, 9);
  if (wanted("read")) deviceRead(bed, scaleSizes, std::max(rounds, 5));
  if (wanted("endpoint")) oneEndpointMoved(bed, 10000, 30);
  if (wanted("monitor")) monitorPasses(bed, 10000, 3);
  return 0;
}
