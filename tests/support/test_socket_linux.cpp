#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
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

int fd(Socket s) { return static_cast<int>(s); }

}  // namespace

StopSignal::StopSignal() {
  int p[2];
  if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) fail("pipe2");
  read_ = p[0];
  write_ = p[1];
}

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

void Init() {
  // OpenSSL writes to the socket with write(2); a client that left must not kill the test.
  static std::once_flag ignorePipe;
  std::call_once(ignorePipe, [] { ::signal(SIGPIPE, SIG_IGN); });
}

Socket ListenTcp4(const std::string& address, std::uint16_t* port) {
  Init();
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (s < 0) fail("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  if (::inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1) fail("bind address");
  if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) fail("bind");
  if (::listen(s, 64) != 0) fail("listen");
  socklen_t len = sizeof addr;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
  *port = ntohs(addr.sin_port);
  return s;
}

Socket Accept(Socket listener) {
  int s = ::accept4(fd(listener), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  return s < 0 ? kInvalid : s;
}

int Wait(Socket s, Event event, Socket stop, int timeoutMs) {
  short events = event == Event::kRead ? POLLIN : event == Event::kWrite ? POLLOUT : 0;
  for (;;) {
    pollfd fds[2] = {{fd(s), events, 0}, {fd(stop), POLLIN, 0}};
    int rc = ::poll(fds, 2, timeoutMs);
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) return -1;
    if (fds[1].revents != 0) return -1;
    if (rc == 0) return 0;
    return 1;
  }
}

long Recv(Socket s, void* buf, std::size_t n) { return ::recv(fd(s), buf, n, 0); }
void ShutdownWrite(Socket s) { ::shutdown(fd(s), SHUT_WR); }
void ShutdownBoth(Socket s) { ::shutdown(fd(s), SHUT_RDWR); }

void SetResetOnClose(Socket s) {
  linger off{1, 0};
  ::setsockopt(fd(s), SOL_SOCKET, SO_LINGER, &off, sizeof off);
}

void Close(Socket s) {
  if (s != kInvalid) ::close(fd(s));
}

}  // namespace qn::testing::sock
