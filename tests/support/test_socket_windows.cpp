#include <winsock2.h>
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

}  // namespace

// A connected loopback pair: closing the one end makes the other readable (end of stream).
StopSignal::StopSignal() {
  std::uint16_t port = 0;
  Socket listener = ListenTcp4("127.0.0.1", &port);
  SOCKET out = newSocket(SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in addr = parse("127.0.0.1");
  addr.sin_port = htons(port);
  if (connect(out, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) fail("connect");
  SOCKET in = accept(raw(listener), nullptr, nullptr);
  if (in == INVALID_SOCKET) {
    // The listener is non-blocking: wait for the connection that is on its way.
    fd_set r;
    FD_ZERO(&r);
    FD_SET(raw(listener), &r);
    select(0, &r, nullptr, nullptr, nullptr);
    in = accept(raw(listener), nullptr, nullptr);
    if (in == INVALID_SOCKET) fail("accept");
  }
  Close(listener);
  setNonBlocking(in);
  read_ = static_cast<Socket>(in);
  write_ = static_cast<Socket>(out);
}

StopSignal::~StopSignal() {
  Fire();
  Close(read_);
}

void StopSignal::Fire() {
  if (write_ == kInvalid) return;
  closesocket(raw(write_));
  write_ = kInvalid;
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
  int len = sizeof addr;
  getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
  *port = ntohs(addr.sin_port);
  return static_cast<Socket>(s);
}

Socket Accept(Socket listener) {
  SOCKET s = accept(raw(listener), nullptr, nullptr);
  if (s == INVALID_SOCKET) return kInvalid;
  setNonBlocking(s);
  return static_cast<Socket>(s);
}

// select, not WSAPoll: only sockets are waited on, and select is what Wine has long done well.
int Wait(Socket s, Event event, Socket stop, int timeoutMs) {
  fd_set r, w;
  FD_ZERO(&r);
  FD_ZERO(&w);
  FD_SET(raw(stop), &r);
  if (event == Event::kRead) FD_SET(raw(s), &r);
  if (event == Event::kWrite) FD_SET(raw(s), &w);
  timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
  int rc = select(0, &r, &w, nullptr, timeoutMs < 0 ? nullptr : &tv);
  if (rc < 0) return -1;
  if (FD_ISSET(raw(stop), &r)) return -1;
  return rc == 0 ? 0 : 1;
}

long Recv(Socket s, void* buf, std::size_t n) {
  return recv(raw(s), static_cast<char*>(buf), static_cast<int>(n), 0);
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
