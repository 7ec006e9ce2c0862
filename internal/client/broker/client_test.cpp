// The broker client's requests against the fake broker: classification with its retries, the
// persistent connection's outcomes, "/update", and the clean-up at the end of the lifetime.
#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "internal/brokerprotocol/upgrade.h"
#include "internal/client/broker/fixture_test.h"

namespace qn::broker {
namespace {

using testing::BrokerConn;
using testing::Be16;

TEST(AttemptSchedule, WhatFollowsEachAttempt) {
  // Built like a remote TLS alert, so that it counts as a rejected certificate in both schedules.
  const Error rejected(std::string(certificate::kRemoteAlertPrefix) + "bad certificate", ErrorKind::kRemoteAlert);
  const Error dropped("messageReceiveLoop was closed", ErrorKind::kClosed);
  const Error other("unexpected HTTP: Status: 500", ErrorKind::kHttp);
  struct Case {
    const char* name;
    bool classification;
    // Connection cases pass attempt 0, because AfterConnectionAttempt takes no attempt number.
    int attempt;
    Status result;
    bool scopeEnded;
    AfterAttempt after;
  } cases[] = {
      {"classified", true, 1, Ok(), true, AfterAttempt::kEnd},
      {"classification dropped", true, 1, dropped, false, AfterAttempt::kRetry},
      {"ninth failure", true, 9, other, false, AfterAttempt::kRetry},
      {"tenth failure ends the lifetime", true, 10, other, false, AfterAttempt::kCancelLifetime},
      {"tenth failure after the lifetime ended", true, 10, other, true, AfterAttempt::kEnd},
      {"rejected certificate at once", true, 1, rejected, false, AfterAttempt::kCancelLifetime},
      {"broker unreachable", false, 0, clientutil::ErrTLSConnectionFailed, false, AfterAttempt::kCancelLifetime},
      {"424", false, 0, ErrPublicIPChanged, false, AfterAttempt::kCancelLifetime},
      {"rejected certificate", false, 0, rejected, false, AfterAttempt::kCancelLifetime},
      {"other status", false, 0, other, false, AfterAttempt::kRetry},
      {"connection dropped", false, 0, dropped, false, AfterAttempt::kRetry},
      {"session over", false, 0, Ok(), true, AfterAttempt::kEnd},
      {"unreachable because the session ended", false, 0, clientutil::ErrTLSConnectionFailed, true,
       AfterAttempt::kEnd},
  };
  for (const auto& c : cases) {
    // Names the failing case in any assertion message, since every case shares the same EXPECT.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.classification ? AfterClassificationAttempt(c.attempt, c.result, c.scopeEnded)
                               : AfterConnectionAttempt(c.result, c.scopeEnded),
              c.after);
  }
}

TEST(Classification, ProbesFromThePortAndReturnsTheNatTypeAndExternalPort) {
  testing::FakeBroker broker(testing::SharedTestPki());
  Device device(broker.Host());
  const std::uint16_t P = FreeUdpPort();
  // Before any attempt the status holds only the broker URL.
  EXPECT_EQ(device.client->GetBrokerStatus(), (models::ClientBrokerStatus{.BrokerURL = broker.Host()}));

  Scope lifetime = Scope().Child();
  bool cancelled = false;
  // The flag shows whether Classify ever asked to cancel the lifetime.
  auto topology = device.client->Classify(P, lifetime, [&] { cancelled = true; });
  ASSERT_TRUE(topology.has_value()) << device.logger.All();
  // Seen from its own address on both probe addresses: no translation at all.
  EXPECT_EQ(*topology, (models::ClientTopology{.Port = P, .NatType = testing::kNatOpen}));
  EXPECT_FALSE(cancelled);
  EXPECT_EQ(device.client->GetBrokerStatus().State, "success");
  // The probe socket is closed once Classify returns: the tunnel may take the port now.
  EXPECT_TRUE(UdpPortFree(P));
  // The probe port is allowed exactly once, even though two probes leave from it.
  EXPECT_EQ(device.calls->Count(fmt::format("AllowUDPPort {}", P)), 1u);

  auto requests = broker.Requests("/classify");
  ASSERT_EQ(requests.size(), 1u);
  const auto& r = requests[0];
  std::string key = r.Header("Sec-Websocket-Key");
  // A WebSocket key is the base64 form of 16 bytes, which is always 24 characters.
  ASSERT_EQ(key.size(), 24u);
  // The whole request head is compared, so header order and the fixed User-Agent are part of the
  // contract.
  EXPECT_EQ(r.head, fmt::format("POST /classify HTTP/1.1\r\nHost: {}\r\nUser-Agent: qnManagerService\r\n"
                                "Content-Length: {}\r\nConnection: Upgrade\r\nSec-Websocket-Key: {}\r\n"
                                "Sec-Websocket-Protocol: chat\r\nSec-Websocket-Version: 13\r\nUpgrade: websocket\r\n\r\n",
                                broker.Host(), r.body.size(), key));
  EXPECT_EQ(r.clientCertSubject, testing::SharedTestPki().clientName);
  auto body = nlohmann::json::parse(r.body);
  EXPECT_EQ(body["Port"], P);
  ASSERT_TRUE(body["Interfaces"].is_array());
  for (const auto& i : body["Interfaces"]) {
    EXPECT_NE(i["Name"], "qntunnel");
    // Bit 1 of Flags marks an interface that is up; loopback and down interfaces must not appear.
    EXPECT_EQ(i["Flags"].get<int>() & 1, 1) << "only interfaces that are up";
  }
  // Both probes left from the classification port.
  auto probes = broker.ProbesSeen();
  // The fake broker's two probe addresses each saw one probe, and both came from port P.
  ASSERT_EQ(probes.size(), 2u);
  for (const auto& [id, from] : probes) EXPECT_EQ(from.port, P);
}

TEST(Classification, NatTypeFromTheBrokerEndsItAndClosesEveryProbeSocket) {
  testing::FakeBroker broker(testing::SharedTestPki());
  Device device(broker.Host());
  const std::uint16_t P = FreeUdpPort(), R = FreeUdpPort();
  broker.OnUpgrade("/classify", [&](BrokerConn& c) {
    for (auto port : {P, R}) {
      // The broker opens a probe socket on each port and expects each request to be acknowledged.
      auto ok = c.Ask(1, Be16(port));
      EXPECT_TRUE(ok && ok->type == 0x81);
    }
    // The first NAT type frame, whose type byte is followed by a big-endian port, becomes the
    // result of 40000 and NAT type 2.
    c.Send(6, std::string(1, '\x02') + Be16(40000));
    // A second one finds nobody waiting and must not hold the connection up.
    c.Send(6, std::string(1, '\x03') + Be16(40001));
    c.HoldUntilClosed();
  });
  Scope lifetime = Scope().Child();
  auto topology = device.client->Classify(51820, lifetime, nullptr);
  ASSERT_TRUE(topology.has_value());
  EXPECT_EQ(*topology, (models::ClientTopology{.Port = 40000, .NatType = 2}));
  EXPECT_TRUE(UdpPortFree(P));
  EXPECT_TRUE(UdpPortFree(R));
  // Each probe port's permit is cleared once when its socket closes.
  EXPECT_EQ(device.calls->Count(fmt::format("ClearUDPPort {}", P)), 1u);
  EXPECT_EQ(device.calls->Count(fmt::format("ClearUDPPort {}", R)), 1u);
}

// Classification attempts on a manual clock: each attempt starts 3 s after the one before.
class ClassificationRetries : public ::testing::Test {
 protected:
  struct Run {
    std::optional<models::ClientTopology> topology;
    bool cancelled = false;
    int attempts = 0;
  };
  // failureLine: what each failed attempt logs last before the loop sleeps.
  Run Classify(testing::FakeBroker& broker, Device& device, int failing, const std::string& failureLine) {
    Scope lifetime = Scope::Root(clock).Child();
    Run run;
    std::atomic<bool> cancelled{false};
    std::thread classify([&] {
      run.topology = device.client->Classify(FreeUdpPort(), lifetime, [&] {
        cancelled = true;
        lifetime.Cancel();
      });
    });
    // After the tenth failure the loop cancels instead of sleeping, so there is no pause to wait
    // for. Example: failing 10 advances the clock nine times, while failing 2 advances it twice
    // and the third attempt runs unpaused.
    for (int k = 1; k <= failing && k < kClassificationAttempts; ++k) {
      EXPECT_TRUE(device.logger.WaitFor(failureLine, static_cast<std::size_t>(k))) << device.logger.All();
      // Nothing more until the pause is over.
      EXPECT_TRUE(clock.WaitForTimers(1));
      // No new request may reach the broker during the pause.
      EXPECT_EQ(broker.Requests("/classify").size(), static_cast<std::size_t>(k));
      clock.Advance(kAttemptPeriod);
    }
    classify.join();
    run.cancelled = cancelled;
    run.attempts = static_cast<int>(broker.Requests("/classify").size());
    return run;
  }
  ManualClock clock;
};

TEST_F(ClassificationRetries, DroppedEveryTimeEndsTheLifetimeAfterTenAttempts) {
  testing::FakeBroker broker(testing::SharedTestPki());
  broker.OnUpgrade("/classify", [](BrokerConn& c) { c.Close(); });
  Device device(broker.Host());
  auto run = Classify(broker, device, 10, "error: messageReceiveLoop was closed");
  EXPECT_FALSE(run.topology.has_value());
  EXPECT_TRUE(run.cancelled);
  EXPECT_EQ(run.attempts, 10);
  // Every attempt was upgraded (101) before the broker dropped it, so the last state written was a
  // success.
  EXPECT_EQ(device.client->GetBrokerStatus().State, "success");
}

TEST_F(ClassificationRetries, RefusedUpgradeFailsTheStateWithTheBrokersIssuer) {
  testing::FakeBroker broker(testing::SharedTestPki());
  // Queued answers are used first: the first two attempts get 503 and the third reaches the
  // upgrade handler.
  for (int i = 0; i < 2; ++i) broker.Answer("/classify", 503);
  broker.OnUpgrade("/classify", [](BrokerConn& c) {
    c.Send(6, std::string(1, '\x01') + Be16(51820));
    c.HoldUntilClosed();
  });
  Device device(broker.Host());
  auto run = Classify(broker, device, 2, "error: unnexpected HTTP Status: 503");
  ASSERT_TRUE(run.topology.has_value());
  EXPECT_FALSE(run.cancelled);
  // Two refusals plus the successful attempt make three requests.
  EXPECT_EQ(run.attempts, 3);
  EXPECT_EQ(device.client->GetBrokerStatus().State, "success");

  // Refused once more, after an attempt with an error text: that text stays.
  testing::FakeBroker refusing(testing::SharedTestPki());
  for (int i = 0; i < 10; ++i) refusing.Answer("/classify", 503);
  Device second(refusing.Host());
  auto refused = Classify(refusing, second, 10, "error: unnexpected HTTP Status: 503");
  EXPECT_TRUE(refused.cancelled);
  EXPECT_EQ(refused.attempts, 10);
  auto state = second.client->GetBrokerStatus();
  EXPECT_EQ(state.State, "failed");
  // A refused upgrade writes no error text, and the issuer comes from the broker's certificate.
  EXPECT_EQ(state.ErrorMessage, "");
  EXPECT_EQ(state.CertificateIssuer, testing::SharedTestPki().caName);
}

TEST_F(ClassificationRetries, RejectedCertificateEndsTheLifetimeAtOnce) {
  testing::FakeBroker broker(testing::SharedTestPki(), {.rejectClientCert = true});
  Device device(broker.Host());
  auto run = Classify(broker, device, 0, "");
  EXPECT_FALSE(run.topology.has_value());
  EXPECT_TRUE(run.cancelled);
  // At most one request, since the TLS handshake may fail before the fake broker records anything.
  EXPECT_LE(run.attempts, 1);
  auto state = device.client->GetBrokerStatus();
  EXPECT_EQ(state.State, "failed");
  EXPECT_NE(state.ErrorMessage.find("remote error: tls: "), std::string::npos) << state.ErrorMessage;
  // A dial failure records no issuer.
  EXPECT_EQ(state.CertificateIssuer, "");
}

// The persistent connection's loop, with what ends the lifetime and what is retried.
class PersistentConnection : public ::testing::Test {
 protected:
  // Cancelling the session ends any loop started on it, so the next test starts clean.
  void TearDown() override { session.Cancel(); }
  ManualClock clock;
  Scope session = Scope::Root(clock).Child();
  std::atomic<int> lifetimeCancels{0};
  client::CancelFunc cancelLifetime = [this] { ++lifetimeCancels; };
};

TEST_F(PersistentConnection, FailuresThatEndTheLifetime) {
  struct Case {
    const char* name;
    testing::FakeBrokerOptions options;
    int status;
    bool unreachable;
    // For the unreachable case this field is unused, because the broker is destroyed before the
    // test runs.
    std::size_t requests;  // what reached the broker
  } cases[] = {
      {"answered 424", {}, 424, false, 1},
      {"certificate rejected", {.rejectClientCert = true}, 101, false, 0},
      {"broker unreachable", {}, 101, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto broker = std::make_unique<testing::FakeBroker>(testing::SharedTestPki(), c.options);
    broker->Answer("/connection", c.status);
    std::string host = broker->Host();
    // Gone with its listening socket: the connection is refused.
    if (c.unreachable) broker.reset();
    Device device(host);
    Scope s = Scope::Root(clock).Child();
    std::atomic<bool> cancelled{false};
    device.client->StartPeering(s, [&] { cancelled = true; });
    // This log line comes from LogOnExit and proves that the loop returned.
    ASSERT_TRUE(device.logger.WaitFor("broker connection loop of the session ended"));
    EXPECT_TRUE(cancelled);
    if (broker) {
      EXPECT_EQ(broker->Requests("/connection").size(), c.requests);
    }
    s.Cancel();
  }
}

TEST_F(PersistentConnection, OtherStatusesAndDroppedConnectionsAreRetriedEveryThreeSeconds) {
  // Made before the broker, whose connection tasks count into it until the broker is gone.
  std::atomic<int> upgraded{0};
  testing::FakeBroker broker(testing::SharedTestPki());
  // The first attempt gets 500. The second is upgraded and then closed, and the third is upgraded
  // and held.
  broker.Answer("/connection", 500);
  broker.OnUpgrade("/connection", [&](BrokerConn& c) {
    // Only the first upgrade is dropped; every later one is held open.
    if (++upgraded == 1) return c.Close();
    c.HoldUntilClosed();
  });
  Device device(broker.Host());
  device.client->StartPeering(session, cancelLifetime);
  const char* lines[] = {"error: unexpected HTTP: Status: 500", "error: messageReceiveLoop was closed"};
  // Each failure is logged, followed by a full period of waiting with no new request before the
  // clock advances.
  for (std::size_t k = 0; k < 2; ++k) {
    ASSERT_TRUE(device.logger.WaitFor(lines[k]));
    ASSERT_TRUE(clock.WaitForTimers(1));
    EXPECT_EQ(broker.Requests("/connection").size(), k + 1);
    clock.Advance(kAttemptPeriod);
  }
  ASSERT_TRUE(broker.WaitForRequests("/connection", 3));
  auto r = broker.Requests("/connection").back();
  // The persistent connection's upgrade request carries an empty body.
  EXPECT_NE(r.head.find("\r\nContent-Length: 0\r\nConnection: Upgrade\r\n"), std::string::npos) << r.head;
  EXPECT_EQ(r.body, "");
  // The session's end closes the connection; that is no reason to end the lifetime.
  session.Cancel();
  ASSERT_TRUE(device.logger.WaitFor("broker connection loop of the session ended"));
  EXPECT_EQ(lifetimeCancels, 0);
}

TEST_F(PersistentConnection, SessionEndingDuringTheHeadEndsTheLoopQuietly) {
  testing::FakeBroker broker(testing::SharedTestPki());
  broker.OnUpgrade("/connection", [&](BrokerConn& c) { c.HoldUntilClosed(); });
  Device device(broker.Host());
  device.client->StartPeering(session, cancelLifetime);
  // The request has reached the broker, so the client is now waiting on the response head.
  ASSERT_TRUE(broker.WaitForRequests("/connection", 1));
  // Cancelling while the head read is pending fails the attempt with its scope already done, which
  // AfterConnectionAttempt maps to kEnd.
  session.Cancel();
  ASSERT_TRUE(device.logger.WaitFor("broker connection loop of the session ended"));
  EXPECT_EQ(lifetimeCancels, 0);
}

TEST(UpdatePeers, OutcomesOfTheUpdateRequest) {
  // Each UUID is distinct, with only its first byte set.
  const Uuid peerA(std::array<std::uint8_t, 16>{0xA1}), peerB(std::array<std::uint8_t, 16>{0xB2});
  struct Case {
    const char* name;
    testing::FakeBrokerOptions options;
    int status;
    bool lifetime, session;
    std::vector<std::string> lines;
  } cases[] = {
      {"200", {}, 200, false, false, {}},
      {"500", {}, 500, false, false,
       {"error: unexpected HTTP: Status: 500",
        "error: Unexpected error returning sending update_peer to broker: unexpected HTTP: Status: 500"}},
      {"424", {}, 424, true, false, {}},
      {"certificate rejected", {.rejectClientCert = true}, 200, false, true, {"remote error: tls: "}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeBroker broker(testing::SharedTestPki(), c.options);
    broker.Answer("/update", c.status);
    Device device(broker.Host());
    bool lifetime = false, session = false;
    device.client->UpdatePeers(Scope(), [&] { lifetime = true; }, [&] { session = true; },
                               ConfigWith("100.64.0.7", {peerA, peerB}));
    EXPECT_EQ(lifetime, c.lifetime);
    EXPECT_EQ(session, c.session);
    for (const auto& line : c.lines) EXPECT_TRUE(device.logger.Has(line)) << device.logger.All();
    // When the certificate is rejected, no request reaches the broker, so there is nothing to
    // inspect.
    if (c.options.rejectClientCert) continue;
    auto requests = broker.Requests("/update");
    ASSERT_EQ(requests.size(), 1u);
    const auto& r = requests[0];
    // "/update" is a plain POST: no Connection, Upgrade or WebSocket headers.
    EXPECT_EQ(r.head, fmt::format("POST /update HTTP/1.1\r\nHost: {}\r\nUser-Agent: qnManagerService\r\n"
                                  "Content-Length: {}\r\n\r\n",
                                  broker.Host(), r.body.size()));
    auto body = nlohmann::json::parse(r.body);
    EXPECT_EQ(body["TunnelIP"], "100.64.0.7");
    EXPECT_EQ(body["Peers"], nlohmann::json::array({peerA.String(), peerB.String()}));
    ASSERT_TRUE(body["Addresses"].is_array());
    // Loopback addresses must not be reported.
    for (const auto& a : body["Addresses"]) EXPECT_NE(a["IP"], "127.0.0.1") << "no loopback addresses";
  }
}

TEST(UpdatePeers, BrokerThatNeverAnswersHoldsTheCallerAtMostTheHeadLimit) {
  ManualClock clock;
  // A raw TLS server that reads the request and says nothing.
  qn::testing::TestServer mute(testing::SharedTestPki(), {.mode = qn::testing::ServerMode::kRawTls});
  std::promise<void> read;
  mute.HandleRaw([&](qn::testing::RawTlsConn& c) {
    (void)c.ReadUntil("\r\n\r\n", 1min);
    read.set_value();
    while (!c.Ended()) (void)c.Read(4096, 1min);
  });
  Device device(mute.Address());
  bool any = false;
  std::thread update([&] {
    device.client->UpdatePeers(Scope::Root(clock), [&] { any = true; }, [&] { any = true; },
                               ConfigWith("100.64.0.7", {}));
  });
  ASSERT_EQ(read.get_future().wait_for(2min), std::future_status::ready);
  // The client is now blocked on the head read, whose deadline is the one timer on the manual
  // clock.
  ASSERT_TRUE(clock.WaitForTimers(1));
  // Expiring the deadline fails the update with an error that neither cancels the lifetime nor the
  // session; it is only logged.
  clock.Advance(brokerprotocol::kResponseHeadLimit);
  update.join();
  EXPECT_FALSE(any);
  EXPECT_TRUE(device.logger.Has("Unexpected error returning sending update_peer to broker: "));
}

TEST(UpdatePeers, TunnelAddressThatIsNoIPGoesOutEmptyWithNullPeers) {
  testing::FakeBroker broker(testing::SharedTestPki());
  Device device(broker.Host());
  device.client->UpdatePeers(Scope(), nullptr, nullptr, ConfigWith("tunnel.example", {}));
  auto requests = broker.Requests("/update");
  ASSERT_EQ(requests.size(), 1u);
  auto body = nlohmann::json::parse(requests[0].body);
  // A tunnel address that does not parse leaves tunnelIP_ empty, and an empty peer list goes out
  // as null.
  EXPECT_EQ(body["TunnelIP"], "");
  EXPECT_TRUE(body["Peers"].is_null());
}

TEST(BrokerClient, NewCertificateIsUsedByTheNextConnection) {
  const auto& pki = testing::SharedTestPki();
  auto renewed = testing::IssueClientCertificate(pki, "renewed device");
  testing::FakeBroker broker(pki);
  Device device(broker.Host());
  // The first update dials with the initial certificate.
  device.client->UpdatePeers(Scope(), nullptr, nullptr, ConfigWith("100.64.0.7", {}));
  device.client->UpdateCert({renewed.certPem, renewed.keyPem});
  // The certificate is read at dial time, so this request presents the renewed one.
  device.client->UpdatePeers(Scope(), nullptr, nullptr, ConfigWith("100.64.0.7", {}));
  auto requests = broker.Requests("/update");
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].clientCertSubject, pki.clientName);
  EXPECT_EQ(requests[1].clientCertSubject, renewed.subject);
}

TEST(BrokerClient, CleanupWithdrawsEveryDirectAddressAndStopsThePingServer) {
  testing::FakeBroker broker(testing::SharedTestPki());
  const Uuid a(std::array<std::uint8_t, 16>{0x0A}), b(std::array<std::uint8_t, 16>{0x0B});
  const std::uint16_t L = FreeUdpPort();
  std::promise<void> done;
  broker.OnUpgrade("/connection", [&](BrokerConn& c) {
    for (const auto& [id, ip] : {std::pair{a, "10.0.0.1"}, std::pair{b, "10.0.0.2"}}) {
      // Two set-peer requests, each with a UUID, a 16-byte IP and a big-endian port, must both be
      // acknowledged.
      auto ok = c.Ask(7, testing::Uuid16(id) + testing::Ip16(ip) + Be16(7000));
      EXPECT_TRUE(ok && ok->type == 0x85);
    }
    // Peer a is cleared again, which already withdraws its address once.
    c.Send(9, testing::Uuid16(a));
    // Asks the client to open a ping listener on L.
    auto ok = c.Ask(16, Be16(L));
    EXPECT_TRUE(ok && ok->type == 0x86);
    done.set_value();
    c.HoldUntilClosed();
  });
  Device device(broker.Host());
  device.client->UpdatePeers(Scope(), nullptr, nullptr, ConfigWith("127.0.0.1", {a, b}));
  Scope session = Scope().Child();
  device.client->StartPeering(session, nullptr);
  ASSERT_EQ(done.get_future().wait_for(2min), std::future_status::ready);
  // The ping server holds L until Cleanup stops it.
  EXPECT_FALSE(UdpPortFree(L));
  session.Cancel();
  device.client->Cleanup();
  // The cleared peer is withdrawn once more, which changes nothing in the tunnel.
  EXPECT_EQ(device.calls->Count("DeletePeerAddress " + a.String() + " 10.0.0.1 7000"), 2u);
  EXPECT_EQ(device.calls->Count("DeletePeerAddress " + b.String() + " 10.0.0.2 7000"), 1u);
  EXPECT_TRUE(UdpPortFree(L));
}

TEST(BrokerClient, ListenPingWaitsForTheTunnel) {
  testing::FakeBroker broker(testing::SharedTestPki());
  const std::uint16_t L = FreeUdpPort();
  std::promise<std::string> reply;
  broker.OnUpgrade("/connection", [&](BrokerConn& c) {
    auto r = c.Ask(16, Be16(L));
    reply.set_value(r ? r->Bytes() : "");
    c.HoldUntilClosed();
  });
  Device device(broker.Host());
  // With the tunnel down, the listen-ping request must wait before it is answered.
  device.updater->tunnelRunning = false;
  device.client->UpdatePeers(Scope(), nullptr, nullptr, ConfigWith("127.0.0.1", {}));
  Scope session = Scope().Child();
  device.client->StartPeering(session, nullptr);
  auto f = reply.get_future();
  // No reply may arrive within a second while the tunnel is down.
  EXPECT_EQ(f.wait_for(1s), std::future_status::timeout) << "answered before the tunnel runs";
  device.updater->tunnelRunning = true;
  // Once the tunnel runs, the pending request is answered.
  ASSERT_EQ(f.wait_for(2min), std::future_status::ready);
  EXPECT_EQ(f.get(), Bytes({0x86, 0, 0}));
  session.Cancel();
}

}  // namespace
}  // namespace qn::broker
