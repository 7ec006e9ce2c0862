/*
 * Runs commands with their output captured, builds network namespaces and veth links between them,
 * starts wireguard-go inside a namespace, and drives a child program over pipes with its own root
 * and socket folder. Run is the base: RunIn, RealDeviceUnavailableReason, NetNs, LinkVeth and
 * KillProcessesIn all call it and judge success by exit code. InNetns and RunInNetns switch the
 * network namespace of a single thread, so sockets or a device made there belong to the namespace.
 * HostProcess owns a NetNs and writes a ConfigPath key under its root. Launch starts the program,
 * Ask exchanges one line per command, and Stop, which the destructor also calls, ends the program
 * and then clears the namespace's processes.
 */
#include "tests/wireguard/netns_fixture.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

// The process environment, handed unchanged to children by Run and WireGuardGo and copied as the
// base for HostProcess::Launch.
extern char** environ;

namespace qn::testing {
namespace {

// Reads until end of file or a read error; on an error it returns what was read so far, which is
// empty if the first read fails.
std::string readAll(int fd) {
  std::string s;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<std::size_t>(n));
  return s;
}

// The port the device's sockets are bound to, 0 while it is not up (or not answering). The
// program reports itself up a moment after its control socket appears; a listen port set
// before that is taken without a bind, so nothing could refuse it.
unsigned boundPort(const std::string& socketPath) {
  // Any failure to create, connect, write or read leaves answer empty, which reads as port 0
  // below.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // addr{} zeroed the buffer and at most size-1 bytes are copied, so a path that is too long is
  // cut short but stays terminated.
  std::strncpy(addr.sun_path, socketPath.c_str(), sizeof addr.sun_path - 1);
  std::string answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::write(fd, "get=1\n\n", 7) == 7) {
    char buf[4096];
    ssize_t n;
    // The reply ends with a blank line, so reading stops there instead of waiting for the other
    // side to close.
    while (answer.find("\n\n") == std::string::npos && (n = ::read(fd, buf, sizeof buf)) > 0) {
      answer.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  auto at = answer.find("listen_port=");
  // 12 is the length of "listen_port=", and atoi reads the digits that follow:
  // "listen_port=51820\n" gives 51820, and a reported port of 0 counts as not up.
  return at == std::string::npos ? 0 : static_cast<unsigned>(std::atoi(answer.c_str() + at + 12));
}

}  // namespace

// Output goes to temporary files rather than pipes, so a child that writes a lot never blocks
// while this waits for it; stdin is /dev/null. If the spawn fails, exitCode keeps Ran's default
// and out and err stay empty.
Ran Run(const std::vector<std::string>& argv) {
  Ran r;
  char outTmpl[] = "/tmp/qnrunoutXXXXXX";
  char errTmpl[] = "/tmp/qnrunerrXXXXXX";
  int outFd = ::mkstemp(outTmpl);
  int errFd = ::mkstemp(errTmpl);
  ::unlink(outTmpl);
  ::unlink(errTmpl);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, outFd, 1);
  posix_spawn_file_actions_adddup2(&fa, errFd, 2);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc == 0) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child ended by a signal is reported shell style, so SIGKILL (9) becomes 137.
    r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  ::lseek(outFd, 0, SEEK_SET);
  ::lseek(errFd, 0, SEEK_SET);
  r.out = readAll(outFd);
  r.err = readAll(errFd);
  ::close(outFd);
  ::close(errFd);
  return r;
}

// Prefixes "ip netns exec <netns>", so argv runs inside that namespace; the exit code is the
// command's unless ip itself fails.
Ran RunIn(const std::string& netns, const std::vector<std::string>& argv) {
  std::vector<std::string> full = {"ip", "netns", "exec", netns};
  full.insert(full.end(), argv.begin(), argv.end());
  return Run(full);
}

