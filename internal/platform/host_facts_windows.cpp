// The host name from GetComputerNameEx, the true version from RtlGetVersion (GetVersionEx is
// shimmed to what a program's manifest names), the rest from the "CurrentVersion" key, and
// the processor from the native system information.
#include "internal/platform/host_facts.h"
#include "internal/platform/win32_windows.h"

namespace qn::platform {

Result<HostFacts> ReadHostFacts() { return ReadHostFactsFrom(LocalMachine()); }

Result<HostFacts> ReadHostFactsFrom(const Registry& hive) {
  HostFacts f;
  wchar_t name[256] = {};
  DWORD size = 256;
  if (!::GetComputerNameExW(ComputerNamePhysicalDnsHostname, name, &size)) {
    return win::LastError("host facts: GetComputerNameEx");
  }
  f.hostname = win::Utf8(name);
  if (auto s = detail::ReadCurrentVersion(hive, false, f); !s.ok()) return s.error();
  using RtlGetVersionFn = LONG(WINAPI*)(OSVERSIONINFOW*);
  if (auto* ntdll = ::GetModuleHandleW(L"ntdll.dll")) {
    auto fn = reinterpret_cast<RtlGetVersionFn>(reinterpret_cast<void*>(::GetProcAddress(ntdll, "RtlGetVersion")));
    OSVERSIONINFOW v{};
    v.dwOSVersionInfoSize = sizeof v;
    if (fn && fn(&v) == 0) {
      f.majorVersion = v.dwMajorVersion;
      f.minorVersion = v.dwMinorVersion;
      f.buildNumber = v.dwBuildNumber;
    }
  }
  SYSTEM_INFO si{};
  ::GetNativeSystemInfo(&si);
  f.processorArchitecture = si.wProcessorArchitecture;
  f.processorLevel = si.wProcessorLevel;
  return f;
}

}  // namespace qn::platform
