// The filter engine model: portable code, the Linux stand-in of the machine's engine and the
// engine of tests on every system.
#include <algorithm>
#include <map>
#include <mutex>
#include <unordered_map>

#include <fmt/format.h>

#include "internal/platform/filtering_platform.h"

namespace qn::platform {

// Each factory fills one field, and the exact-match kind is the default.
FwpCondition FwpCondition::LocalInterface(std::uint64_t luid) {
  return {.field = FwpField::kIpLocalInterface, .value = luid};
}
FwpCondition FwpCondition::Protocol(std::uint8_t protocol) {
  return {.field = FwpField::kIpProtocol, .value = protocol};
}
FwpCondition FwpCondition::LocalPort(std::uint16_t port) { return {.field = FwpField::kIpLocalPort, .value = port}; }
FwpCondition FwpCondition::LocalPortRange(std::uint16_t low, std::uint16_t high) {
  // The low end goes in value and the high end in high; both ends are inclusive when a packet is
  // matched.
  return {.field = FwpField::kIpLocalPort, .match = FwpMatch::kRange, .value = low, .high = high};
}
FwpCondition FwpCondition::RemoteAddress(const ip::Addr& address) {
  // The address is unmapped so that an IPv4-mapped IPv6 address is stored as plain IPv4, which
  // checkCondition requires.
  return {.field = FwpField::kIpRemoteAddress, .address = address.Unmap()};
}

namespace {

// Formats the code as eight hex digits after the text, so code 5 gives "what (0x00000005)", and
// attaches the code as the system error.
Error fwpError(std::uint32_t code, std::string_view what, ErrorKind kind) {
  return Error(fmt::format("{} (0x{:08X})", what, code), kind).WithSysError(static_cast<int>(code));
}

// Every call on a closed session returns this, with kind kClosed.
Error closedSession() {
  return fwpError(kErrInvalidHandle, "The handle is invalid.", ErrorKind::kClosed);
}

// For ranges, 80..443 on the local port passes, while 443..80 gives an invalid range. A range on
// any other field, or a high end above 65535, is a type mismatch.
Status checkCondition(const FwpCondition& c) {
  auto mismatch = [] { return fwpError(kFwpErrTypeMismatch, "The data type is invalid.", ErrorKind::kInvalidArgument); };
  if (c.match == FwpMatch::kRange) {
    if (c.field != FwpField::kIpLocalPort) return mismatch();
    if (c.high > 0xFFFF) return mismatch();
    if (c.value > c.high) {
      return fwpError(kFwpErrInvalidRange, "The range is invalid.", ErrorKind::kInvalidArgument);
    }
  }
  switch (c.field) {
    case FwpField::kIpLocalInterface:
      return Ok();
    case FwpField::kIpProtocol:
      // Protocol must fit in 8 bits and port in 16 bits, because the value field is 64 bits wide.
      return c.value > 0xFF ? Status(mismatch()) : Ok();
    case FwpField::kIpLocalPort:
      return c.value > 0xFFFF ? Status(mismatch()) : Ok();
    case FwpField::kIpRemoteAddress:
      return c.address.Is4() ? Ok() : Status(mismatch());
  }
  // Reached only for a field value outside the enumerators.
  return mismatch();
}

// The interface, protocol and port are widened to 64 bits and compared inclusively for ranges: a
// 1000..2000 range holds for both 1000 and 2000.
bool conditionHolds(const FwpCondition& c, const InboundPacket& p) {
  std::uint64_t v = 0;
  switch (c.field) {
    case FwpField::kIpLocalInterface:
      v = p.interfaceLuid;
      break;
    case FwpField::kIpProtocol:
      v = p.protocol;
      break;
    case FwpField::kIpLocalPort:
      v = p.localPort;
      break;
    case FwpField::kIpRemoteAddress:
      return p.remote.Unmap() == c.address;
  }
  return c.match == FwpMatch::kRange ? (v >= c.value && v <= c.high) : v == c.value;
}

// For example, the conditions port 80, port 443 and protocol 6 match a packet with port 443 and
// protocol 6, but not one with protocol 17. A filter with no conditions matches every packet.
bool filterMatches(const FwpFilter& f, const InboundPacket& p) {
  // Alternatives per field; every field present must hold.
  for (FwpField field : {FwpField::kIpLocalInterface, FwpField::kIpProtocol, FwpField::kIpLocalPort,
                         FwpField::kIpRemoteAddress}) {
    bool present = false, held = false;
    for (const auto& c : f.conditions) {
      if (c.field != field) continue;
      present = true;
      if (conditionHolds(c, p)) {
        held = true;
        break;
      }
    }
    if (present && !held) return false;
  }
  return true;
}

// enable_shared_from_this lets each session hold the engine alive. One mutex guards all the maps
// and counters.
class EngineModel : public FilterEngine, public std::enable_shared_from_this<EngineModel> {
 public:
  Result<std::unique_ptr<FwpSession>> Open(const FwpSessionSettings& settings) override;

