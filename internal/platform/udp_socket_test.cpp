/*
 * Exercises the UDP socket interface over IPv4 loopback with whichever implementation is built:
 * truncated reads that still report the whole size, TryReadFrom never waiting, Close waking a
 * blocked reader and freeing the port, a read ending with its scope, an IPv6 socket leaving the
 * IPv4 port alone, dialed and connected sockets, and address text. Sockets bind port 0 and learn
 * the chosen port from LocalAddr, so no test relies on a fixed free port. Waiting reads get a
 * one-minute scope, so a lost datagram fails the test rather than hanging it.
 */
#include "internal/platform/udp_socket.h"

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace qn::platform {
namespace {

const ip::Addr kLoopback = ip::Addr::V4(127, 0, 0, 1);

// Views the string's bytes without copying; the string must outlive the span, as a temporary does
// until the end of the call it is passed to.
std::span<const std::uint8_t> asBytes(const std::string& s) {
  return std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

// The EXPECT records a failed listen, and the nullptr return lets each test ASSERT on the pointer.
std::unique_ptr<UdpSocket> listenLoopback(std::uint16_t port = 0) {
  auto s = ListenUDP(IpFamily::kV4, kLoopback, port);
  EXPECT_TRUE(s.ok()) << s.error().Text();
  return s.ok() ? std::move(*s) : nullptr;
}

// 100 bytes go into a 16-byte buffer: the read reports size 100 with "0123456789abcdef" in the
// buffer. The next read returns "ok" (size 2), which shows the cut-off tail was dropped, not left
// to be read next.
TEST(UdpSocket, DatagramLargerThanTheBufferIsReadWholeAndIsNoFailure) {
  auto receiver = listenLoopback();
  auto sender = listenLoopback();
  ASSERT_TRUE(receiver && sender);
  UdpAddr to{kLoopback, receiver->LocalAddr().port};
  std::string big(100, 'b');
  big.replace(0, 16, "0123456789abcdef");
  ASSERT_TRUE(sender->WriteTo(asBytes(big), to).ok());
  ASSERT_TRUE(sender->WriteTo(asBytes("ok"), to).ok());

  Scope scope = Scope().WithTimeout(std::chrono::minutes(1));
  std::vector<std::uint8_t> buffer(16);
  auto first = receiver->ReadFrom(scope, buffer);
  ASSERT_TRUE(first.ok()) << first.error().Text();
  EXPECT_EQ(first->size, 100u);
  EXPECT_EQ(std::string(buffer.begin(), buffer.end()), "0123456789abcdef");
  EXPECT_EQ(first->from, sender->LocalAddr());
  // An IPv4 sender to an IPv4 socket is reported in IPv4 form, not IPv4-mapped.
  EXPECT_TRUE(first->from.ip.Is4());
  auto second = receiver->ReadFrom(scope, buffer);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->size, 2u);
}

TEST(UdpSocket, TryReadFromTakesWhatHasArrivedAndNeverWaits) {
  auto receiver = listenLoopback();
  auto sender = listenLoopback();
  ASSERT_TRUE(receiver && sender);
  std::vector<std::uint8_t> buffer(16);
  // Nothing has been sent yet, so the call succeeds with no datagram instead of waiting.
  auto none = receiver->TryReadFrom(buffer);
  ASSERT_TRUE(none.ok()) << none.error().Text();
  EXPECT_FALSE(*none);
  UdpAddr to{kLoopback, receiver->LocalAddr().port};
  ASSERT_TRUE(sender->WriteTo(asBytes("one"), to).ok());
  ASSERT_TRUE(sender->WriteTo(asBytes("two"), to).ok());
  // The first read waits, so both have arrived when it returns.
  auto first = receiver->ReadFrom(Scope().WithTimeout(std::chrono::minutes(1)), buffer);
  ASSERT_TRUE(first.ok()) << first.error().Text();
  EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + 3), "one");
  std::optional<Datagram> second;
  // Loopback hands the second datagram over as it was sent; a busy machine may still be at it.
  for (auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
       !second && std::chrono::steady_clock::now() < until;) {
    auto got = receiver->TryReadFrom(buffer);
    ASSERT_TRUE(got.ok()) << got.error().Text();
    second = *got;
  }
  ASSERT_TRUE(second);
  EXPECT_EQ(second->size, 3u);
  EXPECT_EQ(second->from, sender->LocalAddr());
  EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + 3), "two");
  // Both datagrams are taken, so the queue is empty again.
  none = receiver->TryReadFrom(buffer);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(*none);
  ASSERT_TRUE(receiver->Close().ok());
  // After Close, TryReadFrom fails with kClosed instead of reporting an empty queue.
  EXPECT_EQ(receiver->TryReadFrom(buffer).error().kind(), ErrorKind::kClosed);
}

TEST(UdpSocket, CloseWakesTheReaderAndFreesThePort) {
  auto socket = listenLoopback();
  ASSERT_TRUE(socket);
  std::uint16_t port = socket->LocalAddr().port;
  // While the socket holds the port, a second bind of it fails.
  EXPECT_FALSE(ListenUDP(IpFamily::kV4, kLoopback, port).ok());

  // Starts as an error, so a reader that never assigned it still fails the checks below.
  Result<Datagram> read = Error("not read");
  std::thread reader([&] {
    std::vector<std::uint8_t> buffer(16);
    // The default Scope is used here, so only Close can end this read.
    read = socket->ReadFrom(Scope(), buffer);
  });
  // The reader may or may not be waiting yet; either way Close must end it.
  ASSERT_TRUE(socket->Close().ok());
  reader.join();
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().kind(), ErrorKind::kClosed);
  // Either way the reader ends, whether refused at its Use or woken in its wait, it gets the same
  // kClosed text.
  EXPECT_NE(read.error().Text().find("use of closed network connection"), std::string::npos);
  EXPECT_EQ(socket->Close().error().kind(), ErrorKind::kClosed);
  // The port is free again as soon as Close has returned.
  EXPECT_TRUE(ListenUDP(IpFamily::kV4, kLoopback, port).ok());
}

