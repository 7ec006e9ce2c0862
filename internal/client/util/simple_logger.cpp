#include "internal/client/util/simple_logger.h"

#include <array>
#include <vector>

#include "internal/client/util/http_client.h"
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

// Walks the tree with a list of its own rather than the call stack.
void maskSecrets(json::Value& root) {
  std::vector<json::Value*> pending{&root};
  while (!pending.empty()) {
    json::Value& v = *pending.back();
    pending.pop_back();
    if (v.is_object()) {
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (isSecretKey(it.key())) {
          bool empty = it.value().is_null() ||
                       (it.value().is_string() && it.value().get_ref<const std::string&>().empty());
          it.value() = empty ? json::Value("") : json::Value("***");
        } else {
          pending.push_back(&it.value());
        }
      }
    } else if (v.is_array()) {
      for (auto& e : v) pending.push_back(&e);
    }
  }
}

}  // namespace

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
