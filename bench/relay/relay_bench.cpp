// The relay data path: datagrams a tunnel sends to a peer's local endpoint, over TLS (or the
// UDP relay channel) to the fake relay, which echoes them, and back out of the endpoint to the
// tunnel's port. Each figure stands beside its references, measured in the same run and
// interleaved with it (the machine is shared): a raw loopback UDP echo, and a bare forwarder
// of our own on OpenSSL (UDP in, TLS across the same fake relay, UDP out) that adds only the
// fixed data header and the length split the stream needs. Medians of several rounds.
//
// Throughput is a closed loop (a window of datagrams in flight, a new one for each that comes
// back); latency is one datagram at a time. Heap allocations are counted by this program's own
// operator new over the steady part of each run; the fake relay runs in a child process so
// that only the client's allocations (and the driver's, which makes none) are counted.
//
// CPU per datagram is this process's CPU time (every thread) over a run divided by the
// datagrams that came back, in both modes. The fake relay's CPU is its own process's and not
// counted; the driver's is the same on every path. So a path's figure less the raw echo's is
// what the path itself adds to carry a datagram there and back ("above raw"), and the bare
// forwarder's "above raw" is the yardstick for ours.
// Needs root (the local endpoints bind their real ports inside a network namespace).
//
//   relay_bench [--sizes=64,512,1420] [--rounds=3] [--seconds=2] [--window=32] [--count=2000]
//               [--paths=raw,bare,tls,channel]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <time.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/common/stats.h"
#include "internal/client/relay/multiplexer.h"
#include "internal/models/config.h"
#include "tests/fakes/relay/fake_relay.h"
#include "tests/support/test_pki.h"
#include "tests/support/test_server.h"
#include "tests/wireguard/netns_fixture.h"

// ---- allocation counting ----

namespace {
// Counts every heap allocation in the process, across all threads; Driver::Run reads the
// difference across a run.
std::atomic<std::uint64_t> gAllocations{0};

void* counted(std::size_t n) {
  gAllocations.fetch_add(1, std::memory_order_relaxed);
  // A zero-byte request still gets a distinct pointer, and failure throws as the standard operator
  // new does.
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* countedAligned(std::size_t n, std::align_val_t a) {
  gAllocations.fetch_add(1, std::memory_order_relaxed);
  auto align = static_cast<std::size_t>(a);
  // aligned_alloc needs a size that is a multiple of the alignment, so the size is rounded up: 10
  // bytes at 64 becomes 64, and 0 bytes becomes 1 and then 64.
  if (void* p = std::aligned_alloc(align, (std::max<std::size_t>(n, 1) + align - 1) / align * align)) return p;
  throw std::bad_alloc();
}
}  // namespace

// All allocating forms are replaced so that none escapes the count. Both malloc and aligned_alloc
// memory are released by free, which is why every delete form below calls it.
void* operator new(std::size_t n) { return counted(n); }
void* operator new[](std::size_t n) { return counted(n); }
void* operator new(std::size_t n, std::align_val_t a) { return countedAligned(n, a); }
void* operator new[](std::size_t n, std::align_val_t a) { return countedAligned(n, a); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }

using namespace qn;
using bench::Median;
using bench::Percentile;
using namespace std::chrono_literals;

namespace {

using SteadyClock = std::chrono::steady_clock;

// CPU seconds of every thread of this process.
double processCpuSeconds() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  // Seconds plus nanoseconds, for example 3 s and 250000000 ns give 3.25.
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "relay_bench: %s\n", what.c_str());
  std::exit(1);
}

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// A UDP socket on 127.0.0.1 with room for a window of datagrams in both directions.
int udpSocket(std::uint16_t port = 0) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) die("socket");
  // 4 MiB requested each way so a whole window of datagrams fits in the buffers; the kernel may
  // grant less, and the result is not checked.
  int size = 4 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  sockaddr_in a = loopback(port);
  // Port 0 lets the kernel choose a free port, which portOf reads back.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) die("bind");
  return fd;
}