// Empty when everything is present; otherwise the reason for the first missing piece, checked in
// the order root, tun device, wireguard-go, iproute2, wireguard-tools.
std::string RealDeviceUnavailableReason() {
  if (::geteuid() != 0) return "needs root to make network namespaces and tunnel devices";
  if (::access("/dev/net/tun", R_OK | W_OK) != 0) return "needs /dev/net/tun";
  if (Run({"wireguard-go", "--version"}).exitCode != 0) return "needs wireguard-go";
  if (Run({"ip", "-V"}).exitCode != 0) return "needs iproute2";
  if (Run({"wg", "--version"}).exitCode != 0) return "needs wireguard-tools";
  return "";
}

NetNs::NetNs(std::string name) : name_(std::move(name)) {
  Run({"ip", "netns", "del", name_});  // left over from a killed run
  // Loopback is raised so that local addresses answer inside the new namespace; ok_ needs both
  // steps.
  ok_ = Run({"ip", "netns", "add", name_}).exitCode == 0 &&
        RunIn(name_, {"ip", "link", "set", "lo", "up"}).exitCode == 0;
}

// Deletes the namespace whether or not construction succeeded.
NetNs::~NetNs() { Run({"ip", "netns", "del", name_}); }

// Runs wireguard-go in the foreground (-f) under ip netns exec, so its device appears in ns, with
// output discarded; pid_ is the spawned ip process.
WireGuardGo::WireGuardGo(const NetNs& ns, std::string name) : name_(std::move(name)) {
  std::vector<std::string> argv = {"ip", "netns", "exec", ns.Name(), "wireguard-go", "-f", name_};
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawnp(&pid, "ip", &fa, nullptr, args.data(), environ) == 0) pid_ = pid;
  posix_spawn_file_actions_destroy(&fa);
  // Waits for the program to come up, not for a schedule: a minute only catches a hang.
  for (int i = 0; i < 6000 && pid_ > 0 && boundPort(SocketPath()) == 0; ++i) {
    // WNOHANG reaps a child that died during startup, and pid_ = -1 keeps the destructor from
    // signalling it.
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      break;
    }
    ::usleep(10000);
  }
  // One final check, so ready_ needs a tracked process and a nonzero port even when the loop ran
  // out.
  ready_ = pid_ > 0 && boundPort(SocketPath()) != 0;
}

// The blocking waitpid reaps the child so that it does not outlive the object.
WireGuardGo::~WireGuardGo() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
}

// The socket is named after the interface name given to wireguard-go, in the fixed default folder.
std::string WireGuardGo::SocketPath() const { return "/var/run/wireguard/" + name_ + ".sock"; }

// Creates a veth pair with one end already in each namespace, then addresses and raises both ends.
// The && chain stops at the first failing step, and steps done before it are not undone.
bool LinkVeth(const NetNs& a, const std::string& addrA, const NetNs& b, const std::string& addrB,
              const std::string& prefix) {
  // The pid suffix keeps parallel test processes apart: prefix "qnv" in process 4242 gives
  // "qnva4242" and "qnvb4242", which must stay within Linux's 15-character interface name limit.
  std::string ea = UniqueName(prefix + "a"), eb = UniqueName(prefix + "b");
  return Run({"ip", "link", "add", ea, "netns", a.Name(), "type", "veth", "peer", "name", eb,
              "netns", b.Name()}).exitCode == 0 &&
         RunIn(a.Name(), {"ip", "addr", "add", addrA, "dev", ea}).exitCode == 0 &&
         RunIn(b.Name(), {"ip", "addr", "add", addrB, "dev", eb}).exitCode == 0 &&
         RunIn(a.Name(), {"ip", "link", "set", ea, "up"}).exitCode == 0 &&
         RunIn(b.Name(), {"ip", "link", "set", eb, "up"}).exitCode == 0;
}

// Unique across processes only: the same stem twice in one process gives the same name.
std::string UniqueName(const std::string& stem) { return stem + std::to_string(::getpid()); }

}  // namespace qn::testing

