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

std::string JoinAddressList(const std::vector<std::string>& list) {
  std::string out;
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += ';';
    out += list[i];
  }
  return out + ";";
}

}  // namespace qn::models

namespace qn::json {

void Codec<models::DNSName>::Decode(const Value& v, models::DNSName& n, Context& ctx) {
  std::string name;
  Codec<std::string>::Decode(v, name, ctx);
  if (ctx.failed()) return;
  if (auto st = models::ValidateDNSName(name); !st) return ctx.Fail(st.error().message());
  n.Name = std::move(name);
}

void Codec<models::ClientInfo>::Encode(const models::ClientInfo& c, Value& v, Context& ctx) {
  v = Value::object();
  Value list = Value::array();
  for (auto& a : models::SplitAddressList(c.V4IPs)) list.push_back(std::move(a));
  v["v4_ips"] = std::move(list);
  list = Value::array();
  for (auto& a : models::SplitAddressList(c.V6IPs)) list.push_back(std::move(a));
  v["v6_ips"] = std::move(list);
  EncodeFields(c, v, ctx);
}

void Codec<models::ClientInfo>::Decode(const Value& v, models::ClientInfo& c, Context& ctx) {
  if (!v.is_object()) {
    return ctx.Fail("cannot decode " + std::string(KindName(v)) + " into an object");
  }
  // The address lists and the host name have a form of their own; every other key goes
  // through the field table.
  const Value* v4 = nullptr;
  const Value* v6 = nullptr;
  const Value* host = nullptr;
  Value rest = Value::object();
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (detail::iequals(it.key(), "v4_ips")) {
      v4 = &it.value();
    } else if (detail::iequals(it.key(), "v6_ips")) {
      v6 = &it.value();
    } else if (detail::iequals(it.key(), "hostname")) {
      host = &it.value();
    } else {
      rest[it.key()] = it.value();
    }
  }
  DecodeFields(rest, c, ctx);
  if (ctx.failed()) return;

  auto readList = [&](const Value* in, const char* key, std::string& out) {
    std::vector<std::string> list;
    if (in && !in->is_null()) {
      ctx.Push(std::string(".") + key);
      Codec<std::vector<std::string>>::Decode(*in, list, ctx);
      ctx.Pop();
      if (ctx.failed()) return;
    }
    out = models::JoinAddressList(list);
  };
  readList(v4, "v4_ips", c.V4IPs);
  if (ctx.failed()) return;
  readList(v6, "v6_ips", c.V6IPs);
  if (ctx.failed()) return;

  std::string name;
  if (host && !host->is_null()) {
    ctx.Push(".hostname");
    Codec<std::string>::Decode(*host, name, ctx);
    ctx.Pop();
    if (ctx.failed()) return;
  }
  c.Hostname.Name = std::move(name);
}

}  // namespace qn::json
