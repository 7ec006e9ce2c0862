// The system resolver's lookups run on detached threads: a caller whose scope ends stops
// waiting, but its thread runs on until the resolver itself gives up, which a resolver that
// never answers makes long. Their number is bounded so that such a resolver cannot pile them
// up; past the bound a lookup fails at once.
#pragma once

#include <atomic>
#include <string>

#include <fmt/format.h>

#include "internal/util/errors/error.h"

namespace qn::platform {

inline constexpr int kMaxResolverThreads = 64;

inline std::atomic<int> gResolverThreads{0};

// A place for one more resolver thread, or the error that all are taken.
inline Status TakeResolverThread(const std::string& host) {
  int running = gResolverThreads.load(std::memory_order_relaxed);
  do {
    if (running >= kMaxResolverThreads) {
      return Error(fmt::format("lookup {}: {} earlier lookups of the system resolver have not ended", host, running),
                   ErrorKind::kNetwork);
    }
  } while (!gResolverThreads.compare_exchange_weak(running, running + 1, std::memory_order_relaxed));
  return {};
}

// Called by the resolver thread as it ends.
inline void GiveResolverThread() { gResolverThreads.fetch_sub(1, std::memory_order_relaxed); }

}  // namespace qn::platform
