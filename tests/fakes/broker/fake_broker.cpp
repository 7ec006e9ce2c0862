/*
 * Implements the fake broker. Each TLS connection carries one HTTP request: it is recorded,
 * answered with a queued or default status, and an accepted upgrade runs a script over the framed
 * connection. Classification has the device send UDP probes to the probe sockets. Reader threads
 * record each sender by identifier, and the script derives the external endpoint and NAT class
 * from them. Pairing keeps a device connected and runs steps queued for it. Each test step is
 * queued on both devices and advances only when both sides are done. All shared state sits under
 * mu_, cv_ wakes every waiter, and a pair's generation makes steps of a superseded test do
 * nothing.
 */
#include "tests/fakes/broker/fake_broker.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <set>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/ip/addr.h"
#include "internal/util/types/base64.h"

namespace qn::testing {

using namespace std::chrono_literals;

// Big-endian order, high byte first: 8080 (0x1F90) gives the bytes 0x1F, 0x90.
std::string Be16(std::uint16_t value) {
  return std::string{static_cast<char>(value >> 8), static_cast<char>(value & 0xFF)};
}

std::string Ip16(std::string_view ipText) {
  // IPv4 in its IPv4-mapped form; text that is no address gives zeros.
  auto addr = ip::Addr::Parse(ipText);
  std::array<std::uint8_t, 16> b = addr ? addr->As16() : std::array<std::uint8_t, 16>{};
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

// The identifier's 16 raw bytes, in the order Bytes() holds them.
std::string Uuid16(const Uuid& id) {
  return std::string(reinterpret_cast<const char*>(id.Bytes().data()), id.Bytes().size());
}

// One type byte, then the payload length as two big-endian bytes, then the payload. For example,
// type 6 with a 3-byte payload gives 6 bytes: 0x06 0x00 0x03 and the payload.
std::string BrokerFrame(std::uint8_t type, std::string_view payload) {
  std::string out;
  out.push_back(static_cast<char>(type));
  out += Be16(static_cast<std::uint16_t>(payload.size()));
  out += payload;
  return out;
}

// Both names are lowercased before comparing, and the first matching header wins. A header sent
// with an empty value cannot be told apart from an absent one.
std::string BrokerRequest::Header(std::string_view name) const {
  auto lower = [](std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
  };
  std::string want = lower(name);
  for (const auto& [n, v] : headers) {
    if (lower(n) == want) return v;
  }
  return "";
}

// Reads the 3-byte header, then exactly the announced length; a zero length gives an empty payload
// without a second read. A failure of either read, whether the end or the limit, gives nullopt, so
// callers check Ended() to tell the two apart.
std::optional<Frame> BrokerConn::Next(std::chrono::milliseconds limit) {
  auto head = tls_.ReadExact(3, limit);
  if (!head) return std::nullopt;
  Frame f;
  f.type = static_cast<std::uint8_t>((*head)[0]);
  // Length bytes 0x01 0x02 give 258.
  std::size_t len = static_cast<unsigned char>((*head)[1]) << 8 | static_cast<unsigned char>((*head)[2]);
  if (len > 0) {
    auto payload = tls_.ReadExact(len, limit);
    if (!payload) return std::nullopt;
    f.payload = std::move(*payload);
  }
  return f;
}

void BrokerConn::HoldUntilClosed() {
  // The client never speaks unasked, so whatever arrives now is dropped.
  while (!tls_.Ended()) (void)tls_.Read(4096, std::chrono::minutes(1));
}

// Broker-side state of one certificate subject. Classification sets external and natType.
// "/update" sets tunnelIP, peers and updated. connected holds while a "/connection" upgrade runs,
// and actions are the test steps that connection will run in order.
struct FakeBroker::Device {
  Uuid id;
  std::optional<platform::UdpAddr> external;
  std::uint8_t natType = 0;
  std::string tunnelIP;
  std::vector<Uuid> peers;
  bool updated = false;
  bool connected = false;
  std::deque<std::function<void(BrokerConn&)>> actions;
};

// Order matters here. The probe sockets are bound on ephemeral ports before their reader threads
// start, and only then is the handler registered and the retester started. The retester runs only
// for a positive retest interval. A probe address that cannot be bound aborts the whole test
// process.
FakeBroker::FakeBroker(const TestPki& pki, FakeBrokerOptions options) : options_(std::move(options)) {
  TestServerOptions tls;
  tls.mode = ServerMode::kRawTls;
  tls.requireClientCert = !options_.rejectClientCert;
  tls.rejectClientCert = options_.rejectClientCert;
  tls.bindAddress = options_.bindAddress;
  tls.serverCertPem = options_.serverCertPem;
  tls.serverKeyPem = options_.serverKeyPem;
  server_ = std::make_unique<TestServer>(pki, tls);
  for (const auto& address : options_.probeAddresses) {
    auto socket = platform::ListenUDP(platform::IpFamily::kV4, *ip::Addr::Parse(address), 0);
    if (!socket.ok()) {
      std::fprintf(stderr, "fake broker: probe socket on %s: %s\n", address.c_str(), socket.error().Text().c_str());
      std::abort();
    }
    probeSockets_.push_back(std::move(*socket));
  }
  // One reader per socket; the captured index tells probeLoop which socket is its own.
  for (std::size_t i = 0; i < probeSockets_.size(); ++i) probeReaders_.emplace_back([this, i] { probeLoop(i); });
  server_->HandleRaw([this](RawTlsConn& conn) { serve(conn); });
  if (options_.retestInterval > 0ms) retester_ = std::jthread([this](std::stop_token stop) { retestLoop(stop); });
}

FakeBroker::~FakeBroker() { Stop(); }

// stopped_ is set under the lock and every waiter is woken, so runActions, waitProbe and the ping
// pauses return. A second call returns at once. Closing the probe sockets makes ReadFrom fail with
// kClosed, which ends the readers before they are joined.
void FakeBroker::Stop() {
  {
    std::lock_guard lk(mu_);
    if (stopped_) return;
    stopped_ = true;
    cv_.notify_all();
  }
  if (retester_.joinable()) {
    retester_.request_stop();
    retester_.join();
  }
  server_->Stop();
  for (auto& s : probeSockets_) (void)s->Close();
  for (auto& t : probeReaders_) t.join();
}

std::string FakeBroker::Host() const { return server_->Address(); }

// Statuses queue per path in order and are consumed one per request by nextStatus.
void FakeBroker::Answer(const std::string& path, int status) {
  std::lock_guard lk(mu_);
  statuses_[path].push_back(status);
}

// Replaces any earlier script for the same path.
void FakeBroker::OnUpgrade(const std::string& path, UpgradeScript script) {
  std::lock_guard lk(mu_);
  scripts_[path] = std::move(script);
}

std::vector<BrokerRequest> FakeBroker::Requests() const {
  std::lock_guard lk(mu_);
  return requests_;
}

// Filters a snapshot taken under the lock, so it does not hold mu_ while copying matches.
std::vector<BrokerRequest> FakeBroker::Requests(const std::string& path) const {
  std::vector<BrokerRequest> out;
  for (auto& r : Requests()) {
    if (r.path == path) out.push_back(r);
  }
  return out;
}

// Recounts the requests to path on every wake-up; false when the limit passes first.
bool FakeBroker::WaitForRequests(const std::string& path, std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, limit, [&] {
    return static_cast<std::size_t>(std::count_if(requests_.begin(), requests_.end(),
                                                  [&](const BrokerRequest& r) { return r.path == path; })) >= n;
  });
}

void FakeBroker::AddDevice(const std::string& certSubject, const Uuid& id) {
  std::lock_guard lk(mu_);
  deviceLocked(certSubject).id = id;
}

// The caller holds mu_. The first use of a subject creates an empty Device with a nil id, which
// tryPairLocked never picks until AddDevice gives it one.
FakeBroker::Device& FakeBroker::deviceLocked(const std::string& subject) {
  auto& d = devices_[subject];
  if (!d) d = std::make_unique<Device>();
  return *d;
}

// A copy taken under the lock; the queued actions and the updated flag are not exposed.
std::optional<FakeBroker::DeviceView> FakeBroker::DeviceInfo(const std::string& certSubject) const {
  std::lock_guard lk(mu_);
  auto it = devices_.find(certSubject);
  if (it == devices_.end()) return std::nullopt;
  const auto& d = *it->second;
  return DeviceView{d.id, d.external, d.natType, d.tunnelIP, d.peers, d.connected};
}

std::map<std::string, platform::UdpAddr> FakeBroker::ProbesSeen() const {
  std::lock_guard lk(mu_);
  return probes_;
}

// The key is the hex of at most the first 16 bytes of the datagram. A later datagram with the same
// identifier overwrites the earlier sender. Read errors other than a closed socket are retried.
void FakeBroker::probeLoop(std::size_t index) {
  auto socket = probeSockets_[index];
  for (;;) {
    std::array<std::uint8_t, 64> buffer{};
    auto got = socket->ReadFrom(Scope(), buffer);
    if (!got.ok()) {
      if (got.error().kind() == ErrorKind::kClosed) return;
      continue;
    }
    // A 16-byte datagram carrying a Uuid gives 32 hex digits, the same text Classification builds
    // from that Uuid with HexEncode.
    std::string id = HexEncode(buffer.data(), std::min<std::size_t>(got->size, 16));
    std::lock_guard lk(mu_);
    probes_[id] = got->from;
    cv_.notify_all();
  }
}

// nullopt when the limit passes, or when Stop comes before the probe has arrived.
std::optional<platform::UdpAddr> FakeBroker::waitProbe(const std::string& idHex, std::chrono::milliseconds limit) {
  std::unique_lock lk(mu_);
  cv_.wait_for(lk, limit, [&] { return stopped_ || probes_.contains(idHex); });
  auto it = probes_.find(idHex);
  if (it == probes_.end()) return std::nullopt;
  return it->second;
}

// Any path other than "/update" defaults to 101. Unknown paths still get 404 from serve, but they
// consume their queued statuses.
int FakeBroker::nextStatus(const std::string& path) {
  std::lock_guard lk(mu_);
  auto& queue = statuses_[path];
  if (!queue.empty()) {
    int s = queue.front();
    queue.pop_front();
    return s;
  }
  return path == "/update" ? 200 : 101;
}

namespace {

// Reason phrase for the status line; codes not listed get the word "Status".
std::string reason(int status) {
  switch (status) {
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 404: return "Not Found";
    case 424: return "Failed Dependency";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

// WebSocket accept value: the SHA-1 of the client's key joined to the fixed handshake GUID,
// encoded in base64.
std::string acceptKey(const std::string& key) {
  std::string text = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), digest.data(), &len, EVP_sha1(), nullptr);
  return Base64Encode(digest.data(), len);
}

// Request-line fields are split on whitespace. Headers are split at the first colon, with leading
// spaces trimmed from the value. Lines without a colon, including the trailing blank ones, are
// skipped. A body is read only when Content-Length is present and positive.
std::optional<BrokerRequest> readRequest(RawTlsConn& conn) {
  auto head = conn.ReadUntil("\r\n\r\n", std::chrono::minutes(1));
  if (!head) return std::nullopt;
  BrokerRequest r;
  r.head = *head;
  std::istringstream lines(*head);
  std::string line;
  std::getline(lines, line);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  std::istringstream first(line);
  first >> r.method >> r.path >> r.version;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    r.headers.emplace_back(line.substr(0, colon), value);
  }
  std::size_t length = 0;
  if (auto cl = r.Header("Content-Length"); !cl.empty()) length = std::stoul(cl);
  if (length > 0) {
    auto body = conn.ReadExact(length, std::chrono::minutes(1));
    if (!body) return std::nullopt;
    r.body = *body;
  }
  r.clientCertSubject = conn.ClientCertSubject();
  r.at = std::chrono::steady_clock::now();
  return r;
}

}  // namespace

