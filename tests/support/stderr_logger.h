// A ClientLogger for the programs that tests start: every line to the standard error stream,
// tagged with the program's name and the level. Link qn_interfaces to use it.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include "internal/client/interfaces/client_logger.h"

namespace qn::testing {

class StderrLogger : public interfaces::ClientLogger {
 public:
  explicit StderrLogger(std::string tag = "host") : tag_(std::move(tag)) {}
  bool DebugEnabled() const override { return true; }
  bool InfoEnabled() const override { return true; }
  void DebugMessage(std::source_location, std::string_view m) override { put("debug", m); }
  void DebugObjectMessage(std::source_location, std::string_view m) override { put("debug", m); }
  void DebugResponseMessage(std::source_location, const interfaces::ResponseView&) override {}
  void ErrorMessage(std::source_location, std::string_view m) override { put("error", m); }
  void InfoMessage(std::source_location, std::string_view m) override { put("info", m); }
  void InfoObjectMessage(std::source_location, std::string_view m) override { put("info", m); }

 private:
  void put(const char* level, std::string_view m) const {
    std::fprintf(stderr, "[%s %s] %.*s\n", tag_.c_str(), level, static_cast<int>(m.size()), m.data());
  }
  std::string tag_;
};

}  // namespace qn::testing
