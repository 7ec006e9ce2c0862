// The pinger against a real reference: ICMP between two network namespaces made by the test.
// The clock is a ManualClock and the pinger's raw socket is watched, so each reply reaches
// the pinger at a round trip the test chose and nothing depends on the machine's speed.
#include "internal/client/ping/ping.h"

#include <condition_variable>
#include <limits>
#include <mutex>

#include <gtest/gtest.h>

#include "internal/platform/process.h"
#include "tests/support/recording_logger.h"
#include "tests/wireguard/netns_fixture.h"

namespace qn::ping {
namespace {

using namespace std::chrono_literals;

const ip::Addr kPingerAddr = ip::Addr::V4(10, 213, 0, 1);
const ip::Addr kReference = ip::Addr::V4(10, 213, 0, 2);
const ip::Addr kForeign = ip::Addr::V4(10, 213, 0, 3);

// The pinger's socket: counts what is sent, and holds each message read until the test
// lets it through.
class WatchedSocket : public platform::IcmpSocket {
 public:
  explicit WatchedSocket(std::unique_ptr<platform::IcmpSocket> real) : real_(std::move(real)) {}

  Status WriteTo(std::span<const std::uint8_t> message, const ip::Addr& to) override {
    auto s = real_->WriteTo(message, to);
    std::lock_guard lk(mu_);
    ++writes_;
    cv_.notify_all();
    return s;
  }
  Result<platform::IcmpPacket> ReadFrom(std::span<std::uint8_t> buffer) override {
    {
      std::lock_guard lk(mu_);
      ++calls_;
      cv_.notify_all();
    }
    auto p = real_->ReadFrom(buffer);
    if (!p) return p;
    std::unique_lock lk(mu_);
    ++reads_;
    cv_.notify_all();
    cv_.wait(lk, [&] { return released_ >= reads_ || closed_; });
    return p;
  }
  void Close() override {
    {
      std::lock_guard lk(mu_);
      closed_ = true;
      cv_.notify_all();
    }
    real_->Close();
  }

  // Waits (a minute at most, which only a hang exceeds) until pred holds.
  bool WaitUntil(const std::function<bool(int writes, int reads, int calls)>& pred) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 60s, [&] { return pred(writes_, reads_, calls_); });
  }
  // Lets the held messages through and waits until the pinger has dealt with them, that is
  // until it asks for the next one.
  bool Release() {
    std::unique_lock lk(mu_);
    released_ = reads_;
    int want = reads_ + 1;
    cv_.notify_all();
    return cv_.wait_for(lk, 60s, [&] { return calls_ >= want; });
  }
  // From now on messages go through as they arrive.
  void PassThrough() {
    std::lock_guard lk(mu_);
    released_ = std::numeric_limits<int>::max();
    cv_.notify_all();
  }

 private:
  std::unique_ptr<platform::IcmpSocket> real_;
  std::mutex mu_;
  std::condition_variable cv_;
  int writes_ = 0, reads_ = 0, calls_ = 0, released_ = 0;
  bool closed_ = false;
};

class ReferencePingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = qn::testing::RealDeviceUnavailableReason(); !why.empty()) GTEST_SKIP() << why;
    pingerNs_ = std::make_unique<qn::testing::NetNs>(qn::testing::UniqueName("qnpinga"));
    referenceNs_ = std::make_unique<qn::testing::NetNs>(qn::testing::UniqueName("qnpingb"));
    ASSERT_TRUE(pingerNs_->Ok() && referenceNs_->Ok());
    ASSERT_TRUE(qn::testing::LinkVeth(*pingerNs_, kPingerAddr.String() + "/24", *referenceNs_,
                                      kReference.String() + "/24", "qnp"));
    ASSERT_EQ(qn::testing::RunIn(referenceNs_->Name(), {"ip", "addr", "add", kForeign.String() + "/24", "dev",
                                                        qn::testing::UniqueName("qnpb")})
                  .exitCode,
              0);
    pinger_ = std::make_unique<Pinger>(Config{
        .reference = kReference,
        .logger = &logger_,
        .clock = &clock_,
        .listen = [this]() -> Result<std::unique_ptr<platform::IcmpSocket>> {
          Result<std::unique_ptr<platform::IcmpSocket>> made = Error("namespace not entered");
          qn::testing::InNetns(pingerNs_->Name(), [&] { made = platform::ListenIcmp(ip::Addr::V4(0, 0, 0, 0)); });
          if (!made) return made.error();
          auto watched = std::make_unique<WatchedSocket>(std::move(*made));
          std::lock_guard lk(mu_);
          socket_ = watched.get();
          cv_.notify_all();
          return std::unique_ptr<platform::IcmpSocket>(std::move(watched));
        }});
  }
  void TearDown() override {
    pinger_.reset();
    referenceNs_.reset();
    pingerNs_.reset();
  }

  void repliesOff() {
    ASSERT_EQ(qn::testing::RunIn(referenceNs_->Name(), {"sysctl", "-q", "-w", "net.ipv4.icmp_echo_ignore_all=1"})
                  .exitCode,
              0);
  }
  // Starts the pinger and waits until it listens (its reader asks for the first message).
  WatchedSocket& startListening() {
    pinger_->Start();
    std::unique_lock lk(mu_);
    EXPECT_TRUE(cv_.wait_for(lk, 60s, [&] { return socket_ != nullptr; }));
    WatchedSocket& s = *socket_;
    lk.unlock();
    EXPECT_TRUE(s.WaitUntil([](int, int, int calls) { return calls >= 1; }));
    return s;
  }
  // Waits until request n of the burst is out and the burst pauses after it.
  bool requestSent(WatchedSocket& s, int n) {
    return s.WaitUntil([n](int writes, int, int) { return writes >= n; }) && clock_.WaitForTimers(1, 60s);
  }
  // An ICMP message sent from an address of the reference's namespace to the pinger.
  void sendFromReferenceSide(const ip::Addr& from, std::uint8_t type, std::uint16_t id, std::uint16_t seq) {
    bool sent = false;
    ASSERT_TRUE(qn::testing::InNetns(referenceNs_->Name(), [&] {
      auto s = platform::ListenIcmp(from);
      sent = s && (*s)->WriteTo(MarshalEcho(type, id, seq), kPingerAddr).ok();
    }));
    ASSERT_TRUE(sent);
  }

  ManualClock clock_;
  qn::testing::RecordingLogger logger_;
  std::unique_ptr<qn::testing::NetNs> pingerNs_, referenceNs_;
  std::unique_ptr<Pinger> pinger_;
  std::mutex mu_;
  std::condition_variable cv_;
  WatchedSocket* socket_ = nullptr;
};

