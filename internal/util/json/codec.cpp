#include "internal/util/json/codec.h"

namespace qn::json {

std::string_view Token::KindName() const {
  switch (kind) {
    case TokenKind::kNull: return "null";
    case TokenKind::kBool: return "bool";
    case TokenKind::kInteger:
    case TokenKind::kUnsigned: return "integer";
    case TokenKind::kFloat: return "number";
    case TokenKind::kString: return "string";
    case TokenKind::kObject: return "object";
    case TokenKind::kArray: return "array";
  }
  return "value";
}

// ---- the reader ----

void Reader::Push(const FrameOps* ops, void* target) {
  // dispatch refuses a container beyond the bound before any codec can open it.
  Frame& f = frames_[static_cast<std::size_t>(depth_++)];
  f.ops = ops;
  f.target = target;
  f.slot = nullptr;
  f.field = nullptr;
  f.fieldKey = nullptr;
  f.index = 0;
  f.key.clear();
}

void Reader::Skip(const Token& t) {
  if (t.IsContainer()) skipping_ = 1;
}

void Reader::Fail(std::string what) {
  if (failed_) return;
  failed_ = true;
  std::string where = path();
  message_ = where.empty() ? std::move(what) : "field " + where + ": " + what;
}

const std::string* Reader::Text(const Token& t, std::string_view into) {
  if (t.kind == TokenKind::kString) return t.text;
  Fail("cannot decode " + std::string(t.KindName()) + " into " + std::string(into));
  return nullptr;
}

std::string Reader::path() const {
  std::string where;
  for (int i = 0; i < depth_; ++i) {
    const Frame& f = frames_[static_cast<std::size_t>(i)];
    if (f.ops->isList) {
      where += "[" + std::to_string(f.index) + "]";
    } else if (f.fieldKey != nullptr) {
      where += "." + *f.fieldKey;
    }
  }
  if (!where.empty() && where[0] == '.') where.erase(0, 1);
  return where;
}

bool Reader::dispatch(const Token& t) {
  if (failed_) return false;
  if (t.IsContainer() && depth_ + skipping_ >= kMaxDepth) {
    Fail("nested deeper than " + std::to_string(kMaxDepth) + " levels");
    return false;
  }
  if (skipping_ > 0) {
    if (t.IsContainer()) ++skipping_;
    return true;
  }
  int before = depth_;
  if (depth_ == 0) {
    root_(t, rootTarget_, *this);
  } else {
    Frame& f = frames_[static_cast<std::size_t>(depth_ - 1)];
    f.ops->value(f, t, *this);
  }
  if (failed_) return false;
  // Every container is either opened by its codec or passed over, so the events that follow
  // find their frame.
  if (t.IsContainer() && depth_ != before + 1 && skipping_ == 0) {
    Fail("cannot decode " + std::string(t.KindName()) + " here");
    return false;
  }
  return true;
}

bool Reader::close() {
  if (failed_) return false;
  if (skipping_ > 0) {
    --skipping_;
    return true;
  }
  Frame& f = frames_[static_cast<std::size_t>(depth_ - 1)];
  if (f.ops->end != nullptr) f.ops->end(f, *this);
  --depth_;
  return !failed_;
}

bool Reader::null() { return dispatch(Token{}); }
bool Reader::boolean(bool v) { return dispatch(Token{.kind = TokenKind::kBool, .boolean = v}); }
bool Reader::number_integer(std::int64_t v) {
  // The parser hands non-negative whole numbers to number_unsigned.
  return dispatch(Token{.kind = TokenKind::kInteger, .integer = v});
}
bool Reader::number_unsigned(std::uint64_t v) {
  return dispatch(Token{.kind = TokenKind::kUnsigned, .unsignedValue = v});
}
bool Reader::number_float(double v, const std::string&) {
  return dispatch(Token{.kind = TokenKind::kFloat, .number = v});
}
bool Reader::string(std::string& v) { return dispatch(Token{.kind = TokenKind::kString, .text = &v}); }
bool Reader::binary(Value::binary_t&) {
  Fail("binary values are not JSON");
  return false;
}
bool Reader::start_object(std::size_t) { return dispatch(Token{.kind = TokenKind::kObject}); }
bool Reader::start_array(std::size_t) { return dispatch(Token{.kind = TokenKind::kArray}); }
bool Reader::end_object() { return close(); }
bool Reader::end_array() { return close(); }

bool Reader::key(std::string& k) {
  if (failed_) return false;
  if (skipping_ > 0) return true;
  Frame& f = frames_[static_cast<std::size_t>(depth_ - 1)];
  if (f.ops->key != nullptr) f.ops->key(f, k, *this);
  return !failed_;
}

bool Reader::parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) {
  if (!failed_) {
    failed_ = true;
    // The parser counts the byte it stopped at from 1.
    message_ = "syntax error at byte " + std::to_string(position);
  }
  return false;
}

