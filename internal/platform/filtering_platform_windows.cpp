// The system's filter engine through its management calls (fwpuclnt): a session per Open, the
// objects added as the engine's records, filters deleted by key, and what the engine holds
// read back by enumeration. Each add and delete is its own change: the engine runs every call
// outside an explicit transaction in one of its own.
#include "internal/platform/win32_windows.h"
// win32_windows.h first: the engine's headers need the Windows types it brings.
#include "internal/platform/filtering_platform_windows.h"

#include <algorithm>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "internal/platform/filtering_platform.h"

namespace qn::platform {

namespace {

// Packs the 16 bytes in order: bytes 0 to 3 become Data1 with byte 0 most significant, 4 and 5
// Data2, 6 and 7 Data3, and 8 to 15 Data4 as they are, so bytes 00 11 22 33 give Data1 0x00112233.
// fromGuid undoes it exactly, so keys round-trip.
GUID toGuid(const Uuid& u) {
  const auto& b = u.Bytes();
  GUID g;
  g.Data1 = (DWORD{b[0]} << 24) | (DWORD{b[1]} << 16) | (DWORD{b[2]} << 8) | b[3];
  g.Data2 = static_cast<WORD>((b[4] << 8) | b[5]);
  g.Data3 = static_cast<WORD>((b[6] << 8) | b[7]);
  std::copy(b.begin() + 8, b.end(), g.Data4);
  return g;
}

Uuid fromGuid(const GUID& g) {
  std::array<std::uint8_t, 16> b{};
  b[0] = static_cast<std::uint8_t>(g.Data1 >> 24);
  b[1] = static_cast<std::uint8_t>(g.Data1 >> 16);
  b[2] = static_cast<std::uint8_t>(g.Data1 >> 8);
  b[3] = static_cast<std::uint8_t>(g.Data1);
  b[4] = static_cast<std::uint8_t>(g.Data2 >> 8);
  b[5] = static_cast<std::uint8_t>(g.Data2);
  b[6] = static_cast<std::uint8_t>(g.Data3 >> 8);
  b[7] = static_cast<std::uint8_t>(g.Data3);
  std::copy(std::begin(g.Data4), std::end(g.Data4), b.begin() + 8);
  return Uuid(b);
}

// The kinds the model gives the same refusals.
ErrorKind kindOf(DWORD code) {
  switch (code) {
    case static_cast<DWORD>(FWP_E_ALREADY_EXISTS):
      return ErrorKind::kAlreadyExists;
    case static_cast<DWORD>(FWP_E_CALLOUT_NOT_FOUND):
    case static_cast<DWORD>(FWP_E_CONDITION_NOT_FOUND):
    case static_cast<DWORD>(FWP_E_FILTER_NOT_FOUND):
    case static_cast<DWORD>(FWP_E_LAYER_NOT_FOUND):
    case static_cast<DWORD>(FWP_E_PROVIDER_NOT_FOUND):
    case static_cast<DWORD>(FWP_E_SUBLAYER_NOT_FOUND):
    case static_cast<DWORD>(FWP_E_NOT_FOUND):
      return ErrorKind::kNotFound;
    case static_cast<DWORD>(FWP_E_DYNAMIC_SESSION_IN_PROGRESS):
    case static_cast<DWORD>(FWP_E_INVALID_RANGE):
    case static_cast<DWORD>(FWP_E_NULL_DISPLAY_NAME):
    case static_cast<DWORD>(FWP_E_TYPE_MISMATCH):
    case static_cast<DWORD>(FWP_E_MATCH_TYPE_MISMATCH):
    case static_cast<DWORD>(FWP_E_INVALID_WEIGHT):
    case static_cast<DWORD>(FWP_E_INVALID_ACTION_TYPE):
    case static_cast<DWORD>(FWP_E_INVALID_FLAGS):
    case static_cast<DWORD>(FWP_E_NULL_POINTER):
      return ErrorKind::kInvalidArgument;
    case ERROR_NOT_SUPPORTED:
    case ERROR_CALL_NOT_IMPLEMENTED:
    case RPC_S_CANNOT_SUPPORT:
      return ErrorKind::kUnsupported;
    default:
      return win::KindOf(code);
  }
}

// "<call>: <system text> (<code>)": the engine's own codes in hexadecimal as they are
// documented, Win32 codes in decimal; the code stays the error's system error number.
Error fwpError(std::string_view call, DWORD code) {
  // Codes with the top bit set print as eight hex digits, such as 0x80320009, and smaller ones in
  // decimal, such as 6. The cast to int makes the engine's codes negative, so readers cast back to
  // 32 bits to compare.
  std::string number = code >= 0x80000000u ? fmt::format("0x{:08X}", code) : std::to_string(code);
  return Error(fmt::format("{}: {} ({})", call, win::SystemMessage(code), number), kindOf(code))
      .WithSysError(static_cast<int>(code));
}

// ERROR_INVALID_HANDLE, the code kErrInvalidHandle carries, for any call on a session after Close.
Error closedSession() { return fwpError("filtering-platform session", ERROR_INVALID_HANDLE); }

// No name is a null name to the engine, which refuses it as the model does.
const wchar_t* textOrNull(const std::wstring& text) { return text.empty() ? nullptr : text.c_str(); }

// kIpRemoteAddress, and any value outside the four named, reach the last return.
const GUID& fieldKey(FwpField field) {
  switch (field) {
    case FwpField::kIpLocalInterface:
      return QN_FWPM_CONDITION_IP_LOCAL_INTERFACE;
    case FwpField::kIpProtocol:
      return QN_FWPM_CONDITION_IP_PROTOCOL;
    case FwpField::kIpLocalPort:
      return QN_FWPM_CONDITION_IP_LOCAL_PORT;
    case FwpField::kIpRemoteAddress:
      break;
  }
  return QN_FWPM_CONDITION_IP_REMOTE_ADDRESS;
}

// A filter as the engine's record, with the storage its pointers point into.
class EncodedFilter {
 public:
  // Encodes the conditions first, so a condition that cannot be encoded fails before the record
  // exists. The record points into this object's own members, which is why it is built only on the
  // heap through the private constructor and must outlive the add call.
  static Result<std::unique_ptr<EncodedFilter>> Make(const FwpFilter& f) {
    auto e = std::unique_ptr<EncodedFilter>(new EncodedFilter(f));
    // Only a capacity hint: the record takes conditions_.data() after the loop, when the vector no
    // longer grows.
    e->conditions_.reserve(f.conditions.size());
    for (const auto& c : f.conditions) {
      auto encoded = e->condition(c);
      if (!encoded) return encoded.error();
      e->conditions_.push_back(*encoded);
    }
    FWPM_FILTER0& r = e->record_;
    // Zeroes every field first, so those not set below, such as the description, are null or zero.
    r = {};
    r.filterKey = toGuid(f.key);
    r.displayData.name = const_cast<wchar_t*>(textOrNull(e->name_));
    r.flags = (f.persistent ? QN_FWPM_FILTER_FLAG_PERSISTENT : 0) | (f.bootTime ? QN_FWPM_FILTER_FLAG_BOOTTIME : 0);
    // Points at provider_, which the constructor filled only when the filter has a provider.
    r.providerKey = f.providerKey ? &e->provider_ : nullptr;
    r.layerKey = QN_FWPM_LAYER_ALE_AUTH_RECV_ACCEPT_V4;
    r.subLayerKey = toGuid(f.subLayerKey);
    // A 64-bit weight is passed by pointer, so it lives in numbers_ like the interface LUIDs.
    e->numbers_.push_back(f.weight);
    r.weight.type = FWP_UINT64;
    r.weight.uint64 = &e->numbers_.back();
    r.numFilterConditions = static_cast<UINT32>(e->conditions_.size());
    // With no conditions the count is 0 and the array null, and the filter matches every packet at
    // the layer.
    r.filterCondition = e->conditions_.empty() ? nullptr : e->conditions_.data();
    r.action.type = f.action == FwpAction::kPermit ? FWP_ACTION_PERMIT : FWP_ACTION_BLOCK;
    return e;
  }

