// The installation folder, atomic file replacement and log rotation.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "internal/platform/clock.h"
#include "internal/platform/file_times.h"
#include "internal/platform/registry.h"
#include "internal/util/errors/error.h"

namespace qn::file {

inline constexpr std::string_view kInstallKey = "SOFTWARE\\Quenloft";
inline constexpr std::string_view kInstallValue = "ConfigPath";

// ConfigPath as stored (with its trailing separator). A key that cannot be opened gives
// "Failed reading registry key: SOFTWARE\Quenloft"; a missing or non-text value gives the
// registry's own error.
Result<std::string> GetInstallPath();
Result<std::string> GetInstallPath(const platform::Registry& localMachine);

// Replaces the file at path atomically: the bytes go to a new file beside it, which is
// flushed to disk and renamed over the target. On failure the target is as it was and no
// temporary file is left. Missing parent folders are created. mode applies to a file that
// did not exist before as well as to a replaced one (the replacement is a new file).
Status WriteFile(const std::filesystem::path& path, std::string_view bytes,
                 std::uint32_t mode = 0600);

// Whether name is what WriteFile calls its temporary file for a target of that name:
// target + ".tmp" + a decimal number. Such a file outlives only a process that ended during
// the write.
bool IsTemporaryOf(std::string_view name, std::string_view target);
// Removes the temporary files in folder (not below it) whose target ours accepts. Returns how
// many went, or the first failure (the others are still tried).
Result<std::size_t> RemoveLeftTemporaries(const std::filesystem::path& folder,
                                          const std::function<bool(std::string_view target)>& ours);

// Zips folder/name into folder/name.zip and starts it anew when it was created `days` days
// ago or earlier; every failure is written to the process log and leaves the log in place.
void RotateFile(const std::filesystem::path& folder, const std::string& name, int days);
void RotateFile(const std::filesystem::path& folder, const std::string& name, int days,
                platform::FileTimes& times, Clock& clock);
// The same rotation whatever the file's age: for a log that has grown too large.
void RotateNow(const std::filesystem::path& folder, const std::string& name, platform::FileTimes& times,
               Clock& clock);

}  // namespace qn::file
