// The Windows side of symlink.h that the tests reach: the decoding of a symbolic link's
// reparse data, a pure function. Included only by `*_windows.cpp`.
#pragma once

#include <span>
#include <string>

#include "internal/util/errors/error.h"

namespace qn::platform {

// The target that the reparse data of a symbolic link (FSCTL_GET_REPARSE_POINT's answer)
// names: its print name, else its substitute name without the "\??\" of the object
// namespace. Data of another tag, cut short, or with names outside it is an error.
Result<std::wstring> DecodeSymlinkReparseData(std::span<const unsigned char> data);

}  // namespace qn::platform
