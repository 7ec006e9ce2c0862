// Two devices that name each other learn each other's endpoint through the broker and ping
// each other's ping server; here on loopback addresses, without a tunnel between them.
#include "internal/client/broker/fixture_test.h"

namespace qn::broker {
namespace {

TEST(Pairing, DevicesThatNameEachOtherLearnTheirEndpointsAndPingEachOther) {
  const auto& pki = testing::SharedTestPki();
  testing::FakeBroker broker(pki, {.pingPort = FreeUdpPort()});
  struct Side {
    Uuid id;
    std::string tunnel;
    std::uint16_t port;
    std::unique_ptr<Device> device;
  };
  Side a{Uuid::New(), "127.0.0.2", FreeUdpPort(), nullptr}, b{Uuid::New(), "127.0.0.3", FreeUdpPort(), nullptr};
  for (Side* s : {&a, &b}) {
    auto cert = testing::IssueClientCertificate(pki, "device " + s->id.String());
    broker.AddDevice(cert.subject, s->id);
    s->device = std::make_unique<Device>(broker.Host(), cert);
  }
  Scope lifetime = Scope().Child();
  for (Side* s : {&a, &b}) {
    auto topology = s->device->client->Classify(s->port, lifetime, nullptr);
    ASSERT_TRUE(topology.has_value()) << s->device->logger.All();
    EXPECT_EQ(topology->Port, s->port);
  }
  for (auto [self, other] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
    self->device->client->StartPeering(lifetime, nullptr);
    self->device->client->UpdatePeers(lifetime, nullptr, nullptr, ConfigWith(self->tunnel, {other->id}));
  }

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

}  // namespace
}  // namespace qn::broker
