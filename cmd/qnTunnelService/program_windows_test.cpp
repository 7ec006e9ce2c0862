// The built programs beside this test, read through the system's resource calls: the
// tunnel service's manifest, and the adapter DLL that both carry and load from memory.
#include <windows.h>

#include <filesystem>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "internal/platform/memory_module_windows.h"

namespace qn::tunnelservice {
namespace {

namespace fs = std::filesystem;

// The file `name` in the running test program's folder; GetModuleFileNameW reports how many
// characters of the MAX_PATH buffer it filled.
fs::path besideTest(const char* name) {
  wchar_t buf[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, buf, MAX_PATH);
  return fs::path(std::wstring(buf, n)).parent_path() / name;
}

// The program's file mapped for its resources only: nothing of it runs.
class ProgramFile {
 public:
  // Loaded as a data file and image resource, so no code in it runs and its resources are
  // reachable; on failure module_ is null and the test reports GetLastError.
  explicit ProgramFile(const char* name)
      : module_(LoadLibraryExW(besideTest(name).c_str(), nullptr,
                               LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE)) {}
  ~ProgramFile() {
    if (module_ != nullptr) FreeLibrary(module_);
  }
  // Copying is deleted so FreeLibrary runs once per loaded module.
  ProgramFile(const ProgramFile&) = delete;
  ProgramFile& operator=(const ProgramFile&) = delete;
  HMODULE get() const { return module_; }

 private:
  HMODULE module_;
};

// For each program, takes the bytes of its WIREGUARD.DLL resource, loads them as a module from
// memory and requires every listed export to resolve.
TEST(ProgramResources, BothProgramsCarryTheAdapterDllAndItLoadsFromMemory) {
  for (const char* program : {"qnTunnelService.exe", "qnManagerService.exe"}) {
    SCOPED_TRACE(program);
    ProgramFile file(program);
    ASSERT_NE(file.get(), nullptr) << GetLastError();
    auto image = platform::win::ResourceBytes(file.get(), L"WIREGUARD.DLL");
    ASSERT_TRUE(image.ok()) << image.error().Text();
    auto module = platform::win::MemoryModule::Load(*image, program);
    ASSERT_TRUE(module.ok()) << module.error().Text();
    for (const char* entry : {"WireGuardCreateAdapter", "WireGuardOpenAdapter", "WireGuardCloseAdapter",
                              "WireGuardGetAdapterLUID", "WireGuardSetLogger", "WireGuardSetConfiguration",
                              "WireGuardGetConfiguration", "WireGuardSetAdapterState", "WireGuardGetAdapterState"}) {
      EXPECT_TRUE((*module)->Proc(entry).ok()) << entry;
    }
  }
}

TEST(ProgramResources, TunnelServiceManifestNamesItAndRequiresAdministratorRights) {
  ProgramFile file("qnTunnelService.exe");
  ASSERT_NE(file.get(), nullptr) << GetLastError();
  HRSRC found = FindResourceW(file.get(), MAKEINTRESOURCEW(1), RT_MANIFEST);
  ASSERT_NE(found, nullptr) << "no manifest: " << GetLastError();
  // Resource bytes carry no terminator, so the string is built with the length from
  // SizeofResource.
  const char* bytes = static_cast<const char*>(LockResource(LoadResource(file.get(), found)));
  ASSERT_NE(bytes, nullptr);
  std::string manifest(bytes, SizeofResource(file.get(), found));
  // The [^>]* lets other attributes come before name and level within the same tag.
  EXPECT_TRUE(std::regex_search(manifest, std::regex(R"(<assemblyIdentity\s[^>]*\bname="qnTunnelService")")))
      << manifest;
  EXPECT_TRUE(std::regex_search(manifest, std::regex(R"(<description>Service to setup the Quenloft Tunnel</description>)")))
      << manifest;
  EXPECT_TRUE(std::regex_search(
      manifest, std::regex(R"(<requestedExecutionLevel\s[^>]*\blevel="requireAdministrator")")))
      << manifest;
}

}  // namespace
}  // namespace qn::tunnelservice
