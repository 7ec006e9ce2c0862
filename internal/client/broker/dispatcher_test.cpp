// Every broker message and its reply, byte for byte, on a persistent connection to the fake
// broker; the probe sockets behind them.
#include <future>
#include <thread>

#include "internal/client/broker/fixture_test.h"

namespace qn::broker {
namespace {

using testing::BrokerConn;
using testing::BrokerFrame;
using testing::Be16;
using testing::Ip16;
using testing::Uuid16;

// Port 0 lets the system pick a free port. On failure it records a non-fatal test failure and
// returns nullptr, so callers must assert on the result.
std::unique_ptr<platform::UdpSocket> loopbackSocket(std::uint16_t port = 0) {
  auto s = platform::ListenUDP(platform::IpFamily::kV4, kLoopback, port);
  EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error().Text());
  return s.ok() ? std::move(*s) : nullptr;
}

// The next datagram at a test socket: its bytes and the sender's port.
std::pair<std::string, std::uint16_t> receive(platform::UdpSocket& socket) {
  // Datagrams longer than 64 bytes are cut to 64. A read error or the one-minute timeout records a
  // failure and yields an empty pair, which then fails the caller's comparison.
  std::array<std::uint8_t, 64> buffer{};
  auto got = socket.ReadFrom(Scope().WithTimeout(1min), buffer);
  if (!got.ok()) {
    ADD_FAILURE() << got.error().Text();
    return {};
  }
  return {std::string(buffer.begin(), buffer.begin() + static_cast<long>(std::min<std::size_t>(got->size, 64))),
          got->from.port};
}

// UUIDs that differ only in the last byte, so tests get distinct peers such as uuidOf(1) and
// uuidOf(2).
Uuid uuidOf(std::uint8_t last) {
  std::array<std::uint8_t, 16> b{};
  b[0] = 0x7E;
  b[15] = last;
  return Uuid(b);
}

std::string id16(char fill) { return std::string(16, fill); }

// Runs a script on the device's persistent connection and waits for it to finish.
class ConnectionTest : public ::testing::Test {
 protected:
  // The script runs inside the broker's handler for the first upgrade. It then swaps in a handler
  // that only holds, so reconnect attempts don't run it again. lifetimeCancelled records whether
  // StartPeering's cancel callback fired. The wait allows two minutes for the script.
  void RunOnConnection(std::function<void(BrokerConn&)> script) {
    std::promise<void> done;
    broker.OnUpgrade("/connection", [&](BrokerConn& c) {
      script(c);
      done.set_value();
      // Later attempts of the same loop only wait.
      broker.OnUpgrade("/connection", [](BrokerConn& c) { c.HoldUntilClosed(); });
    });
    device.client->StartPeering(session, [this] { lifetimeCancelled = true; });
    ASSERT_EQ(done.get_future().wait_for(2min), std::future_status::ready);
  }
  // The session is cancelled before the client is destroyed, so its connection loop can wind down
  // first.
  void TearDown() override {
    session.Cancel();
    device.client.reset();
  }