#include <signal.h>
#include <sched.h>
#include <sys/mount.h>

#include <thread>

namespace qn::testing {

// Forks a child that gets a private mount namespace, bind-mounts folder over /var/run/wireguard so
// that a tool looking there finds this host's sockets, then execs argv. Only stdout is captured.
// Exit codes 120, 121 and 122 name the failed setup step, and 127 a failed exec.
Ran RunWithSocketFolder(const std::string& folder, const std::vector<std::string>& argv) {
  Ran r;
  char outTmpl[] = "/tmp/qnrunoutXXXXXX";
  int outFd = ::mkstemp(outTmpl);
  ::unlink(outTmpl);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(outFd, 1);
    if (::unshare(CLONE_NEWNS) != 0) ::_exit(120);
    // Making / recursively private first keeps the bind mount below from propagating back into the
    // parent's mounts.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(121);
    if (::mount(folder.c_str(), "/var/run/wireguard", nullptr, MS_BIND, nullptr) != 0) ::_exit(122);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  ::lseek(outFd, 0, SEEK_SET);
  r.out = readAll(outFd);
  ::close(outFd);
  return r;
}

// fn runs on a fresh thread that joins the namespace and mounts its own sysfs, leaving the
// caller's thread untouched. If any setup step fails, fn is not called and the result is false;
// the result is true once fn has run.
bool RunInNetns(const std::string& netns, const std::function<void()>& fn) {
  bool entered = false;
  std::thread([&] {
    int nsFd = ::open(("/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
    if (nsFd < 0) return;
    // A mount namespace of this thread alone, so that its /sys can show the namespace's
    // devices without touching anyone else's.
    bool ok = ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_SLAVE | MS_REC, nullptr) == 0 &&
              ::setns(nsFd, CLONE_NEWNET) == 0 && ::umount2("/sys", MNT_DETACH) == 0 &&
              ::mount(netns.c_str(), "/sys", "sysfs", 0, nullptr) == 0;
    ::close(nsFd);
    if (!ok) return;
    entered = true;
    fn();
  }).join();
  return entered;
}

// SIGKILLs every pid that ip reports in the namespace; empty output does nothing.
void KillProcessesIn(const std::string& netns) {
  auto pids = Run({"ip", "netns", "pids", netns});
  std::istringstream in(pids.out);
  for (int pid; in >> pid;) ::kill(pid, SIGKILL);
}

}  // namespace qn::testing

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <thread>

namespace qn::testing {

// The socket is bound inside netns and stays in it after InNetns switches back. Port 0 lets the
// kernel choose. Returns -1 on failure; on success the caller owns the descriptor.
int UdpSocketIn(const std::string& netns, const std::string& address, std::uint16_t port) {
  int result = -1;
  InNetns(netns, [&] {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    ::inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
      result = fd;
    } else if (fd >= 0) {
      ::close(fd);
    }
  });
  return result;
}

// Each attempt sends a fresh numbered payload, then reads `to` until that payload arrives or 2 s
// pass without data. Datagrams from earlier attempts are read and dropped, so a false result costs
// at least tries × 2 s.
bool DatagramArrives(int from, int to, const std::string& address, std::uint16_t port, int tries) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  ::inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
  // Shared across calls, so payloads also differ from one call to the next.
  static int counter = 0;
  // Sent again while it does not arrive: the first datagram may wait for the handshake.
  for (int attempt = 0; attempt < tries; ++attempt) {
    std::string payload = "qn-datagram-" + std::to_string(++counter);
    ::sendto(from, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    for (;;) {
      pollfd p{to, POLLIN, 0};
      if (::poll(&p, 1, 2000) <= 0) break;
      char buf[256];
      ssize_t n = ::recv(to, buf, sizeof buf, 0);
      if (n > 0 && std::string(buf, static_cast<std::size_t>(n)) == payload) return true;
    }
  }
  return false;
}

}  // namespace qn::testing

