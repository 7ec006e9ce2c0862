/*
 * Builds a network lab out of Linux network namespaces for end-to-end tests of two hosts: an
 * "internet" namespace holds the control plane, broker and relay fakes on loopback addresses, and
 * each host gets a router namespace doing NAT through nftables plus its own host namespace behind
 * it. Lab::Create removes leftovers of dead runs, then build wires the namespaces, starts the
 * fakes inside the internet namespace and writes each host's folder, registry values and config;
 * StartAgents then installs and starts the service on each host. Host::Spawn runs programs inside
 * a host's namespace with its folders bind-mounted over fixed system paths. InfoWatcher reads JSON
 * records from the service's info pipe on a background thread so tests can wait on them. Faults
 * such as a control-plane outage or dropped UDP are switched on and off by replacing named
 * nftables tables.
 */
#include "tests/lab/lab.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "internal/client/ipc/pipes.h"
#include "internal/platform/named_pipe.h"
#include "internal/platform/host_facts.h"
#include "internal/platform/registry.h"
#include "internal/util/types/uuid.h"

extern char** environ;

namespace qn::lab {

namespace fs = std::filesystem;
using testing::NetNs;
using testing::Ran;

namespace {

// Prefix of every namespace, nftables table and temporary folder of a run; followed by the process
// id it lets RemoveLeftovers tell which run a name belongs to.
constexpr const char* kKind = "qlab";
// Added as a /32 on the internet namespace's loopback, as are the broker and relay addresses, so
// all fakes share one namespace yet each has its own address.
constexpr const char* kControlPlaneAddress = "198.18.0.10";
// The broker listens on the first and probes on both.
constexpr const char* kBrokerAddresses[] = {"198.18.0.20", "198.18.0.21"};
// Two relays, so that one can take over from the other.
constexpr const char* kRelayAddresses[] = {"198.18.0.30", "198.18.0.31"};
// The fixed folders of the Linux stand-ins, as the programs know them.
constexpr const char* kMachineRoot = "/var/lib/quenloft-platform";
constexpr const char* kWireGuardFolder = "/run/wireguard";
// Host::InstallFolder and program() build the service's path from this, so a child sees the host's
// own install folder there through the bind mount made in Spawn.
constexpr const char* kInstallFolder = "/opt/quenloft";

// A name for a temporary file of this run.
std::string scratchName(std::string_view stem) {
  // The counter is process-wide and atomic, so concurrent callers get distinct names; the pid
  // keeps runs apart, e.g. pid 4242, stem "nft", third call gives "qlab4242-nft-3".
  static std::atomic<int> counter{0};
  return fmt::format("{}{}-{}-{}", kKind, ::getpid(), stem, ++counter);
}

// Exit code 0 is success; anything else becomes an error carrying the description, the code and
// the command's stdout followed by its stderr.
Status ran(const Ran& r, std::string_view what) {
  if (r.exitCode == 0) return Ok();
  return Error(fmt::format("{} failed ({}): {}{}", what, r.exitCode, r.out, r.err));
}

// With -n the ip command acts on the named namespace; the description joins the whole argv with
// spaces, e.g. "ip -n ns link set x up", for the error message.
Status ip(const std::string& netns, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"ip", "-n", netns};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string what;
  for (const auto& a : argv) what += (what.empty() ? "" : " ") + a;
  return ran(testing::Run(argv), what);
}

// The script goes through a uniquely named temp file loaded with nft -f inside the namespace, so
// it applies as one nft transaction; the file is removed whether nft succeeded or not.
Status nft(const std::string& netns, const std::string& script) {
  fs::path file = fs::temp_directory_path() / (scratchName("nft") + ".nft");
  std::ofstream(file) << script;
  auto r = testing::RunIn(netns, {"nft", "-f", file.string()});
  fs::remove(file);
  return ran(r, "nft in " + netns);
}

// Replaces a table in one transaction (the old one goes and the new one comes at once);
// an empty body only removes it.
Status replaceTable(const std::string& netns, const std::string& table, const std::string& body) {
  // Declaring the table first makes the delete succeed even when the table does not exist yet, so
  // one script serves both first creation and replacement.
  std::string script = fmt::format("table ip {0}\ndelete table ip {0}\n", table);
  // Braces are doubled for fmt; the body must end its own lines, since only the closing brace is
  // added here.
  if (!body.empty()) script += fmt::format("table ip {} {{\n{}}}\n", table, body);
  return nft(netns, script);
}

// Resolves a program name through PATH, because execve does not search it; a name with a slash is
// taken as is.
std::string lookPath(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  // With PATH unset, a default list of system folders is searched.
  std::istringstream dirs(path ? path : "/usr/sbin:/usr/bin:/sbin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    std::string full = dir + "/" + name;
    if (::access(full.c_str(), X_OK) == 0) return full;
  }
  // With no executable found the bare name comes back, and execve in the child then fails, so it
  // exits with 127.
  return name;
}

// The processes of a network namespace.
std::vector<int> pidsIn(const std::string& netns) {
  std::vector<int> pids;
  // Each whitespace-separated number in the output is a pid; an unknown namespace yields no
  // numbers and so an empty list.
  std::istringstream in(testing::Run({"ip", "netns", "pids", netns}).out);
  for (int pid; in >> pid;) pids.push_back(pid);
  return pids;
}

// Arguments in /proc/<pid>/cmdline are NUL-separated; a process that has exited, or one with no
// arguments, gives an empty vector.
std::vector<std::string> cmdline(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
  std::vector<std::string> args;
  for (std::string a; std::getline(in, a, '\0');) args.push_back(a);
  return args;
}

// Signal 0 only checks existence; EPERM means the process exists but may not be signalled, so it
// counts as alive.
bool processAlive(int pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

// Gives the whole file as a string, or an empty string if it cannot be opened.
std::string readFile(const fs::path& p) {
  std::ifstream in(p);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace

// Names used in narration and by ParseNat; the trailing "?" covers a value outside the three
// kinds.
std::string_view NatName(Nat nat) {
  switch (nat) {
    case Nat::kCone: return "cone";
    case Nat::kSymmetric: return "symmetric";
    case Nat::kUdpBlocked: return "udp-blocked";
  }
  return "?";
}

// Inverse of NatName, trying each kind in turn; text matching none gives nullopt.
std::optional<Nat> ParseNat(std::string_view text) {
  for (Nat n : {Nat::kCone, Nat::kSymmetric, Nat::kUdpBlocked}) {
    if (NatName(n) == text) return n;
  }
  return std::nullopt;
}

// An empty string means the lab can run; otherwise the first missing requirement is returned, the
// device check before nftables.
std::string UnavailableReason() {
  if (auto why = testing::RealDeviceUnavailableReason(); !why.empty()) return why;
  if (testing::Run({"nft", "--version"}).exitCode != 0) return "needs nftables";
  return "";
}

// Cleans up after runs whose process has died, since their namespaces and temp folders are named
// by kKind plus that pid and nobody else removes them.
void RemoveLeftovers() {
  // Names of a run are the kind, the run's process id and maybe "-" and more.
  auto dead = [](const std::string& name) {
    std::string_view rest(name);
    if (!rest.starts_with(kKind)) return false;
    rest.remove_prefix(std::strlen(kKind));
    // Digits run to the first "-" or the end, e.g. "qlab4242-inet" and "qlab4242" both give
    // "4242"; more than nine digits are refused so atoi stays within int.
    auto digits = rest.substr(0, rest.find('-'));
    if (digits.empty() || digits.size() > 9 || !std::all_of(digits.begin(), digits.end(), ::isdigit)) return false;
    int pid = std::atoi(std::string(digits).c_str());
    // Names of the current run are never treated as dead.
    return pid != ::getpid() && !processAlive(pid);
  };
  std::vector<std::string> namespaces;
  std::istringstream list(testing::Run({"ip", "netns", "list"}).out);
  for (std::string line; std::getline(list, line);) {
    // A line of ip netns list may carry more after the name, so only the text up to the first
    // space is taken.
    std::string name = line.substr(0, line.find(' '));
    if (dead(name)) namespaces.push_back(name);
  }
  // Processes first: a namespace that still holds one outlives its name.
  for (const auto& ns : namespaces) testing::KillProcessesIn(ns);
  for (const auto& ns : namespaces) testing::Run({"ip", "netns", "del", ns});
  std::error_code ec;
  // Run folders that Lab::Create made in the temp directory are removed for dead runs too; errors
  // land in ec and are ignored.
  for (const auto& e : fs::directory_iterator(fs::temp_directory_path(), ec)) {
    if (e.is_directory() && dead(e.path().filename().string())) fs::remove_all(e.path(), ec);
  }
}

// ---- the info pipe

InfoWatcher::InfoWatcher(fs::path pipePath) : path_(std::move(pipePath)) {
  // The reader thread starts at once and keeps reconnecting until stopped, so a watcher can exist
  // before the service has opened its pipe.
  reader_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

// request_stop fires the stop callback in run, which closes any connection so a blocked Read
// returns; the jthread member joins the reader when it is destroyed.
InfoWatcher::~InfoWatcher() {
  reader_.request_stop();
  {
    std::lock_guard lk(mu_);
    if (conn_) conn_->Close();
  }
  // Wakes every thread blocked on cv_ so it rechecks its condition.
  cv_.notify_all();
}

// Connects to the Unix socket at path_, retrying every 50 ms while it is absent, reads and splits
// its JSON stream into records until the connection ends, then reconnects.
void InfoWatcher::run(std::stop_token stop) {
  // Read takes no stop token, so closing the connection from here is what ends a blocking read
  // when stop is requested.
  std::stop_callback wake(stop, [this] {
    std::lock_guard lk(mu_);
    if (conn_) conn_->Close();
  });
  while (!stop.stop_requested()) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // At most sun_path minus one bytes are copied into a zeroed struct, so the path stays
    // NUL-terminated even when cut short.
    std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      // The service has not opened its pipe yet, or is between two runs.
      std::unique_lock lk(mu_);
      // The predicate is always false, so this only sleeps 50 ms, or less when stop is requested.
      cv_.wait_for(lk, stop, 50ms, [] { return false; });
      continue;
    }
    auto conn = std::make_shared<platform::PipeConnection>(fd);
    {
      std::lock_guard lk(mu_);
      // Published under the lock so the stop callback or the destructor can close it from another
      // thread.
      conn_ = conn;
    }
    // A stop requested before conn_ was set found nothing to close; without this check the loop
    // would then block in Read.
    if (stop.stop_requested()) break;
    // Made anew for each connection, so leftover bytes of a dropped connection never join the next
    // stream.
    ipc::JsonStreamSplitter splitter(1 << 22);
    while (true) {
      std::uint8_t buf[8192];
      auto n = conn->Read(buf);
      // A failed read, including one ended by Close, ends this connection; the outer loop
      // reconnects unless stopped.
      if (!n.ok()) break;
      splitter.Feed(std::string_view(reinterpret_cast<const char*>(buf), *n));
      while (auto text = splitter.Next()) {
        ipc::Information info;
        // Text that does not parse as Information is skipped and not recorded.
        if (!json::Unmarshal(*text, info).ok()) continue;
        std::lock_guard lk(mu_);
        records_.push_back(std::move(info));
        // records_ and times_ grow together under the lock, so index i of one pairs with index i
        // of the other.
        times_.push_back(std::chrono::steady_clock::now());
        cv_.notify_all();
      }
    }
    std::lock_guard lk(mu_);
    // Cleared under the lock so the stop callback never closes a connection already dropped.
    conn_.reset();
  }
}

// Copies every record with its arrival time, pairing the two parallel vectors by index.
std::vector<InfoWatcher::Timed> InfoWatcher::Records() const {
  std::lock_guard lk(mu_);
  std::vector<Timed> out;
  out.reserve(records_.size());
  for (std::size_t i = 0; i < records_.size(); ++i) out.push_back({times_[i], records_[i]});
  return out;
}

// Scans from cursor_ onward, so across calls each record is tested at most once and records that
// failed the predicate are passed over for good; e.g. cursor 2 and a match at 3 returns record 3
// and leaves cursor_ at 4. Gives nullopt when the limit passes or stop is requested first.
std::optional<ipc::Information> InfoWatcher::WaitFor(const Pred& pred, std::chrono::milliseconds limit,
                                                     std::stop_token stop) {
  std::unique_lock lk(mu_);
  std::optional<ipc::Information> found;
  cv_.wait_for(lk, stop, limit, [&] {
    for (; cursor_ < records_.size(); ++cursor_) {
      if (pred(records_[cursor_])) {
        found = records_[cursor_++];
        return true;
      }
    }
    return false;
  });
  return found;
}

// Only the newest record is tested, older matches are ignored; a match moves cursor_ to the end,
// so a later WaitFor sees only records arriving afterwards.
std::optional<ipc::Information> InfoWatcher::WaitForLatest(const Pred& pred, std::chrono::milliseconds limit,
                                                           std::stop_token stop) {
  std::unique_lock lk(mu_);
  std::optional<ipc::Information> found;
  cv_.wait_for(lk, stop, limit, [&] {
    if (records_.empty() || !pred(records_.back())) return false;
    found = records_.back();
    cursor_ = records_.size();
    return true;
  });
  return found;
}

// Reads the newest record without moving cursor_.
std::optional<ipc::Information> InfoWatcher::Latest() const {
  std::lock_guard lk(mu_);
  if (records_.empty()) return std::nullopt;
  return records_.back();
}

std::size_t InfoWatcher::Count() const {
  std::lock_guard lk(mu_);
  return records_.size();
}

// ---- hosts

Host::Host(std::string prefix, const HostPlan& plan, const fs::path& folder)
    : prefix_(std::move(prefix)), plan_(plan), folder_(folder), clientId_(Uuid::New().String()) {
  // Both namespaces are made here but wired only by linkTo; prefix and label keep names unique,
  // e.g. "qlab4242-nata" and "qlab4242-hosta". clientId_ is a fresh UUID that identifies the host
  // to the control plane, broker and relays.
  fs::create_directories(folder_);
  router_ = std::make_unique<NetNs>(prefix_ + "-nat" + plan_.label);
  netns_ = std::make_unique<NetNs>(prefix_ + "-host" + plan_.label);
}

// The watcher goes first so its thread stops reconnecting; the service is stopped only if its
// manager process is still found, then whatever remains in the host namespace is killed before the
// namespaces go, host before router.
Host::~Host() {
  info_.reset();
  if (ManagerPid() > 0) (void)StopService();
  testing::KillProcessesIn(Netns());
  netns_.reset();
  router_.reset();
}

std::string Host::LanAddress() const { return fmt::format("198.19.{}.2", plan_.index); }
std::string Host::PublicAddress() const { return fmt::format("198.18.{}.1", plan_.index); }
std::string Host::TunnelAddress() const { return fmt::format("100.64.0.{}", plan_.index); }
// The trailing slash lets program() append a file name directly.
std::string Host::InstallFolder() { return std::string(kInstallFolder) + "/"; }
std::string Host::program() const { return InstallFolder() + "qnManagerService"; }

// Builds two veth pairs, router WAN to internet and host LAN to router, assigns the addresses
// derived from the index, routes host to router to internet, turns on forwarding in the router and
// then applies the plan's NAT.
Status Host::linkTo(const NetNs& internet) {
  if (!router_->Ok() || !netns_->Ok()) return Error("could not make the namespaces of host " + plan_.label);
  const std::string i = std::to_string(plan_.index);
  // The end letter tells which namespace holds each end, e.g. "qlab4242w1i" is the internet side
  // of host 1's WAN link.
  const std::string wanInet = prefix_ + "w" + i + "i", wan = prefix_ + "w" + i + "r";
  const std::string lanRouter = prefix_ + "l" + i + "r", lan = prefix_ + "l" + i + "h";
  auto link = [](const std::string& a, const std::string& nsA, const std::string& b, const std::string& nsB) {
    return ran(testing::Run({"ip", "link", "add", a, "netns", nsA, "type", "veth", "peer", "name", b, "netns", nsB}),
               "veth " + a);
  };
  // Each Status is computed while the initializer list is built, left to right, so every step runs
  // even after one fails; the loop only returns the first failure.
  for (auto s : {link(wan, RouterNetns(), wanInet, internet.Name()), link(lan, Netns(), lanRouter, RouterNetns()),
                 ip(internet.Name(), {"addr", "add", "198.18." + i + ".254/24", "dev", wanInet}),
                 ip(internet.Name(), {"link", "set", wanInet, "up"}),
                 ip(RouterNetns(), {"addr", "add", PublicAddress() + "/24", "dev", wan}),
                 ip(RouterNetns(), {"link", "set", wan, "up"}),
                 ip(RouterNetns(), {"addr", "add", "198.19." + i + ".1/24", "dev", lanRouter}),
                 ip(RouterNetns(), {"link", "set", lanRouter, "up"}),
                 ip(RouterNetns(), {"route", "add", "default", "via", "198.18." + i + ".254"}),
                 ip(Netns(), {"addr", "add", LanAddress() + "/24", "dev", lan}), ip(Netns(), {"link", "set", lan, "up"}),
                 ip(Netns(), {"route", "add", "default", "via", "198.19." + i + ".1"}),
                 ran(testing::RunIn(RouterNetns(), {"sysctl", "-qw", "net.ipv4.ip_forward=1"}), "forwarding")}) {
    if (!s.ok()) return s;
  }
  return SetNat(plan_.nat);
}

// A symmetric NAT masquerades with random ports, a UDP-blocked one also drops all forwarded UDP, a
// cone one masquerades plainly; plan_.nat changes only when the table was replaced.
Status Host::SetNat(Nat nat) {
  // One table name per run; it lives in this host's router namespace, so the same name in the
  // other router does not clash.
  const std::string table = prefix_ + "_nat";
  const std::string wan = prefix_ + "w" + std::to_string(plan_.index) + "r";
  std::string masquerade = nat == Nat::kSymmetric ? "masquerade random" : "masquerade";
  std::string forward = nat == Nat::kUdpBlocked ? "    meta l4proto udp drop\n" : "";
  std::string body = fmt::format(
      "  chain postrouting {{\n"
      "    type nat hook postrouting priority srcnat; policy accept;\n"
      "    oifname \"{0}\" {1}\n"
      "  }}\n"
      "  chain forward {{\n"
      "    type filter hook forward priority filter; policy accept;\n"
      "{2}"
      "  }}\n"
      // Unasked-for datagrams from the internet are dropped before the router keeps any
      // state of them: a kept entry would take the port a later outgoing mapping needs, and
      // the mapping would then not preserve the port.
      "  chain input {{\n"
      "    type filter hook input priority filter; policy accept;\n"
      "    iifname \"{0}\" meta l4proto udp ct state new drop\n"
      "  }}\n",
      wan, masquerade, forward);
  if (auto s = replaceTable(RouterNetns(), table, body); !s.ok()) return s;
  plan_.nat = nat;
  return Ok();
}

// Sends echo requests and one TCP port arriving on the WAN to the host's LAN address; calling
// again replaces the earlier forward.
Status Host::ForwardFromInternet(int tcpPort) {
  // A table of its own, so a change of the NAT leaves the forward in place.
  const std::string table = prefix_ + "_forward";
  const std::string wan = prefix_ + "w" + std::to_string(plan_.index) + "r";
  return replaceTable(RouterNetns(), table,
                      fmt::format("  chain prerouting {{\n"
                                  "    type nat hook prerouting priority dstnat; policy accept;\n"
                                  "    iifname \"{0}\" icmp type echo-request dnat to {1}\n"
                                  "    iifname \"{0}\" tcp dport {2} dnat to {1}\n"
                                  "  }}\n",
                                  wan, LanAddress(), tcpPort));
}

// Returns the child's pid, or -1 when the namespace or output file cannot be opened or fork fails;
// the child's stdout and stderr append to output and stdin is /dev/null.
int Host::Spawn(const std::vector<std::string>& argv, const fs::path& output) const {
  // Everything the child needs is made before the fork: after it, only system calls.
  std::string programPath = lookPath(argv[0]);
  std::vector<std::string> argStore = argv;
  std::vector<char*> args;
  for (auto& a : argStore) args.push_back(a.data());
  args.push_back(nullptr);
  std::vector<std::string> envStore;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view v(*e);
    // These two variables are not passed to the child; every other variable of the lab's
    // environment is.
    if (v.starts_with("QN_PLATFORM_ROOT=") || v.starts_with("QN_WIREGUARD_SOCKET_DIR=")) continue;
    envStore.emplace_back(v);
  }
  std::vector<char*> env;
  for (auto& e : envStore) env.push_back(e.data());
  env.push_back(nullptr);
  struct Bind {
    std::string from, to;
  };
  // Each host folder is bound over a fixed system folder, so every host's programs find their own
  // machine, WireGuard and install folders at the same paths; build creates the mount points.
  std::vector<Bind> binds = {{(folder_ / "machine").string(), kMachineRoot},
                             {(folder_ / "wireguard").string(), kWireGuardFolder},
                             {(folder_ / "install").string(), kInstallFolder}};
  std::string netnsPath = "/run/netns/" + Netns();
  // O_CLOEXEC keeps these descriptors out of the executed program; the dup2 copies on 1 and 2 do
  // not carry the flag.
  int nsFd = ::open(netnsPath.c_str(), O_RDONLY | O_CLOEXEC);
  int outFd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (nsFd < 0 || outFd < 0) {
    if (nsFd >= 0) ::close(nsFd);
    if (outFd >= 0) ::close(outFd);
    return -1;
  }
  pid_t pid = ::fork();
  if (pid == 0) {
    // The child inherits the parent's blocked signals; an empty mask lets the program receive
    // signals normally.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // A session of its own: a Ctrl-C at the lab's terminal reaches the lab, which then stops
    // the host's services in order, not the services themselves.
    ::setsid();
    int devnull = ::open("/dev/null", O_RDONLY);
    ::dup2(devnull, 0);
    ::dup2(outFd, 1);
    ::dup2(outFd, 2);
    // Each failing step exits with its own code, 120 to 124, so the exit status shows which step
    // failed; 127 means execve failed.
    if (::setns(nsFd, CLONE_NEWNET) != 0) ::_exit(120);
    // A new mount namespace, with propagation on / made private, keeps the /sys remount and bind
    // mounts out of the lab's own mount table.
    if (::unshare(CLONE_NEWNS) != 0) ::_exit(121);
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(122);
    // The namespace's own interfaces under /sys, as `ip netns exec` shows them.
    ::umount2("/sys", MNT_DETACH);
    if (::mount("sysfs", "/sys", "sysfs", 0, nullptr) != 0) ::_exit(123);
    for (const auto& b : binds) {
      if (::mount(b.from.c_str(), b.to.c_str(), nullptr, MS_BIND, nullptr) != 0) ::_exit(124);
    }
    ::execve(programPath.c_str(), args.data(), env.data());
    ::_exit(127);
  }
  ::close(nsFd);
  ::close(outFd);
  return pid < 0 ? -1 : pid;
}

// Runs argv inside the host and waits for it; stdout and stderr arrive together in r.out. A killed
// child reports 128 plus the signal, e.g. SIGKILL gives 137; when Spawn fails r keeps its default
// exit code.
Ran Host::Run(const std::vector<std::string>& argv) const {
  Ran r;
  fs::path out = folder_ / (scratchName("run") + ".out");
  int pid = Spawn(argv, out);
  if (pid > 0) {
    int status = 0;
    // Retries only when the wait is interrupted by a signal.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  r.out = readFile(out);
  fs::remove(out);
  return r;
}

// Polls ss inside the host every 100 ms until a listening TCP socket on port appears; -H drops the
// header, so any output means a match.
bool Host::WaitForTcpListener(int port, std::chrono::milliseconds limit, std::stop_token stop) const {
  // A program's listening socket has no event to wait on from outside its namespace: ask ss.
  std::mutex mu;
  // A local mutex and condition variable serve only as a 100 ms sleep that ends early on stop.
  std::condition_variable_any cv;
  for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
    auto r = Run({"ss", "-Hltn", fmt::format("sport = :{}", port)});
    if (r.exitCode == 0 && !r.out.empty()) return true;
    std::unique_lock lk(mu);
    cv.wait_for(lk, stop, 100ms, [] { return false; });
    if (stop.stop_requested()) return false;
  }
  return false;
}

Status Host::Install() { return ran(Run({program(), "install"}), "qnManagerService install on " + plan_.label); }

// The watcher is made on the first successful start and kept across restarts, since its reader
// reconnects by itself; the pipe path is inside the host's machine folder as the lab sees it.
Status Host::StartService() {
  if (auto s = ran(Run({program(), "start"}), "qnManagerService start on " + plan_.label); !s.ok()) return s;
  if (!info_) info_ = std::make_unique<InfoWatcher>(folder_ / "machine" / "run" / "pipes" / "qnInfoPipe");
  return Ok();
}

Status Host::StopService() { return ran(Run({program(), "stop"}), "qnManagerService stop on " + plan_.label); }

// Needs StartService to have succeeded once; before that info_ is empty.
InfoWatcher& Host::Info() { return *info_; }

// Gives the first process in the host namespace whose first argument ends with name and, when arg
// is not empty, has arg among its arguments; -1 if none.
int Host::findProcess(std::string_view name, std::string_view arg) const {
  for (int pid : pidsIn(Netns())) {
    auto args = cmdline(pid);
    if (args.empty() || !args[0].ends_with(name)) continue;
    if (arg.empty() || std::find(args.begin(), args.end(), arg) != args.end()) return pid;
  }
  return -1;
}

int Host::ManagerPid() const { return findProcess("qnManagerService", "/startTunnel"); }
int Host::TunnelPid() const { return findProcess("wireguard-go", ""); }

// An empty string stands for any failure of wg.
std::string Host::WgDump() const {
  auto r = Run({"wg", "show", "qntunnel", "dump"});
  return r.exitCode == 0 ? r.out : "";
}

// Joins the install folder's service log and each output.log under machine/services, headed by the
// name of the folder holding it; an unreadable file gives an empty section and a missing folder
// adds nothing.
std::string Host::Logs() const {
  std::string out = fmt::format("--- host {}: qnService.log\n{}", plan_.label, readFile(folder_ / "install" / "qnService.log"));
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(folder_ / "machine" / "services", ec)) {
    if (e.path().filename() == "output.log") {
      out += fmt::format("--- host {}: {}\n{}", plan_.label, e.path().parent_path().filename().string(),
                         readFile(e.path()));
    }
  }
  return out;
}

