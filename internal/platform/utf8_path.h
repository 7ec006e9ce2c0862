// Paths from UTF-8 text, the encoding of every path this system receives as text (pipe
// messages, the registry's values as read, its own records). The Windows build's C++
// library reads a narrow string as one character per byte yet writes a path out as UTF-8, so
// `std::filesystem::path(text)` turns "José" into another name there; this reads it as UTF-8
// on every system (on Linux the bytes stay as they are).
#pragma once

#include <filesystem>
#include <string_view>

namespace qn::platform {

inline std::filesystem::path Utf8Path(std::string_view text) {
  return std::filesystem::path(std::u8string_view(reinterpret_cast<const char8_t*>(text.data()), text.size()));
}

}  // namespace qn::platform
