// The computer's domain or workgroup membership (NetGetJoinInformation of netapi32.dll).
//
// On Linux a model of the stand-in machine: one file below MachineRoot() holds the join name,
// the join status and a failure to answer with; while it is not set the computer is in the
// workgroup "WORKGROUP", as a fresh Windows installation is.
#pragma once

#include <cstdint>
#include <string>

#include "internal/util/errors/error.h"

namespace qn::platform {

// NETSETUP_JOIN_STATUS.
enum class NetSetupJoinStatus : std::uint32_t {
  kUnknownStatus = 0,
  kUnjoined = 1,
  kWorkgroupName = 2,
  kDomainName = 3,
};

// NET_API_STATUS: NERR_Success or a system error code.
using NetApiStatus = std::uint32_t;
inline constexpr NetApiStatus kNerrSuccess = 0;
inline constexpr NetApiStatus kErrorAccessDenied = 5;
inline constexpr NetApiStatus kErrorNotEnoughMemory = 8;

// The join name and status of the local computer (the server argument is null on Windows;
// the name buffer is freed by the call). name and status are set only on success.
NetApiStatus NetGetJoinInformation(std::string* name, NetSetupJoinStatus* status);

// The stand-in machine's membership (Linux).
struct NetJoinState {
  std::string name = "WORKGROUP";
  NetSetupJoinStatus status = NetSetupJoinStatus::kWorkgroupName;
  NetApiStatus failure = kNerrSuccess;  // answered instead when not NERR_Success
};
Status SetNetJoinState(const NetJoinState& state);

}  // namespace qn::platform