// Each connection serves one request. It is recorded and waiters are woken before any answer, so
// WaitForRequests sees it even while an upgrade script blocks.
void FakeBroker::serve(RawTlsConn& conn) {
  auto request = readRequest(conn);
  if (!request) return;
  {
    std::lock_guard lk(mu_);
    requests_.push_back(*request);
    cv_.notify_all();
  }
  int status = nextStatus(request->path);
  auto answer = [&](int code, const std::string& extra = "") {
    conn.Write(fmt::format("HTTP/1.1 {} {}\r\n{}Content-Length: 0\r\n\r\n", code, reason(code), extra));
  };
  // On "/update" the status is sent first, and the device changes only on 200. Parsing does not
  // throw: a malformed body gives a non-object, which leaves the device as it was. tryPairLocked
  // still runs in that case.
  if (request->path == "/update") {
    answer(status);
    if (status != 200) return;
    auto body = nlohmann::json::parse(request->body, nullptr, false);
    std::lock_guard lk(mu_);
    Device& d = deviceLocked(request->clientCertSubject);
    if (body.is_object()) {
      d.tunnelIP = body.value("TunnelIP", "");
      d.peers.clear();
      if (body["Peers"].is_array()) {
        // The peer list is replaced; entries that are not strings or do not parse as a Uuid are
        // skipped.
        for (const auto& p : body["Peers"]) {
          if (auto id = p.is_string() ? Uuid::Parse(p.get<std::string>()) : std::nullopt) d.peers.push_back(*id);
        }
      }
      d.updated = true;
    }
    tryPairLocked();
    return;
  }
  // Only the two upgrade paths get a handshake; a queued status other than 101 is sent as a plain
  // answer instead.
  if (request->path != "/classify" && request->path != "/connection") return answer(404);
  if (status != 101) return answer(status);
  conn.Write(fmt::format("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                         "Sec-WebSocket-Accept: {}\r\n\r\n",
                         acceptKey(request->Header("Sec-WebSocket-Key"))));
  // The script is copied under the lock and run after it is released, because it blocks on the
  // connection.
  UpgradeScript script;
  {
    std::lock_guard lk(mu_);
    if (auto it = scripts_.find(request->path); it != scripts_.end()) script = it->second;
  }
  if (!script) script = request->path == "/classify" ? Classification() : Pairing();
  // The script runs on the server's connection thread; the connection lives only until it returns.
  BrokerConn broker(conn, *request);
  script(broker);
}

