// The JSON rules every record follows. A record lists its fields once:
//
//   struct PeerConfig {
//     Uuid Id; bool IsAsset = false; ...
//     static constexpr auto JsonFields() {
//       return std::tuple{json::F("Id", &PeerConfig::Id), json::F("IsAsset", &PeerConfig::IsAsset, json::kOmitEmpty)};
//     }
//   };
//
// Writing: fields in declaration order under their keys; kOmitEmpty leaves out false, 0, "",
// empty lists and maps and absent records (identifiers and times are never empty); embedded
// records (json::Embed) contribute their fields in place, hidden by an outer field of the same
// key. Reading: exact key first, else the key ignoring letter case; unknown keys ignored; null
// leaves a field unchanged; a wrong JSON kind or a number outside the field's width fails.
//
// Neither direction builds a tree: writing puts the text of each field straight into the
// output, and the parser's events go straight into the records through the same field tables;
// objects and arrays nest at most kMaxDepth deep. Types with a JSON form of their own
// specialise json::Codec<T> (Write, Read, and IsEmpty where it applies), or give one field a
// form of its own with json::Using<SomeCodec>.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/ip/addr.h"
#include "internal/util/errors/error.h"
#include "internal/util/types/base64.h"
#include "internal/util/types/time.h"
#include "internal/util/types/uuid.h"

namespace qn::json {

using Value = nlohmann::ordered_json;

// Objects and arrays nested deeper than this fail to decode.
inline constexpr int kMaxDepth = 64;

enum FieldFlags : unsigned {
  kAlways = 0,
  kOmitEmpty = 1u << 0,
  kSecret = 1u << 1,  // masked when encoding for a log line
};

struct EncodeOptions {
  bool maskSecrets = false;
  bool htmlEscape = true;  // "<", ">", "&" as \u003c, \u003e, \u0026
};

// Writes JSON text straight into a string, byte for byte as nlohmann::json's dump with
// invalid UTF-8 replaced by U+FFFD (and, with htmlEscape, "<", ">", "&", U+2028 and U+2029
// escaped as \u003c, \u003e, \u0026, \u2028, \u2029), compact or indented as its
// indented dump with the given indent in place of two blanks. It carries the first failure
// with the path of the field where it happened.
class Writer {
 public:
  // An empty indent writes compact text.
  Writer(std::string& out, EncodeOptions opts, std::string_view indent = {})
      : out_(out), opts_(opts), indent_(indent) {}
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  const EncodeOptions& options() const { return opts_; }
  std::string& out() { return out_; }

  void Null() { out_.append("null", 4); }
  void Bool(bool b) { b ? out_.append("true", 4) : out_.append("false", 5); }
  void Int(std::int64_t n);
  void Uint(std::uint64_t n);
  // A finite number (callers fail on the others).
  void Float(double d);
  // A quoted and escaped text.
  void String(std::string_view s);
  // A quoted text that needs no escaping (times, identifiers, base64).
  void Plain(std::string_view s) {
    out_.push_back('"');
    out_.append(s);
    out_.push_back('"');
  }
  void UuidText(const Uuid& u);
  void Base64(const std::uint8_t* data, std::size_t size);
  // Any JSON value kept as a tree.
  void Tree(const Value& v);

  // Containers: Begin, then Member or Element before each part (first starts true), then End
  // with the same flag.
  void BeginObject() { open('{'); }
  void BeginArray() { open('['); }
  void Element(bool& first) { separate(first); }
  // A member whose key is escaped here.
  void Member(bool& first, std::string_view key) {
    separate(first);
    String(key);
    colon();
  }
  // A member whose key text is quoted and escaped already (the record tables hold it so).
  void QuotedMember(bool& first, std::string_view quotedKey) {
    separate(first);
    out_.append(quotedKey);
    colon();
  }
  // A member keyed by an identifier's text.
  void UuidMember(bool& first, const Uuid& key) {
    separate(first);
    UuidText(key);
    colon();
  }
  void EndObject(bool first) { close('}', first); }
  void EndArray(bool first) { close(']', first); }

