/*
 * Keeps the turn and the waiting bytes under one mutex. PushData gives the caller a free turn, and
 * otherwise queues or drops its frame. PushControl and Release hand the turn to the writer when
 * bytes wait. Take blocks until it is the writer's turn and then swaps the batch out.
 */
#include "internal/client/relay/write_queue.h"

namespace qn::relay {

writeQueue::writeQueue(std::size_t bound) : bound_(bound) { waiting_.reserve(bound); }

writeQueue::Put writeQueue::PushData(std::span<const std::uint8_t> frame) {
  std::lock_guard lk(mu_);
  if (closed_) return Put::kClosed;
  if (turn_ == Turn::kNobody) {
    turn_ = Turn::kSender;
    return Put::kWrite;
  }
  // The bound counts bytes: with bound 8 and "bcd" waiting, a 6-byte frame makes 9 bytes and is
  // dropped.
  if (waiting_.size() + frame.size() > bound_) {
    ++dropped_;
    return Put::kDropped;
  }
  // Whoever has the turn finds the frame when its write is done.
  waiting_.insert(waiting_.end(), frame.begin(), frame.end());
  return Put::kQueued;
}

writeQueue::Put writeQueue::PushControl(std::span<const std::uint8_t> frame) {
  bool wake = false;
  {
    std::lock_guard lk(mu_);
    if (closed_) return Put::kClosed;
    waiting_.insert(waiting_.end(), frame.begin(), frame.end());
    if (turn_ == Turn::kNobody) {
      turn_ = Turn::kWriter;
      wake = writerWaits_;
    }
  }
  if (wake) cv_.notify_one();
  return Put::kQueued;
}

void writeQueue::Release(bool leftBehind) {
  bool wake = false;
  {
    std::lock_guard lk(mu_);
    if (leftBehind) leftBehind_ = true;
    // leftBehind_ stays set until Take clears it, so the turn returns to nobody only when nothing
    // is queued or unflushed.
    if (waiting_.empty() && !leftBehind_) {
      turn_ = Turn::kNobody;
    } else {
      turn_ = Turn::kWriter;
      wake = writerWaits_;
    }
  }
  if (wake) cv_.notify_one();
}

bool writeQueue::Take(const Scope& scope, std::vector<std::uint8_t>& batch, bool& flushFirst) {
  std::unique_lock lk(mu_);
  // The writer's last round is done and nothing came meanwhile: the next sender writes itself.
  if (turn_ == Turn::kWriter && waiting_.empty() && !leftBehind_) turn_ = Turn::kNobody;
  writerWaits_ = true;
  // This also returns when the scope stops, which the check below catches.
  cv_.wait(lk, scope.Token(), [&] { return closed_ || turn_ == Turn::kWriter; });
  writerWaits_ = false;
  if (closed_ || scope.Done()) return false;
  flushFirst = leftBehind_;
  leftBehind_ = false;
  batch.clear();
  // The swap gives waiting_ the batch's old capacity, so each round reuses buffers instead of
  // allocating.
  batch.swap(waiting_);
  return true;
}

void writeQueue::Close() {
  {
    std::lock_guard lk(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

std::uint64_t writeQueue::TakeDropped() {
  std::lock_guard lk(mu_);
  std::uint64_t n = dropped_;
  dropped_ = 0;
  return n;
}

}  // namespace qn::relay
