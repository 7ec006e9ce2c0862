// JSON encoding and decoding that log their failures, for callers that only need to know
// whether it worked. Failures are logged by kind and position, never with the input.
#pragma once

#include <istream>
#include <source_location>
#include <string>
#include <string_view>

#include "internal/util/debug/log.h"
#include "internal/util/json/codec.h"

namespace qn::json {

// Compact JSON of the value; on failure the error is logged and the result is empty.
template <class T>
std::string StructToBytes(const T& value, std::source_location loc = std::source_location::current()) {
  auto text = Marshal(value);
  if (!text) {
    debug::Log(text.error(), loc);
    return {};
  }
  return std::move(*text);
}

template <class T>
Status GetStructFromJson(std::string_view bytes, T& target, std::source_location loc = std::source_location::current()) {
  Status st = Unmarshal(bytes, target);
  if (!st.ok()) debug::Log(st.error(), loc);
  return st;
}

// The whole stream as text, failing beyond maxBytes.
Result<std::string> ReadBody(std::istream& in, std::size_t maxBytes);

// Reads one JSON value from the stream (at most maxBytes of it) into target.
template <class T>
Status GetStructFromBody(std::istream& body, T& target, std::size_t maxBytes = 16 << 20,
                         std::source_location loc = std::source_location::current()) {
  auto text = ReadBody(body, maxBytes);
  Status st = text ? Unmarshal(*text, target) : Status(text.error());
  if (!st.ok()) debug::Log(st.error(), loc);
  return st;
}

}  // namespace qn::json
