// Where the Linux stand-ins of Windows facilities (registry, service database, pipes, event
// log) keep their state. Tests point QN_PLATFORM_ROOT at a temporary folder.
#pragma once

#include <string>

namespace qn::platform {

// QN_PLATFORM_ROOT when set and not empty, else a fixed root-owned folder.
std::string PlatformRoot();

}  // namespace qn::platform
