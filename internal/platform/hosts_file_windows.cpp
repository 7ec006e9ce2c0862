/*
 * Returns the fixed Windows hosts file path on drive C.
 */
#include "internal/platform/hosts_file.h"

namespace qn::platform {

std::filesystem::path HostsFilePath() { return std::filesystem::path(L"C:\\Windows\\System32\\Drivers\\etc\\hosts"); }

}  // namespace qn::platform