  const FWPM_FILTER0* record() const { return &record_; }

 private:
  explicit EncodedFilter(const FwpFilter& f)
      : name_(win::Wide(f.name)), provider_(f.providerKey ? toGuid(*f.providerKey) : GUID{}) {}

  // Turns one condition into the engine's form, putting any out-of-line value into the deques so
  // its pointer stays valid for the record's life.
  Result<FWPM_FILTER_CONDITION0> condition(const FwpCondition& c) {
    FWPM_FILTER_CONDITION0 out{};
    out.fieldKey = fieldKey(c.field);
    out.matchType = c.match == FwpMatch::kRange ? FWP_MATCH_RANGE : FWP_MATCH_EQUAL;
    if (c.field == FwpField::kIpRemoteAddress) {
      // At a V4 layer the engine takes a host-order 32-bit number; anything else it refuses
      // as the wrong type, which a 16-byte address and no address are.
      if (c.address.Is4()) {
        auto b = c.address.As4();
        out.conditionValue.type = FWP_UINT32;
        out.conditionValue.uint32 = (UINT32{b[0]} << 24) | (UINT32{b[1]} << 16) | (UINT32{b[2]} << 8) | b[3];
      } else if (c.address.Is6()) {
        FWP_BYTE_ARRAY16 bytes;
        auto b = c.address.As16();
        std::copy(b.begin(), b.end(), bytes.byteArray16);
        // Kept in v6_ so the pointer in the condition stays valid until the add.
        v6_.push_back(bytes);
        out.conditionValue.type = FWP_BYTE_ARRAY16_TYPE;
        out.conditionValue.byteArray16 = &v6_.back();
      } else {
        out.conditionValue.type = FWP_EMPTY;
      }
      return out;
    }
    // Encodes one end for the field: the interface LUID by pointer into numbers_, protocol and
    // port inline. A value too wide for its field, such as protocol 256 or port 70000, fails with
    // FWP_E_TYPE_MISMATCH without reaching the engine; remote addresses never get here, having
    // returned above.
    auto value = [&](std::uint64_t v) -> Result<FWP_VALUE0> {
      FWP_VALUE0 r{};
      switch (c.field) {
        case FwpField::kIpLocalInterface:
          numbers_.push_back(v);
          r.type = FWP_UINT64;
          r.uint64 = &numbers_.back();
          return r;
        case FwpField::kIpProtocol:
          if (v > 0xFF) break;
          r.type = FWP_UINT8;
          r.uint8 = static_cast<UINT8>(v);
          return r;
        case FwpField::kIpLocalPort:
          if (v > 0xFFFF) break;
          r.type = FWP_UINT16;
          r.uint16 = static_cast<UINT16>(v);
          return r;
        case FwpField::kIpRemoteAddress:
          break;
      }
      return fwpError("FwpmFilterAdd0", static_cast<DWORD>(FWP_E_TYPE_MISMATCH));
    };
    auto low = value(c.value);
    if (!low) return low.error();
    // Both ends take the field's type; a low end above the high end is not checked here, so the
    // engine's own refusal comes back to the caller.
    if (c.match == FwpMatch::kRange) {
      auto high = value(c.high);
      if (!high) return high.error();
      ranges_.push_back(FWP_RANGE0{*low, *high});
      out.conditionValue.type = FWP_RANGE_TYPE;
      out.conditionValue.rangeValue = &ranges_.back();
      return out;
    }
    // Copies the encoded value into the union member of its type; the default covers FWP_UINT64,
    // whose member is the pointer into numbers_.
    out.conditionValue.type = low->type;
    switch (low->type) {
      case FWP_UINT8:
        out.conditionValue.uint8 = low->uint8;
        break;
      case FWP_UINT16:
        out.conditionValue.uint16 = low->uint16;
        break;
      default:
        out.conditionValue.uint64 = low->uint64;
        break;
    }
    return out;
  }

