// The information queue to the user interface. A push never waits: when the reader lags and
// the queue is full, the oldest records give way, so the latest state always gets through.
#pragma once

#include <cstddef>

#include "internal/client/ipc/records.h"
#include "internal/util/ipc/queue.h"

namespace qn::client {

class InfoQueue : public Queue<ipc::Information> {
 public:
  explicit InfoQueue(std::size_t capacity) : Queue<ipc::Information>(capacity) {}
  // Returns the number of older records dropped to make room.
  std::size_t Push(const ipc::Information& info) {
    std::size_t dropped = 0;
    while (!TrySend(info)) {
      if (Closed()) return dropped;
      if (TryReceive()) ++dropped;
    }
    return dropped;
  }
};

}  // namespace qn::client
