#include "tests/fakes/relay/fake_relay.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include <fmt/format.h>

#include "tests/fakes/broker/fake_broker.h"
#include "tests/support/test_server.h"

namespace qn::testing {

namespace {

[[noreturn]] void fail(const std::string& what) {
  std::cerr << "fake relay: " << what << "\n";
  std::abort();
}

std::uint16_t be16At(const std::string& s, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(s[at]) << 8 | static_cast<unsigned char>(s[at + 1]));
}

Uuid uuidAt(const std::string& s, std::size_t at) {
  std::array<std::uint8_t, 16> b{};
  std::memcpy(b.data(), s.data() + at, 16);
  return Uuid(b);
}

std::string randomBytes(std::size_t n) {
  std::string out(n, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n));
  return out;
}

}  // namespace

std::string RelayFrame(std::uint8_t type, std::string_view payload) { return BrokerFrame(type, payload); }

// ---- TLS listener ----

TlsServerConn::TlsServerConn(sock::Socket fd, SSL* ssl, std::string subject)
    : fd_(fd), ssl_(ssl), subject_(std::move(subject)) {}

TlsServerConn::~TlsServerConn() {
  SSL_free(ssl_);
  sock::Close(fd_);
}

bool TlsServerConn::ReadAvailable(std::string& into) {
  char buf[65536];
  for (;;) {
    int n = SSL_read(ssl_, buf, sizeof buf);
    if (n > 0) {
      into.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    int err = SSL_get_error(ssl_, n);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) return true;
    ERR_clear_error();
    return false;
  }
}

bool TlsServerConn::WriteSome(std::string& pending) {
  std::size_t done = 0;
  bool ok = true;
  while (done < pending.size()) {
    int n = SSL_write(ssl_, pending.data() + done, static_cast<int>(std::min<std::size_t>(pending.size() - done, 1 << 20)));
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    int err = SSL_get_error(ssl_, n);
    if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
      ERR_clear_error();
      ok = false;
    }
    break;
  }
  pending.erase(0, done);
  return ok;
}

bool TlsServerConn::WriteAll(std::string text, sock::Socket stop) {
  while (!text.empty()) {
    if (!WriteSome(text)) return false;
    if (!text.empty() && sock::Wait(fd_, sock::Event::kWrite, stop, -1) != 1) return false;
  }
  return true;
}

void TlsServerConn::Shutdown() {
  SSL_shutdown(ssl_);
  sock::ShutdownBoth(fd_);
}

