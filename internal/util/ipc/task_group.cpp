/*
 * Runs functions on std::jthreads and keeps a count of the running ones in a State shared with
 * each thread, so WaitDone can block on a condition variable until the count reaches zero or a
 * scope's stop token fires. A guard object in each thread marks its task finished, lowers the
 * count and wakes waiters. Finished threads are joined by the next Go, and Join takes all the
 * rest.
 */
#include "internal/util/ipc/task_group.h"

namespace qn {

void TaskGroup::Go(std::function<void()> fn) {
  // The thread keeps its own reference to the shared state.
  auto state = state_;
  {
    std::lock_guard lk(state->mu);
    // Counted before the thread starts, so a WaitDone called right after Go cannot see zero while
    // this task is still pending.
    ++state->running;
  }
  auto finished = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lk(threadsMu_);
  // Tasks that have ended are joined here, so that a group that lives as long as the process
  // does not keep one stack per task it ever ran.
  for (auto it = threads_.begin(); it != threads_.end();) {
    // A task may call Go on its own group, and a thread cannot join itself, so that entry stays
    // for a later Go or Join.
    if (it->done->load() && it->thread.get_id() != std::this_thread::get_id()) {
      it->thread.join();
      it = threads_.erase(it);
    } else {
      ++it;
    }
  }
  std::jthread thread([state, finished, fn = std::move(fn)] {
    struct Done {
      std::shared_ptr<State> s;
      std::shared_ptr<std::atomic<bool>> finished;
      // Runs when fn returns: marks the task joinable by Go, lowers the count, then wakes the
      // WaitDone callers.
      ~Done() {
        finished->store(true);
        {
          std::lock_guard lk(s->mu);
          --s->running;
        }
        s->cv.notify_all();
      }
    } done{state, finished};
    fn();
  });
  threads_.push_back(Task{std::move(thread), std::move(finished)});
}

void TaskGroup::RequestStop() {
  std::lock_guard lk(threadsMu_);
  for (auto& t : threads_) t.thread.request_stop();
}

void TaskGroup::Join() {
  std::list<Task> tasks;
  {
    std::lock_guard lk(threadsMu_);
    tasks.swap(threads_);
  }
  for (auto& task : tasks) {
    auto& t = task.thread;
    // A task that calls Join on its own group cannot join itself, so its thread is detached.
    if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
    else if (t.joinable()) t.detach();
  }
}

std::size_t TaskGroup::Held() const {
  std::lock_guard lk(threadsMu_);
  return threads_.size();
}

int TaskGroup::Running() const {
  std::lock_guard lk(state_->mu);
  return state_->running;
}

bool TaskGroup::WaitDone(const Scope& scope) const {
  std::unique_lock lk(state_->mu);
  // False when the scope's stop is requested before running reaches zero; the predicate is checked
  // again under mu after each wake.
  return state_->cv.wait(lk, scope.Token(), [&] { return state_->running == 0; });
}

bool WaitWithTimeout(const TaskGroup& group, const Scope& scope, Duration d) {
  // WaitDone's false result, from the deadline or from the outer scope ending, becomes true here.
  Scope limit = scope.WithTimeout(d);
  return !group.WaitDone(limit);
}

bool WaitWithTimeout(const TaskGroup& group, Duration d) { return WaitWithTimeout(group, Scope(), d); }

}  // namespace qn
