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
  // Five requests lost alike: the first is told, the others are counted.
  EXPECT_EQ(logger_.Lines("error").size(), 1u) << logger_.All();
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

// A reference behind a socket of the test: its sends fail while the network is down, and
// while it answers, every request sent comes back as its reply.
class StandInSocket : public platform::IcmpSocket {
 public:
  enum class Path { kDown, kSilent, kAnswering };
  explicit StandInSocket(Path path) : path_(path) {}

  Status WriteTo(std::span<const std::uint8_t> message, const ip::Addr& to) override {
    std::lock_guard lk(mu_);
    ++writes_;
    cv_.notify_all();
    if (path_ == Path::kDown) return Error(fmt::format("icmp: write to {}: Network is unreachable", to.String()));
    if (path_ == Path::kAnswering) {
      auto echo = ParseEcho(message);
      if (echo) replies_.push_back(MarshalEcho(kEchoReply, echo->id, echo->seq));
    }
    return Ok();
  }
  Result<platform::IcmpPacket> ReadFrom(std::span<std::uint8_t> buffer) override {
    std::unique_lock lk(mu_);
    reading_ = true;
    cv_.notify_all();
    cv_.wait(lk, [&] { return closed_ || !replies_.empty(); });
    reading_ = false;
    if (closed_) return Error("closed", ErrorKind::kClosed);
    auto reply = std::move(replies_.front());
    replies_.erase(replies_.begin());
    std::copy(reply.begin(), reply.end(), buffer.begin());
    return platform::IcmpPacket{.size = reply.size(), .from = kReference};
  }
  void Close() override {
    std::lock_guard lk(mu_);
    closed_ = true;
    cv_.notify_all();
  }

  void SetPath(Path path) {
    std::lock_guard lk(mu_);
    path_ = path;
  }
  // Waits (a minute at most, which only a hang exceeds) until n requests were sent.
  bool WaitForWrites(int n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 60s, [&] { return writes_ >= n; });
  }
  // Waits until the reader has dealt with every reply and asks for more.
  bool WaitForReader() {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 60s, [&] { return reading_ && replies_.empty(); });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  Path path_;
  int writes_ = 0;
  bool reading_ = false, closed_ = false;
  std::vector<std::vector<std::uint8_t>> replies_;
};

// The pinger on the schedule of the client's session: a burst every 30 seconds, the loss
// check 24 seconds into each period.
class PingScheduleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pinger_ = std::make_unique<Pinger>(Config{
        .reference = kReference,
        .logger = &logger_,
        .clock = &clock_,
        .listen = [this]() -> Result<std::unique_ptr<platform::IcmpSocket>> {
          return std::unique_ptr<platform::IcmpSocket>(
              std::make_unique<ForwardingSocket>(socket_));
        }});
    pinger_->Start();
    // Listening once the reader asks for its first message.
    ASSERT_TRUE(socket_->WaitForReader());
  }
  void TearDown() override { pinger_.reset(); }

  // One 30-second period with its burst; each of the five requests is followed by a pause.
  void period() {
    pinger_->TriggerPing();
    for (int n = 1; n <= 5; ++n) {
      ASSERT_TRUE(socket_->WaitForWrites(++written_));
      ASSERT_TRUE(clock_.WaitForTimers(1));
      // Replies of an answering reference are matched before the time moves on.
      ASSERT_TRUE(socket_->WaitForReader());
      clock_.Advance(1s);
    }
    clock_.Advance(19s);
    pinger_->TriggerTimeoutCheck();
    clock_.Advance(6s);
    (void)pinger_->RetrievePingResults();
  }
  std::size_t errorsStartingWith(const std::string& text) const {
    std::size_t n = 0;
    for (const auto& l : logger_.Lines("error")) n += l.starts_with(text);
    return n;
  }

  // The pinger closes each listener it was given; the stand-in lives on for the test.
  class ForwardingSocket : public platform::IcmpSocket {
   public:
    explicit ForwardingSocket(std::shared_ptr<StandInSocket> s) : s_(std::move(s)) {}
    Status WriteTo(std::span<const std::uint8_t> m, const ip::Addr& to) override { return s_->WriteTo(m, to); }
    Result<platform::IcmpPacket> ReadFrom(std::span<std::uint8_t> b) override { return s_->ReadFrom(b); }
    void Close() override { s_->Close(); }

   private:
    std::shared_ptr<StandInSocket> s_;
  };

  ManualClock clock_;
  qn::testing::RecordingLogger logger_;
  std::shared_ptr<StandInSocket> socket_ = std::make_shared<StandInSocket>(StandInSocket::Path::kDown);
  std::unique_ptr<Pinger> pinger_;
  int written_ = 0;
};

