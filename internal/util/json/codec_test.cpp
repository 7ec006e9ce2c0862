/*
 * Tests the JSON codec in both directions, plus the free-form Value tree and Uuid text parsing.
 * Records describe themselves through a static JsonFields tuple of F entries (key, member, flags)
 * and Embed entries, and the tuple order sets the key order on output. Encoding tests cover
 * omit-when-empty, hiding, secret masking, HTML escaping, invalid UTF-8 and indentation. Decoding
 * tests cover key matching, nulls, error messages that name a field path without echoing input,
 * and the nesting bound. Each test builds its own records, so no state is shared between them.
 */
#include "internal/util/json/codec.h"

#include <gtest/gtest.h>

#include "tests/support/nested_json.h"

namespace qn::json {
namespace {

struct Service {
  std::string PortRange;
  std::string Protocol;
  static constexpr auto JsonFields() {
    // port_range is dropped from output when empty; protocol is always written, even as "".
    return std::tuple{F("port_range", &Service::PortRange, kOmitEmpty), F("protocol", &Service::Protocol)};
  }
};

struct Inner {
  std::string Country;
  std::string PublicIP;
  static constexpr auto JsonFields() {
    return std::tuple{F("country", &Inner::Country), F("public_ip", &Inner::PublicIP)};
  }
};

// Base is embedded, so its keys are written flat in Sample's own object. Its public_ip sits one
// level deeper than Sample's public_ip, so the outer one wins on both encode and decode.
struct Sample {
  Inner Base;
  Uuid Id;
  bool Enabled = false;
  std::uint16_t Port = 0;
  std::int64_t Netmask = 0;
  std::string Secret;
  std::string PublicIP;
  std::optional<Service> Svc;
  std::vector<std::optional<Service>> Services;
  std::vector<std::string> Names;
  Time When;
  std::map<std::string, int> Counts;
  static constexpr auto JsonFields() {
    return std::tuple{Embed(&Sample::Base),
                      F("id", &Sample::Id, kOmitEmpty),
                      F("Enabled", &Sample::Enabled, kOmitEmpty),
                      F("Port", &Sample::Port),
                      F("Netmask", &Sample::Netmask, kOmitEmpty),
                      F("AuthSecret", &Sample::Secret, kOmitEmpty | kSecret),
                      F("public_ip", &Sample::PublicIP),
                      F("svc", &Sample::Svc, kOmitEmpty),
                      F("services", &Sample::Services, kOmitEmpty),
                      F("names", &Sample::Names),
                      F("when", &Sample::When, kOmitEmpty),
                      F("counts", &Sample::Counts, kOmitEmpty)};
  }
};

TEST(JsonEncodeTest, OrderOmissionHidingAndNeverEmptyKinds) {
  Sample s;
  s.Base.Country = "NL";
  s.Base.PublicIP = "hidden";
  s.PublicIP = "1.2.3.4";
  // Port has no omit flag, so 0 is written. Names is written as [] rather than null even though it
  // is empty.
  auto text = Marshal(s);
  ASSERT_TRUE(text.ok()) << text.error().message();
  // Identifier and time are written although marked omit-when-empty; the embedded
  // "public_ip" is hidden by the outer one; empty omit-when-empty fields are left out.
  EXPECT_EQ(*text,
            R"({"country":"NL","id":"00000000-0000-0000-0000-000000000000","Port":0,"public_ip":"1.2.3.4",)"
            R"("names":[],"when":"0001-01-01T00:00:00Z"})");
}

TEST(JsonEncodeTest, SecretsMaskedOnlyForLogs) {
  Sample s;
  s.Secret = "s3cr3t";
  auto plain = Marshal(s);
  // Masking is an option of the call, not of the record, so the same value gives both texts.
  auto masked = Marshal(s, {.maskSecrets = true});
  ASSERT_TRUE(plain.ok() && masked.ok());
  EXPECT_NE(plain->find("s3cr3t"), std::string::npos);
  EXPECT_EQ(masked->find("s3cr3t"), std::string::npos);
  // The key stays and only the value is replaced, so a log still shows that a secret was set.
  EXPECT_NE(masked->find(R"("AuthSecret":"***")"), std::string::npos);
}

TEST(JsonEncodeTest, EscapesAndInvalidUtf8AndIndent) {
  // A lone 0xff byte is not valid UTF-8. The expected output has it as U+FFFD (ef bf bd), with the
  // text around it kept.
  Service svc{"<a&b>", std::string("bad\xff") + "text"};
  auto compact = Marshal(svc);
  ASSERT_TRUE(compact.ok());
  EXPECT_EQ(*compact, "{\"port_range\":\"\\u003ca\\u0026b\\u003e\",\"protocol\":\"bad\xef\xbf\xbdtext\"}");

  Service plain{"1:2", "tcp"};
  // Each level is indented by the given string, with a space after each colon and newlines after {
  // and before }.
  EXPECT_EQ(*MarshalIndent(plain, "\t"), "{\n\t\"port_range\": \"1:2\",\n\t\"protocol\": \"tcp\"\n}");
  EXPECT_EQ(*MarshalIndent(plain, "  "), "{\n  \"port_range\": \"1:2\",\n  \"protocol\": \"tcp\"\n}");
}

TEST(JsonEncodeTest, NonFiniteNumberFailsWithFieldPath) {
  struct Pt {
    double Lat = 0;
    static constexpr auto JsonFields() { return std::tuple{F("latitude", &Pt::Lat)}; }
  } p{std::numeric_limits<double>::quiet_NaN()};
  auto r = Marshal(p);
  ASSERT_FALSE(r.ok());
  // The message names the JSON key "latitude", not the member Lat.
  EXPECT_NE(r.error().message().find("latitude"), std::string::npos);
}

// What the writer must give: the library's dump of the tree, then the HTML escapes over its
// text (they only occur inside strings, so a plain pass is exact).
std::string libraryDump(const Value& v, bool htmlEscape) {
  // Indent -1 gives compact text, false leaves non-ASCII bytes unescaped, and replace turns
  // invalid UTF-8 into U+FFFD instead of throwing.
  std::string text = v.dump(-1, ' ', false, Value::error_handler_t::replace);
  if (!htmlEscape) return text;
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '<') out += "\\u003c";
    else if (c == '>') out += "\\u003e";
    else if (c == '&') out += "\\u0026";
    else if (c == '\xe2' && i + 2 < text.size() && text[i + 1] == '\x80' && (text[i + 2] == '\xa8' || text[i + 2] == '\xa9')) {
      out += text[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
      // Skips the two trailing bytes already written as part of the escape.
      i += 2;
    } else out.push_back(c);
  }
  return out;
}

TEST(JsonEncodeTest, TextsEscapeAsTheLibraryDumpsThem) {
  // Bytes that start, continue, break or end characters of every length, and the ASCII
  // characters that are escaped, in random texts (the same ones on every run).
  const std::uint8_t alphabet[] = {'a',  '"',  '\\', '<',  '>',  '&',  '/',  0x00, 0x08, 0x1f, 0x7f, 0x80,
                                   0xbf, 0xc0, 0xc2, 0xc3, 0xa9, 0xe0, 0xe2, 0x80, 0xa8, 0xa9, 0xed, 0xa0,
                                   0xef, 0xbf, 0xbd, 0xf0, 0x9f, 0x98, 0xf4, 0x8f, 0x90, 0xf5, 0xff};
  // A xorshift generator with a fixed nonzero seed gives the same texts on every run; a zero seed
  // would stay zero forever.
  std::uint64_t seed = 0x9e3779b97f4a7c15ull;
  auto next = [&] {
    seed ^= seed << 13;
    seed ^= seed >> 7;
    seed ^= seed << 17;
    return seed;
  };
  for (int n = 0; n < 10000; ++n) {
    // Lengths run from 0 to 13, so the empty string is covered too.
    std::string text(next() % 14, '\0');
    for (auto& c : text) c = static_cast<char>(alphabet[next() % sizeof alphabet]);
    Value tree = Value::object();
    // The same text is both a key and a string value, so key escaping and value escaping are both
    // compared.
    tree[text] = Value::array({text, 1});
    for (bool html : {true, false}) {
      std::string got = Dump(tree, "", html);
      std::string want = libraryDump(tree, html);
      if (got != want) {
        ADD_FAILURE() << "text " << ::testing::PrintToString(text) << (html ? " with" : " without")
                      << " HTML escapes: got " << ::testing::PrintToString(got) << ", want "
                      << ::testing::PrintToString(want);
        // Stops at the first mismatch so one fault does not print thousands of failures.
        return;
      }
    }
  }
}

// Two embedded records at the same depth with the same key: the key stands where the first one
// written stands and carries the value of the last one written, as a map of members keyed by
// the key would have it.
TEST(JsonEncodeTest, SameKeyAtTheSameDepth) {
  struct Left {
    std::string X;
    static constexpr auto JsonFields() { return std::tuple{F("x", &Left::X, kOmitEmpty)}; }
  };
  struct Right {
    std::string X;
    static constexpr auto JsonFields() { return std::tuple{F("x", &Right::X, kOmitEmpty)}; }
  };
  struct Both {
    Left L;
    int Y = 0;
    Right R;
    static constexpr auto JsonFields() { return std::tuple{Embed(&Both::L), F("y", &Both::Y), Embed(&Both::R)}; }
  };
  // In the third case L's x is empty and omitted, so x first appears where R writes it, after y.
  struct Case {
    const char* left;
    const char* right;
    const char* text;
  } cases[] = {
      {"l", "r", R"({"x":"r","y":0})"},
      {"l", "", R"({"x":"l","y":0})"},
      {"", "r", R"({"y":0,"x":"r"})"},
      {"", "", R"({"y":0})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.left) + "/" + c.right);
    Both b;
    b.L.X = c.left;
    b.R.X = c.right;
    auto text = Marshal(b);
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(*text, c.text);
  }
}

TEST(JsonDecodeTest, KeysMatchExactlyThenIgnoringCase) {
  Sample s;
  // ENABLED, port and PUBLIC_IP match only when case is ignored, Country matches the embedded
  // country the same way, and the unknown key x is skipped without error.
  ASSERT_TRUE(Unmarshal(R"({"ENABLED":true,"port":51820,"Country":"DE","PUBLIC_IP":"5.6.7.8","x":1})", s).ok());
  EXPECT_TRUE(s.Enabled);
  EXPECT_EQ(s.Port, 51820);
  EXPECT_EQ(s.Base.Country, "DE");
  EXPECT_EQ(s.PublicIP, "5.6.7.8");  // the outer field, not the hidden one
  EXPECT_EQ(s.Base.PublicIP, "");
}

TEST(JsonDecodeTest, NullLeavesFieldsAndListNullsBecomeAbsent) {
  Sample s;
  s.Port = 7;
  s.Svc = Service{"80", "tcp"};
  // A null on a scalar or on an optional leaves the field as it was (Port stays 7, svc stays set).
  // A null inside a list of optionals becomes an empty element, and a null inside a list of
  // strings becomes "".
  ASSERT_TRUE(Unmarshal(R"({"Port":null,"svc":null,"services":[null,{"protocol":"udp"},null],"names":["a",null]})", s).ok());
  EXPECT_EQ(s.Port, 7);
  ASSERT_TRUE(s.Svc.has_value());
  ASSERT_EQ(s.Services.size(), 3u);
  EXPECT_FALSE(s.Services[0].has_value());
  ASSERT_TRUE(s.Services[1].has_value());
  EXPECT_EQ(s.Services[1]->Protocol, "udp");
  EXPECT_FALSE(s.Services[2].has_value());
  EXPECT_EQ(s.Names, (std::vector<std::string>{"a", ""}));
}

TEST(JsonDecodeTest, FailuresNameFieldButNeverTheInput) {
  struct Case {
    const char* input;
    const char* mentions;
  } cases[] = {
      {R"({"Port":65536})", "field Port"},
      {R"({"Port":-1})", "field Port"},
      {R"({"Port":1.5})", "field Port"},
      {R"({"Port":"80"})", "field Port"},
      {R"({"Netmask":9223372036854775808})", "field Netmask"},
      {R"({"Enabled":"yes"})", "Enabled"},
      {R"({"id":""})", "field id"},
      {R"({"id":"not-a-uuid-zzzz"})", "field id"},
      {R"({"when":"yesterday"})", "field when"},
      {R"({"services":[{"protocol":5}]})", "field services[0].protocol"},
      {R"({"services":{}})", "field services"},
      {R"([1,2])", "object"},
      {R"({"Port":)", "byte"},
      {R"({"Port":1} trailing)", "byte"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    Sample s;
    Status st = Unmarshal(c.input, s);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().kind(), ErrorKind::kDecode);
    EXPECT_NE(st.error().message().find(c.mentions), std::string::npos) << st.error().message();
    // The bad UUID and time texts must not be echoed in the message.
    EXPECT_EQ(st.error().message().find("not-a-uuid"), std::string::npos);
    EXPECT_EQ(st.error().message().find("yesterday"), std::string::npos);
  }
}

TEST(JsonDecodeTest, NestingIsBoundedWhereverItOccurs) {
  using qn::testing::kStackBreakingDepth;
  using qn::testing::NestedArrays;
  using qn::testing::NestedObjects;
  // kMaxDepth counts every open object and array, the record's own object included.
  auto inRecord = [](const std::string& inner) { return R"({"Port":1,"extra":)" + inner + "}"; };
  struct Case {
    const char* name;
    std::string text;
    bool intoValue;  // a free-form tree rather than the Sample record
    bool ok;
  } cases[] = {
      {"arrays at the bound", NestedArrays(kMaxDepth), true, true},
      {"arrays past the bound", NestedArrays(kMaxDepth + 1), true, false},
      {"objects at the bound", NestedObjects(kMaxDepth), true, true},
      {"objects past the bound", NestedObjects(kMaxDepth + 1), true, false},
      {"unknown member at the bound", inRecord(NestedArrays(kMaxDepth - 1)), false, true},
      {"unknown member past the bound", inRecord(NestedArrays(kMaxDepth)), false, false},
      {"unknown member of a list element past the bound",
       R"({"services":[{"protocol":"tcp","extra":)" + NestedArrays(kMaxDepth - 2) + "}]}", false, false},
      {"stack-breaking arrays", NestedArrays(kStackBreakingDepth), true, false},
      {"stack-breaking objects", NestedObjects(kStackBreakingDepth), true, false},
      {"stack-breaking unknown member", inRecord(NestedArrays(kStackBreakingDepth)), false, false},
      {"stack-breaking and unclosed", std::string(kStackBreakingDepth, '['), true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Status st = Ok();
    if (c.intoValue) {
      Value v;
      st = Unmarshal(c.text, v);
    } else {
      Sample s;
      st = Unmarshal(c.text, s);
      if (st.ok()) {
        // Confirms the known field is still decoded while the deep unknown member is skipped.
        EXPECT_EQ(s.Port, 1);
      }
    }
    if (c.ok) {
      EXPECT_TRUE(st.ok()) << st.error().message();
      continue;
    }
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().kind(), ErrorKind::kDecode);
    // The message names 64 literally, so this check holds only while kMaxDepth is 64.
    EXPECT_NE(st.error().message().find("nested deeper than 64 levels"), std::string::npos) << st.error().message();
  }
}

TEST(JsonDecodeTest, FreeFormTreeKeepsOrderAndKinds) {
  auto v = Parse(R"({"b":[1,-2,3.5,"x",true,null],"a":{"c":{}}})");
  ASSERT_TRUE(v.ok()) << v.error().message();
  // Dumping the parsed tree gives the input back, so member order (b before a) and number kinds
  // are kept.
  EXPECT_EQ(Dump(*v, "", false), R"({"b":[1,-2,3.5,"x",true,null],"a":{"c":{}}})");
  EXPECT_FALSE(Parse("").ok());
  // Empty input and a trailing comma are both rejected.
  EXPECT_FALSE(Parse("[1,]").ok());
}

TEST(JsonDecodeTest, UuidTextForms) {
  const char* canonical = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
  const char* forms[] = {
      "6ba7b810-9dad-11d1-80b4-00c04fd430c8",          "6BA7B810-9DAD-11D1-80B4-00C04FD430C8",
      "6ba7b8109dad11d180b400c04fd430c8",              "{6ba7b810-9dad-11d1-80b4-00c04fd430c8}",
      "{6ba7b8109dad11d180b400c04fd430c8}",            "urn:uuid:6ba7b810-9dad-11d1-80b4-00c04fd430c8",
      "URN:UUID:6ba7b8109dad11d180b400c04fd430c8",
  };
  for (const char* f : forms) {
    SCOPED_TRACE(f);
    // Parse accepts either case, with or without hyphens, wrapped in braces, or after a urn:uuid:
    // prefix in any case. String() always gives lowercase hyphenated text.
    auto u = Uuid::Parse(f);
    ASSERT_TRUE(u.has_value());
    EXPECT_EQ(u->String(), canonical);
  }
  const char* bad[] = {"", "6ba7b810-9dad-11d1-80b4-00c04fd430c", "6ba7b810x9dad-11d1-80b4-00c04fd430c8",
                       "{6ba7b810-9dad-11d1-80b4-00c04fd430c8", "6ba7b810-9dad-11d1-80b4-00c04fd430cg",
                       "urn:uuid:", "(6ba7b810-9dad-11d1-80b4-00c04fd430c8)"};
  for (const char* b : bad) {
    SCOPED_TRACE(b);
    // Rejected: a missing digit, a wrong separator, an unmatched brace, a non-hex digit, a bare
    // prefix and parentheses.
    EXPECT_FALSE(Uuid::Parse(b).has_value());
  }
  EXPECT_TRUE(IsCanonicalUuid(canonical));
  // Canonical means lowercase; uppercase text parses but is not canonical.
  EXPECT_FALSE(IsCanonicalUuid("6BA7B810-9DAD-11D1-80B4-00C04FD430C8"));
  Uuid v4 = Uuid::New();
  // In the 8-4-4-4-12 layout, index 14 is the first digit of the third group, which holds the
  // version.
  EXPECT_EQ(v4.String()[14], '4');
  EXPECT_NE(v4, Uuid::New());
}

}  // namespace
}  // namespace qn::json
