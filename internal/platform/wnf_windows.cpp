#include "internal/platform/wnf.h"
#include "internal/platform/win32_windows.h"

namespace qn::platform {

namespace {
// NTSTATUS RtlPublishWnfStateData(WNF_STATE_NAME, const WNF_TYPE_ID*, const VOID*, ULONG, const VOID*);
// the state name is a 64-bit value passed as it is.
using PublishFn = LONG(WINAPI*)(ULONGLONG, const void*, const void*, ULONG, const void*);
}  // namespace

Result<NtStatus> RtlPublishWnfStateData(std::uint64_t stateName, const void* typeId, const void* buffer,
                                        std::uint32_t length, const void* explicitScope) {
  static const PublishFn publish = [] {
    HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll ? reinterpret_cast<PublishFn>(reinterpret_cast<void*>(::GetProcAddress(ntdll, "RtlPublishWnfStateData")))
                 : nullptr;
  }();
  if (!publish) return Error("ntdll.dll has no RtlPublishWnfStateData", ErrorKind::kUnsupported);
  return static_cast<NtStatus>(publish(stateName, typeId, buffer, length, explicitScope));
}

std::filesystem::path WnfRecordPath() { return {}; }

}  // namespace qn::platform
