#include <cstdio>
#include <utility>
#include <vector>

#include "internal/platform/file_io.h"
#include "internal/platform/win32_windows.h"

#include <sddl.h>

// windows.h would rename our ReplaceFile to its own.
#undef ReplaceFile

namespace qn::platform {
namespace {

namespace fs = std::filesystem;

HANDLE h(std::intptr_t fd) { return reinterpret_cast<HANDLE>(fd); }
std::intptr_t fdOf(HANDLE handle) { return reinterpret_cast<std::intptr_t>(handle); }

std::string text(const fs::path& p) { return win::Utf8(p.native()); }

Error fileError(std::string_view op, const fs::path& path, DWORD code) {
  return win::SystemError(std::string(op) + " " + text(path), code);
}

// The account this process runs as (the service's: the local system), as SID text.
Result<std::wstring> processUserSid() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return win::LastError("open the process token");
  std::vector<BYTE> buf(256);
  DWORD len = 0;
  bool got = ::GetTokenInformation(token, TokenUser, buf.data(), static_cast<DWORD>(buf.size()), &len);
  DWORD code = ::GetLastError();
  ::CloseHandle(token);
  if (!got) return win::SystemError("read the process's account", code);
  wchar_t* sid = nullptr;
  if (!::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid, &sid)) {
    return win::LastError("read the process's account");
  }
  std::wstring out(sid);
  ::LocalFree(sid);
  return out;
}

// An access list that admits the file's creator only, for files created without any
// permission for group or others.
class OwnerOnly {
 public:
  explicit OwnerOnly(std::uint32_t mode) {
    if ((mode & 077) != 0) return;
    auto sid = processUserSid();
    if (!sid) return;
    std::wstring sddl = L"D:P(A;;FA;;;" + *sid + L")";
    if (::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd_, nullptr)) {
      attrs_.nLength = sizeof attrs_;
      attrs_.lpSecurityDescriptor = sd_;
      attrs_.bInheritHandle = FALSE;
    }
  }
  ~OwnerOnly() {
    if (sd_ != nullptr) ::LocalFree(sd_);
  }
  SECURITY_ATTRIBUTES* get() { return sd_ != nullptr ? &attrs_ : nullptr; }

 private:
  PSECURITY_DESCRIPTOR sd_ = nullptr;
  SECURITY_ATTRIBUTES attrs_{};
};

// A regular file, neither a folder nor a link or other reparse point nor a device.
Status checkRegular(HANDLE file, const fs::path& path) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (::GetFileType(file) != FILE_TYPE_DISK || !::GetFileInformationByHandle(file, &info)) {
    return Error("open " + text(path) + ": not a regular file", ErrorKind::kInvalidArgument);
  }
  if (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) {
    return Error("open " + text(path) + ": not a regular file", ErrorKind::kInvalidArgument);
  }
  return Ok();
}

// Delete sharing too: the writer of a log may rotate it (rename or remove it) while the log
// bundle reads it, as it may on Linux; the handle keeps reading the file it opened.
Result<HANDLE> openForReading(const fs::path& path, DWORD extraFlags = 0) {
  HANDLE file = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | extraFlags, nullptr);
  if (file == INVALID_HANDLE_VALUE) return fileError("open", path, ::GetLastError());
  return file;
}

}  // namespace

File::File(File&& other) noexcept : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (fd_ != -1) ::CloseHandle(h(fd_));
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

File::~File() {
  if (fd_ != -1) ::CloseHandle(h(fd_));
}

Result<File> File::CreateNew(const fs::path& path, std::uint32_t mode) {
  OwnerOnly acl(mode);
  // CREATE_NEW fails on anything in the way, a link included, and never follows it.
  HANDLE file = ::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, acl.get(), CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) return fileError("open", path, ::GetLastError());
  return File(fdOf(file), path);
}

Result<File> File::CreateOrTruncate(const fs::path& path, std::uint32_t mode) {
  OwnerOnly acl(mode);
  HANDLE file = ::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, acl.get(), OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) return fileError("open", path, ::GetLastError());
  File f(fdOf(file), path);
  if (auto st = checkRegular(file, path); !st) return st.error();
  if (!::SetEndOfFile(file)) return fileError("truncate", path, ::GetLastError());
  return f;
}

Result<File> File::OpenRegular(const fs::path& path) {
  auto file = openForReading(path);
  if (!file) return file.error();
  File f(fdOf(*file), path);
  if (auto st = checkRegular(*file, path); !st) return st.error();
  return f;
}