namespace detail {

Status Run(std::string_view text, Reader& reader) {
  bool ok = false;
  try {
    ok = Value::sax_parse(text.begin(), text.end(), &reader);
  } catch (const std::exception&) {
    return Error("json: invalid input", ErrorKind::kDecode);
  }
  if (reader.failed()) return Error("json: " + reader.message(), ErrorKind::kDecode);
  if (!ok) return Error("json: invalid input", ErrorKind::kDecode);
  return Ok();
}

}  // namespace detail

// ---- codecs of the value types ----

void Codec<Bytes>::Read(const Token& t, Bytes& b, Reader& r) {
  const std::string* text = r.Text(t, "bytes");
  if (text == nullptr) return;
  auto d = Base64Decode(*text);
  if (!d) return r.Fail("illegal base64 data");
  b = std::move(*d);
}

void Codec<Uuid>::Read(const Token& t, Uuid& u, Reader& r) {
  const std::string* text = r.Text(t, "a UUID");
  if (text == nullptr) return;
  auto parsed = Uuid::Parse(*text);
  if (!parsed) return r.Fail("invalid UUID text");
  u = *parsed;
}

void Codec<Time>::Read(const Token& t, Time& out, Reader& r) {
  const std::string* text = r.Text(t, "a time");
  if (text == nullptr) return;
  auto parsed = Time::ParseRfc3339(*text);
  if (!parsed) return r.Fail("time is not in RFC 3339 form");
  out = *parsed;
}

void Codec<ip::Addr>::Read(const Token& t, ip::Addr& a, Reader& r) {
  const std::string* text = r.Text(t, "an IP address");
  if (text == nullptr) return;
  if (text->empty()) {
    a = ip::Addr();
    return;
  }
  auto parsed = ip::Addr::Parse(*text);
  if (!parsed) return r.Fail("invalid IP address text");
  a = *parsed;
}

namespace {

void valueMember(Frame& f, const Token& t, Reader& r) {
  auto& object = *static_cast<Value*>(f.target);
  Codec<Value>::Read(t, object[f.key], r);
}
void valueKey(Frame& f, const std::string& k, Reader&) { f.key = k; }
void valueElement(Frame& f, const Token& t, Reader& r) {
  auto& array = *static_cast<Value*>(f.target);
  array.push_back(nullptr);
  Codec<Value>::Read(t, array.back(), r);
}

constexpr FrameOps kValueObject{&valueKey, &valueMember, nullptr, false};
constexpr FrameOps kValueArray{nullptr, &valueElement, nullptr, false};

}  // namespace

void Codec<Value>::Read(const Token& t, Value& v, Reader& r) {
  switch (t.kind) {
    case TokenKind::kNull: v = nullptr; return;
    case TokenKind::kBool: v = t.boolean; return;
    case TokenKind::kInteger: v = t.integer; return;
    case TokenKind::kUnsigned: v = t.unsignedValue; return;
    case TokenKind::kFloat: v = t.number; return;
    case TokenKind::kString: v = *t.text; return;
    case TokenKind::kObject:
      v = Value::object();
      r.Push(&kValueObject, &v);
      return;
    case TokenKind::kArray:
      v = Value::array();
      r.Push(&kValueArray, &v);
      return;
  }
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
  Value v;
  if (auto s = Unmarshal(text, v); !s) return s.error();
  return v;
}

}  // namespace qn::json