  // Wide copy of the name; record_ points at its buffer, or holds null when it is empty.
  std::wstring name_;
  // The provider key the record points at; zero when the filter has none.
  GUID provider_;
  // Deques: the records point into them as they grow.
  std::deque<UINT64> numbers_;
  std::deque<FWP_RANGE0> ranges_;
  std::deque<FWP_BYTE_ARRAY16> v6_;
  std::vector<FWPM_FILTER_CONDITION0> conditions_;
  FWPM_FILTER0 record_;
};

// Owns one engine handle. Each call takes mu_ and checks the handle, so once Close has nulled it
// each add or delete fails with closedSession instead of using a closed handle.
class SystemSession : public FwpSession {
 public:
  explicit SystemSession(HANDLE engine) : engine_(engine) {}
  ~SystemSession() override { Close(); }

  // The record's name and description point into the local wide strings, which live until the add
  // returns.
  Status AddProvider(const FwpProvider& p) override {
    std::wstring name = win::Wide(p.name), description = win::Wide(p.description);
    FWPM_PROVIDER0 record{};
    record.providerKey = toGuid(p.key);
    record.displayData.name = const_cast<wchar_t*>(textOrNull(name));
    record.displayData.description = const_cast<wchar_t*>(textOrNull(description));
    record.flags = p.persistent ? QN_FWPM_PROVIDER_FLAG_PERSISTENT : 0;
    std::lock_guard lock(mu_);
    if (engine_ == nullptr) return closedSession();
    DWORD rc = ::FwpmProviderAdd0(engine_, &record, nullptr);
    return rc == ERROR_SUCCESS ? Ok() : Status(fwpError("FwpmProviderAdd0", rc));
  }

