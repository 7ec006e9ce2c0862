/*
 * Builds one zip archive of the service's logs in the installation folder, found through the
 * machine registry, and of the desktop programs' logs in every user profile, and later deletes it.
 * Collect lists candidate paths in a fixed order, keeps those that exist plus their ".zip"
 * siblings, and names the archive after the wall clock in whole seconds. zipFile_ links Collect,
 * Cleanup and ZipFile: only a successful Collect sets it and only a successful Cleanup clears it.
 */
#include "internal/util/logbundle/logbundle.h"

#include <algorithm>
#include <system_error>
#include <vector>

#include "internal/platform/machine_root.h"
#include "internal/platform/utf8_path.h"
#include "internal/util/debug/log.h"
#include "internal/util/file/file.h"
#include "internal/util/zipper/zipper.h"

namespace qn::logbundle {
namespace {

namespace fs = std::filesystem;

// Below every user profile: the desktop programs' log folder and their logs in it.
const fs::path kUserLogFolder = fs::path("AppData") / "Local" / "Quenloft";
const char* const kUserLogs[] = {"qnclient.log", "qnna-agent-current.log", "qnUpdateClient.log"};

// "*" stands for any run of characters, as in a file-name pattern.
bool matchName(std::string_view pattern, std::string_view name) {
  // Splits at the first '*' and matches the rest recursively: for "installingMsi_*.log" against
  // "installingMsi_2.log" the head is removed, leaving "2.log", and the tail ".log" matches from
  // offset 1.
  auto star = pattern.find('*');
  if (star == std::string_view::npos) return pattern == name;
  auto head = pattern.substr(0, star);
  auto tail = pattern.substr(star + 1);
  if (!name.starts_with(head)) return false;
  name.remove_prefix(head.size());
  // Running up to name.size() inclusive lets '*' match an empty run.
  for (std::size_t i = 0; i <= name.size(); ++i) {
    if (matchName(tail, name.substr(i))) return true;
  }
  return false;
}

// Entries of folder whose names match, sorted; a folder that cannot be listed gives none.
std::vector<fs::path> globNames(const fs::path& folder, std::string_view pattern) {
  std::vector<fs::path> out;
  std::error_code ec;
  // Iteration stops at the first error; the sort makes the archive order independent of the
  // listing order.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (matchName(pattern, it->path().filename().string())) out.push_back(it->path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

std::vector<std::string> LogFolders(const fs::path& installFolder, const fs::path& usersFolder) {
  return {installFolder.string(), (usersFolder / "*" / kUserLogFolder).string()};
}

WinCollector::WinCollector()
    : WinCollector(platform::LocalMachine(), platform::UsersFolder(), SystemClock()) {}

WinCollector::WinCollector(platform::Registry localMachine, std::filesystem::path usersFolder,
                           Clock& clock)
    : localMachine_(std::move(localMachine)), usersFolder_(std::move(usersFolder)), clock_(clock) {}

Result<std::string> WinCollector::Collect() {
  debug::Log("Start collecting logs");
  auto installPath = file::GetInstallPath(localMachine_);
  if (!installPath) {
    debug::Log(installPath.error());
    return installPath.error();
  }
  fs::path folder(*installPath);

  std::vector<zipper::ZipInput> candidates;
  for (const char* name : {"qnService.log", "qnUpdateService.log", "log.bin"}) {
    // Each candidate carries the root for its link check: the install folder for service files,
    // usersFolder_ for profile files.
    candidates.push_back({folder / name, folder});
  }
  candidates.push_back({folder / "updates" / "installingMsi.log", folder});
  // Each log name is looked up across all sorted profiles before the next name, which fixes the
  // archive order; listed entries that are not profiles give paths that do not exist and drop out
  // below.
  for (const auto& userLog : kUserLogs) {
    for (const auto& profile : globNames(usersFolder_, "*")) {
      candidates.push_back({profile / kUserLogFolder / userLog, usersFolder_});
    }
  }
  for (const auto& p : globNames(folder / "updates", "installingMsi_*.log")) {
    candidates.push_back({p, folder});
  }

  std::vector<zipper::ZipInput> kept;
  std::vector<std::string> keptNames;
  for (const auto& c : candidates) {
    fs::path zipped = c.path;
    zipped += ".zip";  // not through text, which would change a non-ASCII name on Windows
    // Each candidate is followed by its ".zip" sibling, so qnService.log.zip lands right after
    // qnService.log.
    for (const auto& path : {c.path, zipped}) {
      std::error_code ec;
      auto status = fs::symlink_status(path, ec);
      // A missing path counts as absent, not as a failure; any other error logs the path and the
      // message and skips only that path.
      if (ec && status.type() != fs::file_type::not_found) {
        debug::Log(path.string());
        debug::Log(ec.message());
        continue;
      }
      if (!fs::exists(status)) continue;
      kept.push_back({path, c.linkFreeBelow});
      keptNames.push_back(path.string());
    }
  }
  debug::Log(keptNames);

  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(clock_.WallNow().time_since_epoch());
  std::string name = "qnlogs_" + std::to_string(seconds.count()) + ".zip";
  // On failure zipFile_ keeps its old value, so a later Cleanup still removes the previous
  // archive.
  if (Status st = zipper::ZipFiles(folder, name, kept); !st) {
    debug::Log(st.error());
    return st.error();
  }
  debug::Log("Files zipped successfully");
  zipFile_ = (folder / name).string();
  return zipFile_;
}

Status WinCollector::Cleanup() {
  if (zipFile_.empty()) return Ok();
  std::error_code ec;
  bool removed = fs::remove(platform::Utf8Path(zipFile_), ec);
  // remove returns false without an error code when nothing was there, which becomes kNotFound;
  // zipFile_ is kept on either failure so Cleanup can be retried.
  if (!removed) {
    Error err = ec ? Error("remove " + zipFile_ + ": " + ec.message(), ErrorKind::kIo)
                   : Error("remove " + zipFile_ + ": no such file or directory", ErrorKind::kNotFound);
    debug::Log(err);
    return err;
  }
  zipFile_.clear();
  return Ok();
}

}  // namespace qn::logbundle
