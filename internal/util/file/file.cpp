/*
 * Reads the install folder from a registry value, replaces files by writing a uniquely named
 * sibling that is synced and renamed over the target, sweeps up such siblings left by interrupted
 * writes, and zips and re-creates a log once it is old enough. WriteFile and RemoveLeftTemporaries
 * agree on the temporary name through IsTemporaryOf: the target name, ".tmp", then a decimal
 * number drawn from a per-thread random generator. RotateFile only judges the age and hands over
 * to RotateNow, which zips, removes, re-creates and stamps the log in that order. Rotation
 * failures are written to the debug log rather than returned.
 */
#include "internal/util/file/file.h"

#include <algorithm>
#include <optional>
#include <random>
#include <system_error>

#include "internal/platform/file_io.h"
#include "internal/util/debug/log.h"
#include "internal/util/zipper/zipper.h"

namespace qn::file {

Result<std::string> GetInstallPath() { return GetInstallPath(platform::LocalMachine()); }

Result<std::string> GetInstallPath(const platform::Registry& localMachine) {
  // A key that cannot be opened becomes a kNotFound error naming the key; any failure to read the
  // value is passed on as the registry gave it.
  auto key = localMachine.OpenKey(kInstallKey, platform::RegistryAccess::kRead);
  if (!key) {
    return Error("Failed reading registry key: " + std::string(kInstallKey), ErrorKind::kNotFound);
  }
  return key->GetStringValue(kInstallValue);
}

namespace {

// CreateNew creates the file exclusively, so two writers never share a temporary. Only a name
// clash (kAlreadyExists) leads to another draw; attempts 0 through 100 give 101 tries before the
// last error is returned, and any other error is returned at once.
Result<std::pair<platform::File, std::filesystem::path>> createTemp(
    const std::filesystem::path& folder, const std::string& base, std::uint32_t mode) {
  // thread_local gives each thread its own generator, seeded once, so no lock guards it.
  static thread_local std::mt19937 rng{std::random_device{}()};
  for (int attempt = 0;; ++attempt) {
    auto tmp = folder / (base + ".tmp" + std::to_string(rng()));
    auto f = platform::File::CreateNew(tmp, mode);
    if (f) return std::pair{std::move(*f), tmp};
    if (f.error().kind() != ErrorKind::kAlreadyExists || attempt >= 100) return f.error();
  }
}

}  // namespace

Status WriteFile(const std::filesystem::path& path, std::string_view bytes, std::uint32_t mode) {
  auto folder = path.parent_path();
  // A bare file name has an empty parent; "." keeps the temporary in the current folder, beside
  // the target.
  if (folder.empty()) folder = ".";
  std::error_code ec;
  auto st = std::filesystem::status(folder, ec);
  // Only a missing folder is created. A creation failure is logged but not returned: createTemp in
  // the missing folder then fails and its error is what the caller sees.
  if (st.type() == std::filesystem::file_type::not_found) {
    std::filesystem::create_directories(folder, ec);
    if (ec) debug::Printf("MkdirAll failed with: mkdir {}: {}", folder.string(), ec.message());
  } else if (ec) {
    return Error("stat " + folder.string() + ": " + ec.message(), ErrorKind::kIo);
  }

  auto created = createTemp(folder, path.filename().string(), mode);
  if (!created) return created.error();
  auto& [tmpFile, tmpPath] = *created;
  // Each step runs only after the previous one succeeded. Syncing before the rename keeps a crash
  // from leaving the target name on a file whose bytes are not yet on disk.
  Status done = tmpFile.Write(bytes);
  if (done) done = tmpFile.Sync();
  if (done) done = tmpFile.Close();
  if (done) done = platform::ReplaceFile(tmpPath, path);
  // On any failure the handle is closed again, its result ignored, and the temporary removed, so
  // only the target as it was remains. The first failing status is returned.
  if (!done) {
    (void)tmpFile.Close();
    std::filesystem::remove(tmpPath, ec);
    return done;
  }
  // The rename is only durable once the folder's entry is on disk.
  return platform::SyncFolder(folder);
}

// Example: name "options.json.tmp123" with target "options.json" has length 19 > 12 + 4, matching
// prefix and ".tmp", and the all-digit tail "123", so it is true. "options.json.tmp" alone fails
// the length test, so at least one digit is required.
bool IsTemporaryOf(std::string_view name, std::string_view target) {
  constexpr std::string_view kTmp = ".tmp";
  if (target.empty() || name.size() <= target.size() + kTmp.size()) return false;
  if (name.substr(0, target.size()) != target || name.substr(target.size(), kTmp.size()) != kTmp) return false;
  auto number = name.substr(target.size() + kTmp.size());
  // Twenty digits is the length of the largest 64-bit unsigned number; any sign, space or letter
  // rejects the name.
  return number.size() <= 20 && std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; });
}

