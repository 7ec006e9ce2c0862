// A ClientLogger that keeps only errors, handing them to an inner logger when there is one.
#pragma once

#include "internal/client/interfaces/client_logger.h"

namespace qn::clientutil {

class quite_logger : public interfaces::ClientLogger {
 public:
  // The inner logger is only borrowed; nothing here frees it.
  explicit quite_logger(interfaces::ClientLogger* innerLogger = nullptr) : innerLogger_(innerLogger) {}

  // Both level checks answer false, so callers that test them first skip building debug or info
  // text.
  bool DebugEnabled() const override { return false; }
  bool InfoEnabled() const override { return false; }
  void DebugMessage(std::source_location, std::string_view) override {}
  void DebugObjectMessage(std::source_location, std::string_view) override {}
  void DebugResponseMessage(std::source_location, const interfaces::ResponseView&) override {}
  void ErrorMessage(std::source_location loc, std::string_view message) override;
  void InfoMessage(std::source_location, std::string_view) override {}
  void InfoObjectMessage(std::source_location, std::string_view) override {}

 private:
  // May be null; ErrorMessage then drops the error.
  interfaces::ClientLogger* innerLogger_;
};

}  // namespace qn::clientutil
