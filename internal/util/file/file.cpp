#include "internal/util/file/file.h"

#include <random>
#include <system_error>

#include "internal/platform/file_io.h"
#include "internal/util/debug/log.h"
#include "internal/util/zipper/zipper.h"

namespace qn::file {

Result<std::string> GetInstallPath() { return GetInstallPath(platform::LocalMachine()); }

Result<std::string> GetInstallPath(const platform::Registry& localMachine) {
  auto key = localMachine.OpenKey(kInstallKey, platform::RegistryAccess::kRead);
  if (!key) {
    return Error("Failed reading registry key: " + std::string(kInstallKey), ErrorKind::kNotFound);
  }
  return key->GetStringValue(kInstallValue);
}

namespace {

Result<std::pair<platform::File, std::filesystem::path>> createTemp(
    const std::filesystem::path& folder, const std::string& base, std::uint32_t mode) {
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
  if (folder.empty()) folder = ".";
  std::error_code ec;
  auto st = std::filesystem::status(folder, ec);
  if (st.type() == std::filesystem::file_type::not_found) {
    std::filesystem::create_directories(folder, ec);
    if (ec) debug::Printf("MkdirAll failed with: mkdir {}: {}", folder.string(), ec.message());
  } else if (ec) {
    return Error("stat " + folder.string() + ": " + ec.message(), ErrorKind::kIo);
  }

  auto created = createTemp(folder, path.filename().string(), mode);
  if (!created) return created.error();
  auto& [tmpFile, tmpPath] = *created;
  Status done = tmpFile.Write(bytes);
  if (done) done = tmpFile.Sync();
  if (done) done = tmpFile.Close();
  if (done) done = platform::ReplaceFile(tmpPath, path);
  if (!done) {
    (void)tmpFile.Close();
    std::filesystem::remove(tmpPath, ec);
    return done;
  }
  // The rename is only durable once the folder's entry is on disk.
  return platform::SyncFolder(folder);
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
  if (clock.WallNow() - *created < std::chrono::hours(24) * days) return;

  if (Status st = zipper::ZipFiles(folder, name + ".zip", {path}); !st) {
    debug::Print(st.error().Text());
    return;
  }
  std::error_code ec;
  if (!std::filesystem::remove(path, ec) && ec) debug::Print("remove " + path.string() + ": " + ec.message());

  auto fresh = platform::File::CreateNew(path, 0666);
  if (!fresh) {
    debug::Print("File Creation failed");
    debug::Print(fresh.error().Text());
    return;
  }
  if (Status st = times.SetCreationTime(path, clock.WallNow()); !st) {
    debug::Print("Setting FileTime failed");
    debug::Print(st.error().Text());
  }
  (void)fresh->Close();
}

}  // namespace qn::file