  // what: a description without any input text; the first failure stands.
  void Fail(std::string what) {
    if (failed_) return;
    failed_ = true;
    what_ = std::move(what);
  }
  bool failed() const { return failed_; }
  // Called by each level that a failure passes on its way out: ".key" or "[index]".
  void Within(std::string segment) { path_.push_back(std::move(segment)); }
  std::string message() const;

 private:
  void open(char c) {
    out_.push_back(c);
    ++depth_;
  }
  void separate(bool& first) {
    if (!first) out_.push_back(',');
    first = false;
    newline();
  }
  void colon() {
    out_.push_back(':');
    if (!indent_.empty()) out_.push_back(' ');
  }
  void close(char c, bool first) {
    --depth_;
    if (!first) newline();
    out_.push_back(c);
  }
  void newline() {
    if (indent_.empty()) return;
    out_.push_back('\n');
    for (int i = 0; i < depth_; ++i) out_.append(indent_);
  }
  void fallback(const Value& v);

  std::string& out_;
  EncodeOptions opts_;
  std::string_view indent_;
  int depth_ = 0;
  bool failed_ = false;
  std::string what_;
  std::vector<std::string> path_;  // innermost first
};

// ---- reading ----

enum class TokenKind : std::uint8_t { kNull, kBool, kInteger, kUnsigned, kFloat, kString, kObject, kArray };

// One value as the reader meets it: a scalar whole, an object or an array at its start.
struct Token {
  TokenKind kind = TokenKind::kNull;
  bool boolean = false;
  std::int64_t integer = 0;         // kInteger: a negative whole number
  std::uint64_t unsignedValue = 0;  // kUnsigned
  double number = 0;                // kFloat
  const std::string* text = nullptr;  // kString; valid during the call only

  bool IsContainer() const { return kind == TokenKind::kObject || kind == TokenKind::kArray; }
  // "null", "object", "array", "string", "bool", "integer" or "number".
  std::string_view KindName() const;
};

class Reader;

struct Frame;
// How the parts of one open object or array reach their target. key is called for each
// member's key (objects), value for each member's value or array element as it begins, end
// when the container closes; key and end may be null.
struct FrameOps {
  void (*key)(Frame&, const std::string& key, Reader&);
  void (*value)(Frame&, const Token&, Reader&);
  void (*end)(Frame&, Reader&);
  bool isList;  // errors name the element's index
};

struct Frame {
  const FrameOps* ops = nullptr;
  void* target = nullptr;
  void* slot = nullptr;                   // what the current member is read into
  const void* field = nullptr;            // a record's field being read
  const std::string* fieldKey = nullptr;  // its key, for errors
  std::size_t index = 0;                  // a list's element being read
  std::string key;                        // a free-form object's member key
};

// Takes the parser's events for one document and hands them to the codecs. A codec's Read
// gets a value's first token: a scalar is read at once, a container is opened with Push (or
// passed over with Skip) and its parts arrive through the frame's operations.
class Reader {
 public:
  using RootRead = void (*)(const Token&, void*, Reader&);
  Reader(RootRead root, void* target) : root_(root), rootTarget_(target) {}
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  void Push(const FrameOps* ops, void* target);
  // Passes over a value: a scalar vanishes, a container is read to its end and dropped.
  void Skip(const Token& t);
  // what: a description without any input text; the first failure stands.
  void Fail(std::string what);
  // The text of a string token, or a failure "cannot decode <kind> into <into>".
  const std::string* Text(const Token& t, std::string_view into);

  bool failed() const { return failed_; }
  const std::string& message() const { return message_; }

