// A compile-time checked fmt format string that also records where it was written, so that
// log functions can print the caller's position without macros.
#pragma once

#include <source_location>
#include <type_traits>

#include <fmt/format.h>

namespace qn::debug {

template <class... Args>
struct FmtLoc {
  template <class S>
  consteval FmtLoc(const S& s, std::source_location l = std::source_location::current())  // NOLINT
      : fmt(s), loc(l) {}
  fmt::format_string<Args...> fmt;
  std::source_location loc;
};

// Spelled this way so that Args is deduced from the arguments, not from the format.
template <class... Args>
using Format = FmtLoc<std::type_identity_t<Args>...>;

}  // namespace qn::debug