std::uint16_t portOf(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// ---- the driver: the tunnel's side of a path ----

struct Throughput {
  double datagramsPerSecond = 0;
  double cpuMicrosPerDatagram = 0;
  double allocationsPerDatagram = 0;
  std::uint64_t allocations = 0;
  std::uint64_t datagrams = 0;
  // Counted only in the measured part, not during warm-up.
  int refills = 0;  // windows taken for lost after 200 ms of silence
};

// Plays the tunnel: sends to a path's entry from fd_ and reads the echoes back on the same socket.
// buffer_ both supplies the payload and takes what comes back, so only the payload's size matters.
// out_ carries the numbered datagrams of Latencies.
class Driver {
 public:
  // fd: the "tunnel" socket; to: the path's entry.
  Driver(int fd, sockaddr_in to) : fd_(fd), to_(to), buffer_(65536, 'd'), out_(65536, 'd') {}

  Throughput Run(std::size_t size, int window, std::chrono::duration<double> warmUp,
                 std::chrono::duration<double> length) {
    // Drops echoes left over from an earlier run, such as the tail of the last window, so they are
    // not counted here.
    drain();
    for (int i = 0; i < window; ++i) send(size);
    // The window is primed, then runs unmeasured for warmUp with refills not counted, so the
    // measured part starts in a steady state.
    loop(size, window, SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(warmUp), nullptr);
    Throughput t;
    std::uint64_t before = gAllocations.load();
    double cpuBefore = processCpuSeconds();
    auto start = SteadyClock::now();
    t.datagrams = loop(size, window, start + std::chrono::duration_cast<SteadyClock::duration>(length), &t.refills);
    double seconds = std::chrono::duration<double>(SteadyClock::now() - start).count();
    double cpu = processCpuSeconds() - cpuBefore;
    t.allocations = gAllocations.load() - before;
    // Divides by the elapsed time actually measured, which can run past length because the
    // deadline is checked only between polls.
    t.datagramsPerSecond = static_cast<double>(t.datagrams) / seconds;
    // A run in which nothing came back reports 0 rather than dividing by zero.
    t.cpuMicrosPerDatagram = t.datagrams ? cpu * 1e6 / static_cast<double>(t.datagrams) : 0;
    t.allocationsPerDatagram = t.datagrams ? static_cast<double>(t.allocations) / static_cast<double>(t.datagrams) : 0;
    return t;
  }

  struct RoundTrips {
    std::vector<double> micros;  // one per datagram that came back
    double cpuMicrosPerDatagram = 0;
  };
  // Round trips of one datagram at a time. Each carries its number, so a datagram of the
  // window the throughput run left in flight is never taken for the answer.
  RoundTrips Latencies(std::size_t size, int count) {
    // The datagram must be at least 8 bytes to carry its sequence number.
    size = std::max(size, sizeof(std::uint64_t));
    drain();
    RoundTrips r;
    r.micros.reserve(static_cast<std::size_t>(count));
    double cpuBefore = processCpuSeconds();
    int sent = 0;
    while (static_cast<int>(r.micros.size()) < count) {
      // sequence_ persists across calls, so no number is ever reused within a Driver.
      std::uint64_t number = ++sequence_;
      std::memcpy(out_.data(), &number, sizeof number);
      auto at = SteadyClock::now();
      ::sendto(fd_, out_.data(), size, 0, reinterpret_cast<const sockaddr*>(&to_), sizeof to_);
      ++sent;
      for (;;) {
        pollfd p{fd_, POLLIN, 0};
        // After 200 ms of silence the datagram counts as lost; the outer loop sends a new one with
        // a fresh number, and the lost one gets no latency entry.
        if (::poll(&p, 1, 200) <= 0) break;  // lost: the next one
        ssize_t n = ::recv(fd_, buffer_.data(), buffer_.size(), MSG_DONTWAIT);
        std::uint64_t got = 0;
        // Datagrams too short to hold a number, and stale ones with another number, are read and
        // skipped while the wait goes on.
        if (n < static_cast<ssize_t>(sizeof got)) continue;
        std::memcpy(&got, buffer_.data(), sizeof got);
        if (got != number) continue;
        r.micros.push_back(std::chrono::duration<double, std::micro>(SteadyClock::now() - at).count());
        break;
      }
    }
    // Divides by every datagram sent, lost ones included, not by those that came back.
    r.cpuMicrosPerDatagram = (processCpuSeconds() - cpuBefore) * 1e6 / static_cast<double>(sent);
    return r;
  }

 private:
  void send(std::size_t size) {
    ::sendto(fd_, buffer_.data(), size, 0, reinterpret_cast<const sockaddr*>(&to_), sizeof to_);
  }
  void drain() {
    while (::recv(fd_, buffer_.data(), buffer_.size(), MSG_DONTWAIT) > 0) {
    }
  }
  // A closed loop: each datagram that comes back triggers one new send, so the window stays in
  // flight. After 200 ms of silence the whole window is taken as lost and sent again, counted in
  // *refills when refills is not null.
  std::uint64_t loop(std::size_t size, int window, SteadyClock::time_point until, int* refills) {
    std::uint64_t got = 0;
    while (SteadyClock::now() < until) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) {
        for (int i = 0; i < window; ++i) send(size);
        if (refills) ++*refills;
        continue;
      }
      // Reads every queued datagram without blocking before polling again.
      while (::recv(fd_, buffer_.data(), buffer_.size(), MSG_DONTWAIT) > 0) {
        ++got;
        send(size);
      }
    }
    return got;
  }

  int fd_;
  sockaddr_in to_;
  std::string buffer_;
  std::string out_;
  std::uint64_t sequence_ = 0;
};