TEST_F(ReferencePingTest, AnsweredBurstGivesItsRoundTripsAndNoLoss) {
  WatchedSocket& s = startListening();
  WallTime firstSent = clock_.WallNow();
  pinger_->TriggerPing();
  for (int n = 1; n <= 5; ++n) {
    SCOPED_TRACE(n);
    ASSERT_TRUE(requestSent(s, n));
    // The reference's reply arrives; it reaches the pinger n milliseconds after the request.
    ASSERT_TRUE(s.WaitUntil([n](int, int reads, int) { return reads >= n; }));
    clock_.Advance(std::chrono::milliseconds(n));
    ASSERT_TRUE(s.Release());
    clock_.Advance(1s - std::chrono::milliseconds(n));
  }
  auto m = pinger_->RetrievePingResults();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->ReferenceIP, "10.213.0.2");
  EXPECT_EQ(m->Count, 5u);
  EXPECT_EQ(m->PacketLoss, 0u);
  EXPECT_EQ(m->AveragePing, 3000u);
  EXPECT_EQ(m->Jitter, 1000u);
  EXPECT_EQ(m->MeasuredAt, Time::FromSystem(firstSent));
  // The batch was taken: the next collection has nothing.
  EXPECT_FALSE(pinger_->RetrievePingResults());
  EXPECT_TRUE(logger_.Lines("error").empty()) << logger_.All();
}

TEST_F(ReferencePingTest, UnansweredBurstIsAllLostAtTheLossCheck) {
  repliesOff();
  WatchedSocket& s = startListening();
  pinger_->TriggerPing();
  for (int n = 1; n <= 5; ++n) {
    SCOPED_TRACE(n);
    ASSERT_TRUE(requestSent(s, n));
    clock_.Advance(1s);
  }
  // Nothing is lost before its five seconds are up.
  pinger_->TriggerTimeoutCheck();
  clock_.Advance(5s);
  pinger_->TriggerTimeoutCheck();
  auto m = pinger_->RetrievePingResults();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Count, 5u);
  EXPECT_EQ(m->PacketLoss, 100u);
  EXPECT_EQ(m->AveragePing, 0u);
  EXPECT_EQ(logger_.Lines("error").size(), 5u) << logger_.All();
  EXPECT_TRUE(logger_.Has("error", "Ping to 10.213.0.2, started at: ")) << logger_.All();
}

TEST_F(ReferencePingTest, OnlyEchoRepliesOfTheReferenceWithOurIdentifierCount) {
  repliesOff();
  WatchedSocket& s = startListening();
  s.PassThrough();
  const auto ours = static_cast<std::uint16_t>(platform::CurrentProcessId() & 0xffff);
  pinger_->TriggerPing();
  for (int n = 1; n <= 5; ++n) {
    SCOPED_TRACE(n);
    ASSERT_TRUE(requestSent(s, n));
    auto seq = static_cast<std::uint16_t>(n);
    // A reply from another host, a request that looks like ours, a reply for another program.
    sendFromReferenceSide(kForeign, kEchoReply, ours, seq);
    sendFromReferenceSide(kReference, kEchoRequest, ours, seq);
    sendFromReferenceSide(kReference, kEchoReply, static_cast<std::uint16_t>(ours + 1), seq);
    // The pinger has looked at all three once it asks for the next message.
    ASSERT_TRUE(s.WaitUntil([n](int, int, int calls) { return calls >= 3 * n + 1; }));
    clock_.Advance(1s);
  }
  clock_.Advance(5s);
  pinger_->TriggerTimeoutCheck();
  auto m = pinger_->RetrievePingResults();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Count, 5u);
  EXPECT_EQ(m->PacketLoss, 100u);
  EXPECT_TRUE(logger_.Has("debug", "does not match our id: " + std::to_string(ours))) << logger_.All();
}

TEST(PingerTest, TriggerWhileStoppedIsDroppedWithoutWaitingAndThereIsNothingToCollect) {
  ManualClock clock;
  qn::testing::RecordingLogger logger;
  Pinger pinger(Config{.reference = kReference, .logger = &logger, .clock = &clock});
  for (int i = 0; i < 10; ++i) pinger.TriggerPing();
  pinger.TriggerTimeoutCheck();
  EXPECT_FALSE(pinger.RetrievePingResults());
}

}  // namespace
}  // namespace qn::ping
