/*
 * Implements the symbolic-link helpers on Linux with std::filesystem. The error_code overloads are
 * used so that failures come back as Error results naming the operation and the path, not as
 * exceptions. LinkKindOf looks at the link itself, while LinkResolves follows every link.
 */
#include "internal/platform/symlink.h"

#include <string>
#include <string_view>
#include <system_error>

namespace qn::platform {
namespace {

namespace fs = std::filesystem;

// WithSysError keeps the errno value, so a caller can test the system code and not only the text.
Error linkError(std::string_view op, const fs::path& path, const std::error_code& ec) {
  Error e(std::string(op) + " " + path.string() + ": " + ec.message(), ErrorKind::kIo);
  e.WithSysError(ec.value());
  return e;
}

}  // namespace

Result<LinkKind> LinkKindOf(const fs::path& path) {
  std::error_code ec;
  auto st = fs::symlink_status(path, ec);
  // Checked before ec, so a missing path counts as kMissing whether or not ec was also set.
  if (st.type() == fs::file_type::not_found) return LinkKind::kMissing;
  if (ec) return linkError("lstat", path, ec);
  return fs::is_symlink(st) ? LinkKind::kSymlink : LinkKind::kOther;
}

Status CreateFileSymlink(const fs::path& target, const fs::path& link) {
  std::error_code ec;
  fs::create_symlink(target, link, ec);
  if (ec) return linkError("symlink", link, ec);
  return Ok();
}

Result<fs::path> ReadSymlink(const fs::path& link) {
  std::error_code ec;
  auto target = fs::read_symlink(link, ec);
  if (ec) return linkError("readlink", link, ec);
  return target;
}

Result<bool> LinkResolves(const fs::path& path) {
  std::error_code ec;
  auto st = fs::status(path, ec);
  // A dangling link, or a missing part of the path, gives not_found and so false.
  if (st.type() == fs::file_type::not_found) return false;
  if (ec) return linkError("stat", path, ec);
  return true;
}

Status RemoveLink(const fs::path& link) {
  std::error_code ec;
  // remove never follows a link: it takes the link away and leaves its target.
  if (!fs::remove(link, ec)) {
    // remove returns false with no error code when nothing was there; that case still fails, as
    // "no such file or directory".
    if (!ec) ec = std::make_error_code(std::errc::no_such_file_or_directory);
    return linkError("remove", link, ec);
  }
  return Ok();
}

}  // namespace qn::platform
