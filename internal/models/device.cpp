/*
 * Validates host names against a label pattern and a fixed reserved list, reporting either failure
 * as a bad-request error, and turns "address/prefix" text into an address with its masked network.
 * Address lists are held as one text with ";" after each address. The split, join and JSON forms
 * agree on the pieces: one trailing ";" is dropped and empty pieces are skipped. The DNSName codec
 * validates on read, while PlainHostnameForm copies the text unchecked.
 */
#include "internal/models/device.h"

#include <array>

#include <re2/re2.h>

#include "internal/api/domain_error.h"

namespace qn::models {
namespace {

constexpr std::array<std::string_view, 14> kReservedHostnames = {
    "localhost",   "broadcasthost", "localhost.localdomain", "localhost4",   "localhost4.localdomain4",
    "localhost6",  "localhost6.localdomain6", "ip6-localhost", "ip6-loopback", "ip6-localnet",
    "ip6-mcastprefix", "ip6-allnodes", "ip6-allrouters",     "ip6-allhosts"};

// Compiled once, on the first call. It accepts dot-separated labels of letters, digits and hyphens
// with no hyphen at either end of a label, so "a-b.c" matches while "-a", "a..b" and a trailing
// dot fail; there is no length limit.
const RE2& hostnamePattern() {
  static const RE2 re(
      R"(^(([a-zA-Z0-9]|[a-zA-Z0-9][a-zA-Z0-9\-]*[a-zA-Z0-9])\.)*([A-Za-z0-9]|[A-Za-z0-9][A-Za-z0-9\-]*[A-Za-z0-9])$)");
  return re;
}

}  // namespace

bool IsReservedHostname(std::string_view name) {
  for (auto r : kReservedHostnames) {
    if (r == name) return true;
  }
  return false;
}

// The pattern is checked first; every reserved name also fits the pattern, so those names still
// reach the second check.
Status ValidateDNSName(std::string_view name) {
  if (!RE2::FullMatch(name, hostnamePattern())) {
    return api::ErrBadRequest().WithMessage(fmt::format("not a valid dns name: '{}'", name)).ToError();
  }
  if (IsReservedHostname(name)) {
    return api::ErrBadRequest().WithMessage(fmt::format("reserved host name: '{}'", name)).ToError();
  }
  return Ok();
}

Address TranslateAddress(std::string_view cidr) {
  auto p = ip::Prefix::Parse(cidr);
  if (!p) return {};
  Address a;
  a.IP = p->addr;
  auto net = p->Masked();
  std::string mask = ip::MaskBytes(net.bits, net.addr.BitLen());
  a.Network = IPNet{net.addr, Bytes(mask.begin(), mask.end())};
  return a;
}

// "a;;b;" gives ["a","b"], and ";" gives an empty list.
std::vector<std::string> SplitAddressList(std::string_view text) {
  if (!text.empty() && text.back() == ';') text.remove_suffix(1);
  std::vector<std::string> out;
  while (!text.empty()) {
    auto pos = text.find(';');
    auto piece = text.substr(0, pos);
    if (!piece.empty()) out.emplace_back(piece);
    if (pos == std::string_view::npos) break;
    text.remove_prefix(pos + 1);
  }
  return out;
}

// An empty list gives ";", so Join(Split(";")) returns ";".
std::string JoinAddressList(const std::vector<std::string>& list) {
  std::string out;
  for (const auto& a : list) out += a + ";";
  return out.empty() ? ";" : out;
}

namespace {

// A null element adds only ";"; a non-text element returns before anything is appended or counted.
void addressElement(json::Frame& f, const json::Token& t, json::Reader& r) {
  auto& text = *static_cast<std::string*>(f.target);
  if (t.kind != json::TokenKind::kNull) {
    const std::string* piece = r.Text(t, "a text");
    if (piece == nullptr) return;
    text += *piece;
  }
  text += ';';
  ++f.index;
}

void addressListEnd(json::Frame& f, json::Reader&) {
  auto& text = *static_cast<std::string*>(f.target);
  if (text.empty()) text = ";";
}

constexpr json::FrameOps kAddressList{nullptr, &addressElement, &addressListEnd, true};

}  // namespace

void AddressListForm::Write(const std::string& text, json::Writer& w) {
  // The pieces of SplitAddressList, without making them.
  std::string_view rest = text;
  if (!rest.empty() && rest.back() == ';') rest.remove_suffix(1);
  bool first = true;
  w.BeginArray();
  while (!rest.empty()) {
    auto pos = rest.find(';');
    auto piece = rest.substr(0, pos);
    if (!piece.empty()) {
      w.Element(first);
      w.String(piece);
    }
    if (pos == std::string_view::npos) break;
    rest.remove_prefix(pos + 1);
  }
  w.EndArray(first);
}

// Null is not an array and fails here too; text is cleared so the pushed frame's elements append
// to nothing.
void AddressListForm::Read(const json::Token& t, std::string& text, json::Reader& r) {
  if (t.kind != json::TokenKind::kArray) {
    return r.Fail("cannot decode " + std::string(t.KindName()) + " into a list");
  }
  text.clear();
  r.Push(&kAddressList, &text);
}

void PlainHostnameForm::Read(const json::Token& t, DNSName& n, json::Reader& r) {
  if (const std::string* name = r.Text(t, "a text")) n.Name = *name;
}

}  // namespace qn::models

namespace qn::json {

void Codec<models::DNSName>::Read(const Token& t, models::DNSName& n, Reader& r) {
  const std::string* name = r.Text(t, "a text");
  if (name == nullptr) return;
  if (auto st = models::ValidateDNSName(*name); !st) return r.Fail(st.error().message());
  n.Name = *name;
}

}  // namespace qn::json
