/*
 * Routes each UDP query read by DnsServer::Serve through answer: a message that does not parse
 * gets FORMERR when its header can be read, responses are dropped, other operation codes get
 * NOTIMP, and standard queries go to the handler DnsServeMux::Match picks by zone, with send
 * packing and writing what comes back. Handlers may hand work to DnsLater, which queues it for the
 * workSlow tasks started in the constructor; these send their results the same way. The scope
 * life_ is shared by reading, handlers and slow tasks; Shutdown cancels it, closes socket and
 * queue, then waits for the tasks and for Serve.
 */
#include "internal/client/provider/dns_server.h"

#include <algorithm>

namespace qn::provider {

namespace {

// Registration and lookup both go through this, so "Example.COM" and "example.com." land on the
// same key.
std::string zoneKey(std::string_view zone) {
  std::string z = LowerName(zone);
  if (z.empty() || z.back() != '.') z += '.';
  return z;
}

}  // namespace

void DnsServeMux::Handle(std::string_view zone, DnsHandler handler) {
  std::lock_guard lock(mu_);
  zones_[zoneKey(zone)] = std::move(handler);
}

void DnsServeMux::HandleRemove(std::string_view zone) {
  std::lock_guard lock(mu_);
  zones_.erase(zoneKey(zone));
}

std::optional<DnsHandler> DnsServeMux::Match(std::string_view name) const {
  std::string n = zoneKey(name);
  std::lock_guard lock(mu_);
  // The whole name first, then without one more leading label each time.
  for (std::size_t at = 0; at < n.size();) {
    if (auto it = zones_.find(n.substr(at)); it != zones_.end()) return it->second;
    // An escaped dot belongs to its label.
    while (at < n.size() && n[at] != '.') at += n[at] == '\\' ? 2 : 1;
    ++at;
  }
  if (auto it = zones_.find("."); it != zones_.end()) return it->second;
  return std::nullopt;
}

Result<std::unique_ptr<DnsServer>> DnsServer::Listen(const ip::Addr& address, std::uint16_t port,
                                                     std::shared_ptr<DnsServeMux> mux, interfaces::ClientLogger& logger,
                                                     DnsServerOptions options) {
  auto socket = platform::ListenUDP(address.Is4In6() ? platform::IpFamily::kV4 : platform::IpFamily::kV6, address, port);
  if (!socket) return socket.error();
  return std::unique_ptr<DnsServer>(new DnsServer(std::move(*socket), std::move(mux), logger, options));
}

DnsServer::DnsServer(std::unique_ptr<platform::UdpSocket> socket, std::shared_ptr<DnsServeMux> mux,
                     interfaces::ClientLogger& logger, DnsServerOptions options)
    : socket_(std::move(socket)),
      mux_(std::move(mux)),
      logger_(logger),
      options_(options),
      life_(options.clock ? Scope::Root(*options.clock).Child() : Scope().Child()),
      slowQueue_(options.slowBacklog) {
  // Each worker blocks in workSlow until the queue closes or life_ ends.
  for (int i = 0; i < options_.slowWorkers; ++i) workers_.Go([this] { workSlow(); });
}

bool DnsLater::operator()(DnsSlowAnswer answer) const {
  if (server_.life_.Done()) return false;
  return server_.slowQueue_.TrySend(DnsServer::Slow{std::move(answer), to_});
}

DnsServer::~DnsServer() { Shutdown(); }

Status DnsServer::Serve() {
  std::lock_guard serving(serveMu_);
  std::uint8_t buf[4096];
  while (!life_.Done()) {
    auto got = socket_->ReadFrom(life_, buf);
    if (!got) {
      if (life_.Done() || got.error().HasKind(ErrorKind::kClosed)) return Ok();
      return got.error();
    }
    // A query too long for the buffer is malformed: it is answered from its header alone.
    answer(std::span<const std::uint8_t>(buf, std::min(got->size, sizeof buf)), got->from);
  }
  return Ok();
}

void DnsServer::Shutdown() {
  {
    std::lock_guard lock(shutdownMu_);
    if (shutDown_) return;
    shutDown_ = true;
  }
  // Cancelling first lets a ReadFrom waiting in Serve, and every handler or slow answer watching
  // life_, return; closing the queue ends workSlow's Receive so Join can finish.
  life_.Cancel();
  (void)socket_->Close();
  slowQueue_.Close();
  workers_.Join();
  // Serve has returned once it gives up its lock.
  std::lock_guard serving(serveMu_);
}

void DnsServer::workSlow() {
  while (auto s = slowQueue_.Receive(life_)) {
    if (auto reply = s->answer(life_)) send(*reply, s->to);
  }
}

void DnsServer::answer(std::span<const std::uint8_t> wire, const platform::UdpAddr& from) {
  auto query = ParseDnsMessage(wire);
  std::optional<DnsMessage> reply;
  if (!query) {
    // Without a readable header there is no one to answer.
    if (wire.size() < 12) return;
    DnsMessage m;
    // The identifier is the first two header bytes, big-endian: bytes 0x12 0x34 give 0x1234; bits
    // 3 to 6 of the third byte are the operation code.
    m.header.id = static_cast<std::uint16_t>(wire[0] << 8 | wire[1]);
    if (wire[2] & 0x80) return;  // a response: never answered
    m.header.response = true;
    m.header.opcode = static_cast<std::uint8_t>((wire[2] >> 3) & 0xF);
    m.header.rcode = kRcodeFormErr;
    reply = std::move(m);
  } else if (query->header.response) {
    return;
  } else if (query->header.opcode != 0) {
    reply = ReplyTo(*query);
    reply->header.rcode = kRcodeNotImp;
  } else {
    // A query without a question is matched as the root, so only a "." handler can take it.
    auto handler = mux_->Match(query->questions.empty() ? "." : query->questions[0].name);
    if (!handler) {
      reply = ReplyTo(*query);
      reply->header.rcode = kRcodeRefused;
    } else {
      reply = (*handler)(life_, *query, DnsLater(*this, from));
    }
  }
  if (reply) send(*reply, from);
}

void DnsServer::send(const DnsMessage& reply, const platform::UdpAddr& to) {
  auto wire = PackDnsMessage(reply);
  if (!wire) {
    logger_.Error("{}", wire.error().Text());
    return;
  }
  // Write errors after shutdown has begun come from the closed socket and are not logged.
  if (auto s = socket_->WriteTo(*wire, to); !s.ok() && !life_.Done()) {
    logger_.Error("{}", s.error().Text());
  }
}

}  // namespace qn::provider