  // The parser's events (nlohmann's SAX interface).
  bool null();
  bool boolean(bool v);
  bool number_integer(std::int64_t v);
  bool number_unsigned(std::uint64_t v);
  bool number_float(double v, const std::string&);
  bool string(std::string& v);
  bool binary(Value::binary_t&);
  bool start_object(std::size_t);
  bool key(std::string& k);
  bool end_object();
  bool start_array(std::size_t);
  bool end_array();
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&);

 private:
  bool dispatch(const Token& t);
  bool close();
  std::string path() const;

  RootRead root_;
  void* rootTarget_;
  std::array<Frame, kMaxDepth> frames_;
  int depth_ = 0;
  int skipping_ = 0;  // containers open inside a value that is passed over
  bool failed_ = false;
  std::string message_;
};

template <class T, class Enable = void>
struct Codec;  // static void Write(const T&, Writer&); static void Read(const Token&, T&, Reader&);
               // static bool IsEmpty(const T&);

// ---- field descriptors ----

// Names the codec of one field in place of its type's own: F(key, member, flags, Using<X>{}).
template <class CodecT>
struct Using {};

template <class C, class M, class CodecT = Codec<M>>
struct FieldDesc {
  const char* key;
  M C::*member;
  unsigned flags;
};
template <class C, class E>
struct EmbedDesc {
  E C::*member;
};

template <class C, class M>
constexpr FieldDesc<C, M> F(const char* key, M C::*member, unsigned flags = kAlways) {
  return {key, member, flags};
}
template <class C, class M, class CodecT>
constexpr FieldDesc<C, M, CodecT> F(const char* key, M C::*member, unsigned flags, Using<CodecT>) {
  return {key, member, flags};
}
template <class C, class E>
constexpr EmbedDesc<C, E> Embed(E C::*member) {
  return {member};
}

template <class T>
concept Record = requires { T::JsonFields(); };

// ---- emptiness ----

template <class T, class CodecT = Codec<T>>
bool IsEmptyValue(const T& v) {
  if constexpr (requires { CodecT::IsEmpty(v); }) {
    return CodecT::IsEmpty(v);
  } else {
    return false;
  }
}

// ---- the flattened field table of a record ----

template <class C>
struct FieldEntry {
  std::string key;
  unsigned flags = 0;
  int depth = 0;
  std::function<void(const C&, Writer&)> write;
  std::function<void(const Token&, C&, Reader&)> read;
  std::function<bool(const C&)> isEmpty;
  // The key as written, quoted and escaped, with and without the HTML escapes.
  std::string quoted, quotedNoHtml;
  // The visible entries with the same key, this one included, when there are several: the
  // key stands where the first written one stands and carries the value of the last.
  std::vector<std::size_t> sameKey;
};

namespace detail {
// The key as Writer::String writes it.
std::string QuotedKey(std::string_view key, bool htmlEscape);
}  // namespace detail

template <class C>
const std::vector<FieldEntry<C>>& FieldTable();

namespace detail {

inline bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

template <class C>
void collect(std::vector<FieldEntry<C>>& out, int depth);

template <class C, class M, class CodecT>
void addField(std::vector<FieldEntry<C>>& out, const FieldDesc<C, M, CodecT>& f, int depth) {
  FieldEntry<C> e;
  e.key = f.key;
  e.flags = f.flags;
  e.depth = depth;
  auto m = f.member;
  e.write = [m](const C& c, Writer& w) { CodecT::Write(c.*m, w); };
  e.read = [m](const Token& t, C& c, Reader& r) { CodecT::Read(t, c.*m, r); };
  e.isEmpty = [m](const C& c) { return IsEmptyValue<M, CodecT>(c.*m); };
  out.push_back(std::move(e));
}

template <class C, class E>
void addField(std::vector<FieldEntry<C>>& out, const EmbedDesc<C, E>& f, int depth) {
  std::vector<FieldEntry<E>> inner;
  collect<E>(inner, depth + 1);
  auto m = f.member;
  for (auto& ie : inner) {
    FieldEntry<C> e;
    e.key = ie.key;
    e.flags = ie.flags;
    e.depth = ie.depth;
    e.write = [m, fn = ie.write](const C& c, Writer& w) { fn(c.*m, w); };
    e.read = [m, fn = ie.read](const Token& t, C& c, Reader& r) { fn(t, c.*m, r); };
    e.isEmpty = [m, fn = ie.isEmpty](const C& c) { return fn(c.*m); };
    out.push_back(std::move(e));
  }
}

template <class C>
void collect(std::vector<FieldEntry<C>>& out, int depth) {
  std::apply([&](const auto&... f) { (addField(out, f, depth), ...); }, C::JsonFields());
}

}  // namespace detail

