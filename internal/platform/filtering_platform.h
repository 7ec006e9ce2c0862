// The filtering platform's management side: a session on the filter engine through which
// providers, sublayers and filters are added, and filters deleted by key. Everything added
// through a dynamic session goes away when the session closes (at the latest with the
// process).
//
// Linux has no such engine. The model here keeps the objects, checks them as the platform
// does (with its error codes), and evaluates inbound packets against the filters in force, so
// that tests see what traffic the filters let through. LocalFilterEngine is the model shared
// by the process on Linux and the system's engine on Windows.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/ip/addr.h"
#include "internal/util/errors/error.h"
#include "internal/util/types/uuid.h"

namespace qn::platform {

// The platform's error codes, carried as the error's system error number.
inline constexpr std::uint32_t kFwpErrFilterNotFound = 0x80320003;
inline constexpr std::uint32_t kFwpErrProviderNotFound = 0x80320005;
inline constexpr std::uint32_t kFwpErrSubLayerNotFound = 0x80320007;
inline constexpr std::uint32_t kFwpErrAlreadyExists = 0x80320009;
inline constexpr std::uint32_t kFwpErrDynamicSessionInProgress = 0x8032000B;
inline constexpr std::uint32_t kFwpErrInvalidRange = 0x80320020;
inline constexpr std::uint32_t kFwpErrNullDisplayName = 0x80320023;
inline constexpr std::uint32_t kFwpErrTypeMismatch = 0x80320027;
inline constexpr std::uint32_t kErrInvalidHandle = 6;  // a session that was closed

// Inbound IPv4 connections and datagrams being accepted (FWPM_LAYER_ALE_AUTH_RECV_ACCEPT_V4).
enum class FwpLayer : std::uint8_t { kAleAuthRecvAcceptV4 };

enum class FwpField : std::uint8_t {
  kIpLocalInterface,  // the interface LUID
  kIpProtocol,        // 8-bit IP protocol number
  kIpLocalPort,       // 16-bit port
  kIpRemoteAddress,   // IPv4 address
};

enum class FwpMatch : std::uint8_t { kEqual, kRange };

// Conditions on different fields must all hold; several on one field are alternatives.
struct FwpCondition {
  FwpField field = FwpField::kIpLocalInterface;
  FwpMatch match = FwpMatch::kEqual;
  std::uint64_t value = 0;  // LUID, protocol or port; the low end of a range
  std::uint64_t high = 0;   // the high end of a range
  ip::Addr address;         // for kIpRemoteAddress

  static FwpCondition LocalInterface(std::uint64_t luid);
  static FwpCondition Protocol(std::uint8_t protocol);
  static FwpCondition LocalPort(std::uint16_t port);
  static FwpCondition LocalPortRange(std::uint16_t low, std::uint16_t high);
  static FwpCondition RemoteAddress(const ip::Addr& address);
  friend bool operator==(const FwpCondition&, const FwpCondition&) = default;
};

enum class FwpAction : std::uint8_t { kPermit, kBlock };

struct FwpProvider {
  Uuid key;
  std::string name;
  std::string description;
  bool persistent = false;
};

struct FwpSubLayer {
  Uuid key;
  std::string name;
  std::string description;
  std::uint16_t weight = 0;
  bool persistent = false;
  std::optional<Uuid> providerKey;
};

struct FwpFilter {
  Uuid key;
  std::string name;
  FwpLayer layer = FwpLayer::kAleAuthRecvAcceptV4;
  Uuid subLayerKey;
  std::optional<Uuid> providerKey;
  std::uint64_t weight = 0;
  std::vector<FwpCondition> conditions;
  FwpAction action = FwpAction::kBlock;
  bool persistent = false;
  bool bootTime = false;
};

struct FwpSessionSettings {
  std::string name;
  std::string description;
  bool dynamic = false;
};

// One open session. Destroying it closes it.
class FwpSession {
 public:
  virtual ~FwpSession() = default;
  virtual Status AddProvider(const FwpProvider& provider) = 0;
  virtual Status AddSubLayer(const FwpSubLayer& subLayer) = 0;
  // The filter's run-time identifier.
  virtual Result<std::uint64_t> AddFilter(const FwpFilter& filter) = 0;
  virtual Status DeleteFilterByKey(const Uuid& key) = 0;
  // Later calls fail with kErrInvalidHandle. Calling it again does nothing.
  virtual void Close() = 0;
};

// An inbound IPv4 packet as the layer sees it; the local port is 0 for protocols without.
struct InboundPacket {
  std::uint8_t protocol = 0;
  ip::Addr remote;
  std::uint16_t localPort = 0;
  std::uint64_t interfaceLuid = 0;
};

enum class FwpDecision : std::uint8_t { kPermit, kBlock };

struct FwpObjects {
  std::vector<FwpProvider> providers;
  std::vector<FwpSubLayer> subLayers;
  std::vector<FwpFilter> filters;  // in the order they were added
};

class FilterEngine {
 public:
  virtual ~FilterEngine() = default;
  virtual Result<std::unique_ptr<FwpSession>> Open(const FwpSessionSettings& settings) = 0;

  // What the engine holds now, from every session.
  virtual FwpObjects Objects() const = 0;
  // The decision at kAleAuthRecvAcceptV4. Within a sublayer the matching filter of the
  // highest weight decides; a block of any sublayer wins over the permits of the others; a
  // packet that no filter matches is permitted. Only the model can answer (kUnsupported on
  // the system's engine).
  virtual Result<FwpDecision> EvaluateInbound(const InboundPacket& packet) const = 0;
};

// The machine's filter engine: on Linux one model per process.
std::shared_ptr<FilterEngine> LocalFilterEngine();
// A model of its own, for tests.
std::shared_ptr<FilterEngine> NewFilterEngineModel();

// IP protocol numbers the conditions use.
inline constexpr std::uint8_t kIpProtocolIcmp = 1;
inline constexpr std::uint8_t kIpProtocolTcp = 6;
inline constexpr std::uint8_t kIpProtocolUdp = 17;

}  // namespace qn::platform