// ---- the lab

Result<std::unique_ptr<Lab>> Lab::Create(Options options) {
  // Refuses early when the machine cannot run the lab; leftovers of dead runs go before building
  // so their names and folders cannot clash.
  if (auto why = UnavailableReason(); !why.empty()) return Error("the lab " + why);
  RemoveLeftovers();
  std::unique_ptr<Lab> lab(new Lab());
  lab->options_ = std::move(options);
  lab->prefix_ = kKind + std::to_string(::getpid());
  lab->folder_ = fs::temp_directory_path() / lab->prefix_;
  // On failure the partly built lab is destroyed on return, and its destructor tears down whatever
  // was made.
  if (auto s = lab->build(); !s.ok()) return s.error();
  return lab;
}

// Prefixes each line with seconds since started_, one decimal in a six-wide field, e.g. "[  12.3s]
// relay stopped".
void Lab::Narrate(std::string_view text) const {
  if (!options_.narrate) return;
  auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
  options_.narrate(fmt::format("[{:6.1f}s] {}", seconds, text));
}

std::vector<Host*> Lab::Hosts() {
  std::vector<Host*> out;
  for (auto& h : hosts_) out.push_back(h.get());
  return out;
}

std::string Lab::ControlPlaneAddress() const { return cp_->Api(); }

