/*
 * Turns the parser's SAX events into codec calls, writes JSON text that matches the library's
 * dump, and holds the codecs for bytes, UUIDs, times, IP addresses and free-form values. The
 * Reader keeps a fixed stack of Frames, one for each open container. dispatch hands each value
 * token to the root reader or to the innermost frame's value operation, key goes to that frame's
 * key operation, and close pops the frame. A value that is passed over is tracked only by a
 * nesting counter. The writer escapes text byte by byte, puts U+FFFD in place of broken UTF-8, and
 * formats numbers, identifiers and base64 straight into the output.
 */
#include "internal/util/json/codec.h"

#include <charconv>
#include <cmath>

namespace qn::json {

// Both integer kinds share the name "integer" in messages.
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
  // Reached only for a kind value outside the enumeration.
  return "value";
}

// ---- the reader ----

void Reader::Push(const FrameOps* ops, void* target) {
  // dispatch refuses a container beyond the bound before any codec can open it.
  Frame& f = frames_[static_cast<std::size_t>(depth_++)];
  f.ops = ops;
  f.target = target;
  // Frames are reused by each container opened at the same depth, so every slot is reset; a stale
  // field or key from an earlier object would misroute or misname members.
  f.slot = nullptr;
  f.field = nullptr;
  f.fieldKey = nullptr;
  f.index = 0;
  f.key.clear();
}

// A scalar needs nothing more. A container sets the counter to 1, so dispatch and close count its
// nested containers and its end without touching any frame.
void Reader::Skip(const Token& t) {
  if (t.IsContainer()) skipping_ = 1;
}

// Only the first failure is kept, with the path of the frames open at that moment, e.g. "field
// Peers[2].Id: invalid UUID text".
void Reader::Fail(std::string what) {
  if (failed_) return;
  failed_ = true;
  std::string where = path();
  message_ = where.empty() ? std::move(what) : "field " + where + ": " + what;
}

// A non-string records the failure here, so the caller only has to stop on null.
const std::string* Reader::Text(const Token& t, std::string_view into) {
  if (t.kind == TokenKind::kString) return t.text;
  Fail("cannot decode " + std::string(t.KindName()) + " into " + std::string(into));
  return nullptr;
}

// Walks the frames from the outermost inward: a list frame adds [index], and a record frame adds
// .key when its current member is a known field. Free-form objects and maps add nothing, because
// their fieldKey stays null. Record frame at Peers, list frame at index 2 and record frame at Id
// give ".Peers[2].Id", trimmed to "Peers[2].Id".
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

// Skipped containers count toward the limit too. With depth_ 63, an object token gives 63 >= 64,
// which is false, so it opens as the 64th and last frame, and any container inside it fails.
bool Reader::dispatch(const Token& t) {
  if (failed_) return false;
  if (t.IsContainer() && depth_ + skipping_ >= kMaxDepth) {
    Fail("nested deeper than " + std::to_string(kMaxDepth) + " levels");
    return false;
  }
  // Inside a skipped value only containers matter, so that close can match their ends.
  if (skipping_ > 0) {
    if (t.IsContainer()) ++skipping_;
    return true;
  }
  // Lets the check below see whether the codec pushed a frame; a codec that called Skip has set
  // skipping_ instead.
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

// The end of a skipped container only lowers the counter, and normal dispatch resumes at zero.
// Otherwise the innermost frame's end operation runs before the frame is popped.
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

// A default Token is kNull.
bool Reader::null() { return dispatch(Token{}); }
bool Reader::boolean(bool v) { return dispatch(Token{.kind = TokenKind::kBool, .boolean = v}); }
bool Reader::number_integer(std::int64_t v) {
  // The parser hands non-negative whole numbers to number_unsigned.
  return dispatch(Token{.kind = TokenKind::kInteger, .integer = v});
}
bool Reader::number_unsigned(std::uint64_t v) {
  return dispatch(Token{.kind = TokenKind::kUnsigned, .unsignedValue = v});
}
// The parser's number text is not used; only the double is kept.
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

// A codec failure that was recorded first keeps its message.
bool Reader::parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) {
  if (!failed_) {
    failed_ = true;
    // The parser counts the byte it stopped at from 1.
    message_ = "syntax error at byte " + std::to_string(position);
  }
  return false;
}

