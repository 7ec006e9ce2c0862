// The Windows Security Center as the posture collection reads it (wscapi.dll): the health of
// its provider classes, and notifications whenever any of it changes. Calls answer HRESULTs
// as Windows does.
//
// On Linux a model of the stand-in machine: one file below MachineRoot() holds the health of
// each provider, the answers that fail, whether the library exists at all, and a change
// counter; registrations watch that file, so a test in another process raises a change
// notification in the service by setting the state.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>

#include "internal/util/errors/error.h"

namespace qn::platform {

using HResult = std::int32_t;
inline constexpr HResult kSOk = 0;
inline constexpr HResult kEFail = static_cast<HResult>(0x80004005u);
inline constexpr HResult kEAccessDenied = static_cast<HResult>(0x80070005u);
inline constexpr HResult kEInvalidArg = static_cast<HResult>(0x80070057u);

// WSC_SECURITY_PROVIDER: one bit per provider class.
inline constexpr std::uint32_t kWscProviderFirewall = 1;
inline constexpr std::uint32_t kWscProviderAutoUpdateSettings = 2;
inline constexpr std::uint32_t kWscProviderAntivirus = 4;
inline constexpr std::uint32_t kWscProviderAntispyware = 8;
inline constexpr std::uint32_t kWscProviderInternetSettings = 16;
inline constexpr std::uint32_t kWscProviderUserAccountControl = 32;
inline constexpr std::uint32_t kWscProviderService = 64;

// WSC_SECURITY_PROVIDER_HEALTH: 0 good, 1 not monitored, 2 poor, 3 snooze.
using WscSecurityProviderHealth = std::int32_t;

// What WscRegisterForChanges hands out; 0 is none.
using WscRegistration = std::uintptr_t;

// Runs on a thread of the Security Center's own after a change (the thread routine with its
// context on Windows); its result is ignored.
using WscChangeCallback = std::function<std::uint32_t()>;

class SecurityCenter {
 public:
  virtual ~SecurityCenter() = default;
  // The health of exactly one provider class.
  virtual HResult WscGetSecurityProviderHealth(std::uint32_t providers, WscSecurityProviderHealth* health) = 0;
  virtual HResult WscRegisterForChanges(WscRegistration* registration, WscChangeCallback callback) = 0;
  // Returns once no callback of the registration runs any more: never call it from the
  // callback, nor while holding a lock that the callback takes.
  virtual HResult WscUnRegisterChanges(WscRegistration registration) = 0;
};

// wscapi.dll with its three functions; fails where the computer has no Security Center.
Result<std::shared_ptr<SecurityCenter>> LoadSecurityCenter();

// The stand-in machine's Security Center (Linux).
struct SecurityCenterState {
  bool installed = true;  // whether wscapi.dll and its functions can be loaded
  std::map<std::uint32_t, WscSecurityProviderHealth> health;  // by provider; one not named is good
  std::map<std::uint32_t, HResult> failures;  // providers whose health query answers this
};
// The state as it stands (the defaults while nothing was set).
Result<SecurityCenterState> ReadSecurityCenterState();
// Replaces the state; with notify, every registration on the machine is told of a change.
Status SetSecurityCenterState(const SecurityCenterState& state, bool notify = true);

}  // namespace qn::platform