Status Lab::build() {
  std::error_code ec;
  // Anything left in this run's folder is cleared first.
  fs::remove_all(folder_, ec);
  fs::create_directories(folder_);
  // The fixed system folders must exist as mount points for the bind mounts Spawn makes.
  for (const char* mountPoint : {kMachineRoot, kWireGuardFolder, kInstallFolder}) {
    fs::create_directories(mountPoint, ec);
    if (ec) return Error(fmt::format("create {}: {}", mountPoint, ec.message()));
  }
  internet_ = std::make_unique<NetNs>(prefix_ + "-inet");
  if (!internet_->Ok()) return Error("could not make the internet namespace");
  for (const char* address :
       {kControlPlaneAddress, kBrokerAddresses[0], kBrokerAddresses[1], kRelayAddresses[0], kRelayAddresses[1]}) {
    if (auto s = ip(internet_->Name(), {"addr", "add", std::string(address) + "/32", "dev", "lo"}); !s.ok()) return s;
  }
  if (auto s = ran(testing::RunIn(internet_->Name(), {"sysctl", "-qw", "net.ipv4.ip_forward=1"}), "forwarding");
      !s.ok()) {
    return s;
  }
  // Host a gets index 1 and host b index 2, which picks their address ranges and interface names.
  for (auto [label, nat, index] : {std::tuple{"a", options_.natA, 1}, std::tuple{"b", options_.natB, 2}}) {
    auto host = std::make_unique<Host>(prefix_, HostPlan{label, nat, index}, folder_ / label);
    if (auto s = host->linkTo(*internet_); !s.ok()) return s;
    hosts_.push_back(std::move(host));
  }
  Narrate(fmt::format("network {}: internet 198.18.0.0/16; host a {} behind a {} NAT ({}), host b {} behind a {} NAT ({})",
                      prefix_, A().LanAddress(), NatName(A().NatKind()), A().PublicAddress(), B().LanAddress(),
                      NatName(B().NatKind()), B().PublicAddress()));

  cp_ = std::make_shared<testing::FakeControlPlane>();
  // The fakes are made while the thread is inside the internet namespace, so their sockets bind to
  // the addresses added there; inside is false when entering failed.
  bool inside = testing::InNetns(internet_->Name(), [&] {
    tls_ = std::make_unique<testing::TlsControlPlane>(cp_, testing::TlsControlPlaneOptions{kControlPlaneAddress});
    auto certificate = testing::IssueServerCertificate(Pki(), std::string("IP:") + kBrokerAddresses[0]);
    broker_ = std::make_unique<testing::FakeBroker>(
        Pki(), testing::FakeBrokerOptions{.bindAddress = kBrokerAddresses[0],
                                          .serverCertPem = certificate.certPem,
                                          .serverKeyPem = certificate.keyPem,
                                          .probeAddresses = {kBrokerAddresses[0], kBrokerAddresses[1]},
                                          // Probes arrive at once where UDP passes.
                                          .probeWait = 10s,
                                          .natTypeWithoutUdp = testing::kNatSymmetric,
                                          // A direct path that broke should not go on
                                          // holding up the relay for long.
                                          .retestRounds = 4,
                                          .retestInterval = options_.brokerRetest,
                                          .punchPort = 51822});
    for (const char* address : kRelayAddresses) {
      auto relayCertificate = testing::IssueServerCertificate(Pki(), std::string("IP:") + address);
      relays_.push_back(std::make_unique<testing::FakeRelay>(
          Pki(), testing::FakeRelayOptions{.tls = {.bindAddress = address,
                                                   .serverCertPem = relayCertificate.certPem,
                                                   .serverKeyPem = relayCertificate.keyPem},
                                           .offerUdp = options_.relayOffersUdp}));
    }
  });
  if (!inside || !tls_ || !broker_ || relays_.size() != std::size(kRelayAddresses)) {
    return Error("could not start the fakes in the internet namespace");
  }
  cp_->basic.Enabled = true;
  cp_->uris = models::ServerUris{broker_->Host(), relays_[0]->Host(), {relays_[0]->Host(), relays_[1]->Host()},
                                 cp_->logHost};
  Narrate(fmt::format("control plane up at {}, broker at {}, relays at {} and {}", cp_->Api(), broker_->Host(),
                      relays_[0]->Host(), relays_[1]->Host()));

  // Each host is written with the other as its only peer.
  writeHost(A(), B());
  writeHost(B(), A());
  return Ok();
}