  // Providers and sublayers come out in key order. Filters come out in run-time identifier order,
  // which is the order they were added.
  FwpObjects Objects() const override {
    std::lock_guard lock(mu_);
    FwpObjects out;
    for (const auto& [key, p] : providers_) out.providers.push_back(p.object);
    for (const auto& [key, s] : subLayers_) out.subLayers.push_back(s.object);
    for (const auto& [id, key] : order_) out.filters.push_back(filters_.at(key).object);
    return out;
  }

  // Only filters on the inbound accept layer take part. Within each sublayer, the matching filter
  // of highest weight decides. If any sublayer decides block, the packet is blocked; with no
  // match, it is permitted. For example, sublayer A with permit at weight 5 and block at weight 3
  // permits, but a block at weight 1 in sublayer B still blocks the packet.
  Result<FwpDecision> EvaluateInbound(const InboundPacket& packet) const override {
    std::lock_guard lock(mu_);
    struct Best {
      std::uint64_t weight = 0;
      FwpAction action = FwpAction::kPermit;
    };
    std::map<Uuid, Best> bySubLayer;
    // In the order added, so that of two filters of one weight the earlier decides.
    for (const auto& [id, key] : order_) {
      const FwpFilter& f = filters_.at(key).object;
      if (f.layer != FwpLayer::kAleAuthRecvAcceptV4 || !filterMatches(f, packet)) continue;
      auto [it, fresh] = bySubLayer.try_emplace(f.subLayerKey, Best{f.weight, f.action});
      // The strict comparison keeps the earlier filter when weights are equal.
      if (!fresh && f.weight > it->second.weight) it->second = Best{f.weight, f.action};
    }
    for (const auto& [subLayer, best] : bySubLayer) {
      if (best.action == FwpAction::kBlock) return FwpDecision::kBlock;
    }
    return FwpDecision::kPermit;
  }

  // The checks run in order: name, persistence, duplicate key. Only objects added through a
  // dynamic session are marked to go when that session closes.
  Status addProvider(std::uint64_t session, bool dynamic, const FwpProvider& p) {
    std::lock_guard lock(mu_);
    if (p.name.empty()) return nullName();
    if (p.persistent && dynamic) return dynamicSession();
    if (providers_.contains(p.key)) return exists();
    providers_.emplace(p.key, Owned<FwpProvider>{p, session, dynamic && !p.persistent});
    return Ok();
  }

  Status addSubLayer(std::uint64_t session, bool dynamic, const FwpSubLayer& s) {
    std::lock_guard lock(mu_);
    if (s.name.empty()) return nullName();
    if (s.persistent && dynamic) return dynamicSession();
    if (subLayers_.contains(s.key)) return exists();
    // A provider key is optional, but when one is given, the provider must already exist.
    if (s.providerKey && !providers_.contains(*s.providerKey)) return providerMissing();
    subLayers_.emplace(s.key, Owned<FwpSubLayer>{s, session, dynamic && !s.persistent});
    return Ok();
  }

  Result<std::uint64_t> addFilter(std::uint64_t session, bool dynamic, const FwpFilter& f) {
    std::lock_guard lock(mu_);
    if (f.name.empty()) return nullName();
    // Boot-time filters are refused in a dynamic session, just like persistent ones.
    if ((f.persistent || f.bootTime) && dynamic) return dynamicSession();
    if (filters_.contains(f.key)) return exists();
    if (f.providerKey && !providers_.contains(*f.providerKey)) return providerMissing();
    if (!subLayers_.contains(f.subLayerKey)) {
      return fwpError(kFwpErrSubLayerNotFound, "The sublayer does not exist.", ErrorKind::kNotFound);
    }
    for (const auto& c : f.conditions) {
      if (auto s = checkCondition(c); !s.ok()) return s.error();
    }
    // Identifiers start at 1 and are never reused, so order_ keeps the order of addition.
    std::uint64_t id = ++nextFilterId_;
    filters_.emplace(f.key, Owned<FwpFilter>{f, session, dynamic && !f.persistent, id});
    order_.emplace(id, f.key);
    return id;
  }

