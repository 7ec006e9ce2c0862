#include "internal/util/ipc/task_group.h"

namespace qn {

void TaskGroup::Go(std::function<void()> fn) {
  auto state = state_;
  {
    std::lock_guard lk(state->mu);
    ++state->running;
  }
  std::lock_guard lk(threadsMu_);
  threads_.emplace_back([state, fn = std::move(fn)] {
    struct Done {
      std::shared_ptr<State> s;
      ~Done() {
        {
          std::lock_guard lk(s->mu);
          --s->running;
        }
        s->cv.notify_all();
      }
    } done{state};
    fn();
  });
}

void TaskGroup::RequestStop() {
  std::lock_guard lk(threadsMu_);
  for (auto& t : threads_) t.request_stop();
}

void TaskGroup::Join() {
  std::list<std::jthread> threads;
  {
    std::lock_guard lk(threadsMu_);
    threads.swap(threads_);
  }
  for (auto& t : threads) {
    if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
    else if (t.joinable()) t.detach();
  }
}

int TaskGroup::Running() const {
  std::lock_guard lk(state_->mu);
  return state_->running;
}

bool TaskGroup::WaitDone(const Scope& scope) const {
  std::unique_lock lk(state_->mu);
  return state_->cv.wait(lk, scope.Token(), [&] { return state_->running == 0; });
}

bool WaitWithTimeout(const TaskGroup& group, const Scope& scope, Duration d) {
  Scope limit = scope.WithTimeout(d);
  return !group.WaitDone(limit);
}

bool WaitWithTimeout(const TaskGroup& group, Duration d) { return WaitWithTimeout(group, Scope(), d); }

}  // namespace qn