// Prepares one host: CA certificate, links to the programs under test, registry values the service
// reads, a device with its secret in the control plane, a client certificate known to broker and
// relays, the local config file, and a tunnel config naming the peer.
void Lab::writeHost(Host& host, const Host& peer) {
  const fs::path root = host.Folder();
  for (const char* sub : {"machine/certificates/Root", "wireguard", "install/config"}) fs::create_directories(root / sub);
  std::ofstream(root / "machine" / "certificates" / "Root" / "lab-ca.pem") << Pki().caCertPem;
  for (const char* program : {"qnManagerService", "qnTunnelService"}) {
    // Absolute targets keep the links resolvable in the child, where the install folder is seen
    // through the bind mount.
    fs::create_symlink(fs::absolute(options_.programs / program), root / "install" / program);
  }
  auto key = platform::LocalMachineAt(root / "machine").CreateKey("SOFTWARE\\Quenloft");
  if (key.ok()) (void)key->SetStringValue("ConfigPath", Host::InstallFolder());
  // The Windows version and processor that the device report names, where Windows keeps them.
  auto hive = platform::LocalMachineAt(root / "machine");
  if (auto cv = hive.CreateKey(platform::kCurrentVersionKey); cv.ok()) {
    (void)cv->SetStringValue("ProductName", "Windows 10 Pro");
    (void)cv->SetStringValue("CurrentBuildNumber", "19045");
    (void)cv->SetDWordValue("CurrentMajorVersionNumber", 10);
    (void)cv->SetDWordValue("CurrentMinorVersionNumber", 0);
  }
  if (auto env = hive.CreateKey(platform::kProcessorEnvironmentKey); env.ok()) {
    (void)env->SetStringValue("PROCESSOR_ARCHITECTURE", "AMD64");
  }

  // The same secret goes to the control plane and into the host's config file below, so the two
  // agree.
  const std::string secret = "secret-" + host.Label();
  cp_->AddDevice(host.ClientId(), secret);
  // The broker knows each device by the client certificate the control plane hands it.
  auto certificate = testing::IssueClientCertificate(Pki(), "lab host " + host.Label());
  broker_->AddDevice(certificate.subject, *Uuid::Parse(host.ClientId()));
  for (auto& relay : relays_) relay->AddDevice(certificate.subject, *Uuid::Parse(host.ClientId()));
  std::ofstream(root / "install" / "config" / ("qnna_" + host.ClientId() + ".qnconfig"))
      << fmt::format(R"({{"ClientID":"{}","Mode":1,"AuthSecret":"{}","Api":"{}"}})", host.ClientId(), secret,
                     cp_->Api());

  models::ClientConfig config;
  config.Enabled = true;
  config.IpAddress = host.TunnelAddress();
  config.Netmask = 10;
  config.MTU = 1380;
  config.ListenPort = 51820;
  models::PeerConfig p;
  p.Id = *Uuid::Parse(peer.ClientId());
  p.Hostname = "host-" + peer.Label();
  p.AllowedIps = peer.TunnelAddress();
  config.Peers.emplace_back(p);
  // Stored under the host's client id, the same key ChangeConfig later edits.
  cp_->Change([&](testing::FakeControlPlane& cp) {
    cp.configs[host.ClientId()] = config;
    cp.certificates[host.ClientId()] = {certificate.certPem, certificate.keyPem};
  });
}