Result<File> File::OpenRegularBeneath(const fs::path& root, const fs::path& relative) {
  std::vector<fs::path> parts;
  for (const auto& part : relative) {
    if (part.empty() || part == "." || part == "/" || part == "\\") continue;
    if (part == ".." || part.has_root_name()) {
      return Error("open " + text(root / relative) + ": path leaves its folder", ErrorKind::kPermission);
    }
    parts.push_back(part);
  }
  if (parts.empty()) return Error("open " + text(root) + ": not a regular file", ErrorKind::kInvalidArgument);
  // Each folder on the way stays open without delete sharing, so it cannot be swapped for a
  // link while the walk goes on.
  std::vector<win::Handle> held;
  fs::path at = root;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    at /= parts[i];
    HANDLE dir = ::CreateFileW(at.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                               OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (dir == INVALID_HANDLE_VALUE) return fileError("open", at, ::GetLastError());
    held.emplace_back(dir);
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(dir, &info) || (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ||
        !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
      return Error("open " + text(at) + ": not a folder of its own", ErrorKind::kPermission);
    }
  }
  return OpenRegular(at / parts.back());
}

Result<FileInfo> File::Stat() const {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h(fd_), &info)) return fileError("stat", path_, ::GetLastError());
  FileInfo out;
  out.size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  out.modTime = win::FromFileTime(info.ftLastWriteTime);
  // Windows keeps access lists, not permission bits: read-only or not.
  out.mode = (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) ? 0444 : 0666;
  return out;
}

Status File::Write(std::string_view data) {
  while (!data.empty()) {
    DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1u << 30));
    DWORD written = 0;
    if (!::WriteFile(h(fd_), data.data(), chunk, &written, nullptr)) {
      return fileError("write", path_, ::GetLastError());
    }
    data.remove_prefix(written);
  }
  return Ok();
}

Result<std::size_t> File::ReadAt(std::uint64_t offset, std::span<char> buf) const {
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD got = 0;
  DWORD want = static_cast<DWORD>(std::min<std::size_t>(buf.size(), 1u << 30));
  if (!::ReadFile(h(fd_), buf.data(), want, &got, &at)) {
    DWORD code = ::GetLastError();
    if (code == ERROR_HANDLE_EOF) return std::size_t{0};
    return fileError("read", path_, code);
  }
  return static_cast<std::size_t>(got);
}

Status File::Sync() {
  if (!::FlushFileBuffers(h(fd_))) return fileError("sync", path_, ::GetLastError());
  return Ok();
}

Status File::Close() {
  if (fd_ == -1) return Ok();
  if (!::CloseHandle(h(std::exchange(fd_, -1)))) return fileError("close", path_, ::GetLastError());
  return Ok();
}

Result<PathKind> PathKindOf(const fs::path& path) {
  // The attributes of a link itself, not of what it leads to.
  DWORD attrs = ::GetFileAttributesW(path.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) {
    DWORD code = ::GetLastError();
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return PathKind::kMissing;
    return fileError("stat", path, code);
  }
  if (attrs & FILE_ATTRIBUTE_REPARSE_POINT) return PathKind::kLink;
  if (attrs & FILE_ATTRIBUTE_DIRECTORY) return PathKind::kFolder;
  if (attrs & FILE_ATTRIBUTE_DEVICE) return PathKind::kOther;
  return PathKind::kFile;
}

Status RestrictFolderToOwner(const fs::path& folder) {
  auto sid = processUserSid();
  if (!sid) return sid.error().Wrap("restrict " + text(folder));
  // Protected: nothing of the parent's access list comes through.
  std::wstring sddl = L"D:P(A;OICI;FA;;;" + *sid + L")";
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd, nullptr)) {
    return win::LastError("restrict " + text(folder));
  }
  // Set on the open folder (SetNamedSecurityInfo reports success under Wine and changes
  // nothing). Files made in it later inherit the entry when they are created.
  win::Handle dir(::CreateFileW(folder.c_str(), READ_CONTROL | WRITE_DAC,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  DWORD code = ERROR_SUCCESS;
  if (!dir.valid()) {
    code = ::GetLastError();
  } else if (!::SetKernelObjectSecurity(dir.get(), DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                        sd)) {
    code = ::GetLastError();
  }
  ::LocalFree(sd);
  if (code != ERROR_SUCCESS) {
    return win::SystemError("restrict " + text(folder), code, win::KindOf(code, ErrorKind::kPermission));
  }
  return Ok();
}

// A rename is made durable by ReplaceFile's write-through; folders need no flush of their own.
Status SyncFolder(const fs::path&) { return Ok(); }

Status ReplaceFile(const fs::path& from, const fs::path& to) {
  if (!::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return win::SystemError("rename " + text(from) + " " + text(to), ::GetLastError());
  }
  return Ok();
}

std::FILE* OpenForAppend(const fs::path& path) {
  // "N": the stream is not inherited by programs this process starts.
  return ::_wfopen(path.c_str(), L"abN");
}

}  // namespace qn::platform