TlsListener::TlsListener(const TestPki& pki, TlsListenerOptions options, Serve serve) : serve_(std::move(serve)) {
  sock::Init();
  ctx_ = SSL_CTX_new(TLS_server_method());
  if (ctx_ == nullptr) fail("SSL_CTX_new");
  if (!options.serverCertPem.empty()) {
    UseCertificate(ctx_, options.serverCertPem, options.serverKeyPem);
  } else {
    UseCertificate(ctx_, pki.serverCertPem, pki.serverKeyPem);
  }
  SSL_CTX_set_min_proto_version(ctx_, TLS1_3_VERSION);
  SSL_CTX_set1_groups_list(ctx_, "X25519:P-256");
  SSL_CTX_set_num_tickets(ctx_, 0);
  SSL_CTX_set_session_cache_mode(ctx_, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_mode(ctx_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  if (options.requireClientCert) {
    TrustClientCa(ctx_, pki.caCertPem);
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  }
  listenFd_ = sock::ListenTcp4(options.bindAddress, &port_);
  acceptor_ = std::jthread([this] { acceptLoop(); });
}

TlsListener::~TlsListener() {
  Stop();
  SSL_CTX_free(ctx_);
}

void TlsListener::Stop() {
  {
    std::lock_guard lk(mu_);
    if (stopped_) return;
    stopped_ = true;
  }
  stop_.Fire();
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::jthread> tasks;
  {
    std::lock_guard lk(mu_);
    tasks.swap(tasks_);
  }
  tasks.clear();
  sock::Close(listenFd_);
}

void TlsListener::acceptLoop() {
  for (;;) {
    if (sock::Wait(listenFd_, sock::Event::kRead, stop_.Handle(), -1) != 1) return;
    sock::Socket fd = sock::Accept(listenFd_);
    if (fd == sock::kInvalid) continue;
    sock::SetNoDelay(fd);
    std::lock_guard lk(mu_);
    if (stopped_) {
      sock::Close(fd);
      return;
    }
    tasks_.emplace_back([this, fd] {
      SSL* ssl = SSL_new(ctx_);
      // OpenSSL takes a Windows SOCKET as its int descriptor.
      SSL_set_fd(ssl, static_cast<int>(fd));
      for (;;) {
        int rc = SSL_accept(ssl);
        if (rc == 1) break;
        int err = SSL_get_error(ssl, rc);
        if ((err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) ||
            sock::Wait(fd, err == SSL_ERROR_WANT_READ ? sock::Event::kRead : sock::Event::kWrite, stop_.Handle(), -1) !=
                1) {
          ERR_clear_error();
          SSL_free(ssl);
          sock::Close(fd);
          return;
        }
      }
      X509* cert = SSL_get1_peer_certificate(ssl);
      std::string subject = CertificateSubject(cert);
      X509_free(cert);
      TlsServerConn conn(fd, ssl, subject);
      serve_(conn, stop_.Handle());
      conn.Shutdown();
    });
  }
}

// ---- the relay ----

struct FakeRelay::Conn {
  void wake() { waker.Wake(); }

  int index = 0;
  sock::Waker waker;
  std::mutex outMu;  // out, wakePending
  std::string out;
  bool wakePending = false;
  std::atomic<bool> closeRequested{false};

  // Under the relay's mu_.
  ConnView view;
  std::map<std::uint16_t, Uuid> byId;
  std::uint16_t nextId = 1;
  int heldPongs = 0;
  std::string token;
  std::string challenge;
  std::optional<sock::Peer4> udpPeer;
};

FakeRelay::FakeRelay(const TestPki& pki, FakeRelayOptions options) : options_(std::move(options)) {
  udpFd_ = sock::BindUdp4(options_.tls.bindAddress, &udpPort_);
  udpReader_ = std::jthread([this] { udpLoop(); });
  listener_ = std::make_unique<TlsListener>(pki, options_.tls, [this](TlsServerConn& c, sock::Socket stop) { serve(c, stop); });
}

FakeRelay::~FakeRelay() {
  Stop();
  sock::Close(udpFd_);
}

void FakeRelay::Stop() {
  {
    std::lock_guard lk(mu_);
    if (stopped_) return;
    stopped_ = true;
  }
  listener_->Stop();
  stop_.Fire();
  if (udpReader_.joinable()) udpReader_.join();
}

std::string FakeRelay::Host() const { return fmt::format("{}:{}", options_.tls.bindAddress, listener_->Port()); }

void FakeRelay::AddDevice(const std::string& certSubject, const Uuid& id) {
  std::lock_guard lk(mu_);
  devices_[certSubject] = id;
}

void FakeRelay::SetUpgradeStatus(int status) {
  std::lock_guard lk(mu_);
  upgradeStatus_ = status;
}

void FakeRelay::SetRefuseRegistration(bool refuse) {
  std::lock_guard lk(mu_);
  refuseRegistration_ = refuse;
}

void FakeRelay::SetStall(bool stall) {
  stall_.store(stall);
  std::lock_guard lk(mu_);
  for (auto& c : conns_) c->wake();
}

void FakeRelay::SetDropChannel(bool drop) {
  std::lock_guard lk(mu_);
  dropChannel_ = drop;
}

void FakeRelay::SetHoldPongs(bool hold) {
  std::lock_guard lk(mu_);
  holdPongs_ = hold;
}

void FakeRelay::ReleasePongs(int c) {
  std::lock_guard lk(mu_);
  auto& conn = *conns_.at(static_cast<std::size_t>(c));
  std::string bytes;
  for (; conn.heldPongs > 0; --conn.heldPongs) bytes += RelayFrame(5, "");
  bytes += RelayFrame(3, Be16(0xFFFF));
  enqueue(conn, bytes);
}

void FakeRelay::SetHandshakeReply(std::optional<std::string> reply) {
  std::lock_guard lk(mu_);
  handshakeReply_ = std::move(reply);
}

void FakeRelay::CloseAll() {
  std::lock_guard lk(mu_);
  for (auto& c : conns_) {
    c->closeRequested.store(true);
    c->wake();
  }
}

void FakeRelay::Close(int c) {
  std::lock_guard lk(mu_);
  auto& conn = *conns_.at(static_cast<std::size_t>(c));
  conn.closeRequested.store(true);
  conn.wake();
}

void FakeRelay::OfferUdp(int c) {
  std::lock_guard lk(mu_);
  offerLocked(*conns_.at(static_cast<std::size_t>(c)));
}

void FakeRelay::SendRaw(int c, std::string bytes) {
  std::lock_guard lk(mu_);
  enqueue(*conns_.at(static_cast<std::size_t>(c)), bytes);
}

std::vector<FakeRelay::ConnView> FakeRelay::Connections() const {
  std::lock_guard lk(mu_);
  std::vector<ConnView> out;
  for (const auto& c : conns_) out.push_back(c->view);
  return out;
}

bool FakeRelay::WaitUntil(const std::function<bool(const std::vector<ConnView>&)>& condition,
                          std::chrono::milliseconds limit) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, limit, [&] {
    std::vector<ConnView> views;
    for (const auto& c : conns_) views.push_back(c->view);
    return condition(views);
  });
}