// Host a is installed and started fully before host b; the first failure stops the rest.
Status Lab::StartAgents() {
  for (Host* h : Hosts()) {
    if (auto s = h->Install(); !s.ok()) return s;
    if (auto s = h->StartService(); !s.ok()) return s;
    Narrate(fmt::format("host {}: qnService installed and started", h->Label()));
  }
  return Ok();
}

// Cutting off rejects TCP to the control plane address with a reset inside the internet namespace,
// so connections fail at once rather than hang; restoring replaces the table with nothing.
Status Lab::SetControlPlaneReachable(bool reachable) {
  std::string body;
  if (!reachable) {
    body = fmt::format(
        "  chain input {{\n"
        "    type filter hook input priority filter; policy accept;\n"
        "    ip daddr {} meta l4proto tcp reject with tcp reset\n"
        "  }}\n",
        kControlPlaneAddress);
  }
  if (auto s = replaceTable(internet_->Name(), prefix_ + "_outage", body); !s.ok()) return s;
  Narrate(reachable ? "control plane reachable again" : "control plane cut off");
  return Ok();
}

// Only UDP whose source and destination are both router public addresses is dropped, in either
// direction; traffic to broker and relays still passes.
Status Lab::SetDirectUdp(bool pass) {
  std::string body;
  if (!pass) {
    body = fmt::format(
        "  chain forward {{\n"
        "    type filter hook forward priority filter; policy accept;\n"
        "    ip saddr {{ {0}, {1} }} ip daddr {{ {0}, {1} }} meta l4proto udp drop\n"
        "  }}\n",
        A().PublicAddress(), B().PublicAddress());
  }
  if (auto s = replaceTable(internet_->Name(), prefix_ + "_direct", body); !s.ok()) return s;
  Narrate(pass ? "UDP between the routers passes again" : "UDP between the routers dropped in the internet");
  return Ok();
}

