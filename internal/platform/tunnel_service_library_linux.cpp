// On Linux the tunnel is a wireguard-go device run as a child in the foreground: its end
// takes the device away. Address, MTU and link state are set with `ip`, from argument
// vectors, never through a shell.
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sched.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "internal/platform/ip_helper.h"
#include "internal/platform/registry.h"
#include "internal/platform/ring_log.h"
#include "internal/platform/service_dispatcher.h"
#include "internal/platform/tunnel_service_library.h"
#include "internal/util/ipc/scope.h"

extern char** environ;

namespace qn::platform {
namespace {

using namespace std::chrono_literals;

Result<std::string> lookPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
  while (true) {
    std::size_t colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    if (!dir.empty()) {
      std::string full = dir + "/" + name;
      if (::access(full.c_str(), X_OK) == 0) return full;
    }
    if (colon == std::string_view::npos) break;
    rest = rest.substr(colon + 1);
  }
  return Error(fmt::format("{}: executable file not found in $PATH", name), ErrorKind::kNotFound);
}

// Runs a program to its end with its output discarded; a non-zero exit is an error.
Status runProgram(const std::vector<std::string>& argv) {
  auto program = lookPath(argv[0]);
  if (!program.ok()) return program.error();
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) return Error::FromErrno("fork", errno);
  if (pid == 0) {
    int devnull = ::open("/dev/null", O_RDWR);
    if (devnull >= 0) {
      ::dup2(devnull, 0);
      ::dup2(devnull, 1);
    }
    ::execve(program->c_str(), args.data(), environ);
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::string cmd;
    for (const auto& a : argv) cmd += (cmd.empty() ? "" : " ") + a;
    return Error(fmt::format("{} failed with status {}", cmd,
                             WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status)),
                 ErrorKind::kIo);
  }
  return Ok();
}

constexpr const char* kNetworkProfiles = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\NetworkList\\Profiles";

// The TCP/IP parameters key that Windows keeps for every adapter, named by the adapter's GUID
// in the form the manager opens it by.
Result<std::string> adapterTcpipKey(const std::string& name) {
  auto table = GetInterfaceTable();
  if (!table) return table.error();
  for (const auto& row : *table) {
    if (row.Alias != name) continue;
    auto guid = InterfaceLuidToGuid(row.Luid);
    if (!guid) return guid.error();
    std::string key = "SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces\\{";
    for (std::size_t i = 0; i < guid->size(); ++i) {
      if (i == 4 || i == 6 || i == 8 || i == 10) key += '-';
      key += fmt::format("{:02X}", (*guid)[i]);
    }
    return key + "}";
  }
  return Error(fmt::format("no interface with name {} found", name), ErrorKind::kNotFound);
}

// Carries the device's output into the ring log, one line a record, until the device (and
// whatever shares its output) has ended. A failing write is told once, and the lines it
// cost are counted.
void pumpLines(int fd, std::shared_ptr<RingLog> ring, std::string name) {
  std::string line;
  std::uint64_t lost = 0;
  auto put = [&] {
    auto written = ring->Append(std::chrono::system_clock::now(), RingLogLevel::kInfo, line);
    if (!written && lost++ == 0) {
      std::fprintf(stderr, "tunnel %s: log: %s\n", name.c_str(), written.error().Text().c_str());
    }
    line.clear();
  };
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (char c : std::string_view(buf, static_cast<std::size_t>(n))) {
      if (c == '\n') {
        put();
      } else if (line.size() <= kRingLogMaxText) {
        // One byte past what a record keeps, so that the ring cuts at a character boundary.
        line += c;
      }
    }
  }
  if (!line.empty()) put();
  if (lost > 0) std::fprintf(stderr, "tunnel %s: log: %llu lines lost\n", name.c_str(), static_cast<unsigned long long>(lost));
  ::close(fd);
}

class WireGuardGoTunnel : public RunningTunnel {
 public:
  WireGuardGoTunnel(std::string name, pid_t pid, std::thread pump)
      : name_(std::move(name)), pid_(pid), pump_(std::move(pump)) {}
  ~WireGuardGoTunnel() override { Stop(); }

  // The stand-in machine keeps the adapter's key while the device lives; its GUID follows the
  // interface index, so a key left behind would be one more for every restart.
  Status MakeAdapterKey() {
    auto key = adapterTcpipKey(name_);
    if (!key) return key.error();
    if (auto made = registry_.CreateKey(*key); !made) return made.error();
    // The network list that Windows keeps on every machine, where the manager looks for the
    // adapter's profile; the stand-in's hive starts without it.
    if (auto made = registry_.CreateKey(kNetworkProfiles); !made) return made.error();
    std::lock_guard lock(mu_);
    adapterKey_ = *key;
    return Ok();
  }

  void Stop() override {
    std::lock_guard lock(mu_);
    if (!adapterKey_.empty()) {
      (void)registry_.DeleteKey(std::exchange(adapterKey_, {}));
    }
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      // wireguard-go removes its device on the way out; give it a moment, then insist.
      bool reaped = false;
      for (int i = 0; i < 300 && !reaped; ++i) {
        reaped = reapLocked(WNOHANG);
        if (!reaped) std::this_thread::sleep_for(10ms);
      }
      if (!reaped) {
        ::kill(pid_, SIGKILL);
        reapLocked(0);
      }
    }
    // The device's output ends with it.
    if (pump_.joinable()) pump_.join();
  }

  bool Alive() override {
    std::lock_guard lock(mu_);
    return pid_ > 0 && !reapLocked(WNOHANG);
  }

 private:
  // True once the child has been reaped.
  bool reapLocked(int flags) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, flags);
    if (r == pid_ || (r < 0 && errno == ECHILD)) {
      pid_ = -1;
      return true;
    }
    return false;
  }

  std::string name_;
  Registry registry_ = LocalMachine();
  std::mutex mu_;
  pid_t pid_;
  std::thread pump_;        // carries the device's output into its log
  std::string adapterKey_;  // made by MakeAdapterKey, removed by Stop
};

}  // namespace

