// Takes the lines of the process log for the life of the object, so that a test can look for
// what a component wrote there.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/util/debug/log.h"

namespace qn::testing {

class CapturedLog {
 public:
  CapturedLog()
      : previous_(debug::SetLineWriter([this](std::string_view line) {
          std::lock_guard lk(mu_);
          lines_.emplace_back(line);
        })) {}
  ~CapturedLog() { debug::SetLineWriter(previous_); }
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;

  std::vector<std::string> Lines() const {
    std::lock_guard lk(mu_);
    return lines_;
  }
  bool Has(std::string_view part) const {
    std::lock_guard lk(mu_);
    for (const auto& l : lines_) {
      if (l.find(part) != std::string::npos) return true;
    }
    return false;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
  debug::LineWriter previous_;
};

}  // namespace qn::testing
