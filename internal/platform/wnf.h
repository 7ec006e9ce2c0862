// Windows Notification Facility: RtlPublishWnfStateData of "ntdll.dll", bound by name at its
// first use. On Linux a recorder: each publication becomes one line of a file of the stand-in
// machine, which tests read.
#pragma once

#include <cstdint>
#include <filesystem>

#include "internal/util/errors/error.h"

namespace qn::platform {

using NtStatus = std::int32_t;

// The procedure's status, or an error when it cannot be found.
Result<NtStatus> RtlPublishWnfStateData(std::uint64_t stateName, const void* typeId, const void* buffer,
                                        std::uint32_t length, const void* explicitScope);

// Linux: the record, one line per publication: the state name as 16 upper-case hexadecimal
// digits, a blank and the length.
std::filesystem::path WnfRecordPath();

}  // namespace qn::platform
