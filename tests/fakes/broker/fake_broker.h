// A broker for tests, written from the broker's side of the protocol: a TLS 1.3 server that
// checks the client certificate, answers the HTTP/1.1 upgrade of "/classify" and
// "/connection" and the plain "/update", speaks every broker message (and malformed ones on
// request), runs UDP probe sockets on two addresses so that classification sees the NAT type
// the network really has, and pairs devices that name each other so that each learns the
// other's endpoint and pings it through the tunnel. Like a real broker it keeps a pair on
// the direct path only while the test pings through the tunnel come back: a pair whose pongs
// are missing is cleared, so the relay carries it, and with a retest interval every pair is
// tested again on that schedule (a relayed pair gets the direct path once it works, a direct
// pair whose test fails is cleared). Two devices behind symmetric NATs are not retested:
// hole punching cannot join them.
//
// Frames are encoded and decoded here by hand from the frame table, never with the client's
// codec, so that a fault in one is not mirrored by the other.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/platform/udp_socket.h"
#include "internal/util/types/uuid.h"
#include "tests/support/test_pki.h"
#include "tests/support/test_server.h"

namespace qn::testing {

// Wire pieces of the broker's payloads.
std::string Be16(std::uint16_t value);
// 16 bytes: an IPv4 text in its IPv4-mapped form, an IPv6 text as it is.
std::string Ip16(std::string_view ipText);
std::string Uuid16(const Uuid& id);
std::string BrokerFrame(std::uint8_t type, std::string_view payload);

struct Frame {
  std::uint8_t type = 0;
  std::string payload;
  std::string Bytes() const { return BrokerFrame(type, payload); }
};

struct BrokerRequest {
  std::string method;
  std::string path;
  std::string version;
  std::string head;  // up to and including the empty line, as received
  HeaderList headers;
  std::string body;
  std::string clientCertSubject;
  // When its head and body had arrived.
  std::chrono::steady_clock::time_point at{};
  // The first value of a header, the name in any case; empty when absent.
  std::string Header(std::string_view name) const;
};

// One upgraded connection as a script drives it.
class BrokerConn {
 public:
  BrokerConn(RawTlsConn& tls, BrokerRequest request) : tls_(tls), request_(std::move(request)) {}
  const BrokerRequest& Request() const { return request_; }
  bool SendRaw(std::string_view bytes) { return tls_.Write(bytes); }
  bool Send(std::uint8_t type, std::string_view payload) { return SendRaw(BrokerFrame(type, payload)); }
  // The client's next frame; nullopt at the end of the connection (the limit only catches a hang).
  std::optional<Frame> Next(std::chrono::milliseconds limit = std::chrono::minutes(1));
  std::optional<Frame> Ask(std::uint8_t type, std::string_view payload) {
    if (!Send(type, payload)) return std::nullopt;
    return Next();
  }
  // True once the client closed the connection (reads nothing itself).
  bool Ended() const { return tls_.Ended(); }
  // Waits until the client closes the connection or the server stops.
  void HoldUntilClosed();
  void Close() { tls_.Close(); }

 private:
  RawTlsConn& tls_;
  BrokerRequest request_;
};

using UpgradeScript = std::function<void(BrokerConn&)>;

struct FakeBrokerOptions {
  // Where the TLS listener and the two probe sockets live (addresses of the namespace the
  // broker is made in). Other addresses than 127.0.0.1 need a certificate naming them.
  std::string bindAddress = "127.0.0.1";
  std::string serverCertPem;
  std::string serverKeyPem;
  std::vector<std::string> probeAddresses = {"127.0.0.1", "127.0.0.2"};
  // Refuse every client certificate with a "bad certificate" alert.
  bool rejectClientCert = false;
  // The port the pairing asks both devices to open their ping servers on.
  std::uint16_t pingPort = 51821;
  // How long the classification waits for each probe from the device.
  std::chrono::milliseconds probeWait = std::chrono::seconds(30);
  // The class a device gets when its first probe never arrives (UDP blocked on its way): it
  // keeps its own port, gets no mapping and is never paired. Unset: the classification
  // connection ends without a class, and the device tries again.
  std::optional<std::uint8_t> natTypeWithoutUdp;
  // Rounds of test pings (a second apart) of a pair's first test, and of each retest.
  int testRounds = 10;
  int retestRounds = 10;
  // How long after one test of a pair the next begins; zero: a pair is tested once.
  std::chrono::milliseconds retestInterval{0};
  // Before a retest of a relayed pair sets the direct addresses (which holds up the relay
  // endpoints while the test runs), both devices open this UDP port and send each other
  // probes from it, twice, to the other's public address and the same port (a cone NAT keeps
  // the port); only when both probes arrive is the direct path tried. Zero: no probes.
  std::uint16_t punchPort = 0;
};

// NAT classes the fake assigns.
inline constexpr std::uint8_t kNatOpen = 1;       // seen from its own address
inline constexpr std::uint8_t kNatCone = 2;       // one mapping for every destination
inline constexpr std::uint8_t kNatSymmetric = 3;  // a mapping per destination

class FakeBroker {
 public:
  explicit FakeBroker(const TestPki& pki, FakeBrokerOptions options = {});
  ~FakeBroker();
  FakeBroker(const FakeBroker&) = delete;
  FakeBroker& operator=(const FakeBroker&) = delete;