TEST(UdpSocket, ReadEndsWithItsScope) {
  auto socket = listenLoopback();
  ASSERT_TRUE(socket);
  Scope scope;
  Scope child = scope.Child();
  // Cancelling the child from another thread is the only thing that can end the read, since no
  // datagram is ever sent.
  std::thread canceller([child] { child.Cancel(); });
  std::vector<std::uint8_t> buffer(16);
  auto read = socket->ReadFrom(child, buffer);
  canceller.join();
  ASSERT_FALSE(read.ok());
  // The cancellation reaches the caller as kCancelled inside the wrapped read error.
  EXPECT_TRUE(read.error().HasKind(ErrorKind::kCancelled));
}

TEST(UdpSocket, IPv6SocketLeavesTheIPv4PortAlone) {
  auto v4 = ListenUDP(IpFamily::kV4, ip::Addr(), 0);
  ASSERT_TRUE(v4.ok());
  std::uint16_t port = (*v4)->LocalAddr().port;
  // The IPv6 wildcard bind of the same port succeeds because the IPv6 socket takes IPv6 only.
  auto v6 = ListenUDP(IpFamily::kV6, ip::Addr(), port);
  // A system without IPv6 fails the socket call with this text, and then the test is skipped.
  if (!v6.ok() && v6.error().Text().find("Address family not supported") != std::string::npos) {
    GTEST_SKIP() << "no IPv6 here";
  }
  ASSERT_TRUE(v6.ok()) << v6.error().Text();
  EXPECT_EQ((*v6)->LocalAddr().String(), "[::]:" + std::to_string(port));
}

// The probe socket is closed only to learn a port that was free a moment ago.
TEST(UdpSocket, DialedSocketSendsFromItsLocalPort) {
  auto receiver = listenLoopback();
  ASSERT_TRUE(receiver);
  auto probe = listenLoopback();
  ASSERT_TRUE(probe);
  std::uint16_t localPort = probe->LocalAddr().port;
  ASSERT_TRUE(probe->Close().ok());

  // The remote is given in IPv4-mapped form, and the datagram still reaches the IPv4 receiver.
  auto dialed = DialUDP(localPort, {ip::Addr::V6(kLoopback.As16()), receiver->LocalAddr().port});
  ASSERT_TRUE(dialed.ok()) << dialed.error().Text();
  auto sent = (*dialed)->Write(asBytes("probe"));
  ASSERT_TRUE(sent.ok());
  EXPECT_EQ(*sent, 5u);
  std::vector<std::uint8_t> buffer(16);
  auto got = receiver->ReadFrom(Scope().WithTimeout(std::chrono::minutes(1)), buffer);
  ASSERT_TRUE(got.ok());
  // The receiver sees the datagram coming from the port the dial bound.
  EXPECT_EQ(got->from.port, localPort);

  // The port is held while the dialed socket lives.
  EXPECT_FALSE(DialUDP(localPort, {kLoopback, receiver->LocalAddr().port}).ok());
}

// The intruder's datagram is sent first, so reading "peer" first shows that the connected socket
// dropped it.
TEST(UdpSocket, ConnectedSocketHearsOnlyItsPeerAndWritesToIt) {
  auto socket = listenLoopback();
  auto peer = listenLoopback();
  auto other = listenLoopback();
  ASSERT_TRUE(socket && peer && other);
  ASSERT_TRUE(socket->Connect(peer->LocalAddr()).ok());
  UdpAddr to{kLoopback, socket->LocalAddr().port};
  ASSERT_TRUE(other->WriteTo(asBytes("intruder"), to).ok());
  ASSERT_TRUE(peer->WriteTo(asBytes("peer"), to).ok());

  Scope scope = Scope().WithTimeout(std::chrono::minutes(1));
  std::vector<std::uint8_t> buffer(16);
  auto got = socket->ReadFrom(scope, buffer);
  ASSERT_TRUE(got.ok()) << got.error().Text();
  // The cast turns the size into a signed offset for iterator arithmetic.
  EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + static_cast<long>(got->size)), "peer");
  EXPECT_EQ(got->from, peer->LocalAddr());

  // Write needs no address: it goes to the connected peer, which sees it coming from the socket's
  // own address.
  ASSERT_TRUE(socket->Write(asBytes("back")).ok());
  auto back = peer->ReadFrom(scope, buffer);
  ASSERT_TRUE(back.ok()) << back.error().Text();
  EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + static_cast<long>(back->size)), "back");
  EXPECT_EQ(back->from, socket->LocalAddr());
}

TEST(UdpSocket, AddressText) {
  EXPECT_EQ((UdpAddr{ip::Addr::V4(10, 0, 0, 1), 51820}).String(), "10.0.0.1:51820");
  // An IPv4-mapped IPv6 address prints as plain IPv4, without brackets.
  EXPECT_EQ((UdpAddr{ip::Addr::V6(ip::Addr::V4(10, 0, 0, 1).As16()), 7}).String(), "10.0.0.1:7");
  EXPECT_EQ((UdpAddr{*ip::Addr::Parse("2001:db8::5"), 7}).String(), "[2001:db8::5]:7");
}

}  // namespace
}  // namespace qn::platform
