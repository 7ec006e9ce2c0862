// A DNS server over UDP: each query goes to the handler of the longest zone that contains its
// name ("." catches the rest), zones are registered and removed while it serves, and a
// shutdown waits for the handlers that are running. Handlers answer at once on the task that
// reads the queries; answers that wait (a lookup) run on tasks of their own, so that a
// resolver that hangs never holds up the answers given from memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "internal/client/interfaces/client_logger.h"
#include "internal/client/provider/dns_message.h"
#include "internal/ip/addr.h"
#include "internal/platform/udp_socket.h"
#include "internal/util/ipc/queue.h"
#include "internal/util/ipc/scope.h"
#include "internal/util/ipc/task_group.h"

namespace qn::provider {

class DnsServer;

// An answer that has to wait; none: no answer is sent. The scope ends when the server shuts down.
using DnsSlowAnswer = std::function<std::optional<DnsMessage>(const Scope& scope)>;

// Hands a slow answer for one query to the server's tasks for slow answers, which send what it
// returns to the query's sender. False, and nothing runs, when they are all busy and their
// queue is full (or the server is shutting down): the handler answers on its own then. Valid
// for the handler's call only.
class DnsLater {
 public:
  bool operator()(DnsSlowAnswer answer) const;

 private:
  friend class DnsServer;
  DnsLater(DnsServer& server, const platform::UdpAddr& to) : server_(server), to_(to) {}
  DnsServer& server_;
  const platform::UdpAddr& to_;
};

// Answers one query at once, or hands it to later and returns none; none and nothing handed:
// no answer is sent. It never waits: the next query is read only after it has returned. The
// scope ends when the server shuts down.
using DnsHandler =
    std::function<std::optional<DnsMessage>(const Scope& scope, const DnsMessage& query, const DnsLater& later)>;

class DnsServeMux {
 public:
  // zone: a name in any letter case, with or without the final dot; "." is the root.
  void Handle(std::string_view zone, DnsHandler handler);
  void HandleRemove(std::string_view zone);
  // The handler of the longest registered zone that holds the name; none when no zone does.
  std::optional<DnsHandler> Match(std::string_view name) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, DnsHandler> zones_;  // lower-case, with the final dot
};

struct DnsServerOptions {
  int slowWorkers = 32;          // slow answers waiting at the same time
  std::size_t slowBacklog = 64;  // slow answers waiting for one of them; more are refused to the handler
  Clock* clock = nullptr;        // of the handlers' scope; the system clock when null
};

class DnsServer {
 public:
  // Binds UDP on address:port ("udp4" for an IPv4 address).
  static Result<std::unique_ptr<DnsServer>> Listen(const ip::Addr& address, std::uint16_t port,
                                                   std::shared_ptr<DnsServeMux> mux, interfaces::ClientLogger& logger,
                                                   DnsServerOptions options = {});
  ~DnsServer();

  // Serves until Shutdown; a failure of the socket ends it with that error.
  Status Serve();
  // Stops reading, ends the handlers' scope and waits until every handler has returned
  // and Serve has ended. Calling it again does nothing.
  void Shutdown();

  std::uint16_t Port() const { return socket_->LocalAddr().port; }

 private:
  DnsServer(std::unique_ptr<platform::UdpSocket> socket, std::shared_ptr<DnsServeMux> mux,
            interfaces::ClientLogger& logger, DnsServerOptions options);
  friend class DnsLater;
  struct Slow {
    DnsSlowAnswer answer;
    platform::UdpAddr to;
  };
  void workSlow();
  void answer(std::span<const std::uint8_t> wire, const platform::UdpAddr& from);
  void send(const DnsMessage& reply, const platform::UdpAddr& to);

  std::unique_ptr<platform::UdpSocket> socket_;
  std::shared_ptr<DnsServeMux> mux_;
  interfaces::ClientLogger& logger_;
  DnsServerOptions options_;
  Scope life_;
  Queue<Slow> slowQueue_;
  TaskGroup workers_;
  std::mutex serveMu_;  // held while Serve runs
  std::mutex shutdownMu_;
  bool shutDown_ = false;
};

}  // namespace qn::provider