// Message 1 carries the device's port and must be answered with 0x81. Then, for each probe socket,
// message 2 carries that socket's address and port, the device's port and a fresh identifier, and
// must be answered with 0x82. The script then waits for that identifier's datagram.
UpgradeScript FakeBroker::Classification() {
  return [this](BrokerConn& conn) {
    auto body = nlohmann::json::parse(conn.Request().body, nullptr, false);
    if (!body.is_object() || !body["Port"].is_number_unsigned()) return;
    // A device without a port of its own gets the usual WireGuard port.
    auto port = body["Port"].get<std::uint16_t>();
    if (port == 0) port = 51820;
    // The device's own interface addresses; an external address among them means no NAT.
    std::set<std::string> local;
    if (body["Interfaces"].is_array()) {
      for (const auto& i : body["Interfaces"]) {
        if (!i.is_object() || !i["Addresses"].is_array()) continue;
        for (const auto& a : i["Addresses"]) {
          if (a.is_object() && a["IP"].is_string()) local.insert(a["IP"].get<std::string>());
        }
      }
    }
    auto ok = conn.Ask(1, Be16(port));
    if (!ok || ok->type != 0x81) return;
    // One probe to each of the two addresses, from the port the device will use.
    std::vector<platform::UdpAddr> seen;
    for (std::size_t i = 0; i < probeSockets_.size(); ++i) {
      Uuid id = Uuid::New();
      auto sent = conn.Ask(2, Ip16(options_.probeAddresses[i]) + Be16(probeSockets_[i]->LocalAddr().port) +
                                  Be16(port) + Uuid16(id));
      if (!sent || sent->type != 0x82) return;
      auto from = waitProbe(HexEncode(id.Bytes().data(), 16), options_.probeWait);
      // The first probe that does not arrive ends the loop, so seen holds only the probes that
      // came before it.
      if (!from) break;
      seen.push_back(*from);
    }
    // Nothing arrived: with the option set, the device is classified without an external endpoint,
    // and frame 6 reports its own port.
    if (seen.empty() && options_.natTypeWithoutUdp) {
      {
        std::lock_guard lk(mu_);
        Device& d = deviceLocked(conn.Request().clientCertSubject);
        d.external.reset();
        d.natType = *options_.natTypeWithoutUdp;
      }
      conn.Send(6, std::string(1, static_cast<char>(*options_.natTypeWithoutUdp)) + Be16(port));
      conn.HoldUntilClosed();
      return;
    }
    // Only some probes arrived: the connection ends without a class.
    if (seen.size() != probeSockets_.size()) return;
    // An unasked datagram from the other address: is the mapping open to strangers?
    Uuid back = Uuid::New();
    (void)probeSockets_.back()->WriteTo(std::span(back.Bytes()), seen.front());
    (void)conn.Ask(5, Uuid16(back));
    (void)conn.Ask(4, "");
    // If both sockets saw the same IP and port, the class is cone, or open when that IP is one of
    // the device's interface addresses. If the ports differ, for example 40000 and 40001, the
    // class is symmetric.
    bool sameMapping = std::all_of(seen.begin(), seen.end(), [&](const auto& s) { return s == seen.front(); });
    std::uint8_t nat = !sameMapping ? kNatSymmetric : local.contains(seen.front().ip.String()) ? kNatOpen : kNatCone;
    {
      std::lock_guard lk(mu_);
      Device& d = deviceLocked(conn.Request().clientCertSubject);
      d.external = seen.front();
      d.natType = nat;
    }
    // Frame 6 carries the class byte and the external port the first socket saw.
    conn.Send(6, std::string(1, static_cast<char>(nat)) + Be16(seen.front().port));
    conn.HoldUntilClosed();
  };
}

