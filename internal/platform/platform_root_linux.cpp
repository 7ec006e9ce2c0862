/*
 * Returns QN_PLATFORM_ROOT when it is set and not empty, and otherwise a fixed folder under
 * /var/lib.
 */
#include "internal/platform/platform_root.h"

#include <cstdlib>

namespace qn::platform {

std::string PlatformRoot() {
  const char* env = std::getenv("QN_PLATFORM_ROOT");
  if (env != nullptr && *env != '\0') return env;
  return "/var/lib/quenloft";
}

}  // namespace qn::platform