// at throws for an index past the relays; the stopped relay stays in relays_, so indexes keep
// their meaning.
void Lab::StopRelay(std::size_t i) {
  relays_.at(i)->Stop();
  Narrate(fmt::format("relay {} stopped", relays_[i]->Host()));
}

// Asks each relay to offer UDP on every connection still open, the connection's index being its
// position in Connections().
void Lab::OfferUdpEverywhere() {
  for (auto& relay : relays_) {
    auto conns = relay->Connections();
    for (std::size_t c = 0; c < conns.size(); ++c) {
      if (conns[c].open) relay->OfferUdp(static_cast<int>(c));
    }
  }
}

// Sums, per relay in relays_ order, the uplink counts of every connection that belongs to host,
// giving one entry per relay in tls and udp.
Carried Lab::CarriedFrom(const Host& host) const {
  Carried out;
  for (const auto& relay : relays_) {
    std::size_t tls = 0, udp = 0;
    for (const auto& c : relay->Connections()) {
      if (c.device.String() != host.ClientId()) continue;
      tls += c.uplinkCount;
      udp += c.udpUplinkCount;
    }
    out.tls.push_back(tls);
    out.udp.push_back(udp);
  }
  return out;
}

std::string Lab::DescribePath(const ipc::Information& info, const Host& self, const Host& other,
                              const Carried& before) const {
  std::string endpoint = PeerEndpoint(info, other.ClientId());
  if (endpoint.empty()) return "";
  if (!IsRelayed(endpoint)) return "direct at " + endpoint;
  if (before.tls.empty()) return "relayed through the local endpoint " + endpoint;
  Carried now = CarriedFrom(self);
  std::optional<std::size_t> carrier;
  std::size_t most = 0;
  // The largest growth of Total wins, a tie keeps the earlier relay, and no growth leaves carrier
  // empty; e.g. totals before {5,2} and now {5,9} pick relay 1 with growth 7.
  for (std::size_t i = 0; i < relays_.size() && i < before.tls.size(); ++i) {
    if (now.Total(i) - before.Total(i) > most) {
      most = now.Total(i) - before.Total(i);
      carrier = i;
    }
  }
  if (!carrier) return fmt::format("relayed through the local endpoint {}, nothing carried yet", endpoint);
  std::size_t i = *carrier;
  // UDP is named when its growth is at least that of TLS, so equal growth counts as UDP.
  bool overUdp = now.udp[i] - before.udp[i] >= now.tls[i] - before.tls[i];
  return fmt::format("relayed through the local endpoint {} over {} via relay {}", endpoint,
                     overUdp ? "the UDP channel" : "TLS", relays_[i]->Host());
}

