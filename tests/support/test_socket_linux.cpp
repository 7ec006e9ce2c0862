/*
 * Implements the test servers' socket calls on Linux with POSIX sockets, poll, a pipe and an
 * eventfd. Each socket it makes is non-blocking and close-on-exec, and any setup failure aborts
 * through fail. WaitOrWake is the one wait: it polls the stop handle, the socket and an optional
 * Waker handle together, and puts the stop ahead of any readiness. StopSignal signals by closing
 * its pipe's write end, while Waker keeps a count in its eventfd until Drain empties it.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "tests/support/test_socket.h"

namespace qn::testing::sock {

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "test server: %s failed\n", what);
  std::abort();
}

// Socket holds the int descriptor unchanged, and kInvalid stays -1, which poll skips.
int fd(Socket s) { return static_cast<int>(s); }

sockaddr_in socketAddress(const std::string& address) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  if (::inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1) fail("bind address");
  return addr;
}

// After a bind to port 0 the kernel has picked the port; getsockname reads it back.
std::uint16_t boundPort(int s) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

}  // namespace

StopSignal::StopSignal() {
  int p[2];
  if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) fail("pipe2");
  read_ = p[0];
  write_ = p[1];
}

// Firing first ends every waiter before the read end is closed; an earlier Fire makes this one do
// nothing.
StopSignal::~StopSignal() {
  Fire();
  ::close(fd(read_));
}

// Closing the write end makes the read end readable for every waiter at once, for good.
void StopSignal::Fire() {
  if (write_ == kInvalid) return;
  ::close(fd(write_));
  write_ = kInvalid;
}

// One eventfd serves as both ends: a write makes it readable, a read empties it.
Waker::Waker() {
  // The counter starts at 0, so the handle is not readable before the first Wake.
  int e = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (e < 0) fail("eventfd");
  read_ = write_ = e;
}

Waker::~Waker() { ::close(fd(read_)); }

void Waker::Wake() {
  std::uint64_t one = 1;
  // Each Wake adds 1 to the counter: three Wakes leave 3, and the handle stays readable until
  // Drain.
  [[maybe_unused]] auto n = ::write(fd(write_), &one, sizeof one);
}

void Waker::Drain() {
  std::uint64_t count;
  // One read takes the whole count and resets it to 0; on an empty counter the non-blocking read
  // just fails.
  [[maybe_unused]] auto n = ::read(fd(read_), &count, sizeof count);
}

void Init() {
  // OpenSSL writes to the socket with write(2); a client that left must not kill the test.
  static std::once_flag ignorePipe;
  std::call_once(ignorePipe, [] { ::signal(SIGPIPE, SIG_IGN); });
}

Socket ListenTcp4(const std::string& address, std::uint16_t* port) {
  Init();
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (s < 0) fail("socket");
  sockaddr_in addr = socketAddress(address);
  if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) fail("bind");
  if (::listen(s, 64) != 0) fail("listen");
  *port = boundPort(s);
  return s;
}

Socket BindUdp4(const std::string& address, std::uint16_t* port) {
  Init();
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (s < 0) fail("udp socket");
  sockaddr_in addr = socketAddress(address);
  if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) fail("udp bind");
  *port = boundPort(s);
  return s;
}

Socket Accept(Socket listener) {
  int s = ::accept4(fd(listener), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  return s < 0 ? kInvalid : s;
}

int Wait(Socket s, Event event, Socket stop, int timeoutMs) { return WaitOrWake(s, event, kInvalid, stop, timeoutMs); }

int WaitOrWake(Socket s, Event event, Socket wake, Socket stop, int timeoutMs) {
  // With kNone, events is 0, yet poll still reports an error or hang-up on s, which counts as
  // ready.
  short events = event == Event::kRead        ? POLLIN
                 : event == Event::kWrite     ? POLLOUT
                 : event == Event::kReadWrite ? POLLIN | POLLOUT
                                              : 0;
  for (;;) {
    // poll skips an entry whose descriptor is negative: no Waker given.
    pollfd fds[3] = {{fd(stop), POLLIN, 0}, {fd(s), events, 0}, {fd(wake), POLLIN, 0}};
    int rc = ::poll(fds, 3, timeoutMs);
    // A signal restarts the wait with the full time-out again.
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) return -1;
    // The stop wins even when the socket is ready too in the same call.
    if (fds[0].revents != 0) return -1;
    if (rc == 0) return 0;
    // Readiness of s, its error, or a wake.
    return 1;
  }
}

long Recv(Socket s, void* buf, std::size_t n) { return ::recv(fd(s), buf, n, 0); }

long RecvFrom(Socket s, void* buf, std::size_t n, Peer4* from) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  long got = ::recvfrom(fd(s), buf, n, 0, reinterpret_cast<sockaddr*>(&addr), &len);
  // from is written only when a datagram arrived.
  if (got >= 0) *from = {ntohl(addr.sin_addr.s_addr), ntohs(addr.sin_port)};
  return got;
}

void SendTo(Socket s, const void* data, std::size_t n, const Peer4& to) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(to.address);
  addr.sin_port = htons(to.port);
  ::sendto(fd(s), data, n, 0, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
}

void SetNoDelay(Socket s) {
  int one = 1;
  ::setsockopt(fd(s), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}
void ShutdownWrite(Socket s) { ::shutdown(fd(s), SHUT_WR); }
void ShutdownBoth(Socket s) { ::shutdown(fd(s), SHUT_RDWR); }

void SetResetOnClose(Socket s) {
  // l_onoff 1 with l_linger 0 is the zero linger time.
  linger off{1, 0};
  ::setsockopt(fd(s), SOL_SOCKET, SO_LINGER, &off, sizeof off);
}

void Close(Socket s) {
  if (s != kInvalid) ::close(fd(s));
}

}  // namespace qn::testing::sock
