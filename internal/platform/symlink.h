// Symbolic links to files: the options folder names its selected file by one. The C++
// library of the Windows build has none (its calls fail with "Function not implemented"),
// so both systems go through these.
#pragma once

#include <cstdint>
#include <filesystem>

#include "internal/util/errors/error.h"

namespace qn::platform {

// What a path itself is, its last element not followed. kOther is anything that is not a
// symbolic link: a file, a folder, and on Windows a reparse point of another kind (a
// junction, a mount point).
enum class LinkKind : std::uint8_t { kMissing, kSymlink, kOther };
Result<LinkKind> LinkKindOf(const std::filesystem::path& path);

// Makes `link` a symbolic link to the file `target`, which is stored as given (a relative
// target is taken from the link's folder). Fails when anything is at `link` already.
Status CreateFileSymlink(const std::filesystem::path& target, const std::filesystem::path& link);

// The target of the symbolic link `link` as it was written when the link was made.
Result<std::filesystem::path> ReadSymlink(const std::filesystem::path& link);

// Whether the path, with every link on the way followed, leads to something that exists.
Result<bool> LinkResolves(const std::filesystem::path& path);

// Removes the link itself (or a file), never what a link leads to.
Status RemoveLink(const std::filesystem::path& link);

}  // namespace qn::platform
