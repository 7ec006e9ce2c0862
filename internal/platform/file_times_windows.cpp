/*
 * Implements the system FileTimes on Windows, where the file system keeps a creation time that can
 * be read and written directly, so no attribute or fallback is needed. Each call opens the entry
 * with only the attribute right it needs and lets the returned win::Handle close it.
 */
#include "internal/platform/file_times.h"
#include "internal/platform/win32_windows.h"

namespace qn::platform {
namespace {

// Opens the file or folder itself, never what a link points to.
Result<win::Handle> openEntry(const std::filesystem::path& path, DWORD access) {
  // Backup semantics lets the same call open folders, and full sharing keeps this brief open from
  // blocking other users of the file.
  HANDLE h = ::CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return win::LastError("open " + win::Utf8(path.native()));
  return win::Handle(h);
}

class WindowsFileTimes : public FileTimes {
 public:
  Result<WallTime> CreationTime(const std::filesystem::path& path) override {
    auto h = openEntry(path, FILE_READ_ATTRIBUTES);
    if (!h) return h.error();
    FILETIME created{};
    // The null pointers leave the last-access and last-write times unread.
    if (!::GetFileTime(h->get(), &created, nullptr, nullptr)) {
      return win::LastError("read times of " + win::Utf8(path.native()));
    }
    return win::FromFileTime(created);
  }

  Status SetCreationTime(const std::filesystem::path& path, WallTime time) override {
    auto h = openEntry(path, FILE_WRITE_ATTRIBUTES);
    if (!h) return h.error();
    FILETIME created = win::ToFileTime(time);
    // Only the creation time changes; the null pointers leave the access and write times as they
    // are.
    if (!::SetFileTime(h->get(), &created, nullptr, nullptr)) {
      return win::LastError("set creation time of " + win::Utf8(path.native()));
    }
    return Ok();
  }
};

}  // namespace

FileTimes& SystemFileTimes() {
  static WindowsFileTimes times;
  return times;
}

}  // namespace qn::platform
