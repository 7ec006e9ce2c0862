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
// Types with a JSON form of their own specialise json::Codec<T>.
#pragma once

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

enum FieldFlags : unsigned {
  kAlways = 0,
  kOmitEmpty = 1u << 0,
  kSecret = 1u << 1,  // masked when encoding for a log line
};

struct EncodeOptions {
  bool maskSecrets = false;
  bool htmlEscape = true;  // "<", ">", "&" as \u003c, \u003e, \u0026
};

// Carries the first failure with the path of the field where it happened.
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

std::string_view KindName(const Value& v);

template <class T, class Enable = void>
struct Codec;  // static void Encode(const T&, Value&, Context&); static void Decode(const Value&, T&, Context&);
               // static bool IsEmpty(const T&);

// ---- field descriptors ----

template <class C, class M>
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
template <class C, class E>
constexpr EmbedDesc<C, E> Embed(E C::*member) {
  return {member};
}

template <class T>
concept Record = requires { T::JsonFields(); };

// ---- emptiness ----

template <class T>
bool IsEmptyValue(const T& v) {
  if constexpr (requires { Codec<T>::IsEmpty(v); }) {
    return Codec<T>::IsEmpty(v);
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
  std::function<void(const Value&, C&, Context&)> decode;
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

template <class C, class M>
void addField(std::vector<FieldEntry<C>>& out, const FieldDesc<C, M>& f, int depth) {
  FieldEntry<C> e;
  e.key = f.key;
  e.flags = f.flags;
  e.depth = depth;
  auto m = f.member;
  e.encode = [m](const C& c, Value& v, Context& ctx) { Codec<M>::Encode(c.*m, v, ctx); };
  e.decode = [m](const Value& v, C& c, Context& ctx) { Codec<M>::Decode(v, c.*m, ctx); };
  e.isEmpty = [m](const C& c) { return IsEmptyValue(c.*m); };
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
    e.decode = [m, fn = ie.decode](const Value& v, C& c, Context& ctx) { fn(v, c.*m, ctx); };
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

// Writes the record's visible fields into the object out (which must be an object).
template <class C>
void EncodeFields(const C& c, Value& out, Context& ctx) {
  for (const auto& e : FieldTable<C>()) {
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

template <class C>
void DecodeFields(const Value& in, C& c, Context& ctx) {
  if (!in.is_object()) {
    ctx.Fail(std::string("cannot decode ") + std::string(KindName(in)) + " into an object");
    return;
  }
  const auto& table = FieldTable<C>();
  for (auto it = in.begin(); it != in.end(); ++it) {
    const FieldEntry<C>* target = nullptr;
    for (const auto& e : table) {
      if (e.key == it.key()) {
        target = &e;
        break;
      }
    }
    if (!target) {
      for (const auto& e : table) {
        if (detail::iequals(e.key, it.key())) {
          target = &e;
          break;
        }
      }
    }
    if (!target || it.value().is_null()) continue;
    ctx.Push("." + target->key);
    target->decode(it.value(), c, ctx);
    ctx.Pop();
    if (ctx.failed()) return;
  }
}

// ---- codecs of the basic kinds ----

template <class C>
struct Codec<C, std::enable_if_t<Record<C>>> {
  static void Encode(const C& c, Value& v, Context& ctx) {
    v = Value::object();
    EncodeFields(c, v, ctx);
  }
  static void Decode(const Value& v, C& c, Context& ctx) { DecodeFields(v, c, ctx); }
};

template <>
struct Codec<bool> {
  static void Encode(bool b, Value& v, Context&) { v = b; }
  static void Decode(const Value& v, bool& b, Context& ctx) {
    if (!v.is_boolean()) return ctx.Fail("cannot decode " + std::string(KindName(v)) + " into bool");
    b = v.get<bool>();
  }
  static bool IsEmpty(bool b) { return !b; }
};

template <class T>
struct Codec<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static void Encode(T n, Value& v, Context&) { v = n; }
  static void Decode(const Value& v, T& n, Context& ctx) {
    if (v.is_number_unsigned()) {
      auto u = v.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
        return ctx.Fail("number out of range of a " + std::to_string(sizeof(T) * 8) + "-bit integer");
      }
      n = static_cast<T>(u);
      return;
    }
    if (v.is_number_integer()) {
      auto s = v.get<std::int64_t>();
      if constexpr (std::is_unsigned_v<T>) {
        if (s < 0) return ctx.Fail("negative number for an unsigned integer");
        if (static_cast<std::uint64_t>(s) > std::numeric_limits<T>::max()) {
          return ctx.Fail("number out of range of a " + std::to_string(sizeof(T) * 8) + "-bit integer");
        }
      } else {
        if (s < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
            s > static_cast<std::int64_t>(std::numeric_limits<T>::max())) {
          return ctx.Fail("number out of range of a " + std::to_string(sizeof(T) * 8) + "-bit integer");
        }
      }
      n = static_cast<T>(s);
      return;
    }
    ctx.Fail("cannot decode " + std::string(KindName(v)) + " into an integer");
  }
  static bool IsEmpty(T n) { return n == 0; }
};

// Enumerations travel as their number unless they specialise Codec.
template <class T>
struct Codec<T, std::enable_if_t<std::is_enum_v<T>>> {
  using U = std::underlying_type_t<T>;
  static void Encode(T e, Value& v, Context& ctx) { Codec<U>::Encode(static_cast<U>(e), v, ctx); }
  static void Decode(const Value& v, T& e, Context& ctx) {
    U u{};
    Codec<U>::Decode(v, u, ctx);
    if (!ctx.failed()) e = static_cast<T>(u);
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
  static void Decode(const Value& v, T& d, Context& ctx) {
    if (!v.is_number()) return ctx.Fail("cannot decode " + std::string(KindName(v)) + " into a number");
    d = v.get<T>();
  }
  static bool IsEmpty(T d) { return d == 0; }
};

template <>
struct Codec<std::string> {
  static void Encode(const std::string& s, Value& v, Context&) { v = s; }
  static void Decode(const Value& v, std::string& s, Context& ctx) {
    if (!v.is_string()) return ctx.Fail("cannot decode " + std::string(KindName(v)) + " into a text");
    s = v.get<std::string>();
  }
  static bool IsEmpty(const std::string& s) { return s.empty(); }
};

// Byte lists: standard base64 with padding.
template <>
struct Codec<Bytes> {
  static void Encode(const Bytes& b, Value& v, Context&) { v = Base64Encode(b); }
  static void Decode(const Value& v, Bytes& b, Context& ctx) {
    if (!v.is_string()) return ctx.Fail("cannot decode " + std::string(KindName(v)) + " into bytes");
    auto d = Base64Decode(v.get_ref<const std::string&>());
    if (!d) return ctx.Fail("illegal base64 data");
    b = std::move(*d);
  }
  static bool IsEmpty(const Bytes& b) { return b.empty(); }
};

template <>
struct Codec<Uuid> {
  static void Encode(const Uuid& u, Value& v, Context&) { v = u.String(); }
  static void Decode(const Value& v, Uuid& u, Context& ctx);
  // Identifiers are always written, even where marked omit-when-empty.
  static bool IsEmpty(const Uuid&) { return false; }
};

template <>
struct Codec<Time> {
  static void Encode(const Time& t, Value& v, Context&) { v = t.Rfc3339(); }
  static void Decode(const Value& v, Time& t, Context& ctx);
  static bool IsEmpty(const Time&) { return false; }
};

// Spans of time: an integer count of nanoseconds.
template <>
struct Codec<std::chrono::nanoseconds> {
  static void Encode(std::chrono::nanoseconds d, Value& v, Context&) { v = static_cast<std::int64_t>(d.count()); }
  static void Decode(const Value& v, std::chrono::nanoseconds& d, Context& ctx) {
    std::int64_t n = 0;
    Codec<std::int64_t>::Decode(v, n, ctx);
    if (!ctx.failed()) d = std::chrono::nanoseconds(n);
  }
  static bool IsEmpty(std::chrono::nanoseconds d) { return d.count() == 0; }
};

template <>
struct Codec<ip::Addr> {
  static void Encode(const ip::Addr& a, Value& v, Context&) { v = a.String(); }
  static void Decode(const Value& v, ip::Addr& a, Context& ctx);
  static bool IsEmpty(const ip::Addr& a) { return !a.IsValid(); }
};

template <>
struct Codec<Value> {
  static void Encode(const Value& in, Value& v, Context&) { v = in; }
  static void Decode(const Value& in, Value& v, Context&) { v = in; }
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
  static void Decode(const Value& v, std::optional<T>& o, Context& ctx) {
    if (v.is_null()) return;
    if (!o) o.emplace();
    Codec<T>::Decode(v, *o, ctx);
  }
  static bool IsEmpty(const std::optional<T>& o) { return !o.has_value(); }
};

template <class T>
struct Codec<std::vector<T>, std::enable_if_t<!std::is_same_v<T, std::uint8_t>>> {
  static void Encode(const std::vector<T>& list, Value& v, Context& ctx) {
    v = Value::array();
    for (std::size_t i = 0; i < list.size(); ++i) {
      Value e;
      ctx.Push("[" + std::to_string(i) + "]");
      Codec<T>::Encode(list[i], e, ctx);
      ctx.Pop();
      if (ctx.failed()) return;
      v.push_back(std::move(e));
    }
  }
  // A null element gives an absent entry (or the zero value for plain elements).
  static void Decode(const Value& v, std::vector<T>& list, Context& ctx) {
    if (!v.is_array()) return ctx.Fail("cannot decode " + std::string(KindName(v)) + " into a list");
    std::vector<T> out;
    out.reserve(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) {
      T e{};
      if (!v[i].is_null()) {
        ctx.Push("[" + std::to_string(i) + "]");
        Codec<T>::Decode(v[i], e, ctx);
        ctx.Pop();
        if (ctx.failed()) return;
      }
      out.push_back(std::move(e));
    }
    list = std::move(out);
  }
  static bool IsEmpty(const std::vector<T>& list) { return list.empty(); }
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
    for (const auto& [k, val] : m) {
      Value e;
      Codec<T>::Encode(val, e, ctx);
      if (ctx.failed()) return;
      v[MapKey<K>::Text(k)] = std::move(e);
    }
  }
  static void Decode(const Value& v, std::map<K, T>& m, Context& ctx) {
    if (!v.is_object()) return ctx.Fail("cannot decode " + std::string(KindName(v)) + " into a map");
    for (auto it = v.begin(); it != v.end(); ++it) {
      auto k = MapKey<K>::Parse(it.key());
      if (!k) return ctx.Fail("invalid map key");
      T e{};
      if (!it.value().is_null()) {
        Codec<T>::Decode(it.value(), e, ctx);
        if (ctx.failed()) return;
      }
      m[*k] = std::move(e);
    }
  }
  static bool IsEmpty(const std::map<K, T>& m) { return m.empty(); }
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

template <class T>
Status FromValue(const Value& v, T& out) {
  Context ctx;
  Codec<T>::Decode(v, out, ctx);
  if (ctx.failed()) return Error("json: " + ctx.message(), ErrorKind::kDecode);
  return Ok();
}

// Text of a value: compact when indent is empty. Invalid UTF-8 in texts becomes U+FFFD.
std::string Dump(const Value& v, std::string_view indent, bool htmlEscape);
// One JSON value; trailing bytes other than white space fail. Errors name the byte offset only.
Result<Value> Parse(std::string_view text);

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

template <class T>
Status Unmarshal(std::string_view text, T& out) {
  auto v = Parse(text);
  if (!v) return v.error();
  return FromValue(*v, out);
}

}  // namespace qn::json
