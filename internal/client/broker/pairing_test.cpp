// Two devices that name each other learn each other's endpoint through the broker and ping
// each other's ping server; here on loopback addresses, without a tunnel between them.
#include "internal/client/broker/fixture_test.h"

namespace qn::broker {
namespace {

struct Side {
  Uuid id;
  std::string tunnel;
  std::uint16_t port;
  std::unique_ptr<Device> device;
};

// Classifies both devices with the broker and starts their peering, each naming the other.
void pairUp(testing::FakeBroker& broker, Side& a, Side& b, const Scope& lifetime) {
  const auto& pki = testing::SharedTestPki();
  for (Side* s : {&a, &b}) {
    auto cert = testing::IssueClientCertificate(pki, "device " + s->id.String());
    broker.AddDevice(cert.subject, s->id);
    s->device = std::make_unique<Device>(broker.Host(), cert);
  }
  for (Side* s : {&a, &b}) {
    auto topology = s->device->client->Classify(s->port, lifetime, nullptr);
    ASSERT_TRUE(topology.has_value()) << s->device->logger.All();
    EXPECT_EQ(topology->Port, s->port);
  }
  for (auto [self, other] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
    self->device->client->StartPeering(lifetime, nullptr);
    self->device->client->UpdatePeers(lifetime, nullptr, nullptr, ConfigWith(self->tunnel, {other->id}));
  }
}

TEST(Pairing, DevicesThatNameEachOtherLearnTheirEndpointsAndPingEachOther) {
#ifdef _WIN32
  GTEST_SKIP() << "Wine refuses bind() of the second device's ping server on the same UDP port at another "
                  "loopback address (127.0.0.3 after 127.0.0.2: WSAEADDRINUSE), which Windows allows";
#endif
  testing::FakeBroker broker(testing::SharedTestPki(), {.pingPort = FreeUdpPort()});
  Side a{Uuid::New(), "127.0.0.2", FreeUdpPort(), nullptr}, b{Uuid::New(), "127.0.0.3", FreeUdpPort(), nullptr};
  Scope lifetime = Scope().Child();
  ASSERT_NO_FATAL_FAILURE(pairUp(broker, a, b, lifetime));

  for (auto [self, other] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
    SCOPED_TRACE(self->tunnel);
    auto outcome = broker.WaitForPairing(self->id, other->id);
    ASSERT_TRUE(outcome && outcome->done);
    EXPECT_TRUE(outcome->setPeer);
    EXPECT_TRUE(outcome->listenPing);
    EXPECT_TRUE(outcome->testPong);
    EXPECT_TRUE(outcome->pingSent);
    // The other's endpoint as the broker saw it during the classification, at the broker's
    // priority, with the relay paused for the peer.
    auto& calls = *self->device->calls;
    EXPECT_EQ(calls.Count(fmt::format("UpdatePeerAddress {} 127.0.0.1 {} 3", other->id.String(), other->port)), 1u);
    EXPECT_EQ(calls.Count("PauseClient " + other->id.String()), 1u);
    // Ten pings answered by the other's ping server: nothing lost.
    EXPECT_TRUE(calls.WaitFor("UpdatePingJitter " + other->id.String() + " loss 0"));
  }
  lifetime.Cancel();
  for (Side* s : {&a, &b}) s->device->client->Cleanup();
}

TEST(Pairing, APairWhoseTestPongsAreMissingIsClearedAndEveryPairIsTestedAgain) {
#ifdef _WIN32
  GTEST_SKIP() << "Wine refuses bind() of the second device's ping server on the same UDP port at another "
                  "loopback address (127.0.0.3 after 127.0.0.2: WSAEADDRINUSE), which Windows allows";
#endif
  struct Case {
    const char* name;
    const char* tunnelB;  // an address that is not this host's leaves B's ping server unborn
    bool punch;           // probes between the devices before a relayed pair is tried again
    bool direct;
    bool everyTestSetsThePeer;
  } cases[] = {
      {"both ping servers answer", "127.0.0.3", false, true, true},
      {"one ping server cannot listen", "192.0.2.7", false, false, true},
      // Both devices share this host, so only one of them can open the probe port.
      {"one ping server cannot listen, and the probes do not cross", "192.0.2.7", true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeBroker broker(testing::SharedTestPki(),
                               {.pingPort = FreeUdpPort(),
                                .testRounds = 2,
                                .retestRounds = 2,
                                .retestInterval = std::chrono::milliseconds(100),
                                .punchPort = c.punch ? FreeUdpPort() : std::uint16_t{0}});
    Side a{Uuid::New(), "127.0.0.2", FreeUdpPort(), nullptr}, b{Uuid::New(), c.tunnelB, FreeUdpPort(), nullptr};
    Scope lifetime = Scope().Child();
    ASSERT_NO_FATAL_FAILURE(pairUp(broker, a, b, lifetime));

    // The first test and two retests, each with the same verdict.
    auto tested = broker.WaitForTests(a.id, b.id, 3);
    ASSERT_TRUE(tested);
    EXPECT_EQ(tested->direct, c.direct);
    for (auto [self, other] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
      SCOPED_TRACE(self->tunnel);
      auto& calls = *self->device->calls;
      std::string address = fmt::format("{} 127.0.0.1 {}", other->id.String(), other->port);
      std::size_t tests = c.everyTestSetsThePeer ? 3 : 1;
      if (c.everyTestSetsThePeer) {
        EXPECT_GE(calls.Count("UpdatePeerAddress " + address + " 3"), tests);
      } else {
        EXPECT_EQ(calls.Count("UpdatePeerAddress " + address + " 3"), tests);
      }
      if (c.direct) {
        EXPECT_EQ(calls.Count("DeletePeerAddress " + address), 0u);
      } else {
        // Each failed test withdraws the address and resumes the relay endpoint.
        EXPECT_TRUE(calls.WaitFor("DeletePeerAddress " + address, tests));
        EXPECT_TRUE(calls.WaitFor("UnpauseClient " + other->id.String(), tests));
      }
    }
    lifetime.Cancel();
    for (Side* s : {&a, &b}) s->device->client->Cleanup();
  }
}

}  // namespace
}  // namespace qn::broker
