/*
 * Produces periodic ticks by arming a one-shot clock timer and arming the next one from inside
 * each callback. The callback holds only a weak reference, so a timer that fires after the
 * ticker's state is gone does nothing.
 */
#include "internal/util/ipc/ticker.h"

#include <mutex>

namespace qn {

struct Ticker::State : std::enable_shared_from_this<Ticker::State> {
  State(Clock& c, Duration p) : clock(c), period(p) {}
  Clock& clock;
  Duration period;
  Queue<bool> ticks{1};
  std::mutex mu;
  std::shared_ptr<Timer> timer;
  bool stopped = false;

  void arm() {
    std::lock_guard lk(mu);
    if (stopped) return;
    std::weak_ptr<State> self = shared_from_this();
    timer = clock.AfterFunc(period, [self] {
      if (auto s = self.lock()) {
        {
          std::lock_guard lk(s->mu);
          // A callback that runs after Stop sends nothing and does not arm again.
          if (s->stopped) return;
        }
        (void)s->ticks.TrySend(true);
        s->arm();
      }
    });
  }
};

Ticker::Ticker(Clock& clock, Duration period) : state_(std::make_shared<State>(clock, period)) { state_->arm(); }

Queue<bool>& Ticker::Ticks() { return state_->ticks; }

void Ticker::Stop() {
  std::lock_guard lk(state_->mu);
  state_->stopped = true;
  if (state_->timer) state_->timer->Stop();
}

}  // namespace qn
