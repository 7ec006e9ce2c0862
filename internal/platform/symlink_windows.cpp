#include "internal/platform/symlink.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/symlink_windows.h"
#include "internal/platform/win32_windows.h"

#include <winioctl.h>

namespace qn::platform {
namespace {

namespace fs = std::filesystem;

// The reparse data of a symbolic link, as Microsoft documents REPARSE_DATA_BUFFER: a header
// (tag, length of what follows it, a reserved word), then the link's part: the substitute
// and the print name as byte offset and byte length into the path buffer that follows, the
// flags, and the path buffer of UTF-16 names (not terminated).
constexpr std::size_t kTagAt = 0;
constexpr std::size_t kDataLengthAt = 4;
constexpr std::size_t kHeaderSize = 8;
constexpr std::size_t kSubstituteOffsetAt = 8;
constexpr std::size_t kSubstituteLengthAt = 10;
constexpr std::size_t kPrintOffsetAt = 12;
constexpr std::size_t kPrintLengthAt = 14;
constexpr std::size_t kPathBufferAt = 20;
constexpr std::size_t kLinkHeaderSize = kPathBufferAt - kHeaderSize;
// Set on machines in developer mode so that an account without the privilege to make links
// may make one; the service's account holds the privilege and needs no flag.
constexpr DWORD kAllowUnprivilegedCreate = 0x2;

std::uint16_t u16At(std::span<const unsigned char> data, std::size_t at) {
  std::uint16_t v;
  std::memcpy(&v, data.data() + at, sizeof v);
  return v;
}

std::uint32_t u32At(std::span<const unsigned char> data, std::size_t at) {
  std::uint32_t v;
  std::memcpy(&v, data.data() + at, sizeof v);
  return v;
}

std::string symlinkPathText(const fs::path& p) { return win::Utf8(p.native()); }

// The system's text with the code, which the text alone does not name.
Error symlinkError(std::string_view op, const fs::path& path, DWORD code) {
  Error base = win::SystemError(std::string(op) + " " + symlinkPathText(path), code);
  Error e(base.Text() + " (Windows error " + std::to_string(code) + ")", base.kind());
  e.WithSysError(static_cast<int>(code));
  return e;
}

Error malformed(const fs::path& link, const Error& why) {
  return Error("readlink " + symlinkPathText(link) + ": " + why.Text(), ErrorKind::kInvalidArgument);
}

}  // namespace

Result<std::wstring> DecodeSymlinkReparseData(std::span<const unsigned char> data) {
  if (data.size() < kHeaderSize) {
    return Error("reparse data of " + std::to_string(data.size()) + " bytes is shorter than its header",
                 ErrorKind::kInvalidArgument);
  }
  std::uint32_t tag = u32At(data, kTagAt);
  if (tag != IO_REPARSE_TAG_SYMLINK) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%08x", static_cast<unsigned>(tag));
    return Error(std::string("reparse point of tag ") + hex + " is no symbolic link", ErrorKind::kInvalidArgument);
  }
  std::size_t length = u16At(data, kDataLengthAt);
  if (kHeaderSize + length > data.size()) {
    return Error("reparse data names " + std::to_string(length) + " bytes after its header, of " +
                     std::to_string(data.size() - kHeaderSize) + " there",
                 ErrorKind::kInvalidArgument);
  }
  if (length < kLinkHeaderSize) {
    return Error("symbolic link reparse data of " + std::to_string(length) + " bytes is shorter than its header",
                 ErrorKind::kInvalidArgument);
  }
  auto names = data.subspan(kPathBufferAt, length - kLinkHeaderSize);
  auto name = [&](std::size_t offsetAt, std::size_t lengthAt, const char* what) -> Result<std::wstring> {
    std::size_t offset = u16At(data, offsetAt);
    std::size_t bytes = u16At(data, lengthAt);
    if (offset % 2 != 0 || bytes % 2 != 0) {
      return Error(std::string("the ") + what + " name's offset or length is odd", ErrorKind::kInvalidArgument);
    }
    if (offset + bytes > names.size()) {
      return Error(std::string("the ") + what + " name ends past the reparse data", ErrorKind::kInvalidArgument);
    }
    std::wstring out(bytes / 2, L'\0');
    std::memcpy(out.data(), names.data() + offset, bytes);
    if (out.find(L'\0') != std::wstring::npos) {
      return Error(std::string("the ") + what + " name holds a NUL", ErrorKind::kInvalidArgument);
    }
    return out;
  };
  auto print = name(kPrintOffsetAt, kPrintLengthAt, "print");
  if (!print) return print.error();
  auto substitute = name(kSubstituteOffsetAt, kSubstituteLengthAt, "substitute");
  if (!substitute) return substitute.error();
  if (!print->empty()) return *print;
  // The substitute name of an absolute target is in the object namespace: "\??\C:\..." or
  // "\??\UNC\server\share\...".
  std::wstring target = *substitute;
  constexpr std::wstring_view kObjects = L"\\??\\";
  if (target.starts_with(kObjects)) {
    target.erase(0, kObjects.size());
    if (target.starts_with(L"UNC\\")) target.replace(0, 3, L"\\");
  }
  if (target.empty()) return Error("the symbolic link names no target", ErrorKind::kInvalidArgument);
  return target;
}

