// Waiting in tests for what happens in other tasks and processes. The limits only catch a
// hang: they leave room for a loaded two-core machine running sanitized programs.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

namespace qn::testing {

inline constexpr std::chrono::seconds kHangLimit{120};

// Checks pred until it holds; false only when it still does not after the limit.
inline bool Eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = kHangLimit) {
  auto until = std::chrono::steady_clock::now() + limit;
  for (auto pause = std::chrono::microseconds(100);; pause = std::min(pause * 2, std::chrono::microseconds(10000))) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(pause);
  }
}

}  // namespace qn::testing
