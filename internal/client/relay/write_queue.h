// Whose turn it is to write on a relay connection's TLS stream, and the frames waiting for it.
// A data frame that finds nobody writing is written at once by its sender, on its own thread,
// without waiting for room (TryWrite): no hand-over to another thread on the way to the relay.
// Frames that come while a write runs wait here for the connection's writer task, which also
// finishes what a sender's write left behind; the writer takes everything that waits at once,
// so frames that queued up during one write go out together in the next. Data frames are
// datagrams: when the bytes waiting would pass the bound they are dropped, as a full network
// would drop them. Control frames (peer announcements, pings) are always taken and go through
// the writer. Buffers keep their capacity, so a steady flow of frames allocates nothing.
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

  enum class Put {
    kWrite,    // nobody writes: the caller has the turn, writes the frame itself and then calls Release
    kQueued,   // the writer takes it
    kDropped,  // the bound was reached
    kClosed,
  };
  Put PushData(std::span<const std::uint8_t> frame);
  Put PushControl(std::span<const std::uint8_t> frame);
  // Ends the turn a sender got from PushData. leftBehind: its write left bytes in the
  // connection, which the writer sends before anything else.
  void Release(bool leftBehind);

  // The writer: waits for its turn, then swaps the waiting frames into batch (whose old
  // contents are dropped); flushFirst tells it to send what a sender's write left behind
  // first. False once the queue is closed or the scope ended.
  bool Take(const Scope& scope, std::vector<std::uint8_t>& batch, bool& flushFirst);
  // Wakes the writer; later pushes fail.
  void Close();
  // Data frames dropped since the last call.
  std::uint64_t TakeDropped();

 private:
  enum class Turn { kNobody, kSender, kWriter };
  const std::size_t bound_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  // kNobody only while nothing waits and nothing was left behind.
  Turn turn_ = Turn::kNobody;
  std::vector<std::uint8_t> waiting_;
  bool leftBehind_ = false;
  bool writerWaits_ = false;
  bool closed_ = false;
  std::uint64_t dropped_ = 0;
};

}  // namespace qn::relay
