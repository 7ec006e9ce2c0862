// The hosts file of the machine: "C:\Windows\System32\Drivers\etc\hosts" on Windows; the
// same path below the stand-in machine's root on Linux.
#pragma once

#include <filesystem>

namespace qn::platform {

std::filesystem::path HostsFilePath();

}  // namespace qn::platform
