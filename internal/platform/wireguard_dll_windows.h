// The WireGuard adapter DLL, which the program carries as its resource "WIREGUARD.DLL" and
// loads from memory (memory_module_windows.h): nothing is loaded from a folder by path.
#pragma once

#include <memory>

#include "internal/platform/memory_module_windows.h"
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
  // The entry points live as long as this.
  std::unique_ptr<MemoryModule> module;
};

// A new instance of the DLL that `program` carries; fails when the resource is missing, is
// no loadable DLL, or lacks an entry point.
Result<WireGuardDll> LoadWireGuardDllFrom(HMODULE program);

// The running program's own, loaded once per process and kept.
Result<const WireGuardDll*> LoadWireGuardDll();

}  // namespace qn::platform::win