Result<std::size_t> RemoveLeftTemporaries(const std::filesystem::path& folder,
                                          const std::function<bool(std::string_view target)>& ours) {
  std::optional<Error> first;
  std::size_t removed = 0;
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec), end;
  if (ec) return Error("list " + folder.string() + ": " + ec.message(), ErrorKind::kIo);
  for (; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    // The target is everything before the last ".tmp": "a.tmp.tmp42" gives target "a.tmp" and tail
    // "42".
    auto dot = name.rfind(".tmp");
    if (dot == std::string::npos || !IsTemporaryOf(name, std::string_view(name).substr(0, dot)) ||
        !ours(std::string_view(name).substr(0, dot))) {
      continue;
    }
    // WriteFile makes regular files only; anything else of the name is not its leftover.
    std::error_code st;
    // is_regular_file follows links, so a symlink to a regular file is excluded by the second
    // test.
    if (!it->is_regular_file(st) || it->is_symlink(st)) continue;
    std::error_code rm;
    // remove returns false with no error when the file vanished meanwhile; that counts neither as
    // removed nor as a failure.
    if (std::filesystem::remove(it->path(), rm)) {
      ++removed;
    } else if (rm && !first) {
      first = Error("remove " + it->path().string() + ": " + rm.message(), ErrorKind::kIo);
    }
  }
  // A listing error that stopped the loop is reported only when no removal failed first.
  if (ec && !first) first = Error("list " + folder.string() + ": " + ec.message(), ErrorKind::kIo);
  if (first) return *first;
  return removed;
}

void RotateFile(const std::filesystem::path& folder, const std::string& name, int days) {
  RotateFile(folder, name, days, platform::SystemFileTimes(), SystemClock());
}

void RotateFile(const std::filesystem::path& folder, const std::string& name, int days,
                platform::FileTimes& times, Clock& clock) {
  auto path = folder / name;
  auto created = times.CreationTime(path);
  if (!created) {
    debug::Print(created.error().Text());
    return;
  }
  // Rotation needs age ≥ days × 24 h: with days 3, a log created 72 hours ago rotates and one
  // created 71 hours ago does not. A creation time in the future gives a negative age and no
  // rotation.
  if (clock.WallNow() - *created < std::chrono::hours(24) * days) return;
  RotateNow(folder, name, times, clock);
}

void RotateNow(const std::filesystem::path& folder, const std::string& name, platform::FileTimes& times,
               Clock& clock) {
  auto path = folder / name;
  // Zipping comes first so the old lines are kept before the log is removed; a failed zip leaves
  // the log untouched.
  if (Status st = zipper::ZipFiles(folder, name + ".zip", {path}); !st) {
    debug::Print(st.error().Text());
    return;
  }
  std::error_code ec;
  // remove returns false without an error when the file is already gone; only a real error is
  // logged.
  if (!std::filesystem::remove(path, ec) && ec) debug::Print("remove " + path.string() + ": " + ec.message());

  // If the old log could not be removed, this exclusive create fails on it and the log stays as it
  // was.
  auto fresh = platform::File::CreateNew(path, 0666);
  if (!fresh) {
    debug::Print("File Creation failed");
    debug::Print(fresh.error().Text());
    return;
  }
  // Stamping the clock's now restarts the age RotateFile measures. A failure here is logged, and
  // the fresh empty log stays.
  if (Status st = times.SetCreationTime(path, clock.WallNow()); !st) {
    debug::Print("Setting FileTime failed");
    debug::Print(st.error().Text());
  }
  (void)fresh->Close();
}

}  // namespace qn::file