// ---- reference 1: a raw loopback UDP echo ----

class RawEcho {
 public:
  // Echoes each datagram back to its sender. The 100 ms poll limit lets the thread notice a stop
  // request.
  RawEcho() : fd_(udpSocket()) {
    task_ = std::jthread([this](std::stop_token stop) {
      std::vector<char> buffer(65536);
      while (!stop.stop_requested()) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        sockaddr_in from{};
        socklen_t len = sizeof from;
        for (;;) {
          ssize_t n = ::recvfrom(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len);
          if (n < 0) break;
          ::sendto(fd_, buffer.data(), static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), len);
        }
      }
    });
  }
  ~RawEcho() {
    task_.request_stop();
    task_.join();
    ::close(fd_);
  }
  std::uint16_t Port() const { return portOf(fd_); }

 private:
  int fd_;
  std::jthread task_;
};

// ---- reference 2: a bare forwarder on OpenSSL ----

// UDP in, one TLS connection to the relay, UDP out to the last sender: an uplink thread
// and a downlink thread, each waiting on its own socket, that take one lock for each OpenSSL
// call on the shared connection (as any two-way TLS forwarder must). Only the upgrade request,
// the fixed 5-byte data header and the length split.
class BareForwarder {
 public:
  // The order matters. The handshake and the upgrade run blocking on this thread. The socket turns
  // non-blocking only afterwards, so the two threads' SSL calls report WANT_READ or WANT_WRITE
  // instead of blocking while they hold sslMu_.
  BareForwarder(const testing::TestPki& pki, std::uint16_t relayPort) : udp_(udpSocket()) {
    ctx_ = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_min_proto_version(ctx_, TLS1_3_VERSION);
    loadIdentity(pki);
    tcp_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(tcp_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in to = loopback(relayPort);
    if (::connect(tcp_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) die("bare forwarder: connect");
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, tcp_);
    // Sets the server name sent in the TLS handshake.
    SSL_set_tlsext_host_name(ssl_, "localhost");
    if (SSL_connect(ssl_) != 1) die("bare forwarder: TLS handshake");
    std::string head = fmt::format(
        "GET /relay HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Content-Length: 0\r\n\r\n",
        relayPort);
    if (SSL_write(ssl_, head.data(), static_cast<int>(head.size())) != static_cast<int>(head.size())) {
      die("bare forwarder: upgrade request");
    }
    std::string answer;
    char c;
    // Reads one byte at a time so that nothing after the blank line ending the headers is taken
    // away from downlink.
    while (answer.find("\r\n\r\n") == std::string::npos) {
      if (SSL_read(ssl_, &c, 1) != 1) die("bare forwarder: upgrade answer");
      answer += c;
    }
    // Anything but a 101 Switching Protocols status ends the program.
    if (answer.find(" 101 ") == std::string::npos) die("bare forwarder: upgrade refused");
    ::fcntl(tcp_, F_SETFL, ::fcntl(tcp_, F_GETFL) | O_NONBLOCK);
    // Partial writes let uplink advance done by what each SSL_write took. A moving buffer is
    // allowed because a retry passes out.data() + done, not the first pointer.
    SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    up_ = std::jthread([this](std::stop_token stop) { uplink(stop); });
    down_ = std::jthread([this](std::stop_token stop) { downlink(stop); });
  }
  ~BareForwarder() {
    up_.request_stop();
    down_.request_stop();
    up_.join();
    down_.join();
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
    ::close(tcp_);
    ::close(udp_);
  }
  std::uint16_t Port() const { return portOf(udp_); }

 private:
  void loadIdentity(const testing::TestPki& pki) {
    testing::UseCertificate(ctx_, pki.clientCertPem, pki.clientKeyPem);
    BIO* ab = BIO_new_mem_buf(pki.caCertPem.data(), static_cast<int>(pki.caCertPem.size()));
    X509* ca = PEM_read_bio_X509(ab, nullptr, nullptr, nullptr);
    BIO_free(ab);
    if (ca == nullptr) die("bare forwarder: CA certificate");
    // The relay's certificate is verified against this CA. OpenSSL's store takes its own
    // reference, so freeing ca afterwards leaves it in the store.
    X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx_), ca);
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    X509_free(ca);
  }

  // Waits for the socket (100 ms at most, so a stop is seen); false on a stop.
  static bool wait(int fd, short events, const std::stop_token& stop) {
    while (!stop.stop_requested()) {
      pollfd p{fd, events, 0};
      if (::poll(&p, 1, 100) > 0) return true;
    }
    return false;
  }

  // Batches every queued datagram into one 1 MiB buffer, keeping room for a maximal datagram plus
  // its header, then writes the batch in as many SSL_write calls as needed. Each frame is 0x81, a
  // big-endian length of the payload plus 2, then two zero bytes, then the datagram. For example,
  // 64 bytes become 0x81 0x00 0x42 0x00 0x00 followed by the data: 69 bytes in all.
  void uplink(const std::stop_token& stop) {
    std::vector<char> out(1 << 20);
    while (wait(udp_, POLLIN, stop)) {
      std::size_t used = 0;
      while (out.size() - used >= 65536 + 5) {
        sockaddr_in from{};
        socklen_t len = sizeof from;
        // At most 65533 bytes are read so that the length, the payload plus 2, fits in 16 bits.
        ssize_t n = ::recvfrom(udp_, out.data() + used + 5, 65535 - 2, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from),
                               &len);
        if (n < 0) break;
        // Echoes go back to the most recent sender, which in this program is the one driver socket
        // of this path.
        backPort_.store(ntohs(from.sin_port), std::memory_order_relaxed);
        std::size_t payload = static_cast<std::size_t>(n) + 2;
        out[used] = static_cast<char>(0x81);
        out[used + 1] = static_cast<char>(payload >> 8);
        out[used + 2] = static_cast<char>(payload & 0xFF);
        out[used + 3] = 0;
        out[used + 4] = 0;
        used += 5 + static_cast<std::size_t>(n);
      }
      std::size_t done = 0;
      while (done < used) {
        int w, err;
        {
          std::lock_guard lk(sslMu_);
          w = SSL_write(ssl_, out.data() + done, static_cast<int>(used - done));
          err = w > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl_, w);
        }
        if (w > 0) {
          done += static_cast<std::size_t>(w);
        } else if (err == SSL_ERROR_WANT_WRITE || err == SSL_ERROR_WANT_READ) {
          // The wait happens outside the lock so that downlink can read meanwhile; a stop request
          // ends the thread mid-batch.
          if (!wait(tcp_, err == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN, stop)) return;
        } else {
          die("bare forwarder: write");
        }
      }
    }
  }

  // Splits the stream into frames of a type byte, a 16-bit length and that many bytes. A partial
  // frame stays in the buffer and is moved to its front to wait for the rest.
  void downlink(const std::stop_token& stop) {
    std::vector<char> in(1 << 20);
    std::size_t have = 0;
    while (wait(tcp_, POLLIN, stop)) {
      for (;;) {
        int n, err;
        {
          std::lock_guard lk(sslMu_);
          n = SSL_read(ssl_, in.data() + have, static_cast<int>(in.size() - have));
          err = n > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl_, n);
        }
        if (n <= 0) {
          if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) break;
          // Any other error, the close of the connection included, ends the thread quietly.
          return;
        }
        have += static_cast<std::size_t>(n);
        sockaddr_in back = loopback(backPort_.load(std::memory_order_relaxed));
        std::size_t at = 0;
        while (have - at >= 3) {
          std::size_t length = static_cast<unsigned char>(in[at + 1]) << 8 | static_cast<unsigned char>(in[at + 2]);
          if (have - at < 3 + length) break;
          // Only frames of type 1 with a length of at least 2 are forwarded, as the length minus 2
          // bytes after the two-byte pad. A frame of length 66 therefore yields a 64-byte
          // datagram, and 69 bytes are consumed.
          if (in[at] == 1 && length >= 2) {
            ::sendto(udp_, in.data() + at + 5, length - 2, 0, reinterpret_cast<const sockaddr*>(&back), sizeof back);
          }
          at += 3 + length;
        }
        std::memmove(in.data(), in.data() + at, have - at);
        have -= at;
      }
    }
  }

  int udp_;
  int tcp_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  // Guards ssl_, which the uplink and downlink threads share; each OpenSSL call on it takes this
  // lock.
  std::mutex sslMu_;
  std::atomic<std::uint16_t> backPort_{0};  // of the last sender, on 127.0.0.1
  std::jthread up_, down_;
};