TEST_F(PingScheduleTest, SendsThatFailAlikeAreLoggedOnceThenCountedUntilTheyWorkAgain) {
  // Twelve periods, sixty failed sends, over six minutes.
  for (int p = 0; p < 12; ++p) ASSERT_NO_FATAL_FAILURE(period()) << p;
  const std::string failure = "Failed to write ICMP message: icmp: write to 10.213.0.2: Network is unreachable";
  EXPECT_EQ(errorsStartingWith(failure), 1u) << logger_.All();
  EXPECT_EQ(errorsStartingWith("repeated 50 more times in 5m0s: " + failure), 1u) << logger_.All();
  EXPECT_EQ(logger_.Lines("error").size(), 2u) << logger_.All();

  socket_->SetPath(StandInSocket::Path::kAnswering);
  ASSERT_NO_FATAL_FAILURE(period());
  EXPECT_EQ(errorsStartingWith("works again after 60 failures in 6m0s: " + failure), 1u) << logger_.All();
  EXPECT_EQ(logger_.Lines("error").size(), 3u) << logger_.All();

  // A new outage is told again.
  socket_->SetPath(StandInSocket::Path::kDown);
  ASSERT_NO_FATAL_FAILURE(period());
  EXPECT_EQ(errorsStartingWith(failure), 2u) << logger_.All();
}

TEST_F(PingScheduleTest, RequestsLostAtEachCheckAreLoggedOnceThenCountedUntilAReplyComes) {
  socket_->SetPath(StandInSocket::Path::kSilent);
  for (int p = 0; p < 12; ++p) ASSERT_NO_FATAL_FAILURE(period()) << p;
  EXPECT_EQ(errorsStartingWith("Ping to 10.213.0.2, started at: "), 1u) << logger_.All();
  // The first check, at 24 s, writes one line and counts the other four of its burst; the
  // check 5 minutes later sums up those and the 46 up to its own first.
  EXPECT_EQ(errorsStartingWith("repeated 50 more times in 5m0s: Ping to 10.213.0.2 timed out"), 1u)
      << logger_.All();
  EXPECT_EQ(logger_.Lines("error").size(), 2u) << logger_.All();

  socket_->SetPath(StandInSocket::Path::kAnswering);
  ASSERT_NO_FATAL_FAILURE(period());
  EXPECT_EQ(errorsStartingWith("works again after 60 failures in 5m36s: Ping to 10.213.0.2 timed out"), 1u)
      << logger_.All();
  EXPECT_EQ(logger_.Lines("error").size(), 3u) << logger_.All();
}

TEST(PingerTest, AListenerThatCannotBeOpenedIsLoggedOnceThenCountedUntilItOpens) {
  ManualClock clock;
  qn::testing::RecordingLogger logger;
  std::mutex mu;
  std::condition_variable cv;
  int attempts = 0;
  bool permitted = false;
  Pinger pinger(Config{.reference = kReference,
                       .logger = &logger,
                       .clock = &clock,
                       .listen = [&]() -> Result<std::unique_ptr<platform::IcmpSocket>> {
                         std::lock_guard lk(mu);
                         ++attempts;
                         cv.notify_all();
                         if (!permitted) return Error("socket: Operation not permitted");
                         return std::unique_ptr<platform::IcmpSocket>(
                             std::make_unique<StandInSocket>(StandInSocket::Path::kAnswering));
                       }});
  pinger.Start();
  auto attempted = [&](int n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 60s, [&] { return attempts >= n; });
  };
  // A period every 3 seconds for six minutes: 120 failed attempts.
  for (int n = 1; n <= 120; ++n) {
    ASSERT_TRUE(attempted(n)) << n;
    ASSERT_TRUE(clock.WaitForTimers(1)) << n;
    if (n == 120) {
      std::lock_guard lk(mu);
      permitted = true;
    }
    clock.Advance(3s);
  }
  ASSERT_TRUE(attempted(121));
  ASSERT_TRUE(logger.WaitFor("works again after 120 failures in 6m0s: Failed to create ICMP listener: "
                             "socket: Operation not permitted"))
      << logger.All();
  auto errors = logger.Lines("error");
  ASSERT_EQ(errors.size(), 3u) << logger.All();
  EXPECT_EQ(errors[0], "Failed to create ICMP listener: socket: Operation not permitted");
  EXPECT_EQ(errors[1],
            "repeated 100 more times in 5m0s: Failed to create ICMP listener: socket: Operation not permitted");
  pinger.Stop();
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
