#include <winsock2.h>
#include <mswsock.h>
#include <ws2tcpip.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "tests/support/test_socket.h"

namespace qn::testing::sock {

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "test server: %s failed (%d)\n", what, WSAGetLastError());
  std::abort();
}

SOCKET raw(Socket s) { return static_cast<SOCKET>(s); }

SOCKET newSocket(int type, int protocol) {
  // Not inherited: the tests start programs of their own.
  SOCKET s = WSASocketW(AF_INET, type, protocol, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) fail("socket");
  return s;
}

void setNonBlocking(SOCKET s) {
  u_long on = 1;
  if (ioctlsocket(s, FIONBIO, &on) != 0) fail("ioctlsocket");
}

sockaddr_in parse(const std::string& address) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  if (InetPtonA(AF_INET, address.c_str(), &addr.sin_addr) != 1) fail("bind address");
  return addr;
}

std::uint16_t boundPort(SOCKET s) {
  sockaddr_in addr{};
  int len = sizeof addr;
  getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

// A connected loopback TCP pair: what is written to out, or its close, makes in readable.
// in is non-blocking.
void loopbackPair(Socket* in, Socket* out) {
  std::uint16_t port = 0;
  Socket listener = ListenTcp4("127.0.0.1", &port);
  SOCKET connecting = newSocket(SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in addr = parse("127.0.0.1");
  addr.sin_port = htons(port);
  if (connect(connecting, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) fail("connect");
  SOCKET accepted = accept(raw(listener), nullptr, nullptr);
  if (accepted == INVALID_SOCKET) {
    // The listener is non-blocking: wait for the connection that is on its way.
    fd_set r;
    FD_ZERO(&r);
    FD_SET(raw(listener), &r);
    select(0, &r, nullptr, nullptr, nullptr);
    accepted = accept(raw(listener), nullptr, nullptr);
    if (accepted == INVALID_SOCKET) fail("accept");
  }
  Close(listener);
  setNonBlocking(accepted);
  *in = static_cast<Socket>(accepted);
  *out = static_cast<Socket>(connecting);
}

}  // namespace

// Closing the one end of a pair makes the other readable (end of stream).
StopSignal::StopSignal() { loopbackPair(&read_, &write_); }

StopSignal::~StopSignal() {
  Fire();
  Close(read_);
}

void StopSignal::Fire() {
  if (write_ == kInvalid) return;
  closesocket(raw(write_));
  write_ = kInvalid;
}

// A byte on the pair wakes; Drain reads what the wakes left. The writing end does not block:
// when its buffer is full, the reading end is readable already.
Waker::Waker() {
  loopbackPair(&read_, &write_);
  setNonBlocking(raw(write_));
  // Each wake is one byte, sent at once.
  SetNoDelay(write_);
}

Waker::~Waker() {
  Close(write_);
  Close(read_);
}

void Waker::Wake() {
  char one = 1;
  send(raw(write_), &one, 1, 0);
}

void Waker::Drain() {
  char buf[256];
  while (recv(raw(read_), buf, sizeof buf, 0) > 0) {
  }
}

void Init() {
  static std::once_flag started;
  std::call_once(started, [] {
    WSADATA data;
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0) fail("WSAStartup");
  });
}

Socket ListenTcp4(const std::string& address, std::uint16_t* port) {
  Init();
  SOCKET s = newSocket(SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in addr = parse(address);
  if (bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) fail("bind");
  if (listen(s, 64) != 0) fail("listen");
  setNonBlocking(s);
  *port = boundPort(s);
  return static_cast<Socket>(s);
}

Socket BindUdp4(const std::string& address, std::uint16_t* port) {
  Init();
  SOCKET s = newSocket(SOCK_DGRAM, IPPROTO_UDP);
  // A datagram that met a closed port must not fail the next receive with WSAECONNRESET.
  BOOL report = FALSE;
  DWORD returned = 0;
  WSAIoctl(s, SIO_UDP_CONNRESET, &report, sizeof report, nullptr, 0, &returned, nullptr, nullptr);
  sockaddr_in addr = parse(address);
  if (bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) fail("udp bind");
  setNonBlocking(s);
  *port = boundPort(s);
  return static_cast<Socket>(s);
}

Socket Accept(Socket listener) {
  SOCKET s = accept(raw(listener), nullptr, nullptr);
  if (s == INVALID_SOCKET) return kInvalid;
  setNonBlocking(s);
  return static_cast<Socket>(s);
}

// select, not WSAPoll: only sockets are waited on, and select is what Wine has long done well.
int Wait(Socket s, Event event, Socket stop, int timeoutMs) { return WaitOrWake(s, event, kInvalid, stop, timeoutMs); }

int WaitOrWake(Socket s, Event event, Socket wake, Socket stop, int timeoutMs) {
  fd_set r, w;
  FD_ZERO(&r);
  FD_ZERO(&w);
  FD_SET(raw(stop), &r);
  if (wake != kInvalid) FD_SET(raw(wake), &r);
  if (event == Event::kRead || event == Event::kReadWrite) FD_SET(raw(s), &r);
  if (event == Event::kWrite || event == Event::kReadWrite) FD_SET(raw(s), &w);
  timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
  int rc = select(0, &r, &w, nullptr, timeoutMs < 0 ? nullptr : &tv);
  if (rc < 0) return -1;
  if (FD_ISSET(raw(stop), &r)) return -1;
  return rc == 0 ? 0 : 1;
}

long Recv(Socket s, void* buf, std::size_t n) {
  return recv(raw(s), static_cast<char*>(buf), static_cast<int>(n), 0);
}

long RecvFrom(Socket s, void* buf, std::size_t n, Peer4* from) {
  sockaddr_in addr{};
  int len = sizeof addr;
  int got = recvfrom(raw(s), static_cast<char*>(buf), static_cast<int>(n), 0, reinterpret_cast<sockaddr*>(&addr), &len);
  if (got >= 0) *from = {ntohl(addr.sin_addr.s_addr), ntohs(addr.sin_port)};
  return got;
}

void SendTo(Socket s, const void* data, std::size_t n, const Peer4& to) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(to.address);
  addr.sin_port = htons(to.port);
  sendto(raw(s), static_cast<const char*>(data), static_cast<int>(n), 0, reinterpret_cast<const sockaddr*>(&addr),
         sizeof addr);
}

void SetNoDelay(Socket s) {
  BOOL on = TRUE;
  setsockopt(raw(s), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
}

void ShutdownWrite(Socket s) { shutdown(raw(s), SD_SEND); }
void ShutdownBoth(Socket s) { shutdown(raw(s), SD_BOTH); }

void SetResetOnClose(Socket s) {
  linger off{1, 0};
  setsockopt(raw(s), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&off), sizeof off);
}

void Close(Socket s) {
  if (s != kInvalid) closesocket(raw(s));
}

}  // namespace qn::testing::sock
