// A DNS server over UDP: each query goes to the handler of the longest zone that contains its
// name ("." catches the rest), zones are registered and removed while it serves, and a
// shutdown waits for the handlers that are running.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "internal/client/interfaces/client_logger.h"
#include "internal/client/provider/dns_message.h"
#include "internal/ip/addr.h"
#include "internal/platform/udp_socket.h"
#include "internal/util/ipc/queue.h"
#include "internal/util/ipc/scope.h"
#include "internal/util/ipc/task_group.h"

namespace qn::provider {

// Answers one query; none: no answer is sent. The scope ends when the server shuts down.
using DnsHandler = std::function<std::optional<DnsMessage>(const Scope& scope, const DnsMessage& query)>;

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
  int workers = 4;              // queries handled at the same time
  std::size_t backlog = 256;    // queries waiting for a worker; more are dropped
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
  struct Query {
    Bytes wire;
    platform::UdpAddr from;
  };
  void work();
  void answer(const Query& q);

  std::unique_ptr<platform::UdpSocket> socket_;
  std::shared_ptr<DnsServeMux> mux_;
  interfaces::ClientLogger& logger_;
  DnsServerOptions options_;
  Scope life_;
  Queue<Query> queue_;
  TaskGroup workers_;
  std::mutex serveMu_;  // held while Serve runs
  std::mutex shutdownMu_;
  bool shutDown_ = false;
  std::uint64_t dropped_ = 0;
};

}  // namespace qn::provider