  // "<bind address>:<port>", the host the client is given.
  std::string Host() const;

  // The status for the next request to path, in order; then the default (101 for the
  // upgrades, 200 for "/update").
  void Answer(const std::string& path, int status);
  // What runs on an accepted upgrade of path: by default the classification on "/classify"
  // and the pairing on "/connection".
  void OnUpgrade(const std::string& path, UpgradeScript script);
  UpgradeScript Classification();
  UpgradeScript Pairing();

  std::vector<BrokerRequest> Requests() const;
  std::vector<BrokerRequest> Requests(const std::string& path) const;
  // Waits until n requests to path arrived (the limit only catches a hang).
  bool WaitForRequests(const std::string& path, std::size_t n,
                       std::chrono::milliseconds limit = std::chrono::minutes(1)) const;

  // A device known by its certificate subject, for pairing.
  void AddDevice(const std::string& certSubject, const Uuid& id);
  struct DeviceView {
    Uuid id;
    std::optional<platform::UdpAddr> external;  // as the probe sockets saw it
    std::uint8_t natType = 0;
    std::string tunnelIP;
    std::vector<Uuid> peers;
    bool connected = false;
  };
  std::optional<DeviceView> DeviceInfo(const std::string& certSubject) const;

  // One direction of a pairing, as the broker saw the answers.
  struct PairingOutcome {
    bool setPeer = false;
    bool listenPing = false;
    bool testPong = false;
    bool pingSent = false;
    bool done = false;
  };
  // A pair's path as the broker last decided it.
  struct PairView {
    bool direct = false;
    int tests = 0;  // tests finished
  };
  // Waits until the pair's test count reaches `tests` (the limit only catches a hang).
  std::optional<PairView> WaitForTests(const Uuid& a, const Uuid& b, int tests,
                                       std::chrono::milliseconds limit = std::chrono::minutes(3)) const;
  // Waits until a finished test of the pair put it on the direct path (or off it).
  std::optional<PairView> WaitForPath(const Uuid& a, const Uuid& b, bool direct,
                                      std::chrono::milliseconds limit = std::chrono::minutes(3)) const;
  // The outcome for `from` learning `to`; waits until that direction is done.
  std::optional<PairingOutcome> WaitForPairing(const Uuid& from, const Uuid& to,
                                               std::chrono::milliseconds limit = std::chrono::minutes(2)) const;

  // Every probe datagram the probe sockets received: identifier (hex) -> sender.
  std::map<std::string, platform::UdpAddr> ProbesSeen() const;

  void Stop();

 private:
  struct Device;
  struct Session;
  struct Pair {
    bool direct = false;
    bool busy = false;      // a test is under way
    bool stale = false;     // a device left since the pair was made: pair it anew
    int generation = 0;     // of the current test; actions of an older one do nothing
    int sidesDone = 0;      // of the current step
    bool pongs = true;      // every side's test pongs came back in the current test
    int tests = 0;
    std::chrono::steady_clock::time_point due;
    std::map<Uuid, std::array<Uuid, 2>> probes;  // each side's two probe identifiers
  };
  using Step = std::function<void(BrokerConn&, const Uuid& self, const Uuid& peer)>;
  // Counts one side done with the current step: true (and the count starts again) when both are.
  static bool bothDoneLocked(Pair& pair);
  void queueBothLocked(const Uuid& a, const Uuid& b, const Step& step);
  void finishTestLocked(const Uuid& a, const Uuid& b, Pair& pair, bool direct, bool clear);
  void punchStep(BrokerConn& conn, const Uuid& self, const Uuid& peer, int generation, int stage);
  static std::pair<Uuid, Uuid> pairKey(const Uuid& a, const Uuid& b) { return a < b ? std::pair{a, b} : std::pair{b, a}; }
  void startTestLocked(const Uuid& a, const Uuid& b, bool first);
  void retestLoop(std::stop_token stop);
  void serve(RawTlsConn& conn);
  void probeLoop(std::size_t index);
  int nextStatus(const std::string& path);
  Device& deviceLocked(const std::string& subject);
  void tryPairLocked();
  void pairingPhaseOne(BrokerConn& conn, const Uuid& self, const Uuid& peer, int generation, bool first);
  void pairingPhaseTwo(BrokerConn& conn, const Uuid& self, const Uuid& peer, int generation, bool first);
  void runActions(BrokerConn& conn, const std::string& subject);
  std::optional<platform::UdpAddr> waitProbe(const std::string& idHex, std::chrono::milliseconds limit);

  FakeBrokerOptions options_;
  std::unique_ptr<TestServer> server_;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool stopped_ = false;
  std::map<std::string, std::deque<int>> statuses_;
  std::map<std::string, UpgradeScript> scripts_;
  std::vector<BrokerRequest> requests_;
  std::map<std::string, std::unique_ptr<Device>> devices_;
  std::map<std::pair<Uuid, Uuid>, PairingOutcome> pairings_;
  std::map<std::pair<Uuid, Uuid>, Pair> pairs_;  // key: pairKey
  std::map<std::string, platform::UdpAddr> probes_;

  std::vector<std::shared_ptr<platform::UdpSocket>> probeSockets_;
  std::vector<std::jthread> probeReaders_;
  std::jthread retester_;
};

}  // namespace qn::testing