template <class C>
const std::vector<FieldEntry<C>>& FieldTable() {
  static const std::vector<FieldEntry<C>> table = [] {
    std::vector<FieldEntry<C>> all;
    detail::collect<C>(all, 0);
    // A key seen at a shallower depth hides the same key deeper down.
    std::vector<FieldEntry<C>> visible;
    for (auto& e : all) {
      bool hidden = false;
      for (auto& o : all) {
        if (&o != &e && o.key == e.key && o.depth < e.depth) hidden = true;
      }
      if (!hidden) visible.push_back(e);
    }
    for (std::size_t i = 0; i < visible.size(); ++i) {
      auto& e = visible[i];
      e.quoted = detail::QuotedKey(e.key, true);
      e.quotedNoHtml = detail::QuotedKey(e.key, false);
      for (std::size_t j = 0; j < visible.size(); ++j) {
        if (visible[j].key == e.key) e.sameKey.push_back(j);
      }
      if (e.sameKey.size() == 1) e.sameKey.clear();
    }
    return visible;
  }();
  return table;
}

// The field a key reads into: the exact key first, else the key ignoring letter case.
template <class C>
const FieldEntry<C>* FindField(const std::string& key) {
  const auto& table = FieldTable<C>();
  for (const auto& e : table) {
    if (e.key == key) return &e;
  }
  for (const auto& e : table) {
    if (detail::iequals(e.key, key)) return &e;
  }
  return nullptr;
}

namespace detail {

template <class C>
bool omitted(const FieldEntry<C>& e, const C& c) {
  return (e.flags & kOmitEmpty) && e.isEmpty(c);
}

template <class C>
void writeValue(const FieldEntry<C>& e, const C& c, Writer& w) {
  if ((e.flags & kSecret) && w.options().maskSecrets) return w.Plain(e.isEmpty(c) ? "" : "***");
  e.write(c, w);
}

}  // namespace detail

// Writes the record's visible fields as members of the open object.
template <class C>
void WriteFields(const C& c, Writer& w, bool& first) {
  const auto& table = FieldTable<C>();
  for (const auto& e : table) {
    if (detail::omitted(e, c)) continue;
    const FieldEntry<C>* value = &e;
    if (!e.sameKey.empty()) {
      bool earlier = false;
      for (std::size_t j : e.sameKey) {
        if (&table[j] == &e) break;
        earlier = earlier || !detail::omitted(table[j], c);
      }
      if (earlier) continue;  // written in the place of the first
      for (std::size_t j : e.sameKey) {
        if (!detail::omitted(table[j], c)) value = &table[j];
      }
    }
    w.QuotedMember(first, w.options().htmlEscape ? e.quoted : e.quotedNoHtml);
    detail::writeValue(*value, c, w);
    if (w.failed()) return w.Within("." + e.key);
  }
}

