// Symbolic links that a test plants where the code under test must not follow them. The
// Windows build's C++ runtime makes none (std::filesystem::create_symlink fails with
// "Function not implemented"), so there they are made with CreateSymbolicLinkW, and checked:
// Wine's reports success and makes nothing.
#pragma once

#include <filesystem>
#include <string>

#ifdef _WIN32
#include <windows.h>

#include "internal/platform/wine_windows_test.h"
#endif

#include "internal/util/errors/error.h"

namespace qn::testing {

enum class LinkTo : bool { kFile, kFolder };

inline Status PlantLink(const std::filesystem::path& target, const std::filesystem::path& link, LinkTo to) {
#ifdef _WIN32
  // Developer mode lets an account without the privilege make links with this flag.
  DWORD flags = SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE;
  if (to == LinkTo::kFolder) flags |= SYMBOLIC_LINK_FLAG_DIRECTORY;
  if (!::CreateSymbolicLinkW(link.c_str(), target.c_str(), flags)) {
    return Error("CreateSymbolicLinkW " + link.string() + ": error " + std::to_string(::GetLastError()),
                 ErrorKind::kIo);
  }
  DWORD attrs = ::GetFileAttributesW(link.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES || (attrs & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
    return Error("CreateSymbolicLinkW " + link.string() + " reported success but made no link", ErrorKind::kIo);
  }
  return Ok();
#else
  std::error_code ec;
  if (to == LinkTo::kFolder) {
    std::filesystem::create_directory_symlink(target, link, ec);
  } else {
    std::filesystem::create_symlink(target, link, ec);
  }
  if (ec) return Error("symlink " + link.string() + ": " + ec.message(), ErrorKind::kIo);
  return Ok();
#endif
}

// Whether a failure to plant a link is the system's lack rather than a fault: only Wine,
// which makes no symbolic links at all.
inline bool LinksMissingHere() {
#ifdef _WIN32
  return platform::RunningUnderWine();
#else
  return false;
#endif
}

}  // namespace qn::testing

// Plants a link for the test; where the system makes none (Wine) the rest of the test skips.
#define QN_PLANT_LINK(target, link, to)                                                       \
  do {                                                                                        \
    ::qn::Status planted_ = ::qn::testing::PlantLink(target, link, to);                       \
    if (!planted_ && ::qn::testing::LinksMissingHere()) GTEST_SKIP() << planted_.error().Text(); \
    ASSERT_TRUE(planted_) << planted_.error().Text();                                         \
  } while (0)
