// A group of tasks (std::jthread) that can be waited for, with or without a limit.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "internal/util/ipc/scope.h"

namespace qn {

class TaskGroup {
 public:
  TaskGroup() : state_(std::make_shared<State>()) {}
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  // Joins every task: a group never outlives its tasks.
  ~TaskGroup() { Join(); }

  // Starts fn on a new task. The group's stop token is requested by RequestStop().
  void Go(std::function<void()> fn);
  // Requests stop on the tasks' tokens (tasks that take no token are unaffected).
  void RequestStop();
  // Blocks until every task has finished, then joins them.
  void Join();
  // Number of tasks still running.
  int Running() const;
  // Number of tasks not yet joined.
  std::size_t Held() const;

  // Blocks until the running count drops to 0 or the scope ends; true when all finished.
  bool WaitDone(const Scope& scope) const;

 private:
  struct State {
    mutable std::mutex mu;
    std::condition_variable_any cv;
    int running = 0;
  };
  std::shared_ptr<State> state_;
  struct Task {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  mutable std::mutex threadsMu_;
  std::list<Task> threads_;
};

// True when d passed before every task of the group finished, false when they finished first.
// Waiting needs no helper task here, so nothing is left behind after a time-out.
bool WaitWithTimeout(const TaskGroup& group, const Scope& scope, Duration d);
bool WaitWithTimeout(const TaskGroup& group, Duration d);

}  // namespace qn