// Marks the device connected and tries to pair it, then runs its queued steps until it leaves or
// the broker stops. Afterwards the device is marked gone, its remaining steps are dropped and its
// pairs are made stale. Bumping the generation makes any step still running for them do nothing.
UpgradeScript FakeBroker::Pairing() {
  return [this](BrokerConn& conn) {
    const std::string& subject = conn.Request().clientCertSubject;
    {
      std::lock_guard lk(mu_);
      deviceLocked(subject).connected = true;
      tryPairLocked();
    }
    runActions(conn, subject);
    std::lock_guard lk(mu_);
    Device& d = deviceLocked(subject);
    d.connected = false;
    d.actions.clear();
    // Its next connection may come from a new lifetime of the agent, which knows nothing of
    // the pair: the pair is made anew then.
    for (auto& [key, pair] : pairs_) {
      if (key.first != d.id && key.second != d.id) continue;
      pair.stale = true;
      pair.busy = false;
      pair.generation++;
    }
    cv_.notify_all();
  };
}

// Steps run outside the lock because they block on the connection. Waits are capped at 50 ms so
// the loop can check whether the client is still there.
void FakeBroker::runActions(BrokerConn& conn, const std::string& subject) {
  for (;;) {
    std::function<void(BrokerConn&)> action;
    {
      std::unique_lock lk(mu_);
      Device& d = deviceLocked(subject);
      cv_.wait_for(lk, 50ms, [&] { return stopped_ || !d.actions.empty(); });
      if (stopped_) return;
      if (!d.actions.empty()) {
        action = std::move(d.actions.front());
        d.actions.pop_front();
      }
    }
    if (action) {
      action(conn);
      continue;
    }
    // Idle: see whether the client has gone.
    if (auto stray = conn.Next(1ms); !stray && conn.Ended()) return;
  }
}

