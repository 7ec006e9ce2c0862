// The encoding is what peers and stored files rely on: the texts below were written by the
// encoder as it stood before it wrote JSON text directly (through a tree and the JSON
// library's dump), and every later encoder must give the same bytes.
#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/models/config.h"
#include "internal/models/device.h"
#include "internal/util/json/codec.h"

namespace qn::models {
namespace {

// Every kind of text the escaping treats apart: quotes and backslashes, control characters,
// the characters escaped for HTML, the line and paragraph separators, characters of two, three
// and four bytes, and broken UTF-8 (a lone continuation byte, a sequence cut by an ASCII
// character, a surrogate, an overlong form, a byte never used, a sequence cut by the end).
const std::vector<std::string> kTexts = {
    "plain",
    "",
    "quote \" backslash \\ slash /",
    std::string("ctl \x01\x02\x1f bs\b ff\f nl\n cr\r tab\t del\x7f nul") + std::string(1, '\0') + "end",
    "<script>&amp;</script>",
    "line\xe2\x80\xa8para\xe2\x80\xa9" "end",
    "caf\xc3\xa9 \xe4\xb8\xad \xf0\x9f\x98\x80",
    "lone \x80 continuation",
    "cut \xe2\x82" "A by ascii",
    "surrogate \xed\xa0\x80 x",
    "overlong \xc0\xaf x",
    "never \xf5\x80 x",
    "cut at the end \xf0\x9f\x98",
    "bad then sep \xff\xe2\x80\xa8",
};

// Derives a fixed identifier from one byte: byte i is b*17 + i*29 wrapped to 8 bits, so id(1)
// starts 17, 46. Because 17 is odd, different b give different first bytes and therefore different
// identifiers.
Uuid id(std::uint8_t b) {
  std::array<std::uint8_t, 16> bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(b * 17 + i * 29);
  return Uuid(bytes);
}

// Spreads values across the configuration's fields: extremes of the integer types, texts from
// kTexts, present but empty sub-records, and peer and policy lists that mix full, absent and
// default entries.
ClientConfig variedConfig() {
  ClientConfig c;
  c.Enabled = true;
  c.Hostname = kTexts[2];
  c.IpAddress = "100.64.0.1";
  c.ListenPort = 65535;
  c.PortFixated = true;
  // Negative and minimum values check that signed fields are written with their sign and full
  // range.
  c.Netmask = -1;
  c.MTU = std::numeric_limits<std::int64_t>::min();
  c.DNS = kTexts[3];
  c.Security = ClientSecurityConfig{.UserLogoutAggressivity = 3,
                                    .ClientAutologinAggressivity = std::numeric_limits<std::int64_t>::max()};
  c.Network = ClientNetworkConfig{};  // present, every field empty: "{}"
  for (std::size_t i = 0; i < kTexts.size(); ++i) {
    PeerConfig p;
    p.Id = id(static_cast<std::uint8_t>(i));
    p.IsAsset = i % 3 == 0;
    p.Hostname = kTexts[i];
    p.PubKey = i % 4 == 1 ? "" : "AgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgI=";
    p.AllowedIps = "100.64.0." + std::to_string(i + 2) + (i % 5 == 0 ? ",10." + std::to_string(i) + ".0.0/24" : "");
    p.Endpoint = i % 2 ? "192.0.2." + std::to_string(i) : "";
    // The largest port is 13 * 4099 = 53287, still inside 16 bits.
    p.Port = static_cast<std::uint16_t>(i * 4099);
    p.NatType = static_cast<NatType>(i * 37);
    p.Updated = i % 2 == 0;
    c.Peers.emplace_back(p);
    // An absent peer stands right after the fifth, so with the one added below the list holds 16
    // entries.
    if (i == 4) c.Peers.emplace_back(std::nullopt);
  }
  c.Peers.emplace_back(PeerConfig{});  // only its identifier
  PolicyConfig full;
  full.Id = id(200);
  // A nil identifier among real ones.
  full.PeerIDs = {id(1), id(2), Uuid()};
  full.LocalServices = {{.PortRange = "80", .Protocol = "tcp"}, {.PortRange = "", .Protocol = kTexts[4]}};
  full.SubnetServices = {{.LocalService = {.PortRange = "1000:2000", .Protocol = "udp"}, .Network = "10.1.0.0/16", .NoNat = true},
                         {.LocalService = {}, .Network = "", .NoNat = false}};
  full.ExternalServices = {{.LocalService = {.PortRange = "443", .Protocol = "all"},
                            .ExternalIP = "203.0.113.9",
                            .IPAddress = "10.2.0.5",
                            .Hostname = kTexts[6]}};
  // A full policy, an absent one and a default one, in that order.
  c.Policies = {full, std::nullopt, PolicyConfig{}};
  c.Hosts = {{.DNSNames = {"a.example", kTexts[5]}, .IpAddress = "100.64.0.9"}, {.DNSNames = {}, .IpAddress = ""}};
  c.DNSProvider = DNSProviderConfig{.Network = "100.64.0.0/10", .Hosts = {{.DNSNames = {"z"}, .IpAddress = "1.2.3.4"}}};
  c.Logging = ClientLoggingConfig{.LogLevel = LogLevel::Trace, .SendErrors = true, .SendErrorURI = kTexts[4]};
  c.ServerControl = ServerControlConfig{};
  c.Updated = false;
  c.ReportTracking = true;
  return c;
}

// Every text in every place the configuration has for one.
ClientConfig textsConfig() {
  // Each text lands in Hostname, PubKey and AllowedIps of some peer, shifted by one and by two, so
  // peer 13 pairs the last text with the first two.
  ClientConfig c;
  for (std::size_t i = 0; i < kTexts.size(); ++i) {
    PeerConfig p;
    p.Hostname = kTexts[i];
    p.PubKey = kTexts[(i + 1) % kTexts.size()];
    p.AllowedIps = kTexts[(i + 2) % kTexts.size()];
    c.Peers.emplace_back(p);
  }
  // One host carries every text as a DNS name.
  c.Hosts = {{.DNSNames = kTexts, .IpAddress = kTexts.back()}};
  return c;
}

ClientInfo variedReport() {
  ClientInfo r;
  r.ConditionRelevantClientInfo.Country = "NL";
  r.ConditionRelevantClientInfo.OS = "windows";
  r.ConditionRelevantClientInfo.PublicIP = "hidden by the report's own";
  conditions::WindowsSecurityProduct product;
  product.Type = "antivirus";
  product.Name = kTexts[6];
  product.State = 397568;
  // Whole seconds plus 120000000 nanoseconds, a fraction of 0.12 s.
  product.Timestamp = Time::FromUnix(1700000000, 120000000);
  auto& w = r.ConditionRelevantClientInfo.WindowsClientInfo;
  w.WindowsSecurityProducts = {product, std::nullopt};
  w.WindowsSecurityProviderHealth = conditions::WindowsSecurityProviderHealth{};
  w.WindowsSecurityProviderHealth->Firewall = "good";
  // A negative span of about 1234.57 seconds.
  w.WindowsSecurityProviderHealth->LastDuration = std::chrono::nanoseconds(-1234567890123);
  w.WindowsDomainInformation = conditions::WindowsDomainInformation{};
  r.ClientID = id(7);
  r.Hostname.Name = kTexts[7];
  r.PublicIP = "198.51.100.4";
  r.V4IPs = "10.0.0.2;192.168.1.10;";
  r.V6IPs = ";";
  r.Port = 51820;
  r.NatType = 3;
  r.Latitude = 52.3676;
  r.Longitude = -4.9041e-7;
  r.Version = "1.065.0";
  r.Uptime = std::numeric_limits<std::uint32_t>::max();
  r.WindowsServerInfo = WindowsServerInfo{.ClientID = id(8), .TenantID = id(9), .DNS = {.State = "running"}};
  return r;
}

// The numbers a float field can hold, in the forms the library writes them.
struct Floats {
  std::vector<double> Doubles;
  // 0.1f is a float whose value as a double is not exactly 0.1.
  float Single = 0.1f;
  static constexpr auto JsonFields() {
    return std::tuple{json::F("doubles", &Floats::Doubles), json::F("single", &Floats::Single)};
  }
};

// The kinds that appear in records of other packages: times, spans, bytes, addresses, maps.
struct Kinds {
  Time Zero;
  // Five nanoseconds past a whole second.
  Time When = Time::FromUnix(1234567890, 5);
  // One second before the Unix epoch.
  Time Whole = Time::FromUnix(-1, 0);
  // 90 seconds.
  std::chrono::nanoseconds Span{90'000'000'000};
  // Raw holds the edge bytes; Empty is present but empty, while Absent is not there at all.
  Bytes Raw = {0, 1, 2, 0xfe, 0xff};
  Bytes Empty;
  std::optional<Bytes> Absent;
  ip::Addr None;
  std::vector<ip::Addr> Addrs;
  std::map<std::string, std::int32_t> ByName;
  std::map<Uuid, std::vector<std::string>> ById;
  std::map<std::string, ClientLoggingConfig> Empty2;
  json::Value Any;
  static constexpr auto JsonFields() {
    using json::F;
    using json::kOmitEmpty;
    // The "omitted" key reads Empty again, this time with kOmitEmpty.
    return std::tuple{F("zero", &Kinds::Zero),     F("when", &Kinds::When),         F("whole", &Kinds::Whole),
                      F("span", &Kinds::Span),     F("raw", &Kinds::Raw),           F("empty", &Kinds::Empty),
                      F("absent", &Kinds::Absent), F("none", &Kinds::None),         F("addrs", &Kinds::Addrs),
                      F("by_name", &Kinds::ByName), F("by_id", &Kinds::ById),       F("empty2", &Kinds::Empty2),
                      F("any", &Kinds::Any),        F("omitted", &Kinds::Empty, kOmitEmpty)};
  }
};

Kinds variedKinds() {
  Kinds k;
  // Plain IPv4, an IPv4-mapped IPv6, IPv6 with and without a zone, and the two unspecified
  // addresses.
  for (const char* a : {"192.0.2.1", "::ffff:10.0.0.1", "2001:db8::5", "fe80::1%eth0", "::", "0.0.0.0"}) {
    k.Addrs.push_back(*ip::Addr::Parse(a));
  }
  // std::map keeps these sorted by key, whatever order they are listed in.
  k.ByName = {{"b", -2}, {"a", 1}, {kTexts[4], 0}, {kTexts[9], 3}};
  // A nil identifier key with an empty list.
  k.ById = {{id(3), {"x", kTexts[5]}}, {Uuid(), {}}};
  k.Any = json::Value::object();
  k.Any["list"] = json::Value::array({1, -2, 3.5, true, nullptr, "s<", json::Value::object(), json::Value::array()});
  k.Any["nested"] = {{"deep", {{"deeper", json::Value::array({json::Value::object({{"k", "v"}})})}}}};
  k.Any[kTexts[3]] = kTexts[12];
  // The extremes of the unsigned and signed 64-bit ranges.
  k.Any["big"] = std::numeric_limits<std::uint64_t>::max();
  k.Any["small"] = std::numeric_limits<std::int64_t>::min();
  return k;
}

// A record whose field keys themselves need escaping.
struct OddKeys {
  int A = 1;
  int B = 2;
  static constexpr auto JsonFields() {
    return std::tuple{json::F("a<b>&\"c\"", &OddKeys::A), json::F("tab\tkey", &OddKeys::B)};
  }
};

struct Case {
  std::string name;
  std::string text;
};

// Encodes each value four ways: compact, compact with HTML escaping off, indented with a tab, and
// indented by two spaces with secrets masked. A failed encode stores "error: " and its message, so
// failures are compared like any other text.
template <class T>
void add(std::vector<Case>& out, const std::string& name, const T& value) {
  auto compact = json::Marshal(value);
  auto plain = json::Marshal(value, {.htmlEscape = false});
  auto tab = json::MarshalIndent(value, "\t");
  auto masked = json::MarshalIndent(value, "  ", {.maskSecrets = true, .htmlEscape = true});
  out.push_back({name + " compact", compact.ok() ? *compact : "error: " + compact.error().message()});
  out.push_back({name + " compact without HTML escapes", plain.ok() ? *plain : "error: " + plain.error().message()});
  out.push_back({name + " indented with a tab", tab.ok() ? *tab : "error: " + tab.error().message()});
  out.push_back({name + " indented and masked", masked.ok() ? *masked : "error: " + masked.error().message()});
}

// Builds the cases in a fixed order; their names are the keys the test looks up.
std::vector<Case> encodings() {
  std::vector<Case> out;
  add(out, "configuration", variedConfig());
  add(out, "texts", textsConfig());
  add(out, "empty configuration", ClientConfig{});
  add(out, "device report", variedReport());
  add(out, "basic configuration", BasicClientConfig{.TenantID = id(4), .AuthSecret = "s3cr3t<", .Enabled = true, .Port = 1});
  add(out, "basic configuration without secret", BasicClientConfig{});
  add(out, "certificate", ClientCertificate{.ClientID = id(5), .Certificate = "-----BEGIN-----\nAAA\n", .Key = "k",
                                            .Expiration = Time::FromUnix(4102444800, 999999999)});
  Floats floats;
  floats.Doubles = {0.0, -0.0, 1.0, -1.5, 0.1, 1e21, 1e-7, 123456789012345678.0, 5e-324,
                    std::numeric_limits<double>::max(), std::numeric_limits<double>::lowest(), 2.5e-5, 100.0};
  add(out, "floats", floats);
  add(out, "kinds", variedKinds());
  add(out, "odd keys", OddKeys{});
  add(out, "list of records", std::vector<std::optional<HostConfig>>{HostConfig{}, std::nullopt});
  add(out, "top-level text", kTexts);
  add(out, "empty list", std::vector<int>{});
  // Failures name the field where they happened.
  add(out, "level without a name",
      ClientConfig{.Logging = ClientLoggingConfig{.LogLevel = static_cast<LogLevel>(9)}});
  // A NaN longitude in an otherwise valid report.
  auto nan = variedReport();
  nan.Longitude = std::nan("");
  add(out, "not a number", nan);
  Floats inf;
  inf.Doubles = {1, 2, std::numeric_limits<double>::infinity()};
  add(out, "infinity in a list", inf);
  // Each tree's name is its compact dump with ASCII escapes, where invalid UTF-8 is replaced
  // instead of throwing; the texts come from json::Dump, once with no indent and once with a tab.
  for (const auto& v : {json::Value(), json::Value(kTexts[8]), variedKinds().Any, json::Value::array()}) {
    out.push_back({"tree " + v.dump(-1, ' ', true, json::Value::error_handler_t::replace), json::Dump(v, "", true)});
    out.push_back({"tree indented " + v.dump(-1, ' ', true, json::Value::error_handler_t::replace),
                   json::Dump(v, "\t", false)});
  }
  return out;
}

// The texts the encoder wrote before (see the top of this file).
const std::map<std::string, std::string>& before() {
  // Built once, on first use, from the included entries.
  static const std::map<std::string, std::string> golden = {
#include "internal/models/encoding_golden.inc"
  };
  return golden;
}

TEST(EncodingTest, GivesTheBytesItGaveBefore) {
  auto cases = encodings();
  // As long as case names are distinct, the size check keeps the stored texts from holding entries
  // that no case produces.
  ASSERT_EQ(cases.size(), before().size());
  for (const auto& c : cases) {
    // Names the failing case in each message.
    SCOPED_TRACE(c.name);
    auto it = before().find(c.name);
    ASSERT_NE(it, before().end());
    EXPECT_EQ(c.text, it->second);
  }
}

}  // namespace
}  // namespace qn::models
