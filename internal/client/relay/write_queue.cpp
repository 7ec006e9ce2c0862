#include "internal/client/relay/write_queue.h"

namespace qn::relay {

writeQueue::writeQueue(std::size_t bound) : bound_(bound) { waiting_.reserve(bound); }

writeQueue::Put writeQueue::PushData(std::span<const std::uint8_t> frame) { return push(frame, true); }

writeQueue::Put writeQueue::PushControl(std::span<const std::uint8_t> frame) { return push(frame, false); }

writeQueue::Put writeQueue::push(std::span<const std::uint8_t> frame, bool data) {
  bool wake = false;
  {
    std::lock_guard lk(mu_);
    if (closed_) return Put::kClosed;
    if (data && waiting_.size() + frame.size() > bound_) {
      ++dropped_;
      return Put::kDropped;
    }
    waiting_.insert(waiting_.end(), frame.begin(), frame.end());
    wake = writerWaits_;
  }
  // Only a writer that sleeps needs the system call; a busy one finds the frame when it comes back.
  if (wake) cv_.notify_one();
  return Put::kQueued;
}

bool writeQueue::Take(const Scope& scope, std::vector<std::uint8_t>& batch) {
  std::unique_lock lk(mu_);
  writerWaits_ = true;
  cv_.wait(lk, scope.Token(), [&] { return closed_ || !waiting_.empty(); });
  writerWaits_ = false;
  if (closed_ || scope.Done()) return false;
  batch.clear();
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