namespace {

// Linear search by id, or null when none matches. With duplicate ids, the first subject in map
// order wins.
template <class Map>
auto* byId(Map& devices, const Uuid& id) {
  for (auto& [subject, d] : devices) {
    if (d->id == id) return d.get();
  }
  return static_cast<decltype(devices.begin()->second.get())>(nullptr);
}

}  // namespace

// A device is ready when it is connected, updated, classified with an external endpoint, has a
// non-nil id and has a tunnel IP.
void FakeBroker::tryPairLocked() {
  std::vector<Device*> ready;
  for (auto& [subject, d] : devices_) {
    if (d->connected && d->updated && d->external && !d->id.IsNil() && !d->tunnelIP.empty()) ready.push_back(d.get());
  }
  auto names = [](const Device* a, const Device* b) {
    return std::find(a->peers.begin(), a->peers.end(), b->id) != a->peers.end();
  };
  // Each unordered pair is visited as (a,b) and as (b,a). The second visit finds the non-stale
  // Pair that the first one's startTestLocked created, and skips it.
  for (Device* a : ready) {
    for (Device* b : ready) {
      if (a == b || !names(a, b) || !names(b, a)) continue;
      if (auto it = pairs_.find(pairKey(a->id, b->id)); it != pairs_.end() && !it->second.stale) continue;
      // Both directions' outcomes start afresh for the new first test.
      pairings_[{a->id, b->id}] = {};
      pairings_[{b->id, a->id}] = {};
      startTestLocked(a->id, b->id, true);
    }
  }
  cv_.notify_all();
}

