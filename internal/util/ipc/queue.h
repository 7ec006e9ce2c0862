// Bounded queues between tasks. Capacity 0 is a hand-over: a send succeeds only when a
// receiver takes the value. Select waits on two or three queues at once.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "internal/util/ipc/scope.h"

namespace qn {

namespace detail {
// Wakes one Select that waits on several queues.
struct Waker {
  std::mutex mu;
  std::condition_variable_any cv;
  bool signalled = false;
  void Signal() {
    {
      std::lock_guard lk(mu);
      signalled = true;
    }
    cv.notify_all();
  }
};

// Numbers the takes of every Select, so that each queue knows how long ago one took from it.
inline std::atomic<std::uint64_t> selectTakes{0};
}  // namespace detail

template <class T>
class Queue {
 public:
  explicit Queue(std::size_t capacity) : capacity_(capacity) {}
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  std::size_t Capacity() const { return capacity_; }

  // Blocks until the value is queued (or, with capacity 0, taken by a receiver). False when
  // the queue is closed or the scope ends first; the value is then dropped.
  bool Send(const Scope& scope, T value) {
    std::unique_lock lk(mu_);
    if (capacity_ > 0) {
      cv_.wait(lk, scope.Token(), [&] { return closed_ || items_.size() < capacity_; });
      if (closed_ || items_.size() >= capacity_) return false;
      items_.push_back(std::move(value));
      notifyLocked();
      return true;
    }
    auto offer = std::make_shared<Offer>(std::move(value));
    offers_.push_back(offer);
    notifyLocked();
    cv_.wait(lk, scope.Token(), [&] { return closed_ || offer->taken; });
    if (offer->taken) return true;
    offers_.erase(std::remove(offers_.begin(), offers_.end(), offer), offers_.end());
    return false;
  }

  // Never waits: true when the value was queued or, with capacity 0, handed to a receiver
  // that was already waiting.
  bool TrySend(T value) {
    std::unique_lock lk(mu_);
    if (closed_) return false;
    if (capacity_ > 0) {
      if (items_.size() >= capacity_) return false;
      items_.push_back(std::move(value));
      notifyLocked();
      return true;
    }
    if (waitingReceivers_ == 0) return false;
    auto offer = std::make_shared<Offer>(std::move(value));
    offers_.push_back(offer);
    notifyLocked();
    // A waiting receiver takes it at once; if every receiver left meanwhile, withdraw it.
    cv_.wait(lk, [&] { return closed_ || offer->taken || waitingReceivers_ == 0; });
    if (offer->taken) return true;
    offers_.erase(std::remove(offers_.begin(), offers_.end(), offer), offers_.end());
    return false;
  }

  // The next value; nullopt when the scope ended, or the queue is closed and drained.
  std::optional<T> Receive(const Scope& scope) {
    std::unique_lock lk(mu_);
    ++waitingReceivers_;
    notifySendersLocked();
    cv_.wait(lk, scope.Token(), [&] { return closed_ || !items_.empty() || !offers_.empty(); });
    --waitingReceivers_;
    cv_.notify_all();
    return takeLocked();
  }

  std::optional<T> TryReceive() {
    std::lock_guard lk(mu_);
    return takeLocked();
  }

  // Wakes every waiter; queued values can still be received, new sends fail.
  void Close() {
    std::lock_guard lk(mu_);
    closed_ = true;
    notifyLocked();
  }

  bool Closed() const {
    std::lock_guard lk(mu_);
    return closed_;
  }
  // True when a receive would not block (a value, an offer, or closed).
  bool Ready() const {
    std::lock_guard lk(mu_);
    return closed_ || !items_.empty() || !offers_.empty();
  }
  std::size_t Size() const {
    std::lock_guard lk(mu_);
    return items_.size();
  }

