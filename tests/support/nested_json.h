// JSON texts nested deeper than any reader of outside JSON accepts. About 75,000 levels (150 KB,
// far below any answer's size cap) once overflowed the stack of every recursive reader, copier
// and printer of JSON values; the tests of those readers, and the fuzzers' seeds, start here.
#pragma once

#include <cstddef>
#include <string>

namespace qn::testing {

inline constexpr std::size_t kStackBreakingDepth = 75000;

// [[[...]]] with depth levels.
inline std::string NestedArrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// {"a":{"a":...{}...}} with depth levels.
inline std::string NestedObjects(std::size_t depth) {
  std::string text;
  text.reserve(depth * 6);
  for (std::size_t i = 1; i < depth; ++i) text += "{\"a\":";
  text += "{}";
  text.append(depth - 1, '}');
  return text;
}

}  // namespace qn::testing
