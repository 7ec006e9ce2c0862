// A ClientLogger that keeps every line with its level, for tests that check what a component
// logged, count lines or wait for one. Debug and info are enabled.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/client/interfaces/client_logger.h"

namespace qn::testing {

class RecordingLogger : public interfaces::ClientLogger {
 public:
  bool DebugEnabled() const override { return true; }
  bool InfoEnabled() const override { return true; }
  void DebugMessage(std::source_location, std::string_view m) override { add("debug", m); }
  void DebugObjectMessage(std::source_location, std::string_view m) override { add("debug", m); }
  void DebugResponseMessage(std::source_location, const interfaces::ResponseView&) override {}
  void ErrorMessage(std::source_location, std::string_view m) override { add("error", m); }
  void InfoMessage(std::source_location, std::string_view m) override { add("info", m); }
  void InfoObjectMessage(std::source_location, std::string_view m) override { add("info", m); }

  // The lines of one level ("debug", "info", "error"), in order.
  std::vector<std::string> Lines(const std::string& level) const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& [l, m] : lines_) {
      if (l == level) out.push_back(m);
    }
    return out;
  }
  // Whether a line of that level contains the text.
  bool Has(const std::string& level, const std::string& text) const {
    for (const auto& l : Lines(level)) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }
  // Every line of every level ("level: message"), joined by newlines.
  std::string All() const {
    std::lock_guard lock(mu_);
    std::string out;
    for (const auto& [l, m] : lines_) out += l + ": " + m + "\n";
    return out;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
  }

  // Lines whose "level: message" form contains the text.
  std::size_t Count(std::string_view text) const {
    std::lock_guard lock(mu_);
    return countLocked(text);
  }
  bool Has(std::string_view text) const { return Count(text) > 0; }
  // Waits in real time until n lines contain the text; the limit only catches a hang.
  bool WaitFor(std::string_view text, std::size_t n = 1,
               std::chrono::milliseconds limit = std::chrono::minutes(1)) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return countLocked(text) >= n; });
  }

 private:
  void add(const char* level, std::string_view m) {
    std::lock_guard lock(mu_);
    lines_.emplace_back(level, std::string(m));
    cv_.notify_all();
  }
  std::size_t countLocked(std::string_view text) const {
    return static_cast<std::size_t>(std::count_if(lines_.begin(), lines_.end(), [&](const auto& line) {
      return (line.first + ": " + line.second).find(text) != std::string::npos;
    }));
  }
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::pair<std::string, std::string>> lines_;
};

}  // namespace qn::testing
