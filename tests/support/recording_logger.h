// A ClientLogger that keeps every line ("debug: ...", "info: ...", "error: ...") so that tests
// can wait for one and count them. Link qn_interfaces to use it.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/client/interfaces/client_logger.h"

namespace qn::testing {

class RecordingLogger : public interfaces::ClientLogger {
 public:
  bool DebugEnabled() const override { return true; }
  bool InfoEnabled() const override { return true; }
  void DebugMessage(std::source_location, std::string_view m) override { add("debug: ", m); }
  void DebugObjectMessage(std::source_location, std::string_view m) override { add("debug: ", m); }
  void DebugResponseMessage(std::source_location, const interfaces::ResponseView& r) override {
    add("debug: ", r.target);
  }
  void ErrorMessage(std::source_location, std::string_view m) override { add("error: ", m); }
  void InfoMessage(std::source_location, std::string_view m) override { add("info: ", m); }
  void InfoObjectMessage(std::source_location, std::string_view m) override { add("info: ", m); }

  std::vector<std::string> Lines() const {
    std::lock_guard lk(mu_);
    return lines_;
  }
  // Lines that contain the text.
  std::size_t Count(std::string_view text) const {
    std::lock_guard lk(mu_);
    return countLocked(text);
  }
  bool Has(std::string_view text) const { return Count(text) > 0; }
  // Waits in real time until n lines contain the text; the limit only catches a hang.
  bool WaitFor(std::string_view text, std::size_t n = 1,
               std::chrono::milliseconds limit = std::chrono::minutes(1)) const {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return countLocked(text) >= n; });
  }
  std::string Text() const {
    std::string out;
    for (const auto& l : Lines()) out += l + "\n";
    return out;
  }

 private:
  void add(const char* level, std::string_view m) {
    std::lock_guard lk(mu_);
    lines_.push_back(level + std::string(m));
    cv_.notify_all();
  }
  std::size_t countLocked(std::string_view text) const {
    return static_cast<std::size_t>(
        std::count_if(lines_.begin(), lines_.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; }));
  }

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> lines_;
};

}  // namespace qn::testing
