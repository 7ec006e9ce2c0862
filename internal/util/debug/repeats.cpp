#include "internal/util/debug/repeats.h"

#include <fmt/format.h>

namespace qn::debug {

namespace {

// Whole seconds, as in 1h2m3s, 5m0s or 40s.
std::string secondsText(Duration d) {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  if (s < 0) s = 0;
  if (s >= 3600) return fmt::format("{}h{}m{}s", s / 3600, s / 60 % 60, s % 60);
  if (s >= 60) return fmt::format("{}m{}s", s / 60, s % 60);
  return fmt::format("{}s", s);
}

}  // namespace

RepeatedFailures::RepeatedFailures(Writer writer, Clock& clock, Duration interval)
    : writer_(std::move(writer)), clock_(clock), interval_(interval) {}

bool RepeatedFailures::Failed(std::string_view failure) {
  std::lock_guard lock(mu_);
  TimePoint now = clock_.Now();
  if (run_ && run_->failure == failure) {
    ++run_->total;
    ++run_->unsaid;
    if (now - run_->lastLine >= interval_) summariseLocked(now);
    return false;
  }
  if (run_ && run_->unsaid > 0) summariseLocked(now);
  run_ = Run{.failure = std::string(failure), .began = now, .lastLine = now, .total = 1, .unsaid = 0};
  return true;
}

void RepeatedFailures::Succeeded() {
  std::lock_guard lock(mu_);
  if (!run_) return;
  // A lone failure's own line told everything; a closing line would only double the lines
  // of a failure that comes and goes.
  if (run_->total > 1) {
    writer_(fmt::format("works again after {} failures in {}: {}", run_->total,
                        secondsText(clock_.Now() - run_->began), run_->failure));
  }
  run_.reset();
}

void RepeatedFailures::summariseLocked(TimePoint now) {
  writer_(fmt::format("repeated {} more {} in {}: {}", run_->unsaid, run_->unsaid == 1 ? "time" : "times",
                      secondsText(now - run_->lastLine), run_->failure));
  run_->unsaid = 0;
  run_->lastLine = now;
}

}  // namespace qn::debug
