// Where the Linux stand-ins keep the state of the Windows machine they model (registry
// hives and the like). It only locates that model; it configures nothing of the host.
#pragma once

#include <filesystem>

namespace qn::platform {

// QN_PLATFORM_ROOT when set (so that separately started test programs share one stand-in
// machine), else a fixed root-owned folder.
std::filesystem::path MachineRoot();

// The folder that holds one folder per user profile (C:\Users on Windows; on Linux the
// stand-in machine's MachineRoot()/Users).
std::filesystem::path UsersFolder();

}  // namespace qn::platform
