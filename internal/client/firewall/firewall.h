// The inbound firewall of the tunnel adapter: in the filtering platform, permit filters that
// let the peers of each access policy reach its local services, a block filter for everything
// else arriving on the adapter, permit filters for the local UDP ports the broker opens and one
// for the device's own address; in the Windows Firewall, a rule for the manager program and
// one for the tunnel address, made through netsh.
//
// No lock of its own: every call holds the tunnel manager's firewall lock. Destroying it
// closes its filtering-platform session, which takes every filter with it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/client/interfaces/client_logger.h"
#include "internal/models/config.h"
#include "internal/platform/clock.h"
#include "internal/platform/filtering_platform.h"
#include "internal/util/errors/error.h"

namespace qn::firewall {

class Firewall {
 public:
  virtual ~Firewall() = default;
  // Counted per port: the port stays open until as many ClearUDPPort calls have come.
  virtual void AllowUDPPort(std::uint16_t port) = 0;
  virtual void AllowWGPort(std::uint16_t port) = 0;
  virtual Status ApplyServices(const models::ClientConfig& config) = 0;
  virtual void ClearServices() = 0;
  virtual void ClearUDPPort(std::uint16_t port) = 0;
};

// Runs netsh with "advfirewall", "firewall" and the arguments.
using NetshRunner = std::function<Status(const std::vector<std::string>& args)>;

// "netsh.exe" from the search path (else the system folder below SystemRoot), each argument
// passed as one, no shell, 15 seconds at most; a failure is logged with the program's output.
// The firewall's own runner tells a failure that repeats once and then counts it.
Status RunNetsh(interfaces::ClientLogger& logger, const std::vector<std::string>& args);

struct Options {
  interfaces::ClientLogger* logger = nullptr;
  std::string deviceName;
  std::shared_ptr<platform::FilterEngine> engine;  // the machine's when null
  std::function<Result<std::uint64_t>(std::string_view alias)> getLuid;  // GetLuid when null
  // The running manager program, which the program rule lets receive UDP; empty: unknown.
  std::string programPath;
  NetshRunner netsh;  // RunNetsh when null
  Clock* clock = nullptr;  // dates the counts of repeated failures; the system clock when null
};

// None when the filtering-platform session cannot be set up.
std::shared_ptr<Firewall> New(Options options);

inline constexpr std::uint64_t kPermitWeight = 0xFFFFFFFFFFFFFFFE;
inline constexpr std::uint64_t kBlockWeight = 0xFFFFFFFFFFFFFFFD;
inline constexpr std::size_t kAddressesPerFilter = 50;

}  // namespace qn::firewall