namespace detail {

// sax_parse checks strictly by default, so bytes after the value that are not white space reach
// parse_error. Anything thrown during the parse becomes a generic decode error.
Status Run(std::string_view text, Reader& reader) {
  bool ok = false;
  try {
    ok = Value::sax_parse(text.begin(), text.end(), &reader);
  } catch (const std::exception&) {
    return Error("json: invalid input", ErrorKind::kDecode);
  }
  // A failure recorded by a callback also makes sax_parse return false, so it is checked first to
  // keep its message.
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
  // The field keeps its old bytes when decoding fails.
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
  // An empty string reads as the default address instead of failing to parse.
  if (text->empty()) {
    a = ip::Addr();
    return;
  }
  auto parsed = ip::Addr::Parse(*text);
  if (!parsed) return r.Fail("invalid IP address text");
  a = *parsed;
}

namespace {

// valueKey has just stored the key in f.key. With a repeated key, operator[] finds the existing
// member, so the later value overwrites it and the member keeps its first position.
void valueMember(Frame& f, const Token& t, Reader& r) {
  auto& object = *static_cast<Value*>(f.target);
  Codec<Value>::Read(t, object[f.key], r);
}
void valueKey(Frame& f, const std::string& k, Reader&) { f.key = k; }
void valueElement(Frame& f, const Token& t, Reader& r) {
  auto& array = *static_cast<Value*>(f.target);
  // A null is appended first so that a nested container can be pushed with a pointer to its final
  // place. The pointer stays valid because this array gets no new element until that container
  // closes.
  array.push_back(nullptr);
  Codec<Value>::Read(t, array.back(), r);
}

// Free-form frames add no path segment: isList is false and fieldKey stays null.
constexpr FrameOps kValueObject{&valueKey, &valueMember, nullptr, false};
constexpr FrameOps kValueArray{nullptr, &valueElement, nullptr, false};

}  // namespace

// Scalars are stored at once. An object or array is reset to empty before its frame is pushed, so
// the members arrive into a fresh container.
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

// ---- the writer ----

namespace {

// What a byte asks of the escaping when it starts a character: 0 copied as it is, 1 an ASCII
// character escaped always, 2 one escaped for HTML only, 3 a byte of a longer character.
constexpr std::array<std::uint8_t, 256> kByteKinds = [] {
  // Bytes from 0x80 upward always go through the UTF-8 decoder, never through the copying fast
  // path.
  std::array<std::uint8_t, 256> k{};
  for (int c = 0; c < 0x20; ++c) k[c] = 1;
  k['"'] = 1;
  k['\\'] = 1;
  k['<'] = 2;
  k['>'] = 2;
  k['&'] = 2;
  for (int c = 0x80; c < 0x100; ++c) k[c] = 3;
  return k;
}();

// The UTF-8 decoder of Bjoern Hoehrmann (MIT licence), as nlohmann::json's dump uses it, so
// that broken input is replaced exactly as there.
constexpr std::uint8_t kUtf8Accept = 0;
constexpr std::uint8_t kUtf8Reject = 1;
constexpr std::array<std::uint8_t, 400> kUtf8Dfa = {{
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // 00..1F
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // 20..3F
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // 40..5F
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // 60..7F
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9,  // 80..9F
    7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7,  // A0..BF
    8, 8, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2,  // C0..DF
    0xA, 0x3, 0x3, 0x3, 0x3, 0x3, 0x3, 0x3, 0x3, 0x3, 0x3, 0x3, 0x3, 0x4, 0x3, 0x3,                  // E0..EF
    0xB, 0x6, 0x6, 0x6, 0x5, 0x8, 0x8, 0x8, 0x8, 0x8, 0x8, 0x8, 0x8, 0x8, 0x8, 0x8,                  // F0..FF
    0x0, 0x1, 0x2, 0x3, 0x5, 0x8, 0x7, 0x1, 0x1, 0x1, 0x4, 0x6, 0x1, 0x1, 0x1, 0x1,                  // s0..s0
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 1, 1, 1, 1, 1, 0, 1, 0, 1, 1, 1, 1, 1, 1,  // s1..s2
    1, 2, 1, 1, 1, 1, 1, 2, 1, 2, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 1, 1, 1, 1, 1, 1, 1, 1,  // s3..s4
    1, 2, 1, 1, 1, 1, 1, 1, 1, 2, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 3, 1, 3, 1, 1, 1, 1, 1, 1,  // s5..s6
    1, 3, 1, 1, 1, 1, 1, 3, 1, 3, 1, 1, 1, 1, 1, 1, 1, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,  // s7..s8
}};

// Feeds one byte to the decoder. The lead byte of a character keeps the payload bits its type
// allows, and each continuation byte shifts six more bits in. The state returned is Accept once
// the character is whole, Reject on a byte that cannot follow, and another value while more bytes
// are due.
std::uint8_t decodeUtf8(std::uint8_t& state, std::uint32_t& codepoint, std::uint8_t byte) {
  std::uint8_t type = kUtf8Dfa[byte];
  codepoint = state != kUtf8Accept ? (byte & 0x3fu) | (codepoint << 6u) : (0xffu >> type) & byte;
  state = kUtf8Dfa[256u + state * 16u + type];
  return state;
}

constexpr char kHex[] = "0123456789abcdef";

// Bytes of a multi-byte character are copied as they arrive and counted in pending. A rejected or
// unfinished character can then be cut back to lastAccept and replaced by a single U+FFFD.
void escapeInto(std::string& out, std::string_view s, bool html) {
  auto copied = [html](std::uint8_t kind) { return kind == 0 || (kind == 2 && !html); };
  std::uint8_t state = kUtf8Accept;
  std::uint32_t codepoint = 0;
  std::size_t lastAccept = out.size();  // the output's length after the last whole character
  std::size_t pending = 0;              // bytes of an unfinished character copied since then
  const std::size_t n = s.size();
  for (std::size_t i = 0; i < n; ++i) {
    auto byte = static_cast<std::uint8_t>(s[i]);
    // The fast path runs only between characters, and it copies a whole run of plain bytes in one
    // append.
    if (state == kUtf8Accept && copied(kByteKinds[byte])) {
      std::size_t end = i + 1;
      while (end < n && copied(kByteKinds[static_cast<std::uint8_t>(s[end])])) ++end;
      out.append(s.data() + i, end - i);
      i = end - 1;
      lastAccept = out.size();
      continue;
    }
    switch (decodeUtf8(state, codepoint, byte)) {
      case kUtf8Accept: {
        switch (codepoint) {
          case 0x08: out.append("\\b", 2); break;
          case 0x09: out.append("\\t", 2); break;
          case 0x0a: out.append("\\n", 2); break;
          case 0x0c: out.append("\\f", 2); break;
          case 0x0d: out.append("\\r", 2); break;
          case 0x22: out.append("\\\"", 2); break;
          case 0x5c: out.append("\\\\", 2); break;
          case 0x3c: out.append("\\u003c", 6); break;  // only reached with html
          case 0x3e: out.append("\\u003e", 6); break;
          case 0x26: out.append("\\u0026", 6); break;
          // U+2028 and U+2029 take three bytes, and the first two are already copied when the
          // third arrives. With html those two (pending is 2) are removed and the escape takes
          // their place; otherwise the last byte completes the character.
          case 0x2028:
          case 0x2029:
            if (html) {
              out.resize(out.size() - pending);
              out.append(codepoint == 0x2028 ? "\\u2028" : "\\u2029", 6);
            } else {
              out.push_back(static_cast<char>(byte));
            }
            break;
          default:
            if (codepoint <= 0x1f) {
              const char esc[6] = {'\\', 'u', '0', '0', kHex[codepoint >> 4], kHex[codepoint & 0xf]};
              out.append(esc, 6);
            } else {
              out.push_back(static_cast<char>(byte));
            }
        }
        lastAccept = out.size();
        pending = 0;
        break;
      }
      case kUtf8Reject:
        // A byte that cannot continue the character begun is read again on its own.
        if (pending > 0) --i;
        // Drops the copied bytes of the broken character and writes one U+FFFD. E.g. 0xE2 then
        // 0x41 gives U+FFFD then "A", since 0x41 is read again.
        out.resize(lastAccept);
        out.append("\xef\xbf\xbd", 3);
        lastAccept = out.size();
        pending = 0;
        state = kUtf8Accept;
        break;
      default:
        out.push_back(static_cast<char>(byte));
        ++pending;
    }
  }
  // Text that ends inside a character: its unfinished bytes become one U+FFFD.
  if (state != kUtf8Accept) {
    out.resize(lastAccept);
    out.append("\xef\xbf\xbd", 3);
  }
}

// nlohmann's indented output puts its own indent; rebuild it with ours (tab or blanks),
// starting at depth levels.
std::string reindent(const std::string& twoSpaces, std::string_view indent, int depth) {
  // Replaces the leading blanks of each line: 2k blanks become k plus depth copies of indent, so 4
  // blanks at depth 1 with a tab indent give three tabs. Quotes and backslash escapes are tracked
  // so that blanks inside strings are not taken for indentation.
  std::string out;
  out.reserve(twoSpaces.size());
  bool lineStart = false;
  bool inString = false;
  bool escaped = false;
  std::size_t spaces = 0;
  for (char c : twoSpaces) {
    if (lineStart && !inString) {
      if (c == ' ') {
        ++spaces;
        continue;
      }
      for (std::size_t i = 0; i < spaces / 2 + static_cast<std::size_t>(depth); ++i) out += indent;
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

// 24 bytes hold the longest int64 text, which is 20 characters with the sign.
void Writer::Int(std::int64_t n) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  out_.append(buf, static_cast<std::size_t>(r.ptr - buf));
}

// The largest uint64 has 20 digits.
void Writer::Uint(std::uint64_t n) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  out_.append(buf, static_cast<std::size_t>(r.ptr - buf));
}

void Writer::Float(double d) {
  // The library's own shortest form that reads back ("1.0", "1e+21", "-0.0").
  std::array<char, 64> buf{};
  char* end = nlohmann::detail::to_chars(buf.data(), buf.data() + buf.size(), d);
  out_.append(buf.data(), static_cast<std::size_t>(end - buf.data()));
}

void Writer::String(std::string_view s) {
  out_.push_back('"');
  escapeInto(out_, s, opts_.htmlEscape);
  out_.push_back('"');
}

// 38 bytes take 32 hex digits, 4 dashes and 2 quotes. Dashes go before bytes 4, 6, 8 and 10, so 16
// bytes print in the 8-4-4-4-12 form.
void Writer::UuidText(const Uuid& u) {
  char text[38];
  std::size_t at = 0;
  text[at++] = '"';
  const auto& b = u.Bytes();
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text[at++] = '-';
    text[at++] = kHex[b[i] >> 4];
    text[at++] = kHex[b[i] & 0x0f];
  }
  text[at++] = '"';
  out_.append(text, at);
}

// Every three bytes become four characters of six bits each. A tail of one byte gives two
// characters and "==", a tail of two gives three and "=". The bytes 'M' and 'a' form v = 0x4D6100,
// which gives "TWE=".
void Writer::Base64(const std::uint8_t* data, std::size_t size) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  out_.push_back('"');
  std::size_t i = 0;
  for (; i + 3 <= size; i += 3) {
    std::uint32_t v = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8) | data[i + 2];
    const char quad[4] = {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63], kAlphabet[v & 63]};
    out_.append(quad, 4);
  }
  if (std::size_t rest = size - i; rest > 0) {
    std::uint32_t v = std::uint32_t{data[i]} << 16;
    if (rest == 2) v |= std::uint32_t{data[i + 1]} << 8;
    const char quad[4] = {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], rest == 2 ? kAlphabet[(v >> 6) & 63] : '=',
                          '='};
    out_.append(quad, 4);
  }
  out_.push_back('"');
}