  // The key alone picks the filter; there is no session check, so a filter added by another
  // session can also be deleted.
  Status deleteFilter(const Uuid& key) {
    std::lock_guard lock(mu_);
    auto it = filters_.find(key);
    if (it == filters_.end()) {
      return fwpError(kFwpErrFilterNotFound, "The filter does not exist.", ErrorKind::kNotFound);
    }
    order_.erase(it->second.id);
    filters_.erase(it);
    return Ok();
  }

  // A dynamic session takes what it added with it; filters first, as they refer to the rest.
  void closeSession(std::uint64_t session) {
    std::lock_guard lock(mu_);
    // An explicit loop is needed because each removed filter must also leave order_.
    for (auto it = filters_.begin(); it != filters_.end();) {
      if (it->second.session == session && it->second.dynamic) {
        order_.erase(it->second.id);
        it = filters_.erase(it);
      } else {
        ++it;
      }
    }
    // Sublayers are removed before providers, since sublayers may name a provider.
    std::erase_if(subLayers_, [&](const auto& kv) { return kv.second.session == session && kv.second.dynamic; });
    std::erase_if(providers_, [&](const auto& kv) { return kv.second.session == session && kv.second.dynamic; });
  }

  // Session numbers start at 1.
  std::uint64_t newSession() {
    std::lock_guard lock(mu_);
    return ++nextSession_;
  }

 private:
  // The record of who added an object and whether it leaves with that session; id is set only for
  // filters.
  template <class T>
  struct Owned {
    T object;
    std::uint64_t session = 0;
    bool dynamic = false;
    std::uint64_t id = 0;
  };

  static Error nullName() {
    return fwpError(kFwpErrNullDisplayName, "The display name is null.", ErrorKind::kInvalidArgument);
  }
  static Error exists() {
    return fwpError(kFwpErrAlreadyExists, "The object already exists.", ErrorKind::kAlreadyExists);
  }
  static Error providerMissing() {
    return fwpError(kFwpErrProviderNotFound, "The provider does not exist.", ErrorKind::kNotFound);
  }
  static Error dynamicSession() {
    return fwpError(kFwpErrDynamicSessionInProgress,
                    "The call is not allowed from within a dynamic session.", ErrorKind::kInvalidArgument);
  }

  mutable std::mutex mu_;
  std::map<Uuid, Owned<FwpProvider>> providers_;
  std::map<Uuid, Owned<FwpSubLayer>> subLayers_;
  std::unordered_map<Uuid, Owned<FwpFilter>> filters_;
  std::map<std::uint64_t, Uuid> order_;  // run-time identifier to key
  std::uint64_t nextFilterId_ = 0;
  std::uint64_t nextSession_ = 0;
};

// Forwards each call to the engine with its session number and dynamic flag, and refuses all calls
// after Close.
class SessionModel : public FwpSession {
 public:
  SessionModel(std::shared_ptr<EngineModel> engine, std::uint64_t id, bool dynamic)
      : engine_(std::move(engine)), id_(id), dynamic_(dynamic) {}
  // Dropping a session closes it, so its dynamic objects disappear.
  ~SessionModel() override { Close(); }

  Status AddProvider(const FwpProvider& provider) override {
    if (closed()) return closedSession();
    return engine_->addProvider(id_, dynamic_, provider);
  }
  Status AddSubLayer(const FwpSubLayer& subLayer) override {
    if (closed()) return closedSession();
    return engine_->addSubLayer(id_, dynamic_, subLayer);
  }
  Result<std::uint64_t> AddFilter(const FwpFilter& filter) override {
    if (closed()) return closedSession();
    return engine_->addFilter(id_, dynamic_, filter);
  }
  Status DeleteFilterByKey(const Uuid& key) override {
    if (closed()) return closedSession();
    return engine_->deleteFilter(key);
  }
  // The flag is set under the session's own lock, and the engine is called after that lock is
  // released. A second Close returns early, so cleanup runs once.
  void Close() override {
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      closed_ = true;
    }
    engine_->closeSession(id_);
  }

 private:
  bool closed() {
    std::lock_guard lock(mu_);
    return closed_;
  }
  std::shared_ptr<EngineModel> engine_;
  const std::uint64_t id_;
  const bool dynamic_;
  std::mutex mu_;
  bool closed_ = false;
};

// shared_from_this needs the engine to be owned by a shared_ptr, which NewFilterEngineModel
// ensures. Each opened session gets a fresh number.
Result<std::unique_ptr<FwpSession>> EngineModel::Open(const FwpSessionSettings& settings) {
  return std::unique_ptr<FwpSession>(
      std::make_unique<SessionModel>(shared_from_this(), newSession(), settings.dynamic));
}

}  // namespace

std::shared_ptr<FilterEngine> NewFilterEngineModel() { return std::make_shared<EngineModel>(); }

}  // namespace qn::platform
