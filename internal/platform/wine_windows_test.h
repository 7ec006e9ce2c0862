// Tests that Wine cannot run in full name the call it lacks and skip only that part.
#pragma once

#include <windows.h>

namespace qn::platform {

inline bool RunningUnderWine() {
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

}  // namespace qn::platform
