// The few socket calls of the in-process test servers (tests/support, tests/fakes), with an
// implementation for each system, so that the servers run inside the test program under
// Wine as on Linux. A socket is an integer: a descriptor on Linux, a SOCKET on Windows.
// Every wait also watches a stop signal, which ends all waits of a server at once, for good.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace qn::testing::sock {

using Socket = std::intptr_t;
inline constexpr Socket kInvalid = -1;

// kNone waits only for the stop (and, on Linux, the connection's failure).
enum class Event { kNone, kRead, kWrite, kReadWrite };

// Once fired, its handle is readable for good (a pipe on Linux, a loopback socket pair on
// Windows, where only sockets can be waited on together with sockets).
class StopSignal {
 public:
  StopSignal();
  ~StopSignal();
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;
  Socket Handle() const { return read_; }
  void Fire();

 private:
  Socket read_ = kInvalid;
  Socket write_ = kInvalid;
};

// Wakes the task that waits on its handle, as often as needed: the handle is readable from a
// Wake until the next Drain (an eventfd on Linux, a loopback socket pair on Windows).
class Waker {
 public:
  Waker();
  ~Waker();
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;
  Socket Handle() const { return read_; }
  void Wake();
  void Drain();

 private:
  Socket read_ = kInvalid;
  Socket write_ = kInvalid;
};

// An IPv4 address and port, both in host byte order.
struct Peer4 {
  std::uint32_t address = 0;
  std::uint16_t port = 0;
  friend bool operator==(const Peer4&, const Peer4&) = default;
};

// Readies the process once (Winsock's start-up; on Linux a peer that left must not raise SIGPIPE).
void Init();
// A non-blocking TCP listener on the IPv4 address (port 0: an ephemeral one, put in *port);
// aborts the test program on failure.
Socket ListenTcp4(const std::string& address, std::uint16_t* port);
// An accepted connection, non-blocking; kInvalid when none is waiting.
Socket Accept(Socket listener);
// A non-blocking UDP socket bound to the IPv4 address (port 0: an ephemeral one, put in
// *port); aborts the test program on failure.
Socket BindUdp4(const std::string& address, std::uint16_t* port);
// Ready: 1; time-out: 0 (timeoutMs < 0 waits for ever); stop or failure: -1.
int Wait(Socket s, Event event, Socket stop, int timeoutMs);
// The same, and also ready (1) when wake, a Waker's handle, is readable.
int WaitOrWake(Socket s, Event event, Socket wake, Socket stop, int timeoutMs);
// Bytes received, 0 at the end of the stream, -1 on failure or when nothing is there yet.
long Recv(Socket s, void* buf, std::size_t n);
// A datagram's size and sender; -1 on failure or when none is there yet.
long RecvFrom(Socket s, void* buf, std::size_t n, Peer4* from);
// Sends one datagram; a failure is the datagram's loss.
void SendTo(Socket s, const void* data, std::size_t n, const Peer4& to);
// Small writes go out at once (no Nagle delay).
void SetNoDelay(Socket s);
void ShutdownWrite(Socket s);
void ShutdownBoth(Socket s);
// A zero linger time: the close sends a reset at once.
void SetResetOnClose(Socket s);
void Close(Socket s);

}  // namespace qn::testing::sock