// The members of an object read into a record's fields; unknown members are passed over.
template <class C>
struct RecordFields {
  static void key(Frame& f, const std::string& k, Reader&) {
    const FieldEntry<C>* e = FindField<C>(k);
    f.field = e;
    f.fieldKey = e ? &e->key : nullptr;
  }
  static void value(Frame& f, const Token& t, Reader& r) {
    const auto* e = static_cast<const FieldEntry<C>*>(f.field);
    if (e == nullptr) return r.Skip(t);
    if (t.kind == TokenKind::kNull) return;
    e->read(t, *static_cast<C*>(f.target), r);
  }
  static constexpr FrameOps kOps{&key, &value, nullptr, false};
};

// ---- codecs of the basic kinds ----

template <class C>
struct RecordCodec {
  static void Write(const C& c, Writer& w) {
    bool first = true;
    w.BeginObject();
    WriteFields(c, w, first);
    if (w.failed()) return;
    w.EndObject(first);
  }
  static void Read(const Token& t, C& c, Reader& r) {
    if (t.kind != TokenKind::kObject) {
      return r.Fail("cannot decode " + std::string(t.KindName()) + " into an object");
    }
    r.Push(&RecordFields<C>::kOps, &c);
  }
};

template <class C>
struct Codec<C, std::enable_if_t<Record<C>>> : RecordCodec<C> {};

template <>
struct Codec<bool> {
  static void Write(bool b, Writer& w) { w.Bool(b); }
  static void Read(const Token& t, bool& b, Reader& r) {
    if (t.kind != TokenKind::kBool) return r.Fail("cannot decode " + std::string(t.KindName()) + " into bool");
    b = t.boolean;
  }
  static bool IsEmpty(bool b) { return !b; }
};

template <class T>
struct Codec<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static void Write(T n, Writer& w) {
    if constexpr (std::is_signed_v<T>) {
      w.Int(n);
    } else {
      w.Uint(n);
    }
  }
  static void Read(const Token& t, T& n, Reader& r) {
    if (t.kind == TokenKind::kUnsigned) {
      if (t.unsignedValue > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return outOfRange(r);
      n = static_cast<T>(t.unsignedValue);
      return;
    }
    if (t.kind == TokenKind::kInteger) {  // written with a minus sign, "-0" included
      if constexpr (std::is_unsigned_v<T>) {
        if (t.integer < 0) return r.Fail("negative number for an unsigned integer");
        n = 0;
      } else {
        if (t.integer < static_cast<std::int64_t>(std::numeric_limits<T>::min())) return outOfRange(r);
        n = static_cast<T>(t.integer);
      }
      return;
    }
    r.Fail("cannot decode " + std::string(t.KindName()) + " into an integer");
  }
  static bool IsEmpty(T n) { return n == 0; }

 private:
  static void outOfRange(Reader& r) {
    r.Fail("number out of range of a " + std::to_string(sizeof(T) * 8) + "-bit integer");
  }
};

// Enumerations travel as their number unless they specialise Codec.
template <class T>
struct Codec<T, std::enable_if_t<std::is_enum_v<T>>> {
  using U = std::underlying_type_t<T>;
  static void Write(T e, Writer& w) { Codec<U>::Write(static_cast<U>(e), w); }
  static void Read(const Token& t, T& e, Reader& r) {
    U u{};
    Codec<U>::Read(t, u, r);
    if (!r.failed()) e = static_cast<T>(u);
  }
  static bool IsEmpty(T e) { return static_cast<U>(e) == 0; }
};

template <class T>
struct Codec<T, std::enable_if_t<std::is_floating_point_v<T>>> {
  static void Write(T d, Writer& w) {
    if (d != d || d == std::numeric_limits<T>::infinity() || d == -std::numeric_limits<T>::infinity()) {
      return w.Fail("unsupported value: a floating-point number that is not finite");
    }
    w.Float(static_cast<double>(d));
  }
  static void Read(const Token& t, T& d, Reader& r) {
    switch (t.kind) {
      case TokenKind::kFloat: d = static_cast<T>(t.number); return;
      case TokenKind::kInteger: d = static_cast<T>(t.integer); return;
      case TokenKind::kUnsigned: d = static_cast<T>(t.unsignedValue); return;
      default: r.Fail("cannot decode " + std::string(t.KindName()) + " into a number");
    }
  }
  static bool IsEmpty(T d) { return d == 0; }
};