  // Used by Select.
  void AddWaker(detail::Waker* w) {
    std::lock_guard lk(mu_);
    wakers_.push_back(w);
    ++waitingReceivers_;
    notifySendersLocked();
  }
  void RemoveWaker(detail::Waker* w) {
    std::lock_guard lk(mu_);
    wakers_.erase(std::remove(wakers_.begin(), wakers_.end(), w), wakers_.end());
    --waitingReceivers_;
    cv_.notify_all();
  }
  // nullopt: nothing ready; an empty inner optional: closed and drained.
  std::optional<std::optional<T>> Poll() {
    std::lock_guard lk(mu_);
    if (!closed_ && items_.empty() && offers_.empty()) return std::nullopt;
    return takeLocked();
  }
  // When a Select last took from this queue (0: never), by the count of all Selects' takes.
  std::uint64_t LastSelected() const { return lastSelected_.load(std::memory_order_relaxed); }
  void MarkSelected() {
    lastSelected_.store(detail::selectTakes.fetch_add(1, std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  }

 private:
  struct Offer {
    explicit Offer(T v) : value(std::move(v)) {}
    T value;
    bool taken = false;
  };

  std::optional<T> takeLocked() {
    if (!items_.empty()) {
      T v = std::move(items_.front());
      items_.pop_front();
      notifyLocked();
      return v;
    }
    if (!offers_.empty()) {
      auto offer = offers_.front();
      offers_.pop_front();
      offer->taken = true;
      T v = std::move(offer->value);
      notifyLocked();
      return v;
    }
    return std::nullopt;
  }

  void notifyLocked() {
    cv_.notify_all();
    for (auto* w : wakers_) w->Signal();
  }
  void notifySendersLocked() { cv_.notify_all(); }

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<T> items_;
  std::deque<std::shared_ptr<Offer>> offers_;
  std::vector<detail::Waker*> wakers_;
  std::size_t waitingReceivers_ = 0;
  bool closed_ = false;
  std::atomic<std::uint64_t> lastSelected_{0};
};

// The outcome of Select over queues of T0, T1, ...: which queue answered (index()) and what
// it gave; an empty optional means that queue is closed and drained.
template <class... Ts>
using Selected = std::variant<std::optional<Ts>...>;

// Waits until one of the queues has a value (or is closed) and takes from it; nullopt when
// the scope ends first. When several are ready, the one that a Select took from longest ago
// wins (argument order among equals), so a queue that is always ready (a ticker whose ticks
// take longer than its period) never starves the others: a queue that stays ready is taken
// before any other is taken twice.
template <class... Ts>
std::optional<Selected<Ts...>> Select(const Scope& scope, Queue<Ts>&... queues) {
  static_assert(sizeof...(Ts) >= 2, "Select needs at least two queues");
  constexpr std::size_t kCount = sizeof...(Ts);
  detail::Waker waker;
  (queues.AddWaker(&waker), ...);
  std::optional<Selected<Ts...>> result;
  auto tuple = std::forward_as_tuple(queues...);
  // Polls the queue at position i; true when it gave something.
  auto pollAt = [&]<std::size_t... I>(std::size_t i, std::index_sequence<I...>) {
    (void)((I == i && [&] {
              auto& q = std::get<I>(tuple);
              if (auto got = q.Poll()) {
                q.MarkSelected();
                result.emplace(std::in_place_index<I>, std::move(*got));
              }
              return true;
            }()) ||
           ...);
    return result.has_value();
  };
  auto tryAll = [&] {
    const std::array<std::uint64_t, kCount> last{queues.LastSelected()...};
    std::array<std::size_t, kCount> order;
    for (std::size_t i = 0; i < kCount; ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return last[a] < last[b]; });
    for (std::size_t i : order) {
      if (pollAt(i, std::index_sequence_for<Ts...>{})) return;
    }
  };
  while (!result && !scope.Done()) {
    {
      std::lock_guard lk(waker.mu);
      waker.signalled = false;
    }
    tryAll();
    if (result) break;
    std::unique_lock lk(waker.mu);
    waker.cv.wait(lk, scope.Token(), [&] { return waker.signalled; });
  }
  (queues.RemoveWaker(&waker), ...);
  return result;
}

}  // namespace qn
