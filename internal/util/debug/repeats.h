// Keeps a failure that repeats to a few lines. The first failure of a run is written in full by
// its caller; the identical ones after it are counted, and a summary with their number is
// written at most once per interval. When the run ends (it works again, or a different failure
// takes over) a line says how many there were, so no count is lost.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "internal/platform/clock.h"

namespace qn::debug {

class RepeatedFailures {
 public:
  // Receives the summaries; the caller writes them at the level of the failure's own line.
  using Writer = std::function<void(std::string_view summary)>;
  static constexpr Duration kSummaryInterval = std::chrono::minutes(5);

  explicit RepeatedFailures(Writer writer, Clock& clock = SystemClock(), Duration interval = kSummaryInterval);

  // One failure, named by its line (or by a text that stays the same while the failure does).
  // True when the caller writes its own line: the first of a run or a different failure.
  bool Failed(std::string_view failure);
  // It worked: a run of failures ends.
  void Succeeded();

 private:
  struct Run {
    std::string failure;
    TimePoint began;
    TimePoint lastLine;        // of the failure's own line or the last summary
    std::uint64_t total = 0;   // failures of the run
    std::uint64_t unsaid = 0;  // counted since lastLine
  };
  void summariseLocked(TimePoint now);

  Writer writer_;
  Clock& clock_;
  const Duration interval_;
  // Held while a summary is written, so that it comes before the line of the failure that
  // replaces its run.
  std::mutex mu_;
  std::optional<Run> run_;
};

}  // namespace qn::debug
