// How the parts of the relay client reach each other: a local endpoint sends through its
// relay connection as an uplinkSender, and a relay connection reaches the multiplexer as its
// relayRegistry. Both are implemented inside this package only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "internal/client/interfaces/client_logger.h"
#include "internal/ip/addr.h"
#include "internal/platform/clock.h"
#include "internal/util/debug/panic.h"
#include "internal/util/errors/error.h"
#include "internal/util/ipc/scope.h"
#include "internal/util/types/uuid.h"

namespace qn::relay {

// Where the local endpoints and WireGuard's own port are.
inline const ip::Addr kLoopback = ip::Addr::V4(127, 0, 0, 1);

// The failure queue a part reports its faults to: the one it was given, else one taken by
// nobody, so that the fault still ends the process.
debug::FailureQueue& failuresOf(debug::FailureQueue* given);

// Local endpoints take the first free port of this range on 127.0.0.1.
inline constexpr std::uint16_t kFirstEndpointPort = 41820;
inline constexpr std::uint16_t kLastEndpointPort = 50999;

// A TLS write that cannot hand its bytes to the relay for this long ends the connection.
inline constexpr Duration kWriteTimeout = std::chrono::seconds(10);
// Data frames waiting for the TLS writer beyond this many bytes are dropped.
inline constexpr std::size_t kWriteQueueBytes = 256 * 1024;

// What the platform gives the relay client; tests replace parts of it.
struct Environment {
  // The clock of every schedule (pings, round trips, waits); the system clock when null.
  Clock* clock = nullptr;
  // Trusted roots for the relays' certificates (PEM); empty: the machine's trust store.
  std::string rootCaPem;
  std::uint16_t firstPort = kFirstEndpointPort;
  std::uint16_t lastPort = kLastEndpointPort;
  Duration writeTimeout = kWriteTimeout;
  std::size_t writeQueueBytes = kWriteQueueBytes;
};

// A relay connection as a local endpoint and the endpoint store use it.
class uplinkSender {
 public:
  virtual ~uplinkSender() = default;
  // The relay's position in the multiplexer's list.
  virtual int getID() const = 0;
  // The internal client id of every peer the relay registered on its current connection.
  virtual std::map<Uuid, std::uint16_t> getPeerIds() = 0;
  // The same for one peer; none when the relay has not registered it.
  virtual std::optional<std::uint16_t> getPeerId(const Uuid& peer) = 0;
  // Sends ready uplink data frames, one or more back to back: over the UDP relay channel while
  // it is up (a datagram each), else over TLS.
  virtual Status sendData(std::span<const std::uint8_t> frames) = 0;
};

class udpServerImpl;
class relayClientImpl;

// The multiplexer as its relay connections see it. Every operation holds the multiplexer's
// lock for its whole run; a connection calls none of them while it holds a lock of its own.
class relayRegistry {
 public:
  virtual ~relayRegistry() = default;
  // Removes the peer's local endpoint when no relay has the peer registered.
  virtual void cleanUdpServer(const Uuid& peer) = 0;
  // Appends the connection to the list; returns its relay id.
  virtual int registerRelay(relayClientImpl* relay) = 0;
  virtual void registerClient(int relayID, const Uuid& peer) = 0;
  // The peer's local endpoint, an existing one or a new one.
  virtual Result<std::shared_ptr<udpServerImpl>> startUdpServer(interfaces::ClientLogger& logger, const Scope& scope,
                                                                std::uint16_t wgPort, const Uuid& peer, std::uint16_t id,
                                                                uplinkSender* sender,
                                                                debug::FailureQueue* panicChan) = 0;
  // The relay's connection closed: it has no peers any more.
  virtual void unregister(int relayID) = 0;
  virtual void unregisterClient(int relayID, const Uuid& peer) = 0;
};

}  // namespace qn::relay
