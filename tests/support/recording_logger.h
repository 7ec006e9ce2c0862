// A ClientLogger that keeps every line with its level, for tests that check what a component
// logged. Debug and info are enabled.
#pragma once

#include <mutex>
#include <string>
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
  // Every line of every level, joined by newlines.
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

 private:
  void add(const char* level, std::string_view m) {
    std::lock_guard lock(mu_);
    lines_.emplace_back(level, std::string(m));
  }
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> lines_;
};

}  // namespace qn::testing