// Each start increments the generation, and the queued steps capture its new value. A first test
// resets direct.
void FakeBroker::startTestLocked(const Uuid& a, const Uuid& b, bool first) {
  Pair& pair = pairs_[pairKey(a, b)];
  if (first) pair.direct = false;
  pair.busy = true;
  pair.stale = false;
  pair.sidesDone = 0;
  pair.pongs = true;
  int generation = ++pair.generation;
  // Hole punching is used only on a retest of a relayed pair with a punch port set. Each side gets
  // two new probe identifiers.
  if (!first && !pair.direct && options_.punchPort != 0) {
    pair.probes[a] = {Uuid::New(), Uuid::New()};
    pair.probes[b] = {Uuid::New(), Uuid::New()};
    queueBothLocked(a, b, [this, generation](BrokerConn& c, const Uuid& self, const Uuid& peer) {
      punchStep(c, self, peer, generation, 0);
    });
    return;
  }
  queueBothLocked(a, b, [this, generation, first](BrokerConn& c, const Uuid& self, const Uuid& peer) {
    pairingPhaseOne(c, self, peer, generation, first);
  });
}

bool FakeBroker::bothDoneLocked(Pair& pair) {
  if (++pair.sidesDone < 2) return false;
  pair.sidesDone = 0;
  return true;
}

// A side whose device is unknown gets no step.
void FakeBroker::queueBothLocked(const Uuid& a, const Uuid& b, const Step& step) {
  for (auto [self, peer] : {std::pair{a, b}, std::pair{b, a}}) {
    if (auto* d = byId(devices_, self)) d->actions.push_back([step, self, peer](BrokerConn& c) { step(c, self, peer); });
  }
  cv_.notify_all();
}

// Counts the test, records the path and schedules the next test one retest interval from now.
void FakeBroker::finishTestLocked(const Uuid& a, const Uuid& b, Pair& pair, bool direct, bool clear) {
  pair.busy = false;
  pair.direct = direct;
  pair.tests++;
  pair.due = std::chrono::steady_clock::now() + options_.retestInterval;
  // A path that failed either way is no path: both sides drop the direct address, and the
  // relay endpoint carries the pair.
  if (clear) queueBothLocked(a, b, [](BrokerConn& c, const Uuid&, const Uuid& peer) { c.Send(9, Uuid16(peer)); });
  cv_.notify_all();
}

// Stage 0 opens the punch port: message 1, answered 0x81. Stages 1 and 2 send the first and then
// the second probe to the peer's external IP at that port: message 2, answered 0x82. Stage 3 asks
// whether the peer's second probe arrived: message 5, answered 0x83. Every stage waits for both
// sides, and a missing or wrong answer on either side clears pongs.
void FakeBroker::punchStep(BrokerConn& conn, const Uuid& self, const Uuid& peer, int generation, int stage) {
  const auto key = pairKey(self, peer);
  std::optional<platform::UdpAddr> endpoint;
  std::array<Uuid, 2> mine, theirs;
  {
    std::lock_guard lk(mu_);
    Pair& pair = pairs_[key];
    if (pair.generation != generation) return;
    if (auto* p = byId(devices_, peer)) endpoint = p->external;
    mine = pair.probes[self];
    theirs = pair.probes[peer];
  }
  const std::uint16_t port = options_.punchPort;
  std::optional<Frame> answer;
  std::uint8_t expected = 0;
  if (stage == 0) {
    answer = conn.Ask(1, Be16(port));
    expected = 0x81;
  } else if ((stage == 1 || stage == 2) && endpoint) {
    answer = conn.Ask(2, Ip16(endpoint->ip.String()) + Be16(port) + Be16(port) +
                             Uuid16(mine[static_cast<std::size_t>(stage - 1)]));
    expected = 0x82;
  } else if (stage == 3) {
    // The other's first probe may have met a router that had no mapping yet; its second one
    // comes after both sides have sent.
    answer = conn.Ask(5, Uuid16(theirs[1]));
    expected = 0x83;
  }
  std::lock_guard lk(mu_);
  Pair& pair = pairs_[key];
  if (pair.generation != generation) return;
  if (!answer || answer->type != expected) pair.pongs = false;
  if (!bothDoneLocked(pair)) return;
  // Every stage so far has passed: both sides move to the next stage. After stage 3 they go to
  // setting the direct addresses.
  if (stage < 3 && pair.pongs) {
    queueBothLocked(self, peer, [this, generation, stage](BrokerConn& c, const Uuid& s, const Uuid& p) {
      punchStep(c, s, p, generation, stage + 1);
    });
    return;
  }
  if (!pair.pongs) {
    // No probe crossed: the pair stays on the relay, which was never held up.
    finishTestLocked(key.first, key.second, pair, false, false);
    return;
  }
  pair.pongs = true;
  queueBothLocked(self, peer, [this, generation](BrokerConn& c, const Uuid& s, const Uuid& p) {
    pairingPhaseOne(c, s, p, generation, false);
  });
}

