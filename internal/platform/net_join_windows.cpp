/*
 * Asks the system for the local computer's join name and status and converts the returned
 * wide-character name to UTF-8.
 */
#include "internal/platform/net_join.h"
#include "internal/platform/win32_windows.h"

#include <lm.h>

namespace qn::platform {

NetApiStatus NetGetJoinInformation(std::string* name, NetSetupJoinStatus* status) {
  if (name == nullptr || status == nullptr) return ERROR_INVALID_PARAMETER;
  LPWSTR buffer = nullptr;
  NETSETUP_JOIN_STATUS type = NetSetupUnknownStatus;
  NET_API_STATUS rc = ::NetGetJoinInformation(nullptr, &buffer, &type);
  // On failure the system's code is returned as it is, and name and status stay untouched.
  if (rc != NERR_Success) return rc;
  *name = buffer ? win::Utf8(buffer) : std::string();
  ::NetApiBufferFree(buffer);
  *status = static_cast<NetSetupJoinStatus>(type);
  return kNerrSuccess;
}

}  // namespace qn::platform
