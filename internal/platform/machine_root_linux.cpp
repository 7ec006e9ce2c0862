/*
 * Locates the modelled Windows machine's state folder: QN_PLATFORM_ROOT when set and non-empty,
 * else a fixed path.
 */
#include "internal/platform/machine_root.h"

#include <cstdlib>

namespace qn::platform {

std::filesystem::path MachineRoot() {
  if (const char* root = std::getenv("QN_PLATFORM_ROOT"); root != nullptr && *root != '\0') {
    return root;
  }
  return "/var/lib/quenloft-platform";
}

std::filesystem::path UsersFolder() { return MachineRoot() / "Users"; }

}  // namespace qn::platform
