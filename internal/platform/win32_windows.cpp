/*
 * Converts between Windows representations and portable ones: FILETIME ticks and system_clock time
 * points, UTF-16 and UTF-8 text, and Win32 error codes and the project's Error with a kind and the
 * system's message. The time conversions clamp to the ends of their range instead of wrapping.
 * LastError feeds GetLastError to SystemError, which joins the caller's text with SystemMessage
 * and picks a kind through KindOf. ProgramPath and AdaptersAddresses ask the system with a buffer
 * and retry with a bigger one when it was too small.
 */
#include "internal/platform/win32_windows.h"

#include <iphlpapi.h>

#include <limits>
#include <vector>

namespace qn::platform::win {

namespace {
using Ticks = std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>>;
// Ticks counts 100 ns, the unit of FILETIME.
constexpr std::int64_t kUnixEpochTicks = 116444736000000000LL;  // 1970 in ticks since 1601
using Clock = std::chrono::system_clock;
}  // namespace

Clock::time_point FromFileTime(FILETIME ft) {
  std::uint64_t raw = (static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  // A raw value with its top bit set cannot be a signed tick count, so it is read as the latest
  // instant.
  if (raw > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return Clock::time_point::max();
  Ticks since(static_cast<std::int64_t>(raw) - kUnixEpochTicks);
  // The clock's limits in ticks, rounded inwards so the conversion below cannot overflow.
  static const Ticks kMax = std::chrono::duration_cast<Ticks>(Clock::duration::max());
  static const Ticks kMin = std::chrono::duration_cast<Ticks>(Clock::duration::min());
  // Example: raw 0 (1601) gives since = -116444736000000000 ticks, which is earlier than a
  // nanosecond clock's first instant (1677), so the next line returns min.
  if (since >= kMax) return Clock::time_point::max();
  if (since <= kMin) return Clock::time_point::min();
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(since));
}

FILETIME ToFileTime(Clock::time_point t) {
  // duration_cast truncates toward zero, so any part finer than 100 ns is dropped.
  std::int64_t since = std::chrono::duration_cast<Ticks>(t.time_since_epoch()).count();
  std::uint64_t raw = 0;  // before 1601 there is no file time: its first one
  // Adding the epoch would pass the int64 maximum, so the value saturates at the largest file time
  // that FromFileTime accepts.
  if (since > std::numeric_limits<std::int64_t>::max() - kUnixEpochTicks) {
    raw = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  } else if (since > -kUnixEpochTicks) {
    raw = static_cast<std::uint64_t>(since + kUnixEpochTicks);
  }
  FILETIME ft;
  // FILETIME holds the 64-bit count as two 32-bit halves.
  ft.dwLowDateTime = static_cast<DWORD>(raw);
  ft.dwHighDateTime = static_cast<DWORD>(raw >> 32);
  return ft;
}

std::wstring Wide(std::string_view utf8) {
  // Returning here keeps a length of 0 out of both conversion calls.
  if (utf8.empty()) return {};
  // The first call, with no output buffer, measures the result in UTF-16 units. The second call
  // fills it. If measuring fails, n is 0 and the result is empty.
  int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string Utf8(std::wstring_view wide) {
  if (wide.empty()) return {};
  // Same two-call pattern: measure in bytes, then convert into a string of exactly that size.
  int n = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0,
                                nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), n, nullptr,
                        nullptr);
  return out;
}

std::string SystemMessage(DWORD code) {
  wchar_t* buf = nullptr;
  // With ALLOCATE_BUFFER the system allocates the text and writes its pointer into buf, which is
  // why &buf is cast. The copy is taken before LocalFree. IGNORE_INSERTS keeps messages with
  // placeholders from reading arguments that were never passed.
  DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                 FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, code, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT),
                             reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  // With no system text, the message falls back to the code in decimal.
  if (n == 0 || buf == nullptr) return "Windows error " + std::to_string(code);
  std::wstring text(buf, n);
  ::LocalFree(buf);
  // System messages end with a line break and sometimes a space; all trailing ones are stripped.
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ')) {
    text.pop_back();
  }
  return Utf8(text);
}

// Any code not listed here gets `fallback`, which the header defaults to kIo.
ErrorKind KindOf(DWORD code, ErrorKind fallback) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_SERVICE_DOES_NOT_EXIST:
      return ErrorKind::kNotFound;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
    case ERROR_SERVICE_EXISTS:
    case ERROR_SERVICE_ALREADY_RUNNING:
      return ErrorKind::kAlreadyExists;
    case ERROR_ACCESS_DENIED:
    case ERROR_PRIVILEGE_NOT_HELD:
      return ErrorKind::kPermission;
    case ERROR_INVALID_NAME:
    case ERROR_INVALID_PARAMETER:
      return ErrorKind::kInvalidArgument;
    case ERROR_OPERATION_ABORTED:
      return ErrorKind::kCancelled;
    case ERROR_BROKEN_PIPE:
    case ERROR_NO_DATA:
    case ERROR_PIPE_NOT_CONNECTED:
    case ERROR_INVALID_HANDLE:
      return ErrorKind::kClosed;
    default:
      return fallback;
  }
}

Error SystemError(std::string_view what, DWORD code, ErrorKind kind) {
  Error e(std::string(what) + ": " + SystemMessage(code), kind);
  // The raw code is kept with the error as an int.
  e.WithSysError(static_cast<int>(code));
  return e;
}

Error SystemError(std::string_view what, DWORD code) { return SystemError(what, code, KindOf(code)); }

// GetLastError is read before anything else in this chain runs. The caller must therefore call
// this directly after the failing call.
Error LastError(std::string_view what) { return SystemError(what, ::GetLastError()); }

std::wstring ProgramPath() {
  std::vector<wchar_t> buf(MAX_PATH);
  for (;;) {
    DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return {};
    // When the name does not fit, the call truncates it and returns the buffer size. So n equal to
    // the size means retry with twice the room; n of 0 means failure and gives an empty path.
    if (n < buf.size()) return std::wstring(buf.data(), n);
    buf.resize(buf.size() * 2);
  }
}

std::wstring SystemFolder() {
  wchar_t buf[MAX_PATH];
  UINT n = ::GetSystemDirectoryW(buf, MAX_PATH);
  // An n of MAX_PATH or more is the size the call needed, so the buffer was too small; the fixed
  // folder is used instead.
  if (n == 0 || n >= MAX_PATH) return L"C:\\Windows\\System32";
  return std::wstring(buf, n);
}

Result<std::vector<unsigned char>> AdaptersAddresses(ULONG family, ULONG flags) {
  std::vector<unsigned char> buf(16 * 1024);
  ULONG size = static_cast<ULONG>(buf.size());
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  // On overflow the call writes the size it needs into `size`, and the next pass resizes to it.
  // After four overflows rc is still an error and is returned as one. The returned buffer keeps
  // the size of the last allocation.
  for (int attempt = 0; attempt < 4 && rc == ERROR_BUFFER_OVERFLOW; ++attempt) {
    buf.resize(size);
    rc = ::GetAdaptersAddresses(family, flags, nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
  }
  // No adapters is not an error: the caller gets an empty buffer.
  if (rc == ERROR_NO_DATA) return std::vector<unsigned char>{};
  if (rc != NO_ERROR) return SystemError("GetAdaptersAddresses", rc);
  return buf;
}

}  // namespace qn::platform::win
