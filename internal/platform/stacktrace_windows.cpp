/*
 * Builds a text stack trace on Windows. RtlCaptureStackBackTrace collects up to 64 return
 * addresses, and DbgHelp's SymFromAddr names each one as "name+0xoffset [0xaddress]", or as the
 * bare address when it finds no symbol. The symbol handler is set up once, on the first call,
 * under the same mutex that guards every lookup.
 */
#include "internal/platform/stacktrace.h"
#include "internal/platform/win32_windows.h"

#include <dbghelp.h>

#include <cstdio>
#include <cstring>
#include <mutex>

namespace qn::platform {

std::string CurrentStackTrace(int skip) {
  constexpr int kMaxFrames = 64;
  void* frames[kMaxFrames];
  // Frame 0 is this function.
  USHORT n = ::RtlCaptureStackBackTrace(static_cast<DWORD>(1 + (skip > 0 ? skip : 0)), kMaxFrames, frames, nullptr);
  // The symbol handler is not thread-safe.
  static std::mutex mu;
  std::lock_guard lk(mu);
  HANDLE process = ::GetCurrentProcess();
  // Runs once per process; if SymInitialize fails, ready stays false and every later trace shows
  // addresses only.
  static bool ready = [process] {
    ::SymSetOptions(SYMOPT_UNDNAME | SYMOPT_DEFERRED_LOADS);
    return ::SymInitialize(process, nullptr, TRUE) != FALSE;
  }();
  // SYMBOL_INFO ends in a one-character Name, so the buffer adds 256 bytes, enough for MaxNameLen
  // of 255 and a terminator.
  alignas(SYMBOL_INFO) char buf[sizeof(SYMBOL_INFO) + 256];
  auto* symbol = reinterpret_cast<SYMBOL_INFO*>(buf);
  std::string out;
  for (USHORT i = 0; i < n; ++i) {
    auto address = reinterpret_cast<DWORD64>(frames[i]);
    char line[400];
    // Cleared for each frame so that nothing from the previous lookup carries over.
    std::memset(buf, 0, sizeof buf);
    symbol->SizeOfStruct = sizeof(SYMBOL_INFO);
    symbol->MaxNameLen = 255;
    DWORD64 offset = 0;
    if (ready && ::SymFromAddr(process, address, &offset, symbol)) {
      std::snprintf(line, sizeof line, "%s+0x%llx [0x%llx]\n", symbol->Name, static_cast<unsigned long long>(offset),
                    static_cast<unsigned long long>(address));
    } else {
      std::snprintf(line, sizeof line, "[0x%llx]\n", static_cast<unsigned long long>(address));
    }
    out += line;
  }
  return out;
}

}  // namespace qn::platform