// ---- our relay client ----

class QuietLogger : public interfaces::ClientLogger {
 public:
  bool DebugEnabled() const override { return false; }
  bool InfoEnabled() const override { return false; }
  void DebugMessage(std::source_location, std::string_view) override {}
  void DebugObjectMessage(std::source_location, std::string_view) override {}
  void DebugResponseMessage(std::source_location, const interfaces::ResponseView&) override {}
  void ErrorMessage(std::source_location, std::string_view m) override {
    // Only the first five errors are printed, so a failing run does not flood stderr.
    if (++errors_ <= 5) std::fprintf(stderr, "relay client: %.*s\n", static_cast<int>(m.size()), m.data());
  }
  void InfoMessage(std::source_location, std::string_view) override {}
  void InfoObjectMessage(std::source_location, std::string_view) override {}

 private:
  std::atomic<int> errors_{0};
};

// The tunnel manager and statistics store as the relay client sees them: the endpoint the
// relay gives the peer, and whether the UDP channel carries the data.
class Observer : public interfaces::ConfigUpdater, public interfaces::StatisticUpdater {
 public:
  void AllowUDPPort(std::uint16_t) override {}
  void ClearUDPPort(std::uint16_t) override {}
  void DeletePeerAddress(const Uuid&, const ip::Addr&, std::uint16_t) override {}
  bool IsTunnelRunning() override { return true; }
  // Only the port is kept: the endpoint is on this host, and the Driver sends to it on 127.0.0.1.
  Status UpdatePeerAddress(const Uuid&, const ip::Addr&, std::uint16_t port, std::uint8_t) override {
    std::lock_guard lk(mu_);
    endpoint_ = port;
    cv_.notify_all();
    return Ok();
  }
  void UpdatePingJitter(const Uuid&, std::uint64_t, std::uint64_t, std::uint64_t) override {}
  void UpdateRelayStatus(const api::RelayStatus& status) override {
    std::lock_guard lk(mu_);
    channel_ = status.UdpRelay;
    cv_.notify_all();
  }
  void UpdateUdpRelay(bool) override {}
  std::uint16_t WaitEndpoint() {
    std::unique_lock lk(mu_);
    // Gives up after a minute without an endpoint, since no measurement can start.
    if (!cv_.wait_for(lk, 1min, [&] { return endpoint_ != 0; })) die("the relay never gave the peer an endpoint");
    return endpoint_;
  }
  void WaitChannel() {
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, 1min, [&] { return channel_; })) die("the UDP relay channel never came up");
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::uint16_t endpoint_ = 0;
  bool channel_ = false;
};