  Status AddSubLayer(const FwpSubLayer& s) override {
    std::wstring name = win::Wide(s.name), description = win::Wide(s.description);
    // A local copy, since the record takes the provider key by pointer; zero and unused when there
    // is none.
    GUID provider = s.providerKey ? toGuid(*s.providerKey) : GUID{};
    FWPM_SUBLAYER0 record{};
    record.subLayerKey = toGuid(s.key);
    record.displayData.name = const_cast<wchar_t*>(textOrNull(name));
    record.displayData.description = const_cast<wchar_t*>(textOrNull(description));
    record.flags = s.persistent ? QN_FWPM_SUBLAYER_FLAG_PERSISTENT : 0;
    record.providerKey = s.providerKey ? &provider : nullptr;
    record.weight = s.weight;
    std::lock_guard lock(mu_);
    if (engine_ == nullptr) return closedSession();
    DWORD rc = ::FwpmSubLayerAdd0(engine_, &record, nullptr);
    return rc == ERROR_SUCCESS ? Ok() : Status(fwpError("FwpmSubLayerAdd0", rc));
  }

  // Checks for a closed session before encoding, so a closed session reports the invalid handle
  // rather than a problem with the filter. Encoding runs without the lock, so the handle is
  // checked again under it, as Close may have run in between.
  Result<std::uint64_t> AddFilter(const FwpFilter& f) override {
    {
      std::lock_guard lock(mu_);
      if (engine_ == nullptr) return closedSession();
    }
    auto encoded = EncodedFilter::Make(f);
    if (!encoded) return encoded.error();
    UINT64 id = 0;
    std::lock_guard lock(mu_);
    if (engine_ == nullptr) return closedSession();
    // The engine writes the filter's run-time id into id; no security descriptor is passed.
    DWORD rc = ::FwpmFilterAdd0(engine_, (*encoded)->record(), nullptr, &id);
    if (rc != ERROR_SUCCESS) return fwpError("FwpmFilterAdd0", rc);
    return std::uint64_t{id};
  }

