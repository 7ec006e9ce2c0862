/*
 * Returns the Windows hosts file path below MachineRoot(), with "drivers" in lowercase.
 */
#include "internal/platform/hosts_file.h"

#include "internal/platform/machine_root.h"

namespace qn::platform {

std::filesystem::path HostsFilePath() { return MachineRoot() / "Windows" / "System32" / "drivers" / "etc" / "hosts"; }

}  // namespace qn::platform