  testing::FakeBroker broker{testing::SharedTestPki()};
  Device device{broker.Host()};
  Scope session = Scope().Child();
  std::atomic<bool> lifetimeCancelled{false};
};

TEST_F(ConnectionTest, EveryMessageIsAnsweredByteForByte) {
  // P becomes the probe socket, Q is never opened, and L is for the ping server. held occupies H
  // so that opening H fails, while T and T2 receive what the client sends.
  const std::uint16_t P = FreeUdpPort(), Q = FreeUdpPort(), L = FreeUdpPort();
  auto held = loopbackSocket();
  auto T = loopbackSocket();
  auto T2 = loopbackSocket();
  ASSERT_TRUE(held && T && T2);
  const std::uint16_t H = held->LocalAddr().port, TP = T->LocalAddr().port, T2P = T2->LocalAddr().port;
  const Uuid peer = uuidOf(1), stranger = uuidOf(2);
  const std::string p16 = Be16(P);
  // The ping server lives on the tunnel address that UpdatePeers gives.
  device.client->UpdatePeers(session, nullptr, nullptr, ConfigWith("127.0.0.1", {peer}));

  // A step with no reply and no errorText expects silence. errorText checks only the start of an
  // error reply's text. calls lists the exact new calls in order, and before and after run around
  // the exchange.
  struct Step {
    const char* name;
    std::string request;
    std::optional<std::string> reply;  // nullopt: none (the fence behind it answers first)
    std::string errorText;             // for ErrorReply texts that name a system error: their start
    std::vector<std::string> calls;
    std::string logLine;
    std::function<void()> before, after;
  };
  // Steps share one connection and one client, so order matters. The probe 'd' is received before
  // GetUDPMessages drains it and the next request finds the table empty. SetPeer records the peer
  // that ClearPeer deletes. SendPing fails before ListenPing and works after it. The test pong
  // arrives before TestPongReceived asks.
  std::vector<Step> steps = {
      {"ListenUDP opens a probe socket", Bytes({1, 0, 2}) + p16, Bytes({0x81, 0, 0}), "",
       {fmt::format("AllowUDPPort {}", P), fmt::format("AnnounceBrokerPort {}", P)}, "", nullptr,
       [&] { EXPECT_FALSE(UdpPortFree(P)); }},
      {"ListenUDP on a port already open changes nothing", BrokerFrame(1, p16), Bytes({0x81, 0, 0})},
      {"ListenUDP on a port another program holds", BrokerFrame(1, Be16(H)), Bytes({0xFF, 0, 3, 1}) + Be16(H)},
      {"ListenUDP malformed", BrokerFrame(1, "abc"), std::nullopt, "", {},
       "ListenUDP message malformed, length: 3, expected: 2"},
      {"SendUDP from the probe socket", BrokerFrame(2, Ip16("127.0.0.1") + Be16(TP) + p16 + id16('a')),
       Bytes({0x82, 0, 0}), "", {}, "", nullptr,
       [&] { EXPECT_EQ(receive(*T), std::make_pair(id16('a'), P)); }},
      {"SendUDP from a port without socket", BrokerFrame(2, Ip16("127.0.0.1") + Be16(TP) + Be16(Q) + id16('b')),
       Bytes({0x82, 0, 0}), "", {}, "No Listening socket for port: " + std::to_string(Q),
       nullptr, [&] {
         // Even without a socket on Q the datagram arrives from source port Q.
         EXPECT_EQ(receive(*T), std::make_pair(id16('b'), Q));
         // Q is still free afterwards, so the send left no socket open on it.
         EXPECT_TRUE(UdpPortFree(Q));
       }},
      {"SendUDP from a port another program holds",
       BrokerFrame(2, Ip16("127.0.0.1") + Be16(TP) + Be16(H) + id16('c')), {},
       fmt::format("Send of UDP to: 127.0.0.1 on port: {} failed: dial udp4 127.0.0.1:{}: ", TP, TP)},
      {"SendUDP malformed", BrokerFrame(2, std::string(35, 'x')), std::nullopt, "", {},
       "SendUDP message malformed, length: 35, expected: 36"},
      {"UDPReceived of a probe longer than an identifier", BrokerFrame(5, id16('d')), Bytes({0x83, 0, 0}), "", {}, "",
       [&] { ASSERT_TRUE(T->WriteTo(std::span(reinterpret_cast<const std::uint8_t*>((id16('d') + std::string(84, 'z')).data()), 100), {kLoopback, P}).ok()); }},
      {"UDPReceived again: the probe stays", Bytes({5, 0, 16}) + id16('d'), Bytes({0x83, 0, 0})},
      {"UDPReceived of a probe that never comes", BrokerFrame(5, id16('e')), Bytes({0xFF, 0, 13, 0xFF}) + "Not received",
       "", {}, "Message with id: 65656565656565656565656565656565 not received!"},
      {"UDPReceived malformed", BrokerFrame(5, "x"), std::nullopt, "", {},
       "UDPReceived message malformed, length: 1, expected: 16"},
      {"GetUDPMessages hands the probes over", Bytes({4, 0, 0}), Bytes({0x84, 0, 18}) + Be16(TP) + id16('d')},
      {"GetUDPMessages with a payload finds the table emptied", BrokerFrame(4, "xyz"), Bytes({0x84, 0, 0}), "", {},
       "No udp messages received yet, waiting 100 ms"},
      {"SetPeer", BrokerFrame(7, Uuid16(peer) + Ip16("10.0.0.2") + Be16(51820)), Bytes({0x85, 0, 0}), "",
       {"PauseClient " + peer.String(), "UpdatePeerAddress " + peer.String() + " 10.0.0.2 51820 3"},
       "Setting peer with id: " + peer.String() + " to 10.0.0.2:51820"},
      {"SetPeer that the tunnel refuses", BrokerFrame(7, Uuid16(stranger) + Ip16("10.0.0.3") + Be16(1)),
       Bytes({0xFF, 0, 1, 0xFF}), "",
       {"PauseClient " + stranger.String(), "UpdatePeerAddress " + stranger.String() + " 10.0.0.3 1 3",
        "UnpauseClient " + stranger.String()},
       "No Peer with id: " + stranger.String(), [&] { device.updater->refuseAddresses = true; },
       [&] { device.updater->refuseAddresses = false; }},
      {"SetPeer malformed", BrokerFrame(7, std::string(33, 'x')), std::nullopt, "", {},
       "SetPeer message malformed, length: 33, expected: 34"},
      {"ClearPeer of a peer set", BrokerFrame(9, Uuid16(peer)), std::nullopt, "",
       {"UnpauseClient " + peer.String(), "DeletePeerAddress " + peer.String() + " 10.0.0.2 51820"},
       "Deleting peer with id: " + peer.String() + " to 10.0.0.2:51820"},
      {"ClearPeer of a peer never set", BrokerFrame(9, Uuid16(stranger)), std::nullopt},
      {"ClearPeer malformed", BrokerFrame(9, ""), std::nullopt, "", {},
       "ClearPeer message malformed, length: 0, expected: 16"},
      {"FinishPeering", Bytes({8, 0, 0}), std::nullopt},
      {"FinishPeering malformed", Bytes({8, 0, 1, 0}), std::nullopt, "", {},
       "FinishPeering message malformed, length: 1, expected: 0"},
      {"SetNatType with no classification waiting", Bytes({6, 0, 3, 2, 0x9C, 0x40}), std::nullopt, "", {},
       "NAT type 2 with port 40000 dropped"},
      {"SetNatType malformed", BrokerFrame(6, "ab"), std::nullopt, "", {},
       "SetNatType message malformed, length: 2, expected: 3"},
      {"SendPing before ListenPing", BrokerFrame(17, Ip16("127.0.0.1") + Be16(T2P) + Uuid16(peer)), {},
       fmt::format("Send of Ping to: 127.0.0.1 on port: {} failed: trying to ping without server being initialized",
                   T2P)},
      {"ListenPing", BrokerFrame(16, Be16(L)), Bytes({0x86, 0, 0}), "",
       {fmt::format("AllowUDPPort {}", L), fmt::format("AnnouncePingPort {}", L)}},
      {"ListenPing malformed", BrokerFrame(16, "x"), std::nullopt, "", {},
       "ListenPing message malformed, length: 1, expected: 2"},
      {"SendPing", BrokerFrame(17, Ip16("127.0.0.1") + Be16(T2P) + Uuid16(peer)), Bytes({0x87, 0, 0}), "", {}, "",
       nullptr, [&] { EXPECT_EQ(receive(*T2), std::make_pair(Bytes({1, 0}), L)); }},
      {"SendPing malformed", BrokerFrame(17, std::string(35, 'x')), std::nullopt, "", {},
       "SendPing message malformed, length: 35, expected: 34"},
      {"SendTestPing", BrokerFrame(18, Ip16("127.0.0.1") + Be16(TP)), Bytes({0x87, 0, 0}), "", {}, "", nullptr,
       [&] { EXPECT_EQ(receive(*T), std::make_pair(Bytes({3, 1}), L)); }},
      {"SendTestPing malformed", BrokerFrame(18, std::string(16, 'x')), std::nullopt, "", {},
       "SendTestPing message malformed, length: 16, expected: 18"},
      {"TestPongReceived after a test pong", BrokerFrame(19, Ip16("127.0.0.1")), Bytes({0x88, 0, 0}), "", {}, "",
       [&] { ASSERT_TRUE(T->WriteTo(std::span(reinterpret_cast<const std::uint8_t*>("\x04\x01"), 2), {kLoopback, L}).ok()); }},
      {"TestPongReceived without one", BrokerFrame(19, Ip16("127.0.0.9")), Bytes({0xFF, 0, 13, 0xFF}) + "not received"},
      {"TestPongReceived malformed", BrokerFrame(19, std::string(17, 'x')), std::nullopt, "", {},
       "TestPongReceived message malformed, length: 17, expected: 16"},
      {"type 3 is not supported", Bytes({3, 0, 0}), std::nullopt, "", {}, "message type not supported 3"},
      {"type 20 is not supported", Bytes({20, 0, 1, 0}), std::nullopt, "", {}, "message type not supported 14"},
      {"a 47-byte payload is read and dispatched", BrokerFrame(7, std::string(47, 'x')), std::nullopt, "", {},
       "SetPeer message malformed, length: 47, expected: 34"},
  };

  // Each step sends one raw frame and reads exactly one frame back. The calls and log lines it
  // produced are then checked before the next step.
  RunOnConnection([&](BrokerConn& conn) {
    for (const auto& step : steps) {
      SCOPED_TRACE(step.name);
      if (step.before) step.before();
      // Calls are counted before the request, so only the calls made by this step are compared.
      std::size_t callsBefore = device.calls->Calls().size();
      ASSERT_TRUE(conn.SendRaw(step.request));
      // A step that gets no reply is followed by ListenUDP on the already open port P, which
      // answers with 0x81 0 0, the default reply below. The dispatcher handles frames in order, so
      // that answer arriving first proves the silent frame was fully handled and sent nothing.
      if (!step.reply && step.errorText.empty()) {
        // Nothing comes back: the next frame is the answer to a message that always has one.
        ASSERT_TRUE(conn.SendRaw(BrokerFrame(1, p16)));
      }
      auto got = conn.Next();
      ASSERT_TRUE(got.has_value());
      // Error replies are matched loosely: type 0xFF, first payload byte 0xFF, then the expected
      // text prefix, because system error texts differ by platform.
      if (!step.errorText.empty()) {
        EXPECT_EQ(got->type, 0xFF);
        EXPECT_EQ(got->payload.substr(0, 1), Bytes({0xFF}));
        EXPECT_EQ(got->payload.substr(1, step.errorText.size()), step.errorText) << got->payload;
        // Bytes 1–2 of the whole frame are the big-endian payload length.
        EXPECT_EQ(got->Bytes().substr(1, 2), Be16(static_cast<std::uint16_t>(got->payload.size())));
      } else {
        EXPECT_EQ(got->Bytes(), step.reply.value_or(Bytes({0x81, 0, 0})));
      }
      auto calls = device.calls->Calls();
      // The calls made during this step are the slice after callsBefore.
      EXPECT_EQ(std::vector<std::string>(calls.begin() + static_cast<long>(callsBefore), calls.end()), step.calls);
      if (!step.logLine.empty()) {
        EXPECT_TRUE(device.logger.Has(step.logLine)) << device.logger.All();
      }
      if (step.after) step.after();
    }
    // A frame above the broker's limit ends the connection; nothing of its payload is read.
    ASSERT_TRUE(conn.SendRaw(Bytes({7, 0, 48}) + std::string(48, 'x')));
    EXPECT_FALSE(conn.Next().has_value());
  });
  // The reader logs the refused length, and the dispatcher then reports the closed queue as a
  // failure because the session scope is still live.
  EXPECT_TRUE(device.logger.WaitFor("error: Message with unexpected length received"));
  EXPECT_TRUE(device.logger.WaitFor("error: messageReceiveLoop was closed"));
  // The connection that asked for the probe socket is gone, and the socket and its permit with it.
  EXPECT_TRUE(device.calls->WaitFor(fmt::format("ClearUDPPort {}", P)));
  EXPECT_TRUE(UdpPortFree(P));
  EXPECT_FALSE(lifetimeCancelled);
}

// Writes kMaxReceivedProbes + 1 distinct ids to the probe socket, each a 16-byte id whose first
// four bytes hold the counter j. The last id should be refused with "probe table full".
TEST_F(ConnectionTest, ProbeTableIsBoundedAndRepliesAreCappedWithTheRestKept) {
  const std::uint16_t P = FreeUdpPort();
  auto T = loopbackSocket();
  ASSERT_TRUE(T);
  std::vector<std::size_t> entries;
  RunOnConnection([&](BrokerConn& conn) {
    auto ok = conn.Ask(1, Be16(P));
    ASSERT_TRUE(ok && ok->type == 0x81);
    // In batches, each confirmed before the next, so that no socket buffer overflows; the
    // last probe is the one that finds the table full.
    constexpr std::uint32_t kProbes = kMaxReceivedProbes + 1;
    // Sent in batches of 100. Each batch is confirmed by a UDPReceived for its last id before the
    // next is sent, so socket buffers never hold more than one batch.
    for (std::uint32_t i = 0; i < kProbes; i += 100) {
      std::string last;
      for (std::uint32_t j = i; j < std::min(kProbes, i + 100); ++j) {
        std::string id(16, '\0');
        std::memcpy(id.data(), &j, sizeof j);
        ASSERT_TRUE(T->WriteTo(std::span(reinterpret_cast<const std::uint8_t*>(id.data()), id.size()), {kLoopback, P}).ok());
        last = id;
      }
      // Only batches that end below the limit are confirmed. A batch reaching the limit may end in
      // the refused probe, which would never be acknowledged.
      if (i + 100 < kMaxReceivedProbes) {
        auto seen = conn.Ask(5, last);
        ASSERT_TRUE(seen && seen->type == 0x83) << "batch " << i;
      }
    }
    ASSERT_TRUE(device.logger.WaitFor("probe table full"));
    // Each GetUDPMessages entry is 18 bytes: a 2-byte port and a 16-byte id.
    for (int i = 0; i < 3; ++i) {
      auto reply = conn.Ask(4, "");
      ASSERT_TRUE(reply && reply->type == 0x84);
      ASSERT_EQ(reply->payload.size() % 18, 0u);
      entries.push_back(reply->payload.size() / 18);
    }
  });
  // Expects the first two replies capped at 3640 entries, 3640 × 18 = 65520 bytes, which fits the
  // two-byte length field. The third carries the rest, so the capped replies lost no probe.
  EXPECT_EQ(entries, (std::vector<std::size_t>{3640, 3640, kMaxReceivedProbes - 2 * 3640}));
}

// Two peering sessions each ask for the same probe port P. The first connection holds, while the
// second waits until the first is gone and then checks that P still receives for it.
TEST_F(ConnectionTest, SocketAskedForByTwoConnectionsClosesWithTheLastOfThem) {
  const std::uint16_t P = FreeUdpPort();
  auto T = loopbackSocket();
  ASSERT_TRUE(T);
  Scope second = Scope().Child();
  std::promise<void> secondReady, firstGone;
  std::promise<std::string> secondVerdict;
  std::promise<void> firstReady;
  std::atomic<int> connections{0};
  broker.OnUpgrade("/connection", [&](BrokerConn& c) {
    auto ok = c.Ask(1, Be16(P));
    EXPECT_TRUE(ok && ok->type == 0x81);
    // The second ListenUDP on P adopts the existing socket, which is why AllowUDPPort is counted
    // once at the end.
    if (++connections == 1) {
      firstReady.set_value();
      return c.HoldUntilClosed();
    }
    secondReady.set_value();
    firstGone.get_future().wait();
    // The older connection has gone; the socket still takes probes for this one.
    (void)T->WriteTo(std::span(reinterpret_cast<const std::uint8_t*>(id16('q').data()), 16), {kLoopback, P});
    auto seen = c.Ask(5, id16('q'));
    secondVerdict.set_value(seen ? seen->Bytes() : "");
    c.HoldUntilClosed();
  });
  device.client->StartPeering(session, nullptr);
  ASSERT_EQ(firstReady.get_future().wait_for(2min), std::future_status::ready);
  device.client->StartPeering(second, nullptr);
  ASSERT_EQ(secondReady.get_future().wait_for(2min), std::future_status::ready);
  // Ending the first session closes only its connection. The second connection's hold keeps the
  // socket on P open.
  session.Cancel();
  ASSERT_TRUE(device.logger.WaitFor("broker connection loop of the session ended"));
  firstGone.set_value();
  auto verdict = secondVerdict.get_future();
  ASSERT_EQ(verdict.wait_for(2min), std::future_status::ready);
  EXPECT_EQ(verdict.get(), Bytes({0x83, 0, 0}));
  // No permit is withdrawn and P is still bound while the second connection holds it.
  EXPECT_EQ(device.calls->Count(fmt::format("ClearUDPPort {}", P)), 0u);
  EXPECT_FALSE(UdpPortFree(P));
  second.Cancel();
  // Cancelling the second session releases the last hold, so the socket closes and its permit is
  // cleared.
  EXPECT_TRUE(device.calls->WaitFor(fmt::format("ClearUDPPort {}", P)));
  EXPECT_EQ(device.calls->Count(fmt::format("AllowUDPPort {}", P)), 1u);
}

// Binds an IPv6 socket on the wildcard address and skips where IPv6 is missing or the same port is
// also taken for IPv4. ListenUDP on that port must then fail as a whole.
TEST(ProbeSocketIPv6, PortTakenForIPv6OnlyLeavesNoSocketOpen) {
  auto v6 = platform::ListenUDP(platform::IpFamily::kV6, ip::Addr(), 0);
  if (!v6.ok()) GTEST_SKIP() << "no IPv6 here: " << v6.error().Text();
  const std::uint16_t P = (*v6)->LocalAddr().port;
  if (!UdpPortFree(P)) GTEST_SKIP() << "port taken for IPv4 as well";
  testing::FakeBroker broker(testing::SharedTestPki());
  Device device(broker.Host(), {}, [] { return true; });
  std::promise<std::string> reply;
  broker.OnUpgrade("/connection", [&](BrokerConn& c) {
    auto r = c.Ask(1, Be16(P));
    reply.set_value(r ? r->Bytes() : "");
    c.HoldUntilClosed();
  });
  Scope session = Scope().Child();
  device.client->StartPeering(session, nullptr);
  auto f = reply.get_future();
  ASSERT_EQ(f.wait_for(2min), std::future_status::ready);
  // The reply is the port-in-use error carrying P, the same form the first test expects for H.
  EXPECT_EQ(f.get(), Bytes({0xFF, 0, 3, 1}) + Be16(P));
  // No half-opened socket is left behind, and no permit was granted, because permits_.Allow comes
  // only after a successful start.
  EXPECT_TRUE(UdpPortFree(P));
  EXPECT_EQ(device.calls->Count(fmt::format("AllowUDPPort {}", P)), 0u);
  session.Cancel();
}

}  // namespace
}  // namespace qn::broker
