/*
 * Builds a text stack trace on Linux with glibc's backtrace and backtrace_symbols, at most 64
 * frames. CurrentStackTrace starts just below its own frame, drops skip more, and passes each
 * symbol line through demangleFrame, which swaps the mangled C++ name for the readable one.
 */
#include "internal/platform/stacktrace.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string_view>

namespace qn::platform {
namespace {

// backtrace_symbols gives "binary(mangled+0x1f) [0xaddr]"; show the demangled name instead.
std::string demangleFrame(std::string_view frame) {
  auto open = frame.find('(');
  auto plus = frame.find('+', open == std::string_view::npos ? 0 : open);
  // A frame with no '(' or no name before the '+', such as "binary(+0x1f)", stays as it is.
  if (open == std::string_view::npos || plus == std::string_view::npos || plus == open + 1) {
    return std::string(frame);
  }
  std::string mangled(frame.substr(open + 1, plus - open - 1));
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> name(
      abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status), &std::free);
  // Text that is no valid mangled name, such as a C function's name, keeps its original form.
  if (status != 0 || !name) return std::string(frame);
  return std::string(frame.substr(0, open + 1)) + name.get() + std::string(frame.substr(plus));
}

}  // namespace

std::string CurrentStackTrace(int skip) {
  constexpr int kMaxFrames = 64;
  void* frames[kMaxFrames];
  int n = backtrace(frames, kMaxFrames);
  std::unique_ptr<char*, decltype(&std::free)> symbols(backtrace_symbols(frames, n), &std::free);
  // Start below this function; sanitizer builds put interceptor frames above it.
  int first = 1;
  // Looks for its own name in the first four frames; if frame 2 is CurrentStackTrace, output
  // starts at frame 3.
  for (int i = 0; symbols && i < std::min(n, 4); ++i) {
    if (std::string_view(symbols.get()[i]).find("CurrentStackTrace") != std::string_view::npos) {
      first = i + 1;
    }
  }
  std::string out;
  for (int i = first + (skip > 0 ? skip : 0); i < n; ++i) {
    // If backtrace_symbols failed, each frame prints as "?" so that the count of frames still
    // shows.
    out += symbols ? demangleFrame(symbols.get()[i]) : std::string("?");
    out += '\n';
  }
  return out;
}

}  // namespace qn::platform
