// A ClientLogger for components without a control-plane client at hand: it writes to the
// process log, filtered by a level number (panic 0, fatal 1, error 2, warning 3, info 4,
// debug 5, trace 6).
#pragma once

#include <cstdint>

#include "internal/client/interfaces/client_logger.h"

namespace qn::clientutil {

inline constexpr std::uint32_t kLevelInfo = 4;
inline constexpr std::uint32_t kLevelDebug = 5;

class simpleLogger : public interfaces::ClientLogger {
 public:
  explicit simpleLogger(std::uint32_t level = kLevelDebug) : level_(level) {}

  std::uint32_t Level() const { return level_; }

  bool DebugEnabled() const override { return level_ >= kLevelDebug; }
  bool InfoEnabled() const override { return level_ >= kLevelInfo; }
  void DebugMessage(std::source_location loc, std::string_view message) override;
  void DebugObjectMessage(std::source_location loc, std::string_view indentedJson) override;
  void DebugResponseMessage(std::source_location loc,
                            const interfaces::ResponseView& response) override;
  void ErrorMessage(std::source_location loc, std::string_view message) override;
  void InfoMessage(std::source_location loc, std::string_view message) override;
  // Like DebugObject, at info level.
  void InfoObjectMessage(std::source_location loc, std::string_view indentedJson) override;

 private:
  std::uint32_t level_;
};

// The answer body's JSON value with the values of secret keys (tokens, secrets, private
// keys) masked at every depth, as compact text; nullopt-like error when it is no JSON.
Result<std::string> MaskedJsonText(std::string_view body);

}  // namespace qn::clientutil