void FakeRelay::enqueue(Conn& c, const std::string& bytes) {
  std::lock_guard lk(c.outMu);
  c.out += bytes;
  if (!c.wakePending) {
    c.wakePending = true;
    c.wake();
  }
}

void FakeRelay::offerLocked(Conn& c) {
  c.token = randomBytes(16);
  c.view.offers++;
  enqueue(c, RelayFrame(6, Be16(udpPort_) + c.token));
}

void FakeRelay::serve(TlsServerConn& tls, sock::Socket stop) {
  accepted_.fetch_add(1);
  std::string in;
  std::size_t headEnd = std::string::npos;
  while ((headEnd = in.find("\r\n\r\n")) == std::string::npos) {
    if (!tls.ReadAvailable(in) || in.size() > 65536) return;
    if (in.find("\r\n\r\n") != std::string::npos) break;
    if (sock::Wait(tls.Fd(), sock::Event::kRead, stop, -1) != 1) return;
  }
  headEnd = in.find("\r\n\r\n") + 4;
  std::string head = in.substr(0, headEnd);
  std::size_t bodyLength = 0;
  if (auto at = head.find("Content-Length: "); at != std::string::npos) bodyLength = std::stoul(head.substr(at + 16));
  while (in.size() < headEnd + bodyLength) {
    if (sock::Wait(tls.Fd(), sock::Event::kRead, stop, -1) != 1 || !tls.ReadAvailable(in)) return;
  }

  auto conn = std::make_shared<Conn>();
  int status = 0;
  {
    std::lock_guard lk(mu_);
    conn->index = static_cast<int>(conns_.size());
    conn->view.head = head;
    conn->view.body = in.substr(headEnd, bodyLength);
    conn->view.subject = tls.ClientSubject();
    if (auto d = devices_.find(conn->view.subject); d != devices_.end()) conn->view.device = d->second;
    conn->view.status = status = upgradeStatus_;
    conn->view.open = status == 101;
    conns_.push_back(conn);
    cv_.notify_all();
  }
  if (status != 101) {
    (void)tls.WriteAll(fmt::format("HTTP/1.1 {} Refused\r\nContent-Length: 0\r\n\r\n", status), stop);
    return;
  }
  if (!tls.WriteAll("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n", stop)) {
    std::lock_guard lk(mu_);
    conn->view.open = false;
    return;
  }
  in.erase(0, headEnd + bodyLength);
  if (options_.offerUdp) {
    std::lock_guard lk(mu_);
    offerLocked(*conn);
  }

  std::string sending;
  std::size_t pos = 0;
  bool alive = true;
  while (alive && !conn->closeRequested.load()) {
    bool stalled = stall_.load();
    auto event = stalled ? sock::Event::kNone : sending.empty() ? sock::Event::kRead : sock::Event::kReadWrite;
    if (sock::WaitOrWake(tls.Fd(), event, conn->waker.Handle(), stop, stalled ? 20 : -1) < 0) break;
    conn->waker.Drain();
    if (stalled || conn->closeRequested.load()) continue;
    if (!tls.ReadAvailable(in)) alive = false;
    while (in.size() - pos >= 3) {
      std::size_t length = be16At(in, pos + 1);
      if (in.size() - pos < 3 + length) break;
      std::uint8_t type = static_cast<std::uint8_t>(in[pos]);
      std::string payload = in.substr(pos + 3, length);
      pos += 3 + length;
      std::lock_guard lk(mu_);
      handleFrame(*conn, type, payload);
    }
    if (pos > 0 && (pos == in.size() || pos > (1u << 20))) {
      in.erase(0, pos);
      pos = 0;
    }
    {
      std::lock_guard lk(conn->outMu);
      sending += conn->out;
      conn->out.clear();
      conn->wakePending = false;
    }
    if (!sending.empty() && !tls.WriteSome(sending)) alive = false;
  }
  std::lock_guard lk(mu_);
  conn->view.open = false;
  conn->view.channelUp = false;
  conn->udpPeer.reset();
  dropPairingsLocked(*conn);
  cv_.notify_all();
}

