#include "internal/client/broker/ping_server.h"

#include <array>
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "tests/fakes/broker/fake_components.h"
#include "tests/support/recording_logger.h"

namespace qn::broker {
namespace {

using namespace std::chrono_literals;
using Packet = std::array<std::uint8_t, 2>;

// The server's tunnel address (given in its 16-byte form), the peer socket and every expected
// sender all use this one address, so all traffic stays on loopback.
const ip::Addr kLoopback = ip::Addr::V4(127, 0, 0, 1);
const Uuid kPeer(std::array<std::uint8_t, 16>{0xAB, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});

// A ping server on 127.0.0.1 and a peer socket that the test drives by hand.
class PingServerTest : public ::testing::Test {
 protected:
  // With manualClock the server gets this fixture's clock, so its timers fire only on Advance;
  // otherwise it is given no clock. Port 0 lets the server and the peer each take a free port,
  // read back later through Port() and LocalAddr().
  void Start(bool manualClock = false) {
    Clock* clock = manualClock ? &this->clock : nullptr;
    auto [s, st] = PingServer::Start({.logger = &logger,
                                      .tunnelIP = ip::Addr::V6(kLoopback.As16()),
                                      .port = 0,
                                      .statistics = stats,
                                      .failures = &failures,
                                      .clock = clock});
    ASSERT_TRUE(st.ok()) << st.error().Text();
    server = s;
    auto p = platform::ListenUDP(platform::IpFamily::kV4, kLoopback, 0);
    ASSERT_TRUE(p.ok());
    peer = std::move(*p);
  }
  void TearDown() override {
    if (server) server->Stop();
  }
  // This is the address the peer writes to and expects replies from. It reads the server's port,
  // so Start must have run.
  platform::UdpAddr ServerAddr() const { return {kLoopback, server->Port()}; }
  std::uint16_t PeerPort() const { return peer->LocalAddr().port; }

  // The next datagram at the peer (the limit only catches a hang).
  Packet PeerReceives() {
    // The buffer is eight bytes rather than two, so a reply longer than two bytes shows up as a
    // wrong size instead of being cut to fit.
    std::array<std::uint8_t, 8> buffer{};
    auto got = peer->ReadFrom(Scope().WithTimeout(1min), buffer);
    EXPECT_TRUE(got.ok()) << (got.ok() ? "" : got.error().Text());
    // A failed read returns {0, 0}, which matches no packet a test expects, so the caller's
    // comparison fails as well.
    if (!got.ok()) return {0, 0};
    EXPECT_EQ(got->size, 2u);
    EXPECT_EQ(got->from, ServerAddr());
    return {buffer[0], buffer[1]};
  }
  void PeerSends(std::span<const std::uint8_t> bytes) { ASSERT_TRUE(peer->WriteTo(bytes, ServerAddr()).ok()); }