Result<LinkKind> LinkKindOf(const fs::path& path) {
  DWORD attrs = ::GetFileAttributesW(path.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) {
    DWORD code = ::GetLastError();
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return LinkKind::kMissing;
    return symlinkError("stat", path, code);
  }
  if ((attrs & FILE_ATTRIBUTE_REPARSE_POINT) == 0) return LinkKind::kOther;
  // A reparse point: its tag tells a symbolic link from a junction or a mount point.
  win::Handle file(::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!file.valid()) return symlinkError("stat", path, ::GetLastError());
  FILE_ATTRIBUTE_TAG_INFO info{};
  if (!::GetFileInformationByHandleEx(file.get(), FileAttributeTagInfo, &info, sizeof info)) {
    return symlinkError("stat", path, ::GetLastError());
  }
  bool symlink = (info.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && info.ReparseTag == IO_REPARSE_TAG_SYMLINK;
  return symlink ? LinkKind::kSymlink : LinkKind::kOther;
}

Status CreateFileSymlink(const fs::path& target, const fs::path& link) {
  if (!::CreateSymbolicLinkW(link.c_str(), target.c_str(), kAllowUnprivilegedCreate)) {
    return symlinkError("symlink", link, ::GetLastError());
  }
  // Wine reports success and makes nothing: a link that is not there is no success.
  auto made = LinkKindOf(link);
  if (!made) return made.error();
  if (*made != LinkKind::kSymlink) {
    return Error("symlink " + symlinkPathText(link) + ": CreateSymbolicLinkW reported success but made no link",
                 ErrorKind::kIo);
  }
  return Ok();
}

Result<fs::path> ReadSymlink(const fs::path& link) {
  win::Handle file(::CreateFileW(link.c_str(), FILE_READ_ATTRIBUTES,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!file.valid()) return symlinkError("readlink", link, ::GetLastError());
  std::vector<unsigned char> data(MAXIMUM_REPARSE_DATA_BUFFER_SIZE);
  DWORD got = 0;
  if (!::DeviceIoControl(file.get(), FSCTL_GET_REPARSE_POINT, nullptr, 0, data.data(),
                         static_cast<DWORD>(data.size()), &got, nullptr)) {
    return symlinkError("readlink", link, ::GetLastError());
  }
  auto target = DecodeSymlinkReparseData(std::span<const unsigned char>(data.data(), got));
  if (!target) return malformed(link, target.error());
  return fs::path(*target);
}

Result<bool> LinkResolves(const fs::path& path) {
  // Opened without FILE_FLAG_OPEN_REPARSE_POINT, every link on the way is followed.
  win::Handle file(::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (file.valid()) return true;
  DWORD code = ::GetLastError();
  if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND || code == ERROR_CANT_RESOLVE_FILENAME) {
    return false;
  }
  return symlinkError("stat", path, code);
}

Status RemoveLink(const fs::path& link) {
  // DeleteFileW takes a file symbolic link itself away, never its target.
  if (!::DeleteFileW(link.c_str())) return symlinkError("remove", link, ::GetLastError());
  return Ok();
}

}  // namespace qn::platform