template <>
struct Codec<std::string> {
  static void Write(const std::string& s, Writer& w) { w.String(s); }
  static void Read(const Token& t, std::string& s, Reader& r) {
    if (const std::string* text = r.Text(t, "a text")) s = *text;
  }
  static bool IsEmpty(const std::string& s) { return s.empty(); }
};

// Byte lists: standard base64 with padding.
template <>
struct Codec<Bytes> {
  static void Write(const Bytes& b, Writer& w) { w.Base64(b.data(), b.size()); }
  static void Read(const Token& t, Bytes& b, Reader& r);
  static bool IsEmpty(const Bytes& b) { return b.empty(); }
};

template <>
struct Codec<Uuid> {
  static void Write(const Uuid& u, Writer& w) { w.UuidText(u); }
  static void Read(const Token& t, Uuid& u, Reader& r);
  // Identifiers are always written, even where marked omit-when-empty.
  static bool IsEmpty(const Uuid&) { return false; }
};

template <>
struct Codec<Time> {
  static void Write(const Time& t, Writer& w) {
    w.out().push_back('"');
    t.AppendRfc3339(w.out());
    w.out().push_back('"');
  }
  static void Read(const Token& t, Time& out, Reader& r);
  static bool IsEmpty(const Time&) { return false; }
};

// Spans of time: an integer count of nanoseconds.
template <>
struct Codec<std::chrono::nanoseconds> {
  static void Write(std::chrono::nanoseconds d, Writer& w) { w.Int(static_cast<std::int64_t>(d.count())); }
  static void Read(const Token& t, std::chrono::nanoseconds& d, Reader& r) {
    std::int64_t n = 0;
    Codec<std::int64_t>::Read(t, n, r);
    if (!r.failed()) d = std::chrono::nanoseconds(n);
  }
  static bool IsEmpty(std::chrono::nanoseconds d) { return d.count() == 0; }
};

template <>
struct Codec<ip::Addr> {
  static void Write(const ip::Addr& a, Writer& w) { w.String(a.String()); }
  static void Read(const Token& t, ip::Addr& a, Reader& r);
  static bool IsEmpty(const ip::Addr& a) { return !a.IsValid(); }
};

// Any JSON value, kept as a tree.
template <>
struct Codec<Value> {
  static void Write(const Value& v, Writer& w) { w.Tree(v); }
  static void Read(const Token& t, Value& v, Reader& r);
  static bool IsEmpty(const Value& v) { return v.is_null(); }
};

// An absent record: null when written; on reading, null leaves it as it is.
template <class T>
struct Codec<std::optional<T>> {
  static void Write(const std::optional<T>& o, Writer& w) {
    if (!o) return w.Null();
    Codec<T>::Write(*o, w);
  }
  static void Read(const Token& t, std::optional<T>& o, Reader& r) {
    if (t.kind == TokenKind::kNull) return;
    if (!o) o.emplace();
    Codec<T>::Read(t, *o, r);
  }
  static bool IsEmpty(const std::optional<T>& o) { return !o.has_value(); }
};

template <class T>
struct Codec<std::vector<T>, std::enable_if_t<!std::is_same_v<T, std::uint8_t>>> {
  static void Write(const std::vector<T>& list, Writer& w) {
    bool first = true;
    w.BeginArray();
    for (std::size_t i = 0; i < list.size(); ++i) {
      w.Element(first);
      Codec<T>::Write(list[i], w);
      if (w.failed()) return w.Within("[" + std::to_string(i) + "]");
    }
    w.EndArray(first);
  }
  // The list read replaces the field's list; a null element gives an absent entry (or the
  // zero value for plain elements).
  static void Read(const Token& t, std::vector<T>& list, Reader& r) {
    if (t.kind != TokenKind::kArray) {
      return r.Fail("cannot decode " + std::string(t.KindName()) + " into a list");
    }
    list.clear();
    r.Push(&kOps, &list);
  }
  static bool IsEmpty(const std::vector<T>& list) { return list.empty(); }

