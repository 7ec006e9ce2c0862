// The WireGuard adapter DLL, loaded at run time by full path (see SetWireGuardAdapterLibrary).
#pragma once

#include "internal/platform/wireguard_adapter_windows.h"
#include "internal/util/errors/error.h"

namespace qn::platform::win {

struct WireGuardDll {
  WIREGUARD_CREATE_ADAPTER_FUNC* CreateAdapter;
  WIREGUARD_OPEN_ADAPTER_FUNC* OpenAdapter;
  WIREGUARD_CLOSE_ADAPTER_FUNC* CloseAdapter;
  WIREGUARD_GET_ADAPTER_LUID_FUNC* GetAdapterLUID;
  WIREGUARD_GET_RUNNING_DRIVER_VERSION_FUNC* GetRunningDriverVersion;
  WIREGUARD_SET_ADAPTER_LOGGING_FUNC* SetAdapterLogging;
  WIREGUARD_SET_LOGGER_FUNC* SetLogger;
  WIREGUARD_SET_CONFIGURATION_FUNC* SetConfiguration;
  WIREGUARD_GET_CONFIGURATION_FUNC* GetConfiguration;
  WIREGUARD_SET_ADAPTER_STATE_FUNC* SetAdapterState;
  WIREGUARD_GET_ADAPTER_STATE_FUNC* GetAdapterState;
  WIREGUARD_DELETE_DRIVER_FUNC* DeleteDriver;
};

// Loads the DLL once per path; fails when it is missing or lacks an entry point.
Result<const WireGuardDll*> LoadWireGuardDll();

}  // namespace qn::platform::win