class OurClient {
 public:
  // wg_ stands in for the tunnel's port: the relay client sends the echoed datagrams there, and
  // the Driver reads them from it. One peer with a fresh id makes the relay give exactly one
  // endpoint. The constructor waits for that endpoint, and for the channel when asked, so the
  // Driver never sends before the path exists.
  OurClient(const testing::TestPki& pki, const std::string& relayHost, bool channel, std::uint16_t firstPort)
      : wg_(udpSocket()), observer_(std::make_shared<Observer>()) {
    client::RelayClientArgs args{.logger = &logger_,
                                 .relays = {relayHost},
                                 .updater = observer_,
                                 .statistics = observer_,
                                 .wireguardPort = portOf(wg_),
                                 .failures = &failures_};
    relay::Environment env;
    env.rootCaPem = pki.caCertPem;
    env.firstPort = firstPort;
    mux_ = std::make_unique<relay::multiplexedRelayClient>(args, env);
    models::ClientConfig config;
    models::PeerConfig peer;
    peer.Id = Uuid::New();
    config.Peers.push_back(peer);
    mux_->UseConfig(session_, config);
    mux_->Start(session_, [] {}, client::TlsCertificate{pki.clientCertPem, pki.clientKeyPem});
    endpoint_ = observer_->WaitEndpoint();
    if (channel) observer_->WaitChannel();
  }
  ~OurClient() {
    // Cancelling the session before destroying the client lets its work end before its sockets go
    // away; wg_ is closed last.
    session_.Cancel();
    mux_.reset();
    ::close(wg_);
  }
  int Wg() const { return wg_; }
  std::uint16_t Endpoint() const { return endpoint_; }

 private:
  int wg_;
  QuietLogger logger_;
  std::shared_ptr<Observer> observer_;
  debug::FailureQueue failures_{0};
  Scope session_;
  std::unique_ptr<relay::multiplexedRelayClient> mux_;
  std::uint16_t endpoint_ = 0;
};

// ---- the fake relays, in a child process ----

