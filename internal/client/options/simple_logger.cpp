/*
 * Writes client log messages through debug::Print, each prefixed with the caller's source
 * position. Debug and info messages pass only when their level is enabled, error messages always;
 * object messages get a trailing newline.
 */
#include "internal/client/options/simple_logger.h"

#include <string>

#include "internal/util/debug/log.h"

namespace qn::options {

namespace {
void line(std::source_location loc, std::string_view message) {
  debug::Print(debug::CallerPosition(loc) + ": " + std::string(message));
}
}  // namespace

void SimpleLogger::DebugMessage(std::source_location loc, std::string_view m) {
  if (DebugEnabled()) line(loc, m);
}
void SimpleLogger::DebugObjectMessage(std::source_location loc, std::string_view j) {
  if (DebugEnabled()) line(loc, std::string(j) + "\n");
}
// A response becomes two lines: the target with its status code, then the body or a note that it
// is empty.
void SimpleLogger::DebugResponseMessage(std::source_location loc, const interfaces::ResponseView& r) {
  if (!DebugEnabled()) return;
  line(loc, "request: " + r.target + " status code: " + std::to_string(r.status) + "\n");
  line(loc, r.body.empty() ? std::string("response body is empty") : r.body);
}
void SimpleLogger::ErrorMessage(std::source_location loc, std::string_view m) { line(loc, m); }
void SimpleLogger::InfoMessage(std::source_location loc, std::string_view m) {
  if (InfoEnabled()) line(loc, m);
}
void SimpleLogger::InfoObjectMessage(std::source_location loc, std::string_view j) {
  if (InfoEnabled()) line(loc, std::string(j) + "\n");
}

}  // namespace qn::options