// Message 7 gives the peer's id and external endpoint and must be answered 0x85. On the first
// test, message 16 also opens the ping server on pingPort, answered 0x86. Without the peer's
// endpoint nothing is asked, so the side counts as failed but still moves on to phase two.
void FakeBroker::pairingPhaseOne(BrokerConn& conn, const Uuid& self, const Uuid& peer, int generation, bool first) {
  const auto key = pairKey(self, peer);
  std::optional<platform::UdpAddr> endpoint;
  {
    std::lock_guard lk(mu_);
    if (pairs_[key].generation != generation) return;
    if (auto* p = byId(devices_, peer)) endpoint = p->external;
  }
  std::optional<Frame> setPeer, listen;
  if (endpoint) {
    setPeer = conn.Ask(7, Uuid16(peer) + Ip16(endpoint->ip.String()) + Be16(endpoint->port));
    // The ping server listens from the first test of the pair on.
    if (first) listen = conn.Ask(16, Be16(options_.pingPort));
  }
  std::lock_guard lk(mu_);
  Pair& pair = pairs_[key];
  if (pair.generation != generation) return;
  bool set = setPeer && setPeer->type == 0x85;
  // Outcomes are recorded only for the first test; retests change only the pair.
  if (first) {
    auto& outcome = pairings_[{self, peer}];
    outcome.setPeer = set;
    outcome.listenPing = listen && listen->type == 0x86;
  }
  if (!set) pair.pongs = false;
  if (!bothDoneLocked(pair)) return;
  // Both sides have the other's address: now each may ping the other.
  queueBothLocked(self, peer, [this, generation, first](BrokerConn& c, const Uuid& s, const Uuid& p) {
    pairingPhaseTwo(c, s, p, generation, first);
  });
}

// Message 18 sends a ping to the peer's tunnel IP and ping port, and message 19 asks whether a
// reply came; 0x88 is a pong. With zero rounds or no tunnel IP, pong stays false.
void FakeBroker::pairingPhaseTwo(BrokerConn& conn, const Uuid& self, const Uuid& peer, int generation, bool first) {
  const auto key = pairKey(self, peer);
  std::string tunnel;
  {
    std::lock_guard lk(mu_);
    if (pairs_[key].generation != generation) return;
    if (auto* p = byId(devices_, peer)) tunnel = p->tunnelIP;
  }
  bool pong = false;
  // The first datagrams may wait for the tunnel's handshake: a few rounds, a second apart.
  const int rounds = first ? options_.testRounds : options_.retestRounds;
  for (int round = 0; round < rounds && !pong && !tunnel.empty(); ++round) {
    auto sent = conn.Ask(18, Ip16(tunnel) + Be16(options_.pingPort));
    if (!sent) break;
    auto got = conn.Ask(19, Ip16(tunnel));
    if (!got) break;
    pong = got->type == 0x88;
    if (!pong) {
      std::unique_lock lk(mu_);
      // Waiting on the condition variable rather than sleeping lets Stop end the pause at once.
      if (cv_.wait_for(lk, 1s, [&] { return stopped_; })) break;
    }
  }
  std::optional<Frame> ping;
  // On the first test only, message 17 has this side send a ping carrying the peer's id; 0x87
  // means it was sent.
  if (first && !tunnel.empty()) ping = conn.Ask(17, Ip16(tunnel) + Be16(options_.pingPort) + Uuid16(peer));
  std::lock_guard lk(mu_);
  Pair& pair = pairs_[key];
  if (pair.generation != generation) return;
  if (first) {
    auto& outcome = pairings_[{self, peer}];
    outcome.testPong = pong;
    outcome.pingSent = ping && ping->type == 0x87;
    outcome.done = true;
  }
  pair.pongs = pair.pongs && pong;
  // A test is direct only when both sides ponged. For example, A gets a pong and B does not: pongs
  // is false, the pair is not direct and it is cleared, so both sides receive frame 9.
  if (bothDoneLocked(pair)) finishTestLocked(key.first, key.second, pair, pair.pongs, !pair.pongs);
  cv_.notify_all();
}