// The edit is applied inside Change, then SignalConfigChange is sent for the host.
void Lab::ChangeConfig(Host& host, const std::function<void(models::ClientConfig&)>& change) {
  cp_->Change([&](testing::FakeControlPlane& cp) { change(cp.configs[host.ClientId()]); });
  cp_->SignalConfigChange(host.ClientId());
}

// Hosts go first so their services stop while the fakes still run, then the fakes, then the
// internet namespace, and last the run's folder.
Lab::~Lab() {
  Narrate("tearing the lab down");
  hosts_.clear();
  broker_.reset();
  relays_.clear();
  tls_.reset();
  internet_.reset();
  std::error_code ec;
  fs::remove_all(folder_, ec);
  Narrate("lab removed");
}

// Returns "ip:port" of the peer's endpoint, or empty when peerId is no UUID or the peer has no
// address.
std::string PeerEndpoint(const ipc::Information& info, const std::string& peerId) {
  auto id = Uuid::Parse(peerId);
  if (!id) return "";
  auto it = info.PeerAddresses.find(*id);
  if (it == info.PeerAddresses.end() || !it->second) return "";
  return fmt::format("{}:{}", it->second->IP.String(), it->second->Port);
}

// A relayed path shows as a loopback endpoint, with any port.
bool IsRelayed(std::string_view endpoint) { return endpoint.starts_with("127.0.0.1:"); }

// Connected and Authenticated both count, and only when info carries both a status and a config.
bool ShowsConnected(const ipc::Information& info) {
  return info.Status && info.Config &&
         (info.Status->Status == interfaces::StatusType::Connected ||
          info.Status->Status == interfaces::StatusType::Authenticated);
}

}  // namespace qn::lab