void FakeRelay::dropPairingsLocked(Conn& c) {
  for (const auto& [peer, id] : c.view.ids) {
    for (auto& other : conns_) {
      if (other.get() == &c || !other->view.open || other->view.device != peer) continue;
      auto it = other->view.ids.find(c.view.device);
      if (it == other->view.ids.end()) continue;
      enqueue(*other, RelayFrame(3, Be16(it->second)));
      other->byId.erase(it->second);
      other->view.ids.erase(it);
    }
  }
  c.view.ids.clear();
  c.byId.clear();
}

void FakeRelay::registerLocked(Conn& a, const Uuid& peer) {
  std::uint16_t id;
  if (auto it = a.view.ids.find(peer); it != a.view.ids.end()) {
    id = it->second;
  } else {
    id = a.nextId++;
    a.view.ids[peer] = id;
    a.byId[id] = peer;
  }
  enqueue(a, RelayFrame(2, Uuid16(peer) + Be16(id)));
}

void FakeRelay::sendData(Conn& to, std::uint16_t id, const std::string& datagram) {
  std::string frame = RelayFrame(1, Be16(id) + datagram);
  if (to.view.channelUp && to.udpPeer && !dropChannel_) {
    sock::SendTo(udpFd_, frame.data(), frame.size(), *to.udpPeer);
    return;
  }
  enqueue(to, frame);
}