// Uses the same primitives as the record codecs, so a tree and a record print alike; object
// members keep the ordered_json insertion order.
void Writer::Tree(const Value& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null: return Null();
    case nlohmann::json::value_t::boolean: return Bool(v.get<bool>());
    case nlohmann::json::value_t::number_integer: return Int(v.get<std::int64_t>());
    case nlohmann::json::value_t::number_unsigned: return Uint(v.get<std::uint64_t>());
    case nlohmann::json::value_t::number_float: {
      double d = v.get<double>();
      if (!std::isfinite(d)) return Null();  // as the library writes them
      return Float(d);
    }
    case nlohmann::json::value_t::string: return String(v.get_ref<const std::string&>());
    case nlohmann::json::value_t::object: {
      bool first = true;
      BeginObject();
      for (const auto& [key, member] : v.get_ref<const Value::object_t&>()) {
        Member(first, key);
        Tree(member);
      }
      return EndObject(first);
    }
    case nlohmann::json::value_t::array: {
      bool first = true;
      BeginArray();
      for (const auto& element : v.get_ref<const Value::array_t&>()) {
        Element(first);
        Tree(element);
      }
      return EndArray(first);
    }
    default: return fallback(v);
  }
}

// Binary and discarded values, which no record holds and no parse gives: the library's text.
void Writer::fallback(const Value& v) {
  // The library's dump replaces bad UTF-8, and its two-blank indent is rebuilt with ours at the
  // current depth. With htmlEscape, "<", ">" and "&" are escaped afterwards.
  std::string text = indent_.empty() ? v.dump(-1, ' ', false, Value::error_handler_t::replace)
                                     : reindent(v.dump(2, ' ', false, Value::error_handler_t::replace), indent_, depth_);
  if (!opts_.htmlEscape) {
    out_.append(text);
    return;
  }
  for (char c : text) {
    if (c == '<') out_.append("\\u003c", 6);
    else if (c == '>') out_.append("\\u003e", 6);
    else if (c == '&') out_.append("\\u0026", 6);
    else out_.push_back(c);
  }
}

// path_ gets its segments innermost first as a failure moves outward, so it is read backwards:
// "[2]" then ".Peers" gives "Peers[2]".
std::string Writer::message() const {
  std::string where;
  for (auto it = path_.rbegin(); it != path_.rend(); ++it) where += *it;
  if (!where.empty() && where[0] == '.') where.erase(0, 1);
  return where.empty() ? what_ : "field " + where + ": " + what_;
}

namespace detail {

// Record tables call this once for each key and escape mode.
std::string QuotedKey(std::string_view key, bool htmlEscape) {
  std::string out = "\"";
  escapeInto(out, key, htmlEscape);
  out.push_back('"');
  return out;
}

}  // namespace detail

// Tree never records a failure, since non-finite numbers become null, so the writer's state is not
// checked.
std::string Dump(const Value& v, std::string_view indent, bool htmlEscape) {
  std::string out;
  Writer w(out, {.htmlEscape = htmlEscape}, indent);
  w.Tree(v);
  return out;
}

// Goes through Codec<Value>, so the depth limit and the error messages are the same as for
// records.
Result<Value> Parse(std::string_view text) {
  Value v;
  if (auto s = Unmarshal(text, v); !s) return s.error();
  return v;
}

}  // namespace qn::json
