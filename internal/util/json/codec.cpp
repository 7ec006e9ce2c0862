#include "internal/util/json/codec.h"

namespace qn::json {

std::string_view KindName(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null: return "null";
    case Value::value_t::object: return "object";
    case Value::value_t::array: return "array";
    case Value::value_t::string: return "string";
    case Value::value_t::boolean: return "bool";
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned: return "integer";
    case Value::value_t::number_float: return "number";
    case Value::value_t::binary: return "binary";
    case Value::value_t::discarded: return "discarded";
  }
  return "value";
}

void Codec<Uuid>::Decode(const Value& v, Uuid& u, Context& ctx) {
  if (!v.is_string()) return ctx.Fail("cannot decode " + std::string(KindName(v)) + " into a UUID");
  auto parsed = Uuid::Parse(v.get_ref<const std::string&>());
  if (!parsed) return ctx.Fail("invalid UUID text");
  u = *parsed;
}

void Codec<Time>::Decode(const Value& v, Time& t, Context& ctx) {
  if (!v.is_string()) return ctx.Fail("cannot decode " + std::string(KindName(v)) + " into a time");
  auto parsed = Time::ParseRfc3339(v.get_ref<const std::string&>());
  if (!parsed) return ctx.Fail("time is not in RFC 3339 form");
  t = *parsed;
}

void Codec<ip::Addr>::Decode(const Value& v, ip::Addr& a, Context& ctx) {
  if (!v.is_string()) return ctx.Fail("cannot decode " + std::string(KindName(v)) + " into an IP address");
  const auto& s = v.get_ref<const std::string&>();
  if (s.empty()) {
    a = ip::Addr();
    return;
  }
  auto parsed = ip::Addr::Parse(s);
  if (!parsed) return ctx.Fail("invalid IP address text");
  a = *parsed;
}

namespace {

// nlohmann's indented output puts its own indent; rebuild it with ours (tab or blanks).
std::string reindent(const std::string& twoSpaces, std::string_view indent) {
  if (indent == "  ") return twoSpaces;
  std::string out;
  out.reserve(twoSpaces.size());
  bool lineStart = true;
  bool inString = false;
  bool escaped = false;
  std::size_t spaces = 0;
  for (char c : twoSpaces) {
    if (lineStart && !inString) {
      if (c == ' ') {
        ++spaces;
        continue;
      }
      for (std::size_t i = 0; i < spaces / 2; ++i) out += indent;
      spaces = 0;
      lineStart = false;
    }
    out.push_back(c);
    if (inString) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '\n') {
      lineStart = true;
    }
  }
  return out;
}

}  // namespace

std::string Dump(const Value& v, std::string_view indent, bool htmlEscape) {
  std::string text = indent.empty() ? v.dump(-1, ' ', false, Value::error_handler_t::replace)
                                    : reindent(v.dump(2, ' ', false, Value::error_handler_t::replace), indent);
  if (!htmlEscape) return text;
  // These characters only occur inside strings in JSON text, so a plain pass is exact.
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '<') out += "\\u003c";
    else if (c == '>') out += "\\u003e";
    else if (c == '&') out += "\\u0026";
    else if (c == '\xe2' && i + 2 < text.size() && text[i + 1] == '\x80' && (text[i + 2] == '\xa8' || text[i + 2] == '\xa9')) {
      out += text[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else out.push_back(c);
  }
  return out;
}

Result<Value> Parse(std::string_view text) {
  try {
    return Value::parse(text.begin(), text.end());
  } catch (const Value::parse_error& e) {
    return Error("json: syntax error at byte " + std::to_string(e.byte), ErrorKind::kDecode);
  } catch (const std::exception&) {
    return Error("json: invalid input", ErrorKind::kDecode);
  }
}

}  // namespace qn::json