  Status DeleteFilterByKey(const Uuid& key) override {
    GUID k = toGuid(key);
    std::lock_guard lock(mu_);
    if (engine_ == nullptr) return closedSession();
    DWORD rc = ::FwpmFilterDeleteByKey0(engine_, &k);
    return rc == ERROR_SUCCESS ? Ok() : Status(fwpError("FwpmFilterDeleteByKey0", rc));
  }

  // The engine ends a dynamic session's objects with the session.
  void Close() override {
    std::lock_guard lock(mu_);
    // A second Close, or the destructor after an explicit Close, finds null and does nothing.
    if (engine_ == nullptr) return;
    (void)::FwpmEngineClose0(engine_);
    engine_ = nullptr;
  }

 private:
  std::mutex mu_;  // a call in progress keeps the handle open
  // Null once closed; guarded by mu_.
  HANDLE engine_;
};

// Opens a session on the local machine (null server name) with Windows authentication; the dynamic
// flag decides whether its objects end with it.
Result<HANDLE> openEngine(const FwpSessionSettings& settings) {
  std::wstring name = win::Wide(settings.name), description = win::Wide(settings.description);
  FWPM_SESSION0 session{};
  session.displayData.name = const_cast<wchar_t*>(textOrNull(name));
  session.displayData.description = const_cast<wchar_t*>(textOrNull(description));
  session.flags = settings.dynamic ? QN_FWPM_SESSION_FLAG_DYNAMIC : 0;
  HANDLE engine = nullptr;
  DWORD rc = ::FwpmEngineOpen0(nullptr, RPC_C_AUTHN_WINNT, nullptr, &session, &engine);
  if (rc != ERROR_SUCCESS) return fwpError("FwpmEngineOpen0", rc);
  return engine;
}

// Whether the engine's condition is one of the four this interface speaks of; into `out`.
bool fromCondition(const FWPM_FILTER_CONDITION0& in, FwpCondition& out) {
  const FWP_CONDITION_VALUE0& v = in.conditionValue;
  // Widens any unsigned value to 64 bits; a FWP_UINT64 without a pointer, or any other type,
  // cannot be said.
  auto scalar = [](const FWP_VALUE0& x, std::uint64_t& to) {
    switch (x.type) {
      case FWP_UINT8:
        to = x.uint8;
        return true;
      case FWP_UINT16:
        to = x.uint16;
        return true;
      case FWP_UINT32:
        to = x.uint32;
        return true;
      case FWP_UINT64:
        to = x.uint64 ? *x.uint64 : 0;
        return x.uint64 != nullptr;
      default:
        return false;
    }
  };
  if (IsEqualGUID(in.fieldKey, QN_FWPM_CONDITION_IP_REMOTE_ADDRESS)) {
    UINT32 a = 0;
    // Only a single address can be said: a plain 32-bit value, or an address with the full mask
    // 0xFFFFFFFF. A narrower mask or a range returns false, so the filter is left out of the
    // listing.
    if (in.matchType == FWP_MATCH_EQUAL && v.type == FWP_UINT32) {
      a = v.uint32;
    } else if (in.matchType == FWP_MATCH_EQUAL && v.type == FWP_V4_ADDR_MASK && v.v4AddrMask != nullptr &&
               v.v4AddrMask->mask == 0xFFFFFFFFu) {
      a = v.v4AddrMask->addr;
    } else {
      return false;
    }
    out = FwpCondition::RemoteAddress(ip::Addr::V4(static_cast<std::uint8_t>(a >> 24), static_cast<std::uint8_t>(a >> 16),
                                                   static_cast<std::uint8_t>(a >> 8), static_cast<std::uint8_t>(a)));
    return true;
  }
  FwpField field;
  if (IsEqualGUID(in.fieldKey, QN_FWPM_CONDITION_IP_LOCAL_INTERFACE)) {
    field = FwpField::kIpLocalInterface;
  } else if (IsEqualGUID(in.fieldKey, QN_FWPM_CONDITION_IP_PROTOCOL)) {
    field = FwpField::kIpProtocol;
  } else if (IsEqualGUID(in.fieldKey, QN_FWPM_CONDITION_IP_LOCAL_PORT)) {
    field = FwpField::kIpLocalPort;
  } else {
    return false;
  }
  out = FwpCondition{.field = field};
  // A range needs its value present, and both of its ends must be scalars.
  if (in.matchType == FWP_MATCH_RANGE && v.type == FWP_RANGE_TYPE && v.rangeValue != nullptr) {
    out.match = FwpMatch::kRange;
    return scalar(v.rangeValue->valueLow, out.value) && scalar(v.rangeValue->valueHigh, out.high);
  }
  if (in.matchType != FWP_MATCH_EQUAL) return false;
  // The equal-match value sits in a FWP_CONDITION_VALUE0; its member of the same type is copied
  // into a FWP_VALUE0 so scalar can read it.
  FWP_VALUE0 single{};
  single.type = v.type;
  switch (v.type) {
    case FWP_UINT8:
      single.uint8 = v.uint8;
      break;
    case FWP_UINT16:
      single.uint16 = v.uint16;
      break;
    case FWP_UINT32:
      single.uint32 = v.uint32;
      break;
    case FWP_UINT64:
      single.uint64 = v.uint64;
      break;
    default:
      return false;
  }
  return scalar(single, out.value);
}

// A filter of the layer, when each of its conditions and its action can be said here.
std::optional<FwpFilter> fromFilter(const FWPM_FILTER0& in) {
  // Any part that cannot be said, whether a missing weight, an unknown condition or an action
  // other than permit or block, drops the whole filter rather than returning it incomplete.
  FwpFilter out;
  out.key = fromGuid(in.filterKey);
  out.name = in.displayData.name ? win::Utf8(in.displayData.name) : "";
  out.subLayerKey = fromGuid(in.subLayerKey);
  if (in.providerKey) out.providerKey = fromGuid(*in.providerKey);
  // Uses the weight as added when it is 64-bit, otherwise the effective weight; either way it must
  // be a present 64-bit value.
  const FWP_VALUE0& weight = in.weight.type == FWP_UINT64 ? in.weight : in.effectiveWeight;
  if (weight.type != FWP_UINT64 || weight.uint64 == nullptr) return std::nullopt;
  out.weight = *weight.uint64;
  for (UINT32 i = 0; i < in.numFilterConditions; ++i) {
    FwpCondition c;
    if (!fromCondition(in.filterCondition[i], c)) return std::nullopt;
    out.conditions.push_back(c);
  }
  if (in.action.type == FWP_ACTION_PERMIT) {
    out.action = FwpAction::kPermit;
  } else if (in.action.type == FWP_ACTION_BLOCK) {
    out.action = FwpAction::kBlock;
  } else {
    return std::nullopt;
  }
  out.persistent = (in.flags & QN_FWPM_FILTER_FLAG_PERSISTENT) != 0;
  out.bootTime = (in.flags & QN_FWPM_FILTER_FLAG_BOOTTIME) != 0;
  return out;
}

// Every entry of one enumeration, handed to `take` one by one.
template <class Entry, class Next, class Take>
void drain(HANDLE engine, HANDLE enumeration, Next next, Take take) {
  for (;;) {
    Entry** entries = nullptr;
    UINT32 n = 0;
    // Asks for up to 64 entries per call; a failed call ends the enumeration quietly with what was
    // taken so far.
    if (next(engine, enumeration, 64, &entries, &n) != ERROR_SUCCESS) return;
    for (UINT32 i = 0; i < n; ++i) take(*entries[i]);
    // Each batch is freed after its entries are handed over, so take must copy what it keeps.
    if (entries != nullptr) ::FwpmFreeMemory0(reinterpret_cast<void**>(&entries));
    // An empty batch means the enumeration is finished.
    if (n == 0) return;
  }
}

// Holds no state: each Open gets its own engine handle, and each listing opens and closes one
// more.
class SystemEngine : public FilterEngine {
 public:
  Result<std::unique_ptr<FwpSession>> Open(const FwpSessionSettings& settings) override {
    auto engine = openEngine(settings);
    if (!engine) return engine.error();
    return std::unique_ptr<FwpSession>(std::make_unique<SystemSession>(*engine));
  }

