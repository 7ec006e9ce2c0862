// A periodic tick on a clock, delivered through a queue of capacity 1 so that a Select can
// wait on it beside other queues; a tick that finds the previous one still unread is dropped.
#pragma once

#include <memory>

#include "internal/platform/clock.h"
#include "internal/util/ipc/queue.h"

namespace qn {

class Ticker {
 public:
  // The first tick comes one period after construction.
  Ticker(Clock& clock, Duration period);
  ~Ticker() { Stop(); }
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;

  Queue<bool>& Ticks();
  // No tick is sent after Stop returns.
  void Stop();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace qn
