// Helpers that the Windows implementations of the platform layer share: UTF-8 and UTF-16
// text, system error values, and handles that close themselves. Included only by
// `*_windows.cpp`.
#pragma once

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/util/errors/error.h"

namespace qn::platform::win {

std::wstring Wide(std::string_view utf8);
std::string Utf8(std::wstring_view wide);

// The system's text for an error code, without the trailing line break.
std::string SystemMessage(DWORD code);
// The kind that matches a Win32 error code (not found, exists, permission, ...), else `fallback`.
ErrorKind KindOf(DWORD code, ErrorKind fallback = ErrorKind::kIo);
// "<what>: <system text>", with the code kept as the error's system error number.
Error SystemError(std::string_view what, DWORD code);
Error SystemError(std::string_view what, DWORD code, ErrorKind kind);
// The calling thread's last error.
Error LastError(std::string_view what);

// A kernel handle closed on destruction. Invalid is both null and INVALID_HANDLE_VALUE.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h) {}
  Handle(Handle&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
  Handle& operator=(Handle&& o) noexcept {
    if (this != &o) {
      reset();
      h_ = std::exchange(o.h_, nullptr);
    }
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }

  HANDLE get() const { return h_; }
  bool valid() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
  HANDLE release() { return std::exchange(h_, nullptr); }
  void reset(HANDLE h = nullptr) {
    if (valid()) ::CloseHandle(h_);
    h_ = h;
  }

 private:
  HANDLE h_ = nullptr;
};

// FILETIME (100 ns since 1601) to the wall clock and back. A file may carry any time up to the
// year 30828; what the clock cannot hold (before 1677 or after 2262 in nanoseconds) comes out
// as the clock's first or last instant, never as a wrapped date.
std::chrono::system_clock::time_point FromFileTime(FILETIME ft);
FILETIME ToFileTime(std::chrono::system_clock::time_point t);

// The full path of the running program.
std::wstring ProgramPath();
// The system folder (C:\Windows\System32).
std::wstring SystemFolder();
// GetAdaptersAddresses of the family with the flags: the list of IP_ADAPTER_ADDRESSES that
// the buffer holds, an empty buffer when there are no adapters.
Result<std::vector<unsigned char>> AdaptersAddresses(ULONG family, ULONG flags);

}  // namespace qn::platform::win
