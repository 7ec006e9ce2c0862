#pragma once

#include "internal/client/interfaces/client_logger.h"
#include "internal/util/json/codec.h"

namespace qn::interfaces {

// Indented JSON of a value for a log line: secrets masked; never fails, so a record that
// cannot be encoded shows as a placeholder instead of ending the process.
template <class T>
std::string LogText(const T& value) {
  auto text = json::MarshalIndent(value, "  ", {.maskSecrets = true, .htmlEscape = true});
  if (!text) return "<unencodable value: " + text.error().message() + ">";
  return *text;
}

template <class T>
void ClientLogger::DebugObject(const T& value, std::source_location loc) {
  if (DebugEnabled()) DebugObjectMessage(loc, LogText(value));
}

template <class T>
void ClientLogger::InfoObject(const T& value, std::source_location loc) {
  if (InfoEnabled()) InfoObjectMessage(loc, LogText(value));
}

}  // namespace qn::interfaces
