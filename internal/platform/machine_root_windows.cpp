#include "internal/platform/machine_root.h"
#include "internal/platform/win32_windows.h"

#include <shlobj.h>

namespace qn::platform {

// Windows is its own machine: the root is the system drive's program data folder, where
// nothing of the Linux stand-ins lives.
std::filesystem::path MachineRoot() {
  wchar_t* folder = nullptr;
  std::filesystem::path out = L"C:\\ProgramData";
  if (::SHGetKnownFolderPath(FOLDERID_ProgramData, 0, nullptr, &folder) == S_OK) out = folder;
  ::CoTaskMemFree(folder);
  return out;
}

std::filesystem::path UsersFolder() {
  wchar_t* folder = nullptr;
  std::filesystem::path out = L"C:\\Users";
  if (::SHGetKnownFolderPath(FOLDERID_UserProfiles, 0, nullptr, &folder) == S_OK) out = folder;
  ::CoTaskMemFree(folder);
  return out;
}

}  // namespace qn::platform
