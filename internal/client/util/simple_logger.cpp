#include "internal/client/util/simple_logger.h"

#include <array>

#include "internal/util/debug/log.h"
#include "internal/util/json/codec.h"

namespace qn::clientutil {
namespace {

void writeLine(std::source_location loc, std::string_view message) {
  // The message is final text; the newline goes after it even when it has one already.
  debug::Print(debug::CallerPosition(loc) + ": " + std::string(message) + "\n");
}

// Keys whose values never reach a log line, compared without regard to letter case.
constexpr std::array<std::string_view, 9> kSecretKeys = {
    "access_token", "refresh_token", "authsecret", "auth_secret", "client_secret",
    "api_key",      "key",           "privatekey", "private_key"};

bool isSecretKey(std::string_view key) {
  for (auto secret : kSecretKeys) {
    if (json::detail::iequals(secret, key)) return true;
  }
  return false;
}

void maskSecrets(json::Value& v) {
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (isSecretKey(it.key())) {
        bool empty = it.value().is_null() || (it.value().is_string() && it.value().get_ref<const std::string&>().empty());
        it.value() = empty ? json::Value("") : json::Value("***");
      } else {
        maskSecrets(it.value());
      }
    }
  } else if (v.is_array()) {
    for (auto& e : v) maskSecrets(e);
  }
}

}  // namespace

std::string StatusText(int code) {
  static const std::pair<int, const char*> kReasons[] = {
      {100, "Continue"}, {101, "Switching Protocols"}, {200, "OK"}, {201, "Created"},
      {202, "Accepted"}, {203, "Non-Authoritative Information"}, {204, "No Content"},
      {205, "Reset Content"}, {206, "Partial Content"}, {300, "Multiple Choices"},
      {301, "Moved Permanently"}, {302, "Found"}, {303, "See Other"}, {304, "Not Modified"},
      {307, "Temporary Redirect"}, {308, "Permanent Redirect"}, {400, "Bad Request"},
      {401, "Unauthorized"}, {402, "Payment Required"}, {403, "Forbidden"}, {404, "Not Found"},
      {405, "Method Not Allowed"}, {406, "Not Acceptable"}, {408, "Request Timeout"},
      {409, "Conflict"}, {410, "Gone"}, {411, "Length Required"}, {412, "Precondition Failed"},
      {413, "Request Entity Too Large"}, {415, "Unsupported Media Type"},
      {422, "Unprocessable Entity"}, {423, "Locked"}, {424, "Failed Dependency"},
      {425, "Too Early"}, {426, "Upgrade Required"}, {428, "Precondition Required"},
      {429, "Too Many Requests"}, {500, "Internal Server Error"}, {501, "Not Implemented"},
      {502, "Bad Gateway"}, {503, "Service Unavailable"}, {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"}};
  for (const auto& [c, reason] : kReasons) {
    if (c == code) return std::to_string(code) + " " + reason;
  }
  return std::to_string(code);
}

Result<std::string> MaskedJsonText(std::string_view body) {
  auto value = json::Parse(body);
  if (!value) return value.error();
  maskSecrets(*value);
  return json::Dump(*value, "", true);
}

void simpleLogger::DebugMessage(std::source_location loc, std::string_view message) {
  if (DebugEnabled()) writeLine(loc, message);
}

void simpleLogger::DebugObjectMessage(std::source_location loc, std::string_view indentedJson) {
  if (DebugEnabled()) writeLine(loc, indentedJson);
}

void simpleLogger::ErrorMessage(std::source_location loc, std::string_view message) {
  writeLine(loc, message);
}

void simpleLogger::InfoMessage(std::source_location loc, std::string_view message) {
  if (InfoEnabled()) writeLine(loc, message);
}

void simpleLogger::InfoObjectMessage(std::source_location loc, std::string_view indentedJson) {
  if (InfoEnabled()) writeLine(loc, indentedJson);
}

void simpleLogger::DebugResponseMessage(std::source_location loc,
                                        const interfaces::ResponseView& response) {
  if (!DebugEnabled()) return;
  writeLine(loc, "request: " + response.target + " status code: " + StatusText(response.status));
  if (!response.readError.empty()) {
    writeLine(loc, response.readError);
    return;
  }
  if (response.body.empty()) {
    writeLine(loc, "response body is empty");
    return;
  }
  if (response.contentType == "application/json") {
    // Neither a broken body nor the values of its secret keys reach the log.
    auto text = MaskedJsonText(response.body);
    if (!text) {
      writeLine(loc, "Unmarshalling body failed: " + text.error().Text() + " ");
      return;
    }
    writeLine(loc, "response body: " + *text);
    return;
  }
  writeLine(loc, response.body);
}

}  // namespace qn::clientutil