  // The engine's providers and sublayers, and the filters of the one layer this interface
  // speaks of that it can say (others' filters may name fields it does not know), in the
  // order the engine numbered them. Nothing when the engine cannot be read.
  FwpObjects Objects() const override {
    FwpObjects out;
    // A separate non-dynamic session of its own, so the listing reads the engine as a whole and
    // closes nothing of the caller's.
    auto engine = openEngine({.name = "qn filter listing"});
    if (!engine) return out;
    HANDLE e = nullptr;
    if (::FwpmProviderCreateEnumHandle0(*engine, nullptr, &e) == ERROR_SUCCESS) {
      drain<FWPM_PROVIDER0>(*engine, e, ::FwpmProviderEnum0, [&](const FWPM_PROVIDER0& p) {
        out.providers.push_back(
            {.key = fromGuid(p.providerKey),
             .name = p.displayData.name ? win::Utf8(p.displayData.name) : "",
             .description = p.displayData.description ? win::Utf8(p.displayData.description) : "",
             .persistent = (p.flags & QN_FWPM_PROVIDER_FLAG_PERSISTENT) != 0});
      });
      ::FwpmProviderDestroyEnumHandle0(*engine, e);
    }
    if (::FwpmSubLayerCreateEnumHandle0(*engine, nullptr, &e) == ERROR_SUCCESS) {
      drain<FWPM_SUBLAYER0>(*engine, e, ::FwpmSubLayerEnum0, [&](const FWPM_SUBLAYER0& s) {
        FwpSubLayer sub{.key = fromGuid(s.subLayerKey),
                        .name = s.displayData.name ? win::Utf8(s.displayData.name) : "",
                        .description = s.displayData.description ? win::Utf8(s.displayData.description) : "",
                        .weight = s.weight,
                        .persistent = (s.flags & QN_FWPM_SUBLAYER_FLAG_PERSISTENT) != 0};
        if (s.providerKey) sub.providerKey = fromGuid(*s.providerKey);
        out.subLayers.push_back(std::move(sub));
      });
      ::FwpmSubLayerDestroyEnumHandle0(*engine, e);
    }
    FWPM_FILTER_ENUM_TEMPLATE0 layer{};
    layer.layerKey = QN_FWPM_LAYER_ALE_AUTH_RECV_ACCEPT_V4;
    // All filters overlapping the layer, with every action type, since the mask has all bits set.
    layer.enumType = FWP_FILTER_ENUM_OVERLAPPING;
    layer.actionMask = 0xFFFFFFFFu;
    std::vector<std::pair<UINT64, FwpFilter>> filters;
    if (::FwpmFilterCreateEnumHandle0(*engine, &layer, &e) == ERROR_SUCCESS) {
      drain<FWPM_FILTER0>(*engine, e, ::FwpmFilterEnum0, [&](const FWPM_FILTER0& f) {
        // Filters that cannot be said are skipped, not reported.
        if (auto filter = fromFilter(f)) filters.emplace_back(f.filterId, std::move(*filter));
      });
      ::FwpmFilterDestroyEnumHandle0(*engine, e);
    }
    // Sorted by the engine's run-time id, so the order does not rest on the enumeration's own
    // order.
    std::sort(filters.begin(), filters.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& [id, f] : filters) out.filters.push_back(std::move(f));
    ::FwpmEngineClose0(*engine);
    return out;
  }

  Result<FwpDecision> EvaluateInbound(const InboundPacket&) const override {
    return Error("the system's filter engine does not tell how it would decide a packet", ErrorKind::kUnsupported);
  }
};

}  // namespace

// Created on first call and shared for the rest of the process; it holds no handle itself.
std::shared_ptr<FilterEngine> LocalFilterEngine() {
  static const std::shared_ptr<FilterEngine> engine = std::make_shared<SystemEngine>();
  return engine;
}

}  // namespace qn::platform
