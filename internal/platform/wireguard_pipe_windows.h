// User-space WireGuard devices on Windows: the text control protocol over the device's named
// pipe "<folder>\<name>". Included only by `*_windows.cpp` and the Windows tests.
#pragma once

#include <memory>
#include <string>

#include "internal/platform/wireguard_device.h"
#include "internal/platform/win32_windows.h"

namespace qn::platform::win {

// The devices whose pipes lie in options.socketFolder.
std::shared_ptr<WireGuardControl> NewWireGuardPipeControl(WireGuardControlOptions options);

// The pipe's server must be the system or the administrators: anyone else could have made a
// pipe of that name (outside the protected folder, or before the device came up) and would
// receive the device's private key. Reads the owner of the pipe's security descriptor.
Status CheckPipeServerOwner(HANDLE pipe, const std::string& path);

}  // namespace qn::platform::win