// Holds mu_ except while waiting. Busy, stale and never-tested pairs are skipped. A pair not yet
// due pulls the next wake-up earlier. Both devices must be connected to retest.
void FakeBroker::retestLoop(std::stop_token stop) {
  std::unique_lock lk(mu_);
  while (!stopped_ && !stop.stop_requested()) {
    auto now = std::chrono::steady_clock::now();
    auto next = now + options_.retestInterval;
    for (auto& [key, pair] : pairs_) {
      if (pair.busy || pair.stale || pair.tests == 0) continue;
      if (pair.due > now) {
        next = std::min(next, pair.due);
        continue;
      }
      auto* a = byId(devices_, key.first);
      auto* b = byId(devices_, key.second);
      if (!a || !b || !a->connected || !b->connected) continue;
      // Two symmetric NATs on the relay are only rescheduled, never tested.
      if (!pair.direct && a->natType == kNatSymmetric && b->natType == kNatSymmetric) {
        pair.due = now + options_.retestInterval;
        continue;
      }
      startTestLocked(key.first, key.second, false);
    }
    cv_.wait_until(lk, next, [&] { return stopped_ || stop.stop_requested(); });
  }
}

// Returns as soon as the pair is idle with enough tests. After the limit, a pair whose count was
// reached is returned even if a test is under way.
std::optional<FakeBroker::PairView> FakeBroker::WaitForTests(const Uuid& a, const Uuid& b, int tests,
                                                             std::chrono::milliseconds limit) const {
  std::unique_lock lk(mu_);
  auto key = pairKey(a, b);
  cv_.wait_for(lk, limit, [&] {
    auto it = pairs_.find(key);
    return stopped_ || (it != pairs_.end() && !it->second.busy && it->second.tests >= tests);
  });
  auto it = pairs_.find(key);
  if (it == pairs_.end() || it->second.tests < tests) return std::nullopt;
  return PairView{it->second.direct, it->second.tests};
}

// The pair must be idle, not stale, tested at least once and on the requested path.
std::optional<FakeBroker::PairView> FakeBroker::WaitForPath(const Uuid& a, const Uuid& b, bool direct,
                                                            std::chrono::milliseconds limit) const {
  std::unique_lock lk(mu_);
  auto key = pairKey(a, b);
  auto decided = [&] {
    auto it = pairs_.find(key);
    return it != pairs_.end() && !it->second.busy && !it->second.stale && it->second.tests > 0 &&
           it->second.direct == direct;
  };
  cv_.wait_for(lk, limit, [&] { return stopped_ || decided(); });
  if (!decided()) return std::nullopt;
  const Pair& pair = pairs_.find(key)->second;
  return PairView{pair.direct, pair.tests};
}

// After the limit, an existing entry is returned even if done is still false.
std::optional<FakeBroker::PairingOutcome> FakeBroker::WaitForPairing(const Uuid& from, const Uuid& to,
                                                                     std::chrono::milliseconds limit) const {
  std::unique_lock lk(mu_);
  cv_.wait_for(lk, limit, [&] {
    auto it = pairings_.find({from, to});
    return stopped_ || (it != pairings_.end() && it->second.done);
  });
  auto it = pairings_.find({from, to});
  if (it == pairings_.end()) return std::nullopt;
  return it->second;
}

}  // namespace qn::testing
