// A ClientLogger that writes to the process log by level, for the options store until the
// control-plane client hands it its own logger.
#pragma once

#include <cstdint>
#include <string_view>

#include "internal/client/interfaces/client_logger.h"

namespace qn::options {

class SimpleLogger : public interfaces::ClientLogger {
 public:
  explicit SimpleLogger(std::uint32_t level) : level_(level) {}
  std::uint32_t Level() const { return level_; }

  bool DebugEnabled() const override { return level_ >= 5; }
  bool InfoEnabled() const override { return level_ >= 4; }
  void DebugMessage(std::source_location loc, std::string_view message) override;
  void DebugObjectMessage(std::source_location loc, std::string_view indentedJson) override;
  void DebugResponseMessage(std::source_location loc, const interfaces::ResponseView& response) override;
  void ErrorMessage(std::source_location loc, std::string_view message) override;
  void InfoMessage(std::source_location loc, std::string_view message) override;
  void InfoObjectMessage(std::source_location loc, std::string_view indentedJson) override;

 private:
  std::uint32_t level_;
};

}  // namespace qn::options