void FakeRelay::handleFrame(Conn& c, std::uint8_t type, const std::string& payload) {
  switch (type) {
    case 0x81: {
      if (payload.size() < 2) break;
      std::uint16_t id = be16At(payload, 0);
      std::string datagram = payload.substr(2);
      if (c.view.uplinks.size() < kKeptUplinks) c.view.uplinks.push_back(datagram);
      c.view.uplinkCount++;
      if (options_.echo) {
        sendData(c, id, datagram);
        break;
      }
      auto peer = c.byId.find(id);
      if (peer == c.byId.end()) break;
      for (auto& other : conns_) {
        if (!other->view.open || other->view.device != peer->second) continue;
        if (auto back = other->view.ids.find(c.view.device); back != other->view.ids.end()) {
          sendData(*other, back->second, datagram);
        }
      }
      break;
    }
    case 0x82: {
      if (payload.size() != 16) break;
      Uuid peer = uuidAt(payload, 0);
      c.view.announced.push_back(peer);
      if (refuseRegistration_) break;
      if (options_.echo) {
        registerLocked(c, peer);
        break;
      }
      for (auto& other : conns_) {
        if (other.get() == &c || !other->view.open || other->view.device != peer) continue;
        auto& theirs = other->view.announced;
        if (std::find(theirs.begin(), theirs.end(), c.view.device) == theirs.end()) continue;
        registerLocked(c, peer);
        registerLocked(*other, c.view.device);
      }
      break;
    }
    case 0x83:
      c.view.pings++;
      if (holdPongs_) {
        c.heldPongs++;
      } else {
        enqueue(c, RelayFrame(5, ""));
      }
      break;
    case 0x84:
      c.view.udpClosed++;
      c.view.channelUp = false;
      c.udpPeer.reset();
      c.challenge.clear();
      break;
    default:
      break;
  }
  cv_.notify_all();
}

void FakeRelay::udpLoop() {
  std::string buffer(65536, '\0');
  for (;;) {
    if (sock::Wait(udpFd_, sock::Event::kRead, stop_.Handle(), -1) != 1) return;
    for (;;) {
      sock::Peer4 from;
      long n = sock::RecvFrom(udpFd_, buffer.data(), buffer.size(), &from);
      if (n < 0) break;
      std::lock_guard lk(mu_);
      std::string datagram = buffer.substr(0, static_cast<std::size_t>(n));
      auto same = [&](const std::optional<sock::Peer4>& a) { return a && *a == from; };
      Conn* up = nullptr;
      for (auto& c : conns_) {
        if (c->view.open && same(c->udpPeer)) up = c.get();
      }
      if (dropChannel_) {
        for (auto& c : conns_) {
          if (c->view.open && !c->token.empty() && datagram == c->token) c->view.tokensSeen++;
        }
        cv_.notify_all();
        continue;
      }
      if (up && up->view.channelUp) {
        if (datagram.size() < 3) continue;
        std::size_t length = be16At(datagram, 1);
        if (datagram.size() != length + 3) continue;
        auto type = static_cast<std::uint8_t>(datagram[0]);
        if (type == 0x83) {
          up->view.udpPings++;
          std::string pong = RelayFrame(5, "");
          sock::SendTo(udpFd_, pong.data(), pong.size(), from);
        } else if (type == 0x81 && length >= 2) {
          std::uint16_t id = be16At(datagram, 3);
          std::string payload = datagram.substr(5);
          if (up->view.udpUplinks.size() < kKeptUplinks) up->view.udpUplinks.push_back(payload);
          up->view.udpUplinkCount++;
          if (options_.echo) {
            sendData(*up, id, payload);
          } else if (auto peer = up->byId.find(id); peer != up->byId.end()) {
            for (auto& other : conns_) {
              if (!other->view.open || other->view.device != peer->second) continue;
              if (auto back = other->view.ids.find(up->view.device); back != other->view.ids.end()) {
                sendData(*other, back->second, payload);
              }
            }
          }
        }
        cv_.notify_all();
        continue;
      }
      if (up && !up->challenge.empty() && datagram == up->challenge) {
        up->view.channelUp = true;
        cv_.notify_all();
        continue;
      }
      for (auto& c : conns_) {
        if (!c->view.open || c->token.empty() || datagram != c->token) continue;
        c->view.tokensSeen++;
        c->udpPeer = from;
        c->challenge = handshakeReply_ ? *handshakeReply_ : randomBytes(16);
        sock::SendTo(udpFd_, c->challenge.data(), c->challenge.size(), from);
        cv_.notify_all();
      }
    }
  }
}

}  // namespace qn::testing
