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
// Reading never builds a tree: the parser's events go straight into the records through the
// same field tables, and objects and arrays nest at most kMaxDepth deep. Types with a JSON
// form of their own specialise json::Codec<T> (Encode, Read, and IsEmpty where it applies), or
// give one field a form of its own with json::Using<SomeCodec>.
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

// Carries the first encoding failure with the path of the field where it happened.
class Context {
 public:
  explicit Context(EncodeOptions opts = {}) : opts_(opts) {}
  const EncodeOptions& options() const { return opts_; }
  bool failed() const { return failed_; }
  // what: a description without any input text.
  void Fail(std::string what) {
    if (failed_) return;
    failed_ = true;
    std::string where;
    for (const auto& p : path_) where += p;
    if (!where.empty() && where[0] == '.') where.erase(0, 1);
    message_ = where.empty() ? std::move(what) : "field " + where + ": " + what;
  }
  const std::string& message() const { return message_; }
  void Push(std::string p) { path_.push_back(std::move(p)); }
  void Pop() { path_.pop_back(); }

 private:
  EncodeOptions opts_;
  bool failed_ = false;
  std::string message_;
  std::vector<std::string> path_;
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
struct Codec;  // static void Encode(const T&, Value&, Context&); static void Read(const Token&, T&, Reader&);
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
  std::function<void(const C&, Value&, Context&)> encode;
  std::function<void(const Token&, C&, Reader&)> read;
  std::function<bool(const C&)> isEmpty;
};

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
  e.encode = [m](const C& c, Value& v, Context& ctx) { CodecT::Encode(c.*m, v, ctx); };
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
    e.encode = [m, fn = ie.encode](const C& c, Value& v, Context& ctx) { fn(c.*m, v, ctx); };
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