struct RelayProcess {
  pid_t pid = -1;
  // The child reads it until end of file, so closing the parent's end is the signal to stop.
  int control = -1;  // closing it ends the child
  std::uint16_t tlsPort = 0;
  std::uint16_t channelPort = 0;
};

std::uint16_t portOfHost(const std::string& host) {
  return static_cast<std::uint16_t>(std::stoi(host.substr(host.rfind(':') + 1)));
}

// Forked before this process starts any thread.
RelayProcess startRelays(const testing::TestPki& pki) {
  int ports[2], control[2];
  if (::pipe(ports) != 0 || ::pipe(control) != 0) die("pipe");
  // Forking before any thread exists matters because a forked child keeps only the calling thread;
  // the child also inherits the network namespace.
  pid_t pid = ::fork();
  if (pid < 0) die("fork");
  if (pid == 0) {
    ::close(ports[0]);
    ::close(control[1]);
    {
      testing::FakeRelay tls(pki, {.echo = true});
      testing::FakeRelay channel(pki, {.echo = true, .offerUdp = true});
      std::string text = fmt::format("{} {}\n", portOfHost(tls.Host()), portOfHost(channel.Host()));
      [[maybe_unused]] auto w = ::write(ports[1], text.data(), text.size());
      char c;
      // Blocks until the parent closes its end. That works only because the child closed
      // control[1] above; otherwise end of file would never come.
      while (::read(control[0], &c, 1) > 0) {
      }
    }
    ::_exit(0);
  }
  ::close(ports[1]);
  ::close(control[0]);
  char text[64] = {};
  std::size_t got = 0;
  // Reads until a newline, 63 bytes or end of file; the zeroed buffer keeps the text terminated
  // for sscanf.
  while (got < sizeof text - 1) {
    ssize_t n = ::read(ports[0], text + got, sizeof text - 1 - got);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
    if (std::memchr(text, '\n', got)) break;
  }
  ::close(ports[0]);
  RelayProcess r;
  r.pid = pid;
  r.control = control[1];
  unsigned a = 0, b = 0;
  // If the child died before writing, the parent's closed write end gives end of file and this
  // check stops the program.
  if (std::sscanf(text, "%u %u", &a, &b) != 2) die("the relay process gave no ports");
  r.tlsPort = static_cast<std::uint16_t>(a);
  r.channelPort = static_cast<std::uint16_t>(b);
  return r;
}

std::vector<std::size_t> parseSizes(const std::string& text) {
  std::vector<std::size_t> out;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t comma = text.find(',', at);
    // "64,512" gives 64 and 512; a trailing comma ends the loop without adding an entry.
    out.push_back(std::stoul(text.substr(at, comma - at)));
    if (comma == std::string::npos) break;
    at = comma + 1;
  }
  return out;
}

std::string rate(double v) {
  // 1234567 prints as "1.23 M", 4321 as "4.3 k" and 987 as "987".
  if (v >= 1e6) return fmt::format("{:.2f} M", v / 1e6);
  if (v >= 1e3) return fmt::format("{:.1f} k", v / 1e3);
  return fmt::format("{:.0f}", v);
}

// The rounds of one path's figures at one size.
struct Figures {
  std::vector<double> rate, cpuWindow, cpuSingle, median, p99;
  std::uint64_t allocations = 0, datagrams = 0;
  int refills = 0;
};

