// Whose turn it is on a relay connection's stream: a sender writes itself only while nobody
// else writes, and everything that comes meanwhile reaches the writer in order.
#include "internal/client/relay/write_queue.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace qn::relay {
namespace {

using Put = writeQueue::Put;

std::vector<std::uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }

struct Taken {
  bool ok = false;
  std::string batch;
  bool flushFirst = false;
};

// Only called when the writer has its turn (or the queue is closed), so it never waits.
Taken take(writeQueue& q, const Scope& scope = Scope()) {
  std::vector<std::uint8_t> batch;
  Taken t;
  t.ok = q.Take(scope, batch, t.flushFirst);
  t.batch.assign(batch.begin(), batch.end());
  return t;
}

TEST(WriteQueue, ASenderWritesItselfOnlyWhileNobodyElseWrites) {
  writeQueue q(8);
  ASSERT_EQ(q.PushData(bytes("a")), Put::kWrite);
  // The sender's write runs: the next frames wait, data only up to the bound.
  EXPECT_EQ(q.PushData(bytes("bcd")), Put::kQueued);
  EXPECT_EQ(q.PushData(bytes("efghij")), Put::kDropped);
  EXPECT_EQ(q.PushControl(bytes("PINGPONG")), Put::kQueued);  // control frames pass the bound
  q.Release(false);
  // What waited goes to the writer, in order; a sender does not jump ahead of it (and finds
  // the bound still reached).
  EXPECT_EQ(q.PushData(bytes("k")), Put::kDropped);
  Taken t = take(q);
  ASSERT_TRUE(t.ok);
  EXPECT_EQ(t.batch, "bcdPINGPONG");
  EXPECT_FALSE(t.flushFirst);
  EXPECT_EQ(q.TakeDropped(), 2u);
  EXPECT_EQ(q.TakeDropped(), 0u);
  // The writer's round is over and nothing came: its next wait frees the turn for a sender.
  Scope ended = Scope().Child();
  ended.Cancel();
  EXPECT_FALSE(take(q, ended).ok);
  EXPECT_EQ(q.PushData(bytes("l")), Put::kWrite);
  q.Release(false);
  EXPECT_EQ(q.PushData(bytes("m")), Put::kWrite);
}

TEST(WriteQueue, BytesASenderLeftBehindGoToTheWriterBeforeAnythingElse) {
  writeQueue q(64);
  ASSERT_EQ(q.PushData(bytes("a")), Put::kWrite);
  q.Release(true);
  EXPECT_EQ(q.PushData(bytes("b")), Put::kQueued);
  Taken t = take(q);
  ASSERT_TRUE(t.ok);
  EXPECT_TRUE(t.flushFirst);
  EXPECT_EQ(t.batch, "b");
}

TEST(WriteQueue, ControlFrameWithNobodyWritingGoesToTheWriter) {
  writeQueue q(64);
  EXPECT_EQ(q.PushControl(bytes("P")), Put::kQueued);
  EXPECT_EQ(q.PushData(bytes("d")), Put::kQueued);
  Taken t = take(q);
  ASSERT_TRUE(t.ok);
  EXPECT_EQ(t.batch, "Pd");
}

TEST(WriteQueue, ClosedQueueTakesNothingAndEndsTheWriter) {
  writeQueue q(64);
  ASSERT_EQ(q.PushData(bytes("a")), Put::kWrite);
  q.Close();
  q.Release(false);
  EXPECT_EQ(q.PushData(bytes("b")), Put::kClosed);
  EXPECT_EQ(q.PushControl(bytes("c")), Put::kClosed);
  EXPECT_FALSE(take(q).ok);
}

}  // namespace
}  // namespace qn::relay
