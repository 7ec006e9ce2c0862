// A relay for tests, written from the relay's side of the protocol: a TLS 1.3 server that
// checks the client certificate and answers the HTTP/1.1 upgrade, registers the peers that
// devices announce, pairs two devices that name each other (or, in echo mode, sends every
// datagram back to its sender), offers and runs the UDP relay channel, and has switches for
// the faults a real relay or network shows: connections that close or stall, a channel that
// drops, registrations refused, pongs held back, a refused upgrade, odd handshake replies.
//
// Frames are built and read here by hand from the message tables, never with the client's
// codec, so that a fault in one is not mirrored by the other.
//
// Every connection runs on a task of its own that does all TLS work for it; other tasks hand
// it bytes to send through a queue, so one connection never writes on another's TLS state.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/util/types/uuid.h"
#include "tests/support/test_pki.h"
#include "tests/support/test_socket.h"

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;

namespace qn::testing {

// A relay frame: the type, the payload length (2 bytes, big-endian), the payload.
std::string RelayFrame(std::uint8_t type, std::string_view payload);

// Accepts TLS connections on bindAddress (ephemeral port) and hands each, after its
// handshake, to a task of its own. Shared by the fake relay and the benchmarks' bare relay.
struct TlsListenerOptions {
  std::string bindAddress = "127.0.0.1";
  std::string serverCertPem;  // default: the PKI's certificate for localhost and 127.0.0.1
  std::string serverKeyPem;
  bool requireClientCert = true;
};

// One accepted connection, used by its own task only. The socket is non-blocking.
class TlsServerConn {
 public:
  TlsServerConn(sock::Socket fd, SSL* ssl, std::string subject);
  ~TlsServerConn();
  sock::Socket Fd() const { return fd_; }
  // Appends what can be read now; false at the end of the stream or on failure.
  bool ReadAvailable(std::string& into);
  // Writes from the front of pending as much as the socket takes now and erases it there;
  // false on failure.
  bool WriteSome(std::string& pending);
  // Waits (bounded by stop) until the whole text is written.
  bool WriteAll(std::string text, sock::Socket stop);
  const std::string& ClientSubject() const { return subject_; }
  void Shutdown();

 private:
  sock::Socket fd_;
  SSL* ssl_;
  std::string subject_;
};

class TlsListener {
 public:
  using Serve = std::function<void(TlsServerConn& conn, sock::Socket stop)>;
  TlsListener(const TestPki& pki, TlsListenerOptions options, Serve serve);
  ~TlsListener();
  TlsListener(const TlsListener&) = delete;
  TlsListener& operator=(const TlsListener&) = delete;
  std::uint16_t Port() const { return port_; }
  // Stops accepting, wakes every task (stop becomes readable) and joins them.
  void Stop();

 private:
  void acceptLoop();
  Serve serve_;
  SSL_CTX* ctx_ = nullptr;
  sock::Socket listenFd_ = sock::kInvalid;
  sock::StopSignal stop_;
  std::uint16_t port_ = 0;
  std::mutex mu_;
  std::vector<std::jthread> tasks_;
  std::jthread acceptor_;
  bool stopped_ = false;
};

struct FakeRelayOptions {
  TlsListenerOptions tls;
  // Every datagram comes back to its sender under the id it was sent with, and every
  // announced peer is registered at once: one client can test the whole data path.
  bool echo = false;
  // Offer a UDP channel on every upgraded connection.
  bool offerUdp = false;
};

class FakeRelay {
 public:
  explicit FakeRelay(const TestPki& pki, FakeRelayOptions options = {});
  ~FakeRelay();
  FakeRelay(const FakeRelay&) = delete;
  FakeRelay& operator=(const FakeRelay&) = delete;

  // "<bind address>:<port>", the relay address a client is given.
  std::string Host() const;
  std::uint16_t UdpPort() const { return udpPort_; }

  // A device known by its certificate subject, for pairing.
  void AddDevice(const std::string& certSubject, const Uuid& id);

  // Fault switches.
  // The status answering later upgrades (101 accepts).
  void SetUpgradeStatus(int status);
  // Announced peers are not registered.
  void SetRefuseRegistration(bool refuse);
  // Connections neither read nor write: pings go unanswered and the client's writes back up.
  void SetStall(bool stall);
  // Datagrams on the UDP channel go unanswered and unforwarded.
  void SetDropChannel(bool drop);
  // Pongs on TLS wait for ReleasePongs.
  void SetHoldPongs(bool hold);
  // Sends the pongs held for connection c, then a removal of an id no peer has, whose
  // "RemovePeer received" line tells the test the client has read the pongs.
  void ReleasePongs(int c);
  // The datagram answering a channel token; 16 random bytes when unset.
  void SetHandshakeReply(std::optional<std::string> reply);
  // Ends every connection at once, as a relay restart would.
  void CloseAll();
  void Close(int c);
  // Offers connection c a UDP channel (a new token).
  void OfferUdp(int c);
  // Writes bytes on connection c as they are.
  void SendRaw(int c, std::string bytes);

  // What the relay saw of one upgraded connection (c: in order of upgrade).
  struct ConnView {
    int status = 0;    // the answer to its upgrade request
    std::string head;  // the request head up to and including the empty line
    std::string body;
    std::string subject;
    Uuid device;
    bool open = false;
    std::vector<Uuid> announced;          // every announcement, in order
    std::map<Uuid, std::uint16_t> ids;    // peers registered on it and their ids
    int pings = 0;                        // over TLS
    int udpPings = 0;
    int udpClosed = 0;                    // relayUdpClosed frames
    int offers = 0;
    int tokensSeen = 0;                   // token datagrams that reached the relay
    bool channelUp = false;
    // Datagrams received over TLS and over the channel (the first kKeptUplinks of each are kept).
    std::size_t uplinkCount = 0;
    std::size_t udpUplinkCount = 0;
    std::vector<std::string> uplinks;
    std::vector<std::string> udpUplinks;
  };
  static constexpr std::size_t kKeptUplinks = 1000;
  // Every connection that sent an upgrade request, in order of arrival.
  std::vector<ConnView> Connections() const;
  std::size_t Accepted() const { return accepted_.load(); }
  // Waits until the condition holds for the connections (the limit only catches a hang).
  bool WaitUntil(const std::function<bool(const std::vector<ConnView>&)>& condition,
                 std::chrono::milliseconds limit = std::chrono::minutes(1)) const;

  void Stop();

 private:
  struct Conn;
  void serve(TlsServerConn& tls, sock::Socket stop);
  void handleFrame(Conn& c, std::uint8_t type, const std::string& payload);
  void udpLoop();
  void registerLocked(Conn& a, const Uuid& peer);
  void sendData(Conn& to, std::uint16_t id, const std::string& datagram);
  void enqueue(Conn& c, const std::string& bytes);
  void offerLocked(Conn& c);
  void dropPairingsLocked(Conn& c);

  FakeRelayOptions options_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::map<std::string, Uuid> devices_;
  std::vector<std::shared_ptr<Conn>> conns_;
  int upgradeStatus_ = 101;
  bool refuseRegistration_ = false;
  std::atomic<bool> stall_{false};
  bool dropChannel_ = false;
  bool holdPongs_ = false;
  std::optional<std::string> handshakeReply_;
  std::atomic<std::size_t> accepted_{0};

  sock::Socket udpFd_ = sock::kInvalid;
  std::uint16_t udpPort_ = 0;
  sock::StopSignal stop_;
  std::jthread udpReader_;
  std::unique_ptr<TlsListener> listener_;
  bool stopped_ = false;
};

}  // namespace qn::testing
