// The current call stack as text, for panic reports.
#pragma once

#include <string>

namespace qn::platform {

// One frame per line, innermost first; `skip` drops that many frames above the caller.
std::string CurrentStackTrace(int skip = 0);

}  // namespace qn::platform