std::string ratio(double v, double reference) {
  // A reference that was not measured has 0, so its column shows "-".
  return reference > 0 ? fmt::format("{:.2f}x", v / reference) : "-";
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::size_t> sizes = {64, 512, 1420};
  int rounds = 3;
  double seconds = 2;
  int window = 32;
  int count = 2000;
  std::string only = "raw,bare,tls,channel";
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.starts_with("--sizes=")) {
      sizes = parseSizes(a.substr(8));
    } else if (a.starts_with("--rounds=")) {
      rounds = std::max(1, std::stoi(a.substr(9)));
    } else if (a.starts_with("--seconds=")) {
      seconds = std::max(0.2, std::stod(a.substr(10)));
    } else if (a.starts_with("--window=")) {
      window = std::max(1, std::stoi(a.substr(9)));
    } else if (a.starts_with("--count=")) {
      count = std::max(10, std::stoi(a.substr(8)));
    } else if (a.starts_with("--paths=")) {
      // Commas on both sides let wanted match whole keys only: "--paths=raw,tls" becomes
      // ",raw,tls,", which matches ",raw," but not ",bare,".
      only = "," + a.substr(8) + ",";
    } else {
      std::fprintf(stderr,
                   "usage: relay_bench [--sizes=64,512,1420] [--rounds=3] [--seconds=2] [--window=32] [--count=2000]\n"
                   "                   [--paths=raw,bare,tls,channel]\n");
      return 2;
    }
  }
  // The default list has no surrounding commas, so it gets them here too.
  if (only.front() != ',') only = "," + only + ",";
  auto wanted = [&](const char* key) { return only.find(fmt::format(",{},", key)) != std::string::npos; };
  if (::geteuid() != 0) die("needs root for a network namespace");
  ::signal(SIGPIPE, SIG_IGN);

  testing::NetNs ns(testing::UniqueName("qnrb"));
  if (!ns.Ok()) die("network namespace");
  int target = ::open(("/var/run/netns/" + ns.Name()).c_str(), O_RDONLY | O_CLOEXEC);
  // Everything after this, the relay child included, binds its ports inside the new namespace.
  if (target < 0 || ::setns(target, CLONE_NEWNET) != 0) die("entering the network namespace");
  ::close(target);
  const testing::TestPki& pki = testing::SharedTestPki();
  // Must come before the first path below, since those start threads.
  RelayProcess relays = startRelays(pki);

  {
    // Only the chosen paths are built. Being declared before paths, they outlive the Drivers, and
    // the block ends before the relay child is told to stop.
    std::optional<RawEcho> raw;
    std::optional<BareForwarder> bare;
    std::optional<OurClient> overTls, overChannel;
    struct Path {
      const char* key;
      const char* name;
      Driver driver;
    };
    std::vector<Path> paths;
    std::vector<int> ownFds;
    // Indexes into paths of the two references, -1 when not measured.
    int rawAt = -1, bareAt = -1;
    if (wanted("raw")) {
      raw.emplace();
      // The references get a driver socket of their own, closed at the end of the block; the relay
      // clients' sockets belong to OurClient.
      ownFds.push_back(udpSocket());
      rawAt = static_cast<int>(paths.size());
      paths.push_back({"raw", "raw UDP echo (reference)", Driver(ownFds.back(), loopback(raw->Port()))});
    }
    if (wanted("bare")) {
      bare.emplace(pki, relays.tlsPort);
      ownFds.push_back(udpSocket());
      bareAt = static_cast<int>(paths.size());
      paths.push_back({"bare", "bare TLS forwarder (reference)", Driver(ownFds.back(), loopback(bare->Port()))});
    }
    if (wanted("tls")) {
      overTls.emplace(pki, fmt::format("127.0.0.1:{}", relays.tlsPort), false, relay::kFirstEndpointPort);
      paths.push_back({"tls", "relay client over TLS", Driver(overTls->Wg(), loopback(overTls->Endpoint()))});
    }
    if (wanted("channel")) {
      // Starts 100 ports higher so the two clients' local endpoints do not collide.
      overChannel.emplace(pki, fmt::format("127.0.0.1:{}", relays.channelPort), true,
                          static_cast<std::uint16_t>(relay::kFirstEndpointPort + 100));
      paths.push_back(
          {"channel", "relay client over UDP channel", Driver(overChannel->Wg(), loopback(overChannel->Endpoint()))});
    }
    if (paths.empty()) die("no path chosen");
    const std::size_t kPaths = paths.size();
    // A quarter of a round, at most half a second: 2 s gives 0.5 s, and 0.2 s gives 0.05 s.
    auto warmUp = std::chrono::duration<double>(std::min(0.5, seconds / 4));
    auto length = std::chrono::duration<double>(seconds);

    // figures[size][path]; rounds interleave the paths so a busy moment falls on all alike.
    std::vector<std::vector<Figures>> figures(sizes.size(), std::vector<Figures>(kPaths));
    // Rounds are the outer loop, so each round measures every size and every path before the next
    // round begins.
    for (int r = 0; r < rounds; ++r) {
      for (std::size_t z = 0; z < sizes.size(); ++z) {
        for (std::size_t p = 0; p < kPaths; ++p) {
          Figures& f = figures[z][p];
          Throughput t = paths[p].driver.Run(sizes[z], window, warmUp, length);
          f.rate.push_back(t.datagramsPerSecond);
          f.cpuWindow.push_back(t.cpuMicrosPerDatagram);
          // Allocations, datagrams and refills add up over all rounds and are printed as totals,
          // not medians.
          f.allocations += t.allocations;
          f.datagrams += t.datagrams;
          f.refills += t.refills;
          // The latency run follows the throughput run on the same Driver, whose window may still
          // be in flight; the numbering in Latencies keeps those datagrams apart.
          auto trips = paths[p].driver.Latencies(sizes[z], count);
          f.median.push_back(Median(trips.micros));
          f.p99.push_back(Percentile(trips.micros, 99));
          f.cpuSingle.push_back(trips.cpuMicrosPerDatagram);
        }
      }
    }

    std::printf("Relay data path, echoed by the fake relay; %d rounds, medians; paths interleaved in each round\n\n",
                rounds);
    std::printf("Throughput: a window of %d datagrams in flight, %.1f s per round\n\n", window, seconds);
    std::printf("%-6s %-32s %12s %10s %9s %9s %11s %11s %9s %16s %7s\n", "bytes", "path", "datagrams/s", "MB/s",
                "vs bare", "vs raw", "CPU us/dg", "above raw", "vs bare", "allocs/dgram", "refills");
    for (std::size_t z = 0; z < sizes.size(); ++z) {
      const auto& row = figures[z];
      double rawRate = rawAt >= 0 ? Median(row[rawAt].rate) : 0;
      double bareRate = bareAt >= 0 ? Median(row[bareAt].rate) : 0;
      double rawCpu = rawAt >= 0 ? Median(row[rawAt].cpuWindow) : 0;
      // What the bare forwarder adds in CPU over the raw echo; it stays 0 unless both references
      // ran, so the ratio shows "-".
      double bareAbove = bareAt >= 0 && rawAt >= 0 ? Median(row[bareAt].cpuWindow) - rawCpu : 0;
      for (std::size_t p = 0; p < kPaths; ++p) {
        double m = Median(row[p].rate);
        double cpu = Median(row[p].cpuWindow);
        std::string above = rawAt >= 0 ? fmt::format("{:.2f}", cpu - rawCpu) : "-";
        // MB/s is datagrams per second times the size: 100000 a second at 1420 bytes is 142.0. The
        // second "vs bare" compares what each path adds above raw: 12 us against a raw 4 and a
        // bare 10 gives 8 / 6, which is 1.33x.
        std::printf("%-6zu %-32s %12s %10.1f %9s %9s %11.2f %11s %9s %16s %7d\n", sizes[z], paths[p].name,
                    rate(m).c_str(), m * static_cast<double>(sizes[z]) / 1e6, ratio(m, bareRate).c_str(),
                    ratio(m, rawRate).c_str(), cpu, above.c_str(),
                    rawAt >= 0 && static_cast<int>(p) != rawAt ? ratio(cpu - rawCpu, bareAbove).c_str() : "-",
                    fmt::format("{} / {}", row[p].allocations, row[p].datagrams).c_str(), row[p].refills);
      }
      std::printf("\n");
    }

    std::printf("Round trip of one datagram at a time (%d per round), microseconds; CPU per round trip\n\n", count);
    std::printf("%-6s %-32s %9s %9s %9s %9s %11s %11s %9s\n", "bytes", "path", "median", "p99", "vs bare", "added",
                "CPU us/dg", "above raw", "vs bare");
    for (std::size_t z = 0; z < sizes.size(); ++z) {
      const auto& row = figures[z];
      double rawMed = rawAt >= 0 ? Median(row[rawAt].median) : 0;
      double bareMed = bareAt >= 0 ? Median(row[bareAt].median) : 0;
      double rawCpu = rawAt >= 0 ? Median(row[rawAt].cpuSingle) : 0;
      double bareAbove = bareAt >= 0 && rawAt >= 0 ? Median(row[bareAt].cpuSingle) - rawCpu : 0;
      for (std::size_t p = 0; p < kPaths; ++p) {
        double m = Median(row[p].median), q = Median(row[p].p99), cpu = Median(row[p].cpuSingle);
        std::printf("%-6zu %-32s %9.1f %9.1f %9s %9s %11.2f %11s %9s\n", sizes[z], paths[p].name, m, q,
                    ratio(m, bareMed).c_str(), rawAt >= 0 ? fmt::format("{:.1f}", m - rawMed).c_str() : "-", cpu,
                    rawAt >= 0 ? fmt::format("{:.2f}", cpu - rawCpu).c_str() : "-",
                    rawAt >= 0 && static_cast<int>(p) != rawAt ? ratio(cpu - rawCpu, bareAbove).c_str() : "-");
      }
      std::printf("\n");
    }
    std::printf("targets: the relay client over TLS at <= 1.20x the bare forwarder in CPU above raw at 1420 bytes\n"
                "and in the round trip's median at 64 bytes\n");
    // Only the references' driver sockets are closed here; the relay clients close their own when
    // the optionals are destroyed.
    for (int fd : ownFds) ::close(fd);
  }

  ::close(relays.control);
  int status = 0;
  ::waitpid(relays.pid, &status, 0);
  return 0;
}
