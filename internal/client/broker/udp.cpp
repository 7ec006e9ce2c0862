// The broker's UDP probe sockets: opened on ListenUDP, read by a task each, and closed when the
// last connection that asked for them ends.
#include <array>
#include <mutex>

#include <fmt/format.h>

#include "internal/client/broker/client.h"
#include "internal/client/broker/log_limiter.h"
#include "internal/util/debug/panic.h"

namespace qn::broker {

namespace bp = brokerprotocol;

namespace {

// Reports whether any interface that is up holds an IPv6 address other than an IPv4-mapped,
// loopback, link-local, multicast or unspecified one. The scan runs once per process under
// call_once and its answer is cached, so later interface changes are not seen; a failed listing
// leaves the answer false.
bool platformHasRoutableIPv6() {
  static std::once_flag once;
  static bool found = false;
  std::call_once(once, [] {
    auto interfaces = platform::ListNetInterfaces();
    if (!interfaces.ok()) return;
    for (const auto& i : *interfaces) {
      // Interfaces that are down, or whose address list failed, are skipped. Addresses arrive as
      // prefix text such as fd00::1/64, and entries that do not parse are skipped.
      if ((i.Flags & platform::kIfFlagUp) == 0 || !i.Addrs.ok()) continue;
      for (const auto& text : *i.Addrs) {
        auto prefix = ip::Prefix::Parse(text);
        if (!prefix) continue;
        const ip::Addr& a = prefix->addr;
        if (a.Is6() && !a.Is4In6() && !a.IsLoopback() && !a.IsLinkLocalUnicast() && !a.IsMulticast() &&
            !a.IsUnspecified()) {
          found = true;
        }
      }
    }
  });
  return found;
}

}  // namespace

Status ClientImpl::checkV6Port(std::uint16_t port) {
  // The environment hook, when set, replaces the platform scan. Without a routable IPv6 address no
  // IPv6 bind is tried and the port counts as free.
  bool v6 = env_.hasRoutableIPv6 ? env_.hasRoutableIPv6() : platformHasRoutableIPv6();
  if (!v6) return Ok();
  // Binding the IPv6 wildcard on the same port tests whether the port is free for IPv6. The socket
  // is closed at once, and a failed close is only logged.
  auto socket = platform::ListenUDP(platform::IpFamily::kV6, ip::Addr(), port);
  if (!socket.ok()) {
    logger_.Error("{}", socket.error().Text());
    return socket.error();
  }
  if (auto st = (*socket)->Close(); !st.ok()) logger_.Error("{}", st.error().Text());
  return Ok();
}

// Under mu_, adds owner to a server already open on port. False means nothing is open there and
// the caller has to start a server. Owners form a set, so a repeated owner is held once.
bool ClientImpl::adoptUdpServer(std::uint16_t port, std::uint64_t owner) {
  std::lock_guard lk(mu_);
  auto it = udpServer_.find(port);
  if (it == udpServer_.end()) return false;
  it->second->owners.insert(owner);
  return true;
}

// The IPv4 socket is bound before mu_ is taken. The reader thread is started and the entry stored
// under mu_, so the reader's own lookups of udpServer_ wait until its entry is in place.
Status ClientImpl::startUdpServer(std::uint16_t port, std::uint64_t owner) {
  auto socket = platform::ListenUDP(platform::IpFamily::kV4, ip::Addr(), port);
  if (!socket.ok()) {
    logger_.Error("{}", socket.error().Text());
    return socket.error();
  }
  // A port that is taken for IPv6 would reach the device only half: refuse it whole.
  if (auto st = checkV6Port(port); !st.ok()) {
    if (auto closed = (*socket)->Close(); !closed.ok()) logger_.Error("{}", closed.error().Text());
    return st;
  }
  auto server = std::make_unique<UdpServer>();
  server->socket = std::move(*socket);
  server->owners.insert(owner);
  // The reader keeps its own share of the socket, so the socket stays usable by the reader after
  // the server entry is erased and moved out.
  std::shared_ptr<platform::UdpSocket> shared = server->socket;
  std::lock_guard lk(mu_);
  server->reader = std::jthread([this, port, shared] {
    debug::PrintPanicEscalateAndExit(*panicChan_, [&] { udpReadLoop(port, shared); });
  });
  udpServer_[port] = std::move(server);
  return Ok();
}

// Reads probes until a read fails and the port no longer maps to this socket, or until more than
// kMaxProbeReadErrors reads in a row fail. Each good read records the probe by its identifier.
void ClientImpl::udpReadLoop(std::uint16_t port, std::shared_ptr<platform::UdpSocket> socket) {
  // However the task ends, the port's permit goes with it.
  struct ClearOnExit {
    PortPermits& permits;
    std::uint16_t port;
    ~ClearOnExit() { permits.Clear(port); }
  } clearOnExit{permits_, port};
  // A broker or anyone else can send datagrams at any rate; the log sees a few per second.
  LogLimiter lines(SystemClock(), 20, std::chrono::seconds(10));
  LogLimiter dropLines(SystemClock(), 1, std::chrono::seconds(10));
  int failures = 0;
  for (;;) {
    // The identifier is the first 16 bytes; a shorter datagram leaves the rest zero and a
    // longer one is judged by its head.
    bp::ProbeId id{};
    auto got = socket->ReadFrom(Scope(), id);
    if (got.ok()) {
      failures = 0;
      std::uint64_t suppressed = 0;
      if (lines.Allow(&suppressed)) {
        if (suppressed > 0) logger_.Debug("{} lines about udp port {} suppressed", suppressed, port);
        logger_.Debug("Read from udp port {}: {}", port, bp::ProbeIdText(id));
      }
      std::lock_guard lk(mu_);
      // A repeated identifier overwrites its entry with the newest sender port and local port. A
      // new identifier is added only while the table holds fewer than kMaxReceivedProbes entries;
      // otherwise it is dropped, with at most one logged line per 10 s.
      auto it = receivedMessages_.find(id);
      if (it != receivedMessages_.end()) {
        it->second = Probe{{got->from.port, id}, port};
      } else if (receivedMessages_.size() < kMaxReceivedProbes) {
        receivedMessages_.emplace(id, Probe{{got->from.port, id}, port});
      } else if (dropLines.Allow(&suppressed)) {
        logger_.Error("probe table full ({} entries), probe on udp port {} dropped ({} more before)",
                      kMaxReceivedProbes, port, suppressed);
      }
      continue;
    }
    logger_.Error("{}", got.error().Text());
    {
      std::lock_guard lk(mu_);
      auto it = udpServer_.find(port);
      // A failed read on a socket that is no longer the port's server, because it was closed or
      // replaced, ends the task without retrying.
      if (it == udpServer_.end() || it->second->socket != socket) return;
    }
    if (++failures > kMaxProbeReadErrors) {
      logger_.Error("excessive UDP read errors, stopping read loop for port: {}", port);
      return;
    }
    // The back-off grows linearly, 10 ms after the first failure, 20 ms after the second and so
    // on, and any good read resets the count.
    SleepWithContext(Scope(), std::chrono::milliseconds(10) * failures);
    logger_.Debug("Retrying read on udp port {}, after {} errors", port, failures);
  }
}

std::shared_ptr<platform::UdpSocket> ClientImpl::getUdpServer(std::uint16_t port) {
  std::lock_guard lk(mu_);
  auto it = udpServer_.find(port);
  return it == udpServer_.end() ? nullptr : it->second->socket;
}

Status ClientImpl::sendUdpMessage(const ip::Addr& ip, std::uint16_t dstPort, std::uint16_t srcPort,
                                  std::span<const std::uint8_t> data) {
  platform::UdpAddr to{ip, dstPort};
  Result<std::size_t> sent = std::size_t{0};
  // With a server open on srcPort, the reply leaves from that socket. Otherwise a one-shot socket
  // from srcPort to the target is dialed, written once and closed.
  if (auto server = getUdpServer(srcPort)) {
    sent = server->WriteTo(data, to);
  } else {
    logger_.Debug("No Listening socket for port: {}, creating new socket for sending", srcPort);
    auto socket = platform::DialUDP(srcPort, to);
    if (!socket.ok()) {
      logger_.Error("{}", socket.error().Text());
      return socket.error();
    }
    sent = (*socket)->Write(data);
    if (auto closed = (*socket)->Close(); !closed.ok()) {
      logger_.Error("{}", closed.error().Text());
      // A failed close turns a successful write into an error, while a failed write keeps its own
      // error.
      if (sent.ok()) sent = closed.error();
    }
  }
  if (!sent.ok()) {
    logger_.Error("{}", sent.error().Text());
    return sent.error();
  }
  logger_.Debug("Wrote successfully {} bytes to {}", *sent, to.String());
  return Ok();
}

// Removes owner from every server. Each server left with no owners has its socket closed under
// mu_, which makes the reader's blocked read fail; the reader then finds the port gone and
// returns. That port's probes are dropped from receivedMessages_.
void ClientImpl::closeUdpServer(std::uint64_t owner) {
  std::vector<std::unique_ptr<UdpServer>> closed;
  {
    std::lock_guard lk(mu_);
    for (auto it = udpServer_.begin(); it != udpServer_.end();) {
      it->second->owners.erase(owner);
      if (!it->second->owners.empty()) {
        ++it;
        continue;
      }
      logger_.Debug("Closing udp server on port: {}", it->first);
      if (auto st = it->second->socket->Close(); !st.ok()) logger_.Error("{}", st.error().Text());
      std::uint16_t port = it->first;
      std::erase_if(receivedMessages_, [port](const auto& entry) { return entry.second.localPort == port; });
      closed.push_back(std::move(it->second));
      it = udpServer_.erase(it);
    }
  }
  // The read tasks take mu_ on their way out, so they are joined after it is let go.
  for (auto& server : closed) {
    if (server->reader.joinable()) server->reader.join();
  }
}

}  // namespace qn::broker
