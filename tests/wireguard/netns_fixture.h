// Network namespaces and programs for the tunnel tests that need real devices. Everything a
// test makes here is removed again when the object goes away, also after a failed assertion.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>


namespace qn::testing {

// Empty when real devices can be made here; otherwise why not (for GTEST_SKIP).
std::string RealDeviceUnavailableReason();

// Runs a program to its end; the exit code and both outputs.
struct Ran {
  int exitCode = -1;
  std::string out;
  std::string err;
};
Ran Run(const std::vector<std::string>& argv);
// The same inside a network namespace.
Ran RunIn(const std::string& netns, const std::vector<std::string>& argv);

// A network namespace with loopback up; deleted (with its devices) on destruction.
class NetNs {
 public:
  explicit NetNs(std::string name);
  ~NetNs();
  NetNs(const NetNs&) = delete;
  NetNs& operator=(const NetNs&) = delete;
  const std::string& Name() const { return name_; }
  bool Ok() const { return ok_; }

 private:
  std::string name_;
  bool ok_ = false;
};

// A wireguard-go device in a namespace, with its control socket in the default folder under
// the device's name; ended, and its device gone, with the object. Started without a copy of
// the caller's memory, so a large caller pays nothing for it afterwards.
class WireGuardGo {
 public:
  WireGuardGo(const NetNs& ns, std::string name);
  ~WireGuardGo();
  WireGuardGo(const WireGuardGo&) = delete;
  WireGuardGo& operator=(const WireGuardGo&) = delete;
  // The control socket answers and the device is up (its port is bound).
  bool Ready() const { return ready_; }
  const std::string& Name() const { return name_; }
  std::string SocketPath() const;

 private:
  std::string name_;
  int pid_ = -1;
  bool ready_ = false;
};

// A veth pair between two namespaces, with an IPv4 address on each end.
bool LinkVeth(const NetNs& a, const std::string& addrA, const NetNs& b, const std::string& addrB,
              const std::string& prefix = "qnv");

// A name unique to this test process ("<stem><pid>"), short enough for a device name.
std::string UniqueName(const std::string& stem);

}  // namespace qn::testing

namespace qn::testing {

// Runs a program in a mount namespace of its own in which folder is the WireGuard socket
// folder, as the tools expect it (for `wg show` of a host with its own folder).
Ran RunWithSocketFolder(const std::string& folder, const std::vector<std::string>& argv);

// Ends every process left in the namespace.
void KillProcessesIn(const std::string& netns);

// Runs fn on a thread of its own inside the namespace, with the namespace's own /sys as
// `ip netns exec` gives a program, and waits for it. Sockets, netlink requests and the
// programs fn starts (and threads it makes) all belong to the namespace. False when the
// thread could not enter it (fn did not run).
bool RunInNetns(const std::string& netns, const std::function<void()>& fn);

}  // namespace qn::testing

namespace qn::testing {

// A UDP socket made inside the namespace, bound to address:port; -1 on failure.
int UdpSocketIn(const std::string& netns, const std::string& address, std::uint16_t port);
// Sends a datagram from one socket to address:port and waits for it on the other, sending
// again every 2 seconds up to tries times; the default only catches a tunnel that never
// carries it.
bool DatagramArrives(int from, int to, const std::string& address, std::uint16_t port, int tries = 60);

}  // namespace qn::testing

namespace qn::testing {

// Runs fn with the calling thread in the named network namespace; sockets made there (and
// threads started there) stay in it after the thread has returned.
bool InNetns(const std::string& netns, const std::function<void()>& fn);

// A stand-in machine in a network namespace of its own: a platform root with an
// installation folder (the registry value ConfigPath) and a WireGuard socket folder, and one
// program started inside the namespace that answers each command line with one line.
class HostProcess {
 public:
  HostProcess(const std::string& stem, const std::filesystem::path& base);
  ~HostProcess();
  HostProcess(const HostProcess&) = delete;
  HostProcess& operator=(const HostProcess&) = delete;

  bool Ok() const { return ok_; }
  const std::string& Ns() const { return ns_.Name(); }
  const NetNs& Net() const { return ns_; }
  std::filesystem::path Root() const { return root_; }
  std::filesystem::path Install() const { return root_ / "install"; }

  // Starts the program inside the namespace with this machine's environment.
  bool Launch(const std::string& program);
  // One command and its answer line ("error ..." when the program has gone).
  std::string Ask(const std::string& line);
  // `wg show qntunnel dump` of this machine.
  std::string WgDump();
  // Asks "shutdown" (unless MarkStopped was called), waits for the program and ends whatever
  // it left in the namespace.
  void Stop();
  void MarkStopped() { stopped_ = true; }

 private:
  NetNs ns_;
  std::filesystem::path root_;
  bool ok_ = false;
  int pid_ = -1;
  bool stopped_ = false;
  FILE* toHost_ = nullptr;
  FILE* fromHost_ = nullptr;
};

}  // namespace qn::testing