std::string TunnelServiceProgramName() { return "qnTunnelService"; }

std::string TunnelConfigPath(const std::string& installFolder, const std::string& fileName) {
  // The folder ends with a separator already; a second one does no harm.
  return installFolder + "/" + fileName;
}

Result<std::unique_ptr<RunningTunnel>> StartTunnel(const std::string& name,
                                                    const TunnelInterfaceConfig& config,
                                                    const TunnelStartOptions& options) {
  auto program = lookPath("wireguard-go");
  if (!program.ok()) return program.error();
  std::string socketPath = options.socketFolder + "/" + name + ".sock";
  // A socket folder other than the one wireguard-go knows is mounted over it in a mount
  // namespace of the child's own, so each stand-in host keeps its sockets apart.
  bool ownFolder = options.socketFolder != "/var/run/wireguard";
  if (ownFolder) {
    std::error_code ec;
    std::filesystem::create_directories(options.socketFolder, ec);
    if (ec) {
      return Error(fmt::format("create socket folder {}: {}", options.socketFolder, ec.message()),
                   ErrorKind::kIo);
    }
  }
  // A device left by a killed service watches its socket and ends when it goes.
  std::error_code ec;
  std::filesystem::remove(socketPath, ec);

  std::string folder = options.socketFolder;
  std::vector<std::string> argv = {*program, "-f", name};
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  // The device's output goes through a pipe into the ring log; without a log the device
  // runs all the same.
  std::shared_ptr<RingLog> ring;
  if (!options.logFile.empty()) {
    auto opened = RingLog::Open(options.logFile);
    if (!opened) {
      std::fprintf(stderr, "tunnel %s: log: %s\n", name.c_str(), opened.error().Text().c_str());
    } else {
      if (!(*opened)->ResetReason().empty()) {
        std::fprintf(stderr, "tunnel %s: log %s started afresh: %s\n", name.c_str(), options.logFile.c_str(),
                     (*opened)->ResetReason().c_str());
      }
      ring = std::move(*opened);
    }
  }
  int logPipe[2] = {-1, -1};
  if (ring && ::pipe2(logPipe, O_CLOEXEC) != 0) {
    std::fprintf(stderr, "tunnel %s: log: pipe: %s\n", name.c_str(), std::strerror(errno));
    logPipe[0] = logPipe[1] = -1;
    ring.reset();
  }
  int logFd = logPipe[1];
  pid_t pid = ::fork();
  if (pid < 0) {
    int err = errno;
    if (logFd >= 0) {
      ::close(logPipe[0]);
      ::close(logFd);
    }
    return Error::FromErrno("fork", err);
  }
  if (pid == 0) {
    int devnull = ::open("/dev/null", O_RDWR);
    if (devnull >= 0) {
      ::dup2(devnull, 0);
      ::dup2(logFd >= 0 ? logFd : devnull, 1);
      if (logFd >= 0) ::dup2(logFd, 2);
    }
    if (ownFolder) {
      if (::unshare(CLONE_NEWNS) != 0) ::_exit(120);
      if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(121);
      ::mkdir("/run/wireguard", 0755);
      if (::mount(folder.c_str(), "/var/run/wireguard", nullptr, MS_BIND, nullptr) != 0) ::_exit(122);
    }
    ::execve(args[0], args.data(), environ);
    ::_exit(127);
  }
  std::thread pump;
  if (logFd >= 0) {
    ::close(logFd);
    pump = std::thread(pumpLines, logPipe[0], std::move(ring), name);
  }
  auto tunnel = std::make_unique<WireGuardGoTunnel>(name, pid, std::move(pump));

  auto deadline = std::chrono::steady_clock::now() + options.socketWait;
  while (!std::filesystem::exists(socketPath)) {
    if (!tunnel->Alive()) {
      return Error(fmt::format("wireguard-go for {} ended before its control socket appeared", name),
                   ErrorKind::kIo);
    }
    if (std::chrono::steady_clock::now() > deadline) {
      return Error(fmt::format("wireguard-go for {}: no control socket at {}", name, socketPath),
                   ErrorKind::kDeadlineExceeded);
    }
    std::this_thread::sleep_for(10ms);
  }

  auto control = NewWireGuardControl({.socketFolder = options.socketFolder});
  if (auto s = control->ConfigureDevice(name, WgDeviceConfig{.privateKey = config.privateKey,
                                                             .listenPort = config.listenPort});
      !s.ok()) {
    return s.error();
  }
  for (const auto& a : config.addresses) {
    std::string family = a.addr.Is4() ? "-4" : "-6";
    if (auto s = runProgram({"ip", family, "address", "add", a.String(), "dev", name}); !s.ok()) {
      return s.error();
    }
  }
  if (config.mtu > 0) {
    if (auto s = runProgram({"ip", "link", "set", "dev", name, "mtu", std::to_string(config.mtu)});
        !s.ok()) {
      return s.error();
    }
  }
  if (auto s = runProgram({"ip", "link", "set", "dev", name, "up"}); !s.ok()) return s.error();
  if (auto s = tunnel->MakeAdapterKey(); !s.ok()) {
    return Error(fmt::format("TCP/IP key of adapter {}: {}", name, s.error().Text()), s.error().kind());
  }
  return std::unique_ptr<RunningTunnel>(std::move(tunnel));
}

}  // namespace qn::platform