// Writes the record's visible fields into the object out (which must be an object).
template <class C>
void EncodeFields(const C& c, Value& out, Context& ctx) {
  const auto& table = FieldTable<C>();
  // Room for every field at once: the object's storage never copies its members to grow.
  out.get_ref<Value::object_t&>().reserve(out.size() + table.size());
  for (const auto& e : table) {
    if ((e.flags & kOmitEmpty) && e.isEmpty(c)) continue;
    if ((e.flags & kSecret) && ctx.options().maskSecrets) {
      out[e.key] = e.isEmpty(c) ? Value("") : Value("***");
      continue;
    }
    Value v;
    ctx.Push("." + e.key);
    e.encode(c, v, ctx);
    ctx.Pop();
    if (ctx.failed()) return;
    out[e.key] = std::move(v);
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
  static void Encode(const C& c, Value& v, Context& ctx) {
    v = Value::object();
    EncodeFields(c, v, ctx);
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
  static void Encode(bool b, Value& v, Context&) { v = b; }
  static void Read(const Token& t, bool& b, Reader& r) {
    if (t.kind != TokenKind::kBool) return r.Fail("cannot decode " + std::string(t.KindName()) + " into bool");
    b = t.boolean;
  }
  static bool IsEmpty(bool b) { return !b; }
};

template <class T>
struct Codec<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static void Encode(T n, Value& v, Context&) { v = n; }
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
  static void Encode(T e, Value& v, Context& ctx) { Codec<U>::Encode(static_cast<U>(e), v, ctx); }
  static void Read(const Token& t, T& e, Reader& r) {
    U u{};
    Codec<U>::Read(t, u, r);
    if (!r.failed()) e = static_cast<T>(u);
  }
  static bool IsEmpty(T e) { return static_cast<U>(e) == 0; }
};

template <class T>
struct Codec<T, std::enable_if_t<std::is_floating_point_v<T>>> {
  static void Encode(T d, Value& v, Context& ctx) {
    if (d != d || d == std::numeric_limits<T>::infinity() || d == -std::numeric_limits<T>::infinity()) {
      return ctx.Fail("unsupported value: a floating-point number that is not finite");
    }
    v = d;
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
  static void Encode(const std::string& s, Value& v, Context&) { v = s; }
  static void Read(const Token& t, std::string& s, Reader& r) {
    if (const std::string* text = r.Text(t, "a text")) s = *text;
  }
  static bool IsEmpty(const std::string& s) { return s.empty(); }
};

// Byte lists: standard base64 with padding.
template <>
struct Codec<Bytes> {
  static void Encode(const Bytes& b, Value& v, Context&) { v = Base64Encode(b); }
  static void Read(const Token& t, Bytes& b, Reader& r);
  static bool IsEmpty(const Bytes& b) { return b.empty(); }
};

template <>
struct Codec<Uuid> {
  static void Encode(const Uuid& u, Value& v, Context&) { v = u.String(); }
  static void Read(const Token& t, Uuid& u, Reader& r);
  // Identifiers are always written, even where marked omit-when-empty.
  static bool IsEmpty(const Uuid&) { return false; }
};

template <>
struct Codec<Time> {
  static void Encode(const Time& t, Value& v, Context&) { v = t.Rfc3339(); }
  static void Read(const Token& t, Time& out, Reader& r);
  static bool IsEmpty(const Time&) { return false; }
};

// Spans of time: an integer count of nanoseconds.
template <>
struct Codec<std::chrono::nanoseconds> {
  static void Encode(std::chrono::nanoseconds d, Value& v, Context&) { v = static_cast<std::int64_t>(d.count()); }
  static void Read(const Token& t, std::chrono::nanoseconds& d, Reader& r) {
    std::int64_t n = 0;
    Codec<std::int64_t>::Read(t, n, r);
    if (!r.failed()) d = std::chrono::nanoseconds(n);
  }
  static bool IsEmpty(std::chrono::nanoseconds d) { return d.count() == 0; }
};

template <>
struct Codec<ip::Addr> {
  static void Encode(const ip::Addr& a, Value& v, Context&) { v = a.String(); }
  static void Read(const Token& t, ip::Addr& a, Reader& r);
  static bool IsEmpty(const ip::Addr& a) { return !a.IsValid(); }
};

// Any JSON value, kept as a tree.
template <>
struct Codec<Value> {
  static void Encode(const Value& in, Value& v, Context&) { v = in; }
  static void Read(const Token& t, Value& v, Reader& r);
  static bool IsEmpty(const Value& v) { return v.is_null(); }
};

// An absent record: null when written; on reading, null leaves it as it is.
template <class T>
struct Codec<std::optional<T>> {
  static void Encode(const std::optional<T>& o, Value& v, Context& ctx) {
    if (!o) {
      v = nullptr;
      return;
    }
    Codec<T>::Encode(*o, v, ctx);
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
  static void Encode(const std::vector<T>& list, Value& v, Context& ctx) {
    v = Value::array();
    v.get_ref<Value::array_t&>().reserve(list.size());
    for (std::size_t i = 0; i < list.size(); ++i) {
      Value e;
      ctx.Push("[" + std::to_string(i) + "]");
      Codec<T>::Encode(list[i], e, ctx);
      ctx.Pop();
      if (ctx.failed()) return;
      v.push_back(std::move(e));
    }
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
  static std::string Text(const std::string& k) { return k; }
  static std::optional<std::string> Parse(const std::string& s) { return s; }
};
template <>
struct MapKey<Uuid> {
  static std::string Text(const Uuid& k) { return k.String(); }
  static std::optional<Uuid> Parse(const std::string& s) { return Uuid::Parse(s); }
};

template <class K, class T>
struct Codec<std::map<K, T>> {
  static void Encode(const std::map<K, T>& m, Value& v, Context& ctx) {
    v = Value::object();
    v.get_ref<Value::object_t&>().reserve(m.size());
    for (const auto& [k, val] : m) {
      Value e;
      Codec<T>::Encode(val, e, ctx);
      if (ctx.failed()) return;
      v[MapKey<K>::Text(k)] = std::move(e);
    }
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

template <class T>
Result<Value> ToValue(const T& value, EncodeOptions opts = {}) {
  Context ctx(opts);
  Value v;
  Codec<T>::Encode(value, v, ctx);
  if (ctx.failed()) return Error("json: " + ctx.message(), ErrorKind::kInvalidArgument);
  return v;
}

// Text of a value: compact when indent is empty. Invalid UTF-8 in texts becomes U+FFFD.
std::string Dump(const Value& v, std::string_view indent, bool htmlEscape);

template <class T>
Result<std::string> Marshal(const T& value, EncodeOptions opts = {}) {
  auto v = ToValue(value, opts);
  if (!v) return v.error();
  return Dump(*v, "", opts.htmlEscape);
}

template <class T>
Result<std::string> MarshalIndent(const T& value, std::string_view indent, EncodeOptions opts = {}) {
  auto v = ToValue(value, opts);
  if (!v) return v.error();
  return Dump(*v, indent, opts.htmlEscape);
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