 private:
  static void element(Frame& f, const Token& t, Reader& r) {
    auto& list = *static_cast<std::vector<T>*>(f.target);
    f.index = list.size();
    list.emplace_back();
    if (t.kind != TokenKind::kNull) Codec<T>::Read(t, list.back(), r);
  }
  static constexpr FrameOps kOps{nullptr, &element, nullptr, true};
};

template <class K>
struct MapKey;
template <>
struct MapKey<std::string> {
  static void Write(bool& first, const std::string& k, Writer& w) { w.Member(first, k); }
  static std::optional<std::string> Parse(const std::string& s) { return s; }
};
template <>
struct MapKey<Uuid> {
  static void Write(bool& first, const Uuid& k, Writer& w) { w.UuidMember(first, k); }
  static std::optional<Uuid> Parse(const std::string& s) { return Uuid::Parse(s); }
};

template <class K, class T>
struct Codec<std::map<K, T>> {
  static void Write(const std::map<K, T>& m, Writer& w) {
    bool first = true;
    w.BeginObject();
    for (const auto& [k, val] : m) {
      MapKey<K>::Write(first, k, w);
      Codec<T>::Write(val, w);
      if (w.failed()) return;
    }
    w.EndObject(first);
  }
  // Members are added to the map; null gives the zero value.
  static void Read(const Token& t, std::map<K, T>& m, Reader& r) {
    if (t.kind != TokenKind::kObject) {
      return r.Fail("cannot decode " + std::string(t.KindName()) + " into a map");
    }
    r.Push(&kOps, &m);
  }
  static bool IsEmpty(const std::map<K, T>& m) { return m.empty(); }

 private:
  static void key(Frame& f, const std::string& text, Reader& r) {
    auto k = MapKey<K>::Parse(text);
    if (!k) return r.Fail("invalid map key");
    T& slot = (*static_cast<std::map<K, T>*>(f.target))[*k];
    slot = T{};
    f.slot = &slot;
  }
  static void value(Frame& f, const Token& t, Reader& r) {
    if (t.kind != TokenKind::kNull) Codec<T>::Read(t, *static_cast<T*>(f.slot), r);
  }
  static constexpr FrameOps kOps{&key, &value, nullptr, false};
};

// ---- entry points ----

// Text of a value: compact when indent is empty. Invalid UTF-8 in texts becomes U+FFFD.
std::string Dump(const Value& v, std::string_view indent, bool htmlEscape);

template <class T>
Result<std::string> MarshalIndent(const T& value, std::string_view indent, EncodeOptions opts = {}) {
  std::string out;
  Writer w(out, opts, indent);
  Codec<T>::Write(value, w);
  if (w.failed()) return Error("json: " + w.message(), ErrorKind::kInvalidArgument);
  return out;
}

template <class T>
Result<std::string> Marshal(const T& value, EncodeOptions opts = {}) {
  return MarshalIndent(value, "", opts);
}

namespace detail {
// Runs the parser over text into the reader; errors name the byte offset or the field only.
Status Run(std::string_view text, Reader& reader);
}  // namespace detail

// One JSON value into out; trailing bytes other than white space fail. A top-level null
// leaves an optional absent and fails for anything else.
template <class T>
Status Unmarshal(std::string_view text, T& out) {
  Reader reader([](const Token& t, void* target, Reader& r) { Codec<T>::Read(t, *static_cast<T*>(target), r); },
                &out);
  return detail::Run(text, reader);
}

// One JSON value as a tree.
Result<Value> Parse(std::string_view text);

}  // namespace qn::json
