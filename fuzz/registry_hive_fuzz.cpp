// The stand-in registry's hive file as a crash, a disk fault or another program may have left
// it. Every operation ends with a result or an error; a hive that does not load is never
// written over; one that loads keeps what is written to it.

#include <filesystem>
#include <fstream>
#include <sstream>

#include "fuzz/fuzz_check.h"
#include "fuzz/run_folder.h"
#include "internal/platform/registry.h"

namespace {

using namespace qn;
namespace fs = std::filesystem;

// One stand-in machine for the whole run.
const fs::path& machine() {
  static const fs::path root = [] {
    fs::path folder = fuzz::RunFolder("qn-registry-fuzz");
    fs::create_directories(folder / "registry");
    return folder;
  }();
  return root;
}

std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Reads what the key holds, and opens up to a few of its subkeys by the names it lists.
void readKey(const platform::Registry& reg, const std::string& path, bool whole) {
  auto key = reg.OpenKey(path, platform::RegistryAccess::kRead);
  if (!key) return;
  (void)key->GetStringValue("ConfigPath");
  (void)key->GetStringsValue("Search");
  (void)key->GetIntegerValue("Level");
  auto names = key->ReadSubKeyNames();
  if (!names) return;
  for (std::size_t i = 0; i < names->size() && i < 4; ++i) {
    auto sub = reg.OpenKey(path.empty() ? (*names)[i] : path + "\\" + (*names)[i], platform::RegistryAccess::kRead);
    QN_FUZZ_CHECK(sub.ok() || !whole, "a listed subkey does not open");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fs::path file = machine() / "registry" / "HKLM.json";
  const std::string text(fuzz::AsText(data, size));
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << text;
  }
  platform::Registry reg = platform::LocalMachineAt(machine());
  const bool whole = reg.OpenKey("", platform::RegistryAccess::kRead).ok();
  for (const char* path : {"", "SOFTWARE", "SOFTWARE\\Quenloft"}) readKey(reg, path, whole);

  auto created = reg.CreateKey("SOFTWARE\\Quenloft\\Fuzz");
  if (!whole) {
    QN_FUZZ_CHECK(!created.ok(), "a key was created in a hive that does not load");
    QN_FUZZ_CHECK(readAll(file) == text, "a hive that does not load was written over");
    return 0;
  }
  if (!created) {
    QN_FUZZ_CHECK(created.error().kind() != ErrorKind::kDecode, "a hive that loads is called damaged");
    return 0;
  }
  QN_FUZZ_CHECK(created->SetStringValue("ConfigPath", "C:\\Quenloft\\").ok(), "a write to a whole hive failed");
  QN_FUZZ_CHECK(created->SetDWordValue("Level", 5).ok(), "a write to a whole hive failed");
  auto again = platform::LocalMachineAt(machine()).OpenKey("software\\quenloft\\FUZZ", platform::RegistryAccess::kRead);
  QN_FUZZ_CHECK(again.ok(), "a written hive does not load");
  auto value = again->GetStringValue("configpath");
  QN_FUZZ_CHECK(value.ok() && *value == "C:\\Quenloft\\", "a written value reads differently");
  auto level = again->GetIntegerValue("LEVEL");
  QN_FUZZ_CHECK(level.ok() && *level == 5, "a written value reads differently");
  return 0;
}
