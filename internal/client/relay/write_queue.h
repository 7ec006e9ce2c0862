// The frames waiting for a relay connection's TLS writer. Data frames are datagrams: when the
// bytes waiting would pass the bound they are dropped, as a full network would drop them.
// Control frames (peer announcements, pings) are always taken. The writer takes everything
// that waits at once, so frames that queued up during one write go out together in the next.
// Buffers keep their capacity, so a steady flow of frames allocates nothing.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

#include "internal/util/ipc/scope.h"

namespace qn::relay {

class writeQueue {
 public:
  explicit writeQueue(std::size_t bound);

  enum class Put { kQueued, kDropped, kClosed };
  Put PushData(std::span<const std::uint8_t> frame);
  Put PushControl(std::span<const std::uint8_t> frame);

  // Waits until frames wait, then swaps them into batch (whose old contents are dropped).
  // False once the queue is closed or the scope ended.
  bool Take(const Scope& scope, std::vector<std::uint8_t>& batch);
  // Wakes the writer; later pushes fail.
  void Close();
  // Data frames dropped since the last call.
  std::uint64_t TakeDropped();

 private:
  Put push(std::span<const std::uint8_t> frame, bool data);
  const std::size_t bound_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::vector<std::uint8_t> waiting_;
  bool writerWaits_ = false;
  bool closed_ = false;
  std::uint64_t dropped_ = 0;
};

}  // namespace qn::relay