#include "internal/platform/registry.h"

namespace qn::testing {

// Switches only the calling thread and then switches it back. The result is false if either open
// or the first switch fails, in which case fn is not run, or if the switch back fails.
bool InNetns(const std::string& netns, const std::function<void()>& fn) {
  int own = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  int target = ::open(("/var/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
  bool ok = own >= 0 && target >= 0 && ::setns(target, CLONE_NEWNET) == 0;
  if (ok) {
    fn();
    ok = ::setns(own, CLONE_NEWNET) == 0;
  }
  if (own >= 0) ::close(own);
  if (target >= 0) ::close(target);
  return ok;
}

// The namespace name gets the pid suffix. The directory is base/stem, with install and wg folders,
// and ConfigPath (with a trailing slash) is written to the registry rooted there. ok_ needs all
// three.
HostProcess::HostProcess(const std::string& stem, const std::filesystem::path& base) : ns_(UniqueName(stem)) {
  root_ = base / stem;
  std::filesystem::create_directories(root_ / "install");
  std::filesystem::create_directories(root_ / "wg");
  auto key = platform::LocalMachineAt(root_).CreateKey("SOFTWARE\\Quenloft");
  ok_ = ns_.Ok() && key.ok() && key->SetStringValue("ConfigPath", (root_ / "install").string() + "/").ok();
}

HostProcess::~HostProcess() { Stop(); }

// The pipes are close-on-exec; the dup2 actions give the child copies on 0 and 1 without that
// flag, so only those reach it. The child gets the caller's environment plus this host's root and
// socket folder.
bool HostProcess::Launch(const std::string& program) {
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return false;
  std::vector<std::string> argv = {"ip", "netns", "exec", ns_.Name(), program};
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  env.push_back("QN_PLATFORM_ROOT=" + root_.string());
  env.push_back("QN_WIREGUARD_SOCKET_DIR=" + (root_ / "wg").string());
  std::vector<char*> args, envp;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, "ip", &fa, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  pid_ = pid;
  ::close(in[0]);
  ::close(out[1]);
  toHost_ = ::fdopen(in[1], "w");
  fromHost_ = ::fdopen(out[0], "r");
  return rc == 0;
}

// Writes one line and reads one line back. fgets may split a line longer than the buffer, and the
// loop joins the pieces until a newline arrives. End of file before any text gives "error host
// ended", and a host that never answers blocks here.
std::string HostProcess::Ask(const std::string& line) {
  if (!toHost_) return "error not launched";
  std::fprintf(toHost_, "%s\n", line.c_str());
  std::fflush(toHost_);
  std::string answer;
  char buf[4096];
  while (std::fgets(buf, sizeof buf, fromHost_)) {
    answer += buf;
    if (!answer.empty() && answer.back() == '\n') break;
  }
  if (answer.empty()) return "error host ended";
  while (!answer.empty() && answer.back() == '\n') answer.pop_back();
  return answer;
}

// wg runs with root_/wg mounted as its socket folder, so it reaches this host's device; only
// stdout is returned, which is empty on failure.
std::string HostProcess::WgDump() {
  return RunWithSocketFolder((root_ / "wg").string(), {"wg", "show", "qntunnel", "dump"}).out;
}

// Sends shutdown unless MarkStopped was called, closes both pipes so that the host sees end of
// file, and reaps it. Then it kills whatever remains in the namespace. A second call skips the
// pipe part because pid_ is -1, and only repeats the kill sweep.
void HostProcess::Stop() {
  if (pid_ > 0) {
    if (!stopped_) Ask("shutdown");
    std::fclose(toHost_);
    std::fclose(fromHost_);
    toHost_ = fromHost_ = nullptr;
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  KillProcessesIn(ns_.Name());
}

}  // namespace qn::testing
