// The tests' side of the filter engine stand-in (fwpuclnt_standin_windows.c), for the Windows
// test programs that the build places beside it (qn_with_fwp_standin in cmake/windows.cmake).
#pragma once

#include <memory>

#include "internal/platform/filtering_platform.h"

namespace qn::platform {

// Forgets every session and object the stand-in holds and gives the machine's engine
// (LocalFilterEngine) with its packet decisions answered by the stand-in; none when the
// process loaded the system's library instead.
std::shared_ptr<FilterEngine> ResetFwpStandin();

}  // namespace qn::platform