  ManualClock clock;  // outlives the server's tasks
  testing::RecordingLogger logger;
  std::shared_ptr<testing::CallLog> calls = std::make_shared<testing::CallLog>();
  std::shared_ptr<testing::RecordingStatistics> stats = std::make_shared<testing::RecordingStatistics>(calls);
  debug::FailureQueue failures{0};
  std::shared_ptr<PingServer> server;
  std::unique_ptr<platform::UdpSocket> peer;
};

// Ten pings numbered 0 to 9, each answered at once, must give exactly one statistics call with
// zero loss and ten logged pong results.
TEST_F(PingServerTest, AnsweredSequenceOfTenReportsNoLoss) {
  Start();
  ASSERT_TRUE(server->StartPing(kLoopback, PeerPort(), kPeer).ok());
  for (std::uint8_t i = 0; i < 10; ++i) {
    Packet ping = PeerReceives();
    ASSERT_EQ(ping, (Packet{kPing, i}));
    PeerSends(Packet{kPong, i});
  }
  // WaitFor blocks until the report arrives from the server's task. The size check then shows that
  // no other statistics call was made.
  ASSERT_TRUE(calls->WaitFor("UpdatePingJitter " + kPeer.String() + " loss 0"));
  EXPECT_EQ(calls->Calls().size(), 1u);
  EXPECT_TRUE(logger.Has("First Ping to 127.0.0.1:" + std::to_string(PeerPort()) + " sent successfully"));
  EXPECT_TRUE(logger.Has("Last Ping to 127.0.0.1:" + std::to_string(PeerPort()) + " sent successfully"));
  EXPECT_EQ(logger.Count("Pong result count: "), 10u);
}

// Nothing is answered here. Each ping must be written off after two one-second advances, and the
// sequence ends with a single report of 100 loss with zero average and jitter.
TEST_F(PingServerTest, UnansweredPingsTimeOutOneByOneAndReportFullLoss) {
  Start(true);
  ASSERT_TRUE(server->StartPing(kLoopback, PeerPort(), kPeer).ok());
  for (std::uint8_t i = 0; i < 10; ++i) {
    ASSERT_EQ(PeerReceives(), (Packet{kPing, i}));
    // A ping counts as lost once it is more than a second old, at the next round.
    for (int round = 0; round < 2; ++round) {
      // This waits until a timer is pending on the manual clock before moving time, so each
      // advance reaches a server task that is already sleeping.
      ASSERT_TRUE(clock.WaitForTimers(1));
      clock.Advance(1s);
    }
  }
  ASSERT_TRUE(calls->WaitFor("UpdatePingJitter " + kPeer.String() + " loss 100"));
  ASSERT_EQ(stats->Jitters().size(), 1u);
  EXPECT_EQ(stats->Jitters()[0].average, 0u);
  EXPECT_EQ(stats->Jitters()[0].jitter, 0u);
  EXPECT_EQ(logger.Count("timed out"), 10u);
  EXPECT_TRUE(logger.Has("Ping 9 to " + kPeer.String() + " timed out"));
}

// Ping 0 is left to time out and ping 1 goes out. The late pong 0 must only be logged, while pong
// 1 still counts and lets ping 2 follow, so two pong results are logged.
TEST_F(PingServerTest, LatePongKeepsTheNewerPingOutstanding) {
  Start(true);
  ASSERT_TRUE(server->StartPing(kLoopback, PeerPort(), kPeer).ok());
  ASSERT_EQ(PeerReceives(), (Packet{kPing, 0}));
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(clock.WaitForTimers(1));
    clock.Advance(1s);
  }
  ASSERT_EQ(PeerReceives(), (Packet{kPing, 1}));
  PeerSends(Packet{kPong, 0});
  ASSERT_TRUE(logger.WaitFor("Received pong for timed out ping"));
  PeerSends(Packet{kPong, 1});
  ASSERT_EQ(PeerReceives(), (Packet{kPing, 2}));
  EXPECT_TRUE(logger.Has("Pong result count: 2"));
}

// Each case sends one datagram and waits for one more occurrence of its log line; only the ping
// and test-ping cases expect an answer. The two test-ping cases show that the test pong carries
// counter 1 whatever counter was sent.
TEST_F(PingServerTest, AnswersPingsAndTestPingsAndIgnoresTheRest) {
  Start();
  auto stranger = platform::ListenUDP(platform::IpFamily::kV4, kLoopback, 0);
  ASSERT_TRUE(stranger.ok());
  struct Case {
    const char* name;
    std::vector<std::uint8_t> datagram;
    std::optional<Packet> answer;
    const char* line;
  } cases[] = {
      {"ping", {kPing, 5}, Packet{kPong, 5}, "Ping received"},
      {"test ping", {kTestPing, 1}, Packet{kTestPong, 1}, "TestPing received from 127.0.0.1"},
      {"test ping with another counter", {kTestPing, 9}, Packet{kTestPong, 1}, "TestPing received from 127.0.0.1"},
      {"pong without ping", {kPong, 0}, std::nullopt, "Received pong without registered ping"},
      {"three bytes", {kPing, 1, 0}, std::nullopt, "Wrong length of received ping packet: 3, expected: 2"},
      {"unknown kind", {7, 1}, std::nullopt, "Neither Ping nor Pong received"},
      {"far too long", std::vector<std::uint8_t>(1000, kPing), std::nullopt,
       "Wrong length of received ping packet: 1000, expected: 2"},
      {"test pong", {kTestPong, 1}, std::nullopt, "TestPong for TestPing received from 127.0.0.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Counting the line before sending lets a case whose line an earlier case already logged (the
    // second test ping) wait for a new occurrence.
    std::size_t before = logger.Count(c.line);
    PeerSends(c.datagram);
    if (c.answer) {
      EXPECT_EQ(PeerReceives(), *c.answer);
    }
    ASSERT_TRUE(logger.WaitFor(c.line, before + 1));
  }
  // Nothing the peer sent was answered that should not have been, and the server still serves.
  PeerSends(Packet{kPing, 42});
  EXPECT_EQ(PeerReceives(), (Packet{kPong, 42}));
}

// The test pong is registered at time zero. After one second it still counts; after three seconds
// in all it must no longer count.
TEST_F(PingServerTest, TestPongCountsForTwoSeconds) {
  Start(true);
  PeerSends(Packet{kTestPong, 1});
  ASSERT_TRUE(logger.WaitFor("TestPong for TestPing received"));
  clock.Advance(1s);
  auto fresh = server->TestPongReceived(kLoopback);
  ASSERT_TRUE(fresh.ok());
  EXPECT_TRUE(*fresh);

  clock.Advance(2s);
  // This starts as an error, so a thread that never assigned it would fail the ok check below.
  Result<bool> stale = Error("not asked");
  std::atomic<bool> answered{false};
  // The query sleeps on the manual clock, so it runs on its own thread while this thread moves
  // time.
  std::thread ask([&] {
    stale = server->TestPongReceived(ip::Addr::V6(kLoopback.As16()));
    answered = true;
  });
  // It looks every 20 ms for 250 ms before it gives up: time moves while it sleeps beside the
  // time-out task.
  while (!answered) {
    // The 50 ms bound makes the loop re-check answered whenever fewer than two timers are pending,
    // instead of blocking once the query has returned.
    if (clock.WaitForTimers(2, 50ms)) clock.Advance(20ms);
  }
  ask.join();
  ASSERT_TRUE(stale.ok());
  EXPECT_FALSE(*stale);
}

// A single explicit test ping goes to the given port carrying counter 1.
TEST_F(PingServerTest, TestPingGoesOutOnce) {
  Start();
  ASSERT_TRUE(server->TestPing(kLoopback, PeerPort()).ok());
  EXPECT_EQ(PeerReceives(), (Packet{kTestPing, 1}));
  EXPECT_TRUE(logger.Has("Ping sent to 127.0.0.1"));
}

TEST_F(PingServerTest, StoppedServerRefusesEveryOperation) {
  Start();
  server->Stop();
  EXPECT_EQ(server->StartPing(kLoopback, PeerPort(), kPeer).error(), ErrPingServerShutdown);
  EXPECT_EQ(server->TestPing(kLoopback, PeerPort()).error(), ErrPingServerShutdown);
  EXPECT_EQ(server->TestPongReceived(kLoopback).error(), ErrPingServerShutdown);
  // Its port is free again.
  EXPECT_TRUE(platform::ListenUDP(platform::IpFamily::kV4, kLoopback, ServerAddr().port).ok());
}

// A second StartPing to the same address and port restarts numbering at 0. The one pong 0 then
// gives exactly one pong result and ping 1 follows, so only one sequence is running.
TEST_F(PingServerTest, NewSequenceToTheSameAddressEndsTheRunningOne) {
  Start();
  Uuid other(std::array<std::uint8_t, 16>{0xCD});
  ASSERT_TRUE(server->StartPing(kLoopback, PeerPort(), kPeer).ok());
  ASSERT_EQ(PeerReceives(), (Packet{kPing, 0}));
  ASSERT_TRUE(server->StartPing(kLoopback, PeerPort(), other).ok());
  ASSERT_EQ(PeerReceives(), (Packet{kPing, 0}));
  PeerSends(Packet{kPong, 0});
  ASSERT_EQ(PeerReceives(), (Packet{kPing, 1}));
  EXPECT_EQ(logger.Count("Pong result count: 1"), 1u);
}

// With no tunnel address, or one that cannot be bound on this host, Start reports a resolve
// failure yet still returns a server, which refuses work as shut down. Each failure is logged, so
// two lines are expected.
TEST(PingServerBind, WithoutATunnelAddressTheServerHasNoSocket) {
  testing::RecordingLogger logger;
  for (std::optional<ip::Addr> tunnel : {std::optional<ip::Addr>{}, std::optional(*ip::Addr::Parse("fd00::1"))}) {
    auto [server, st] = PingServer::Start({.logger = &logger, .tunnelIP = tunnel, .port = 0});
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().Text().rfind("failed to resolve UDP address: ", 0), 0u) << st.error().Text();
    ASSERT_TRUE(server);
    EXPECT_EQ(server->StartPing(kLoopback, 1, kPeer).error(), ErrPingServerShutdown);
  }
  EXPECT_EQ(logger.Count("error: failed to resolve UDP address"), 2u);
}

}  // namespace
}  // namespace qn::broker
