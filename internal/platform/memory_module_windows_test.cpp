// The in-memory loader against two DLLs built beside the tests: the adapter stand-in, which
// this program carries as its resource "WIREGUARD.DLL", and a fixture whose exports each
// show one step of the loader's work. Both are loaded away from their preferred base.
#include "internal/platform/memory_module_windows.h"

#include <windows.h>

#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/platform/wireguard_adapter_windows.h"

namespace qn::platform::win {
namespace {

namespace fs = std::filesystem;

// Reads memory-module-fixture.dll from the running test program's folder. If the file cannot be
// opened the vector comes back empty, and each test asserts against that.
std::vector<std::uint8_t> fixtureImage() {
  wchar_t buf[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, buf, MAX_PATH);
  std::ifstream in(fs::path(std::wstring(buf, n)).parent_path() / "memory-module-fixture.dll", std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Copies the program's resource so the tests can change it. On failure it records a test failure
// and returns no bytes.
std::vector<std::uint8_t> standInImage() {
  auto bytes = ResourceBytes(nullptr, L"WIREGUARD.DLL");
  if (!bytes.ok()) {
    ADD_FAILURE() << bytes.error().Text();
    return {};
  }
  return std::vector<std::uint8_t>(bytes->begin(), bytes->end());
}

// A DLL image's header fields and tables by file offset, for reading and for breaking them.
struct Image {
  std::vector<std::uint8_t> bytes;

  // get and put use memcpy, so any file offset works without alignment. Offsets must lie inside
  // bytes, which is why the shrinking cases compute them before resizing.
  template <class T>
  T get(std::size_t at) const {
    T v{};
    std::memcpy(&v, bytes.data() + at, sizeof v);
    return v;
  }
  template <class T>
  void put(std::size_t at, T v) {
    std::memcpy(bytes.data() + at, &v, sizeof v);
  }
  // The file offset of the PE signature, read from e_lfanew.
  std::size_t nt() const { return static_cast<std::size_t>(get<LONG>(offsetof(IMAGE_DOS_HEADER, e_lfanew))); }
  std::size_t fileHeader() const { return nt() + sizeof(DWORD); }
  std::size_t optionalHeader() const { return fileHeader() + sizeof(IMAGE_FILE_HEADER); }
  // The section table follows the optional header, whose size comes from the file header.
  std::size_t sectionTable() const {
    return optionalHeader() + get<WORD>(fileHeader() + offsetof(IMAGE_FILE_HEADER, SizeOfOptionalHeader));
  }
  WORD sectionCount() const { return get<WORD>(fileHeader() + offsetof(IMAGE_FILE_HEADER, NumberOfSections)); }
  std::size_t section(int i) const { return sectionTable() + i * sizeof(IMAGE_SECTION_HEADER); }
  // File offset of data directory `index`; its first DWORD, which directory reads, is the RVA.
  std::size_t directoryEntry(int index) const {
    return optionalHeader() + offsetof(IMAGE_OPTIONAL_HEADER64, DataDirectory) + index * sizeof(IMAGE_DATA_DIRECTORY);
  }
  DWORD directory(int index) const { return get<DWORD>(directoryEntry(index)); }
  std::uint64_t imageBase() const { return get<ULONGLONG>(optionalHeader() + offsetof(IMAGE_OPTIONAL_HEADER64, ImageBase)); }
  DWORD sizeOfImage() const { return get<DWORD>(optionalHeader() + offsetof(IMAGE_OPTIONAL_HEADER64, SizeOfImage)); }
  // Maps an RVA to a file offset through the section whose raw data holds it. A section at RVA
  // 0x2000 with raw data at 0x1400 maps RVA 0x2010 to 0x1410.
  std::size_t fileOffset(DWORD rva) const {
    for (int i = 0; i < sectionCount(); ++i) {
      auto s = get<IMAGE_SECTION_HEADER>(section(i));
      if (rva >= s.VirtualAddress && rva < s.VirtualAddress + s.SizeOfRawData) {
        return s.PointerToRawData + (rva - s.VirtualAddress);
      }
    }
    ADD_FAILURE() << "no section holds " << rva;
    return 0;
  }
  // Overwrites the text at the file offset, up to its first dot, with `c`.
  void scramble(std::size_t at, char c) {
    for (; bytes[at] != 0 && bytes[at] != '.'; ++at) bytes[at] = static_cast<std::uint8_t>(c);
  }
};

// Holds the image's preferred range, so that the loader has to put it elsewhere.
class PreferredBaseTaken {
 public:
  // If the range is already in use the reservation fails and block_ stays null, so the destructor
  // frees only a reservation this object made itself.
  explicit PreferredBaseTaken(const Image& image)
      : block_(VirtualAlloc(reinterpret_cast<void*>(image.imageBase()), image.sizeOfImage(), MEM_RESERVE,
                            PAGE_NOACCESS)) {}
  ~PreferredBaseTaken() {
    if (block_ != nullptr) VirtualFree(block_, 0, MEM_RELEASE);
  }
  PreferredBaseTaken(const PreferredBaseTaken&) = delete;
  PreferredBaseTaken& operator=(const PreferredBaseTaken&) = delete;

 private:
  void* block_;
};

// Looks up an export by name and casts it to F. When the lookup fails it records the error text as
// a test failure and returns null.
template <class F>
F* proc(MemoryModule& m, const char* name) {
  auto p = m.Proc(name);
  if (!p.ok()) {
    ADD_FAILURE() << p.error().Text();
    return nullptr;
  }
  return reinterpret_cast<F*>(*p);
}

// The logger is a plain function pointer with no context argument, so its lines go into a global
// that is cleared before use.
std::vector<std::wstring> loggedLines;
void CALLBACK logLine(WIREGUARD_LOGGER_LEVEL, DWORD64, LPCWSTR message) { loggedLines.emplace_back(message); }

TEST(MemoryModuleTest, StandInFromTheProgramsResourceRunsAtAnotherBase) {
  Image image{standInImage()};
  ASSERT_FALSE(image.bytes.empty());
  PreferredBaseTaken taken(image);
  auto m = MemoryModule::Load(image.bytes, "stand-in");
  ASSERT_TRUE(m.ok()) << m.error().Text();
  // PreferredBaseTaken holds the preferred range, so the image has to land elsewhere and its
  // relocations must work.
  EXPECT_NE(reinterpret_cast<std::uintptr_t>((*m)->Base()), (*m)->PreferredBase());
  EXPECT_EQ((*m)->PreferredBase(), image.imageBase());

  auto setLogger = proc<WIREGUARD_SET_LOGGER_FUNC>(**m, "WireGuardSetLogger");
  auto create = proc<WIREGUARD_CREATE_ADAPTER_FUNC>(**m, "WireGuardCreateAdapter");
  auto close = proc<WIREGUARD_CLOSE_ADAPTER_FUNC>(**m, "WireGuardCloseAdapter");
  auto setState = proc<WIREGUARD_SET_ADAPTER_STATE_FUNC>(**m, "WireGuardSetAdapterState");
  auto getState = proc<WIREGUARD_GET_ADAPTER_STATE_FUNC>(**m, "WireGuardGetAdapterState");
  auto getLuid = proc<WIREGUARD_GET_ADAPTER_LUID_FUNC>(**m, "WireGuardGetAdapterLUID");
  ASSERT_TRUE(setLogger && create && close && setState && getState && getLuid);

  loggedLines.clear();
  setLogger(logLine);
  WIREGUARD_ADAPTER_HANDLE adapter = create(L"qnmemory", L"Quenloft", nullptr);
  ASSERT_NE(adapter, nullptr) << GetLastError();
  // The logger was set through the module and is called back from inside it, so calls work in both
  // directions.
  EXPECT_EQ(loggedLines, std::vector<std::wstring>{L"adapter created"});
  ASSERT_TRUE(setState(adapter, WIREGUARD_ADAPTER_STATE_UP));
  WIREGUARD_ADAPTER_STATE state = WIREGUARD_ADAPTER_STATE_DOWN;
  ASSERT_TRUE(getState(adapter, &state));
  EXPECT_EQ(state, WIREGUARD_ADAPTER_STATE_UP);
  // This instance's first adapter: its statics are its own, apart from any other load.
  NET_LUID luid{};
  getLuid(adapter, &luid);
  EXPECT_EQ(luid.Value, (std::uint64_t{53} << 48) | (std::uint64_t{1} << 24));
  close(adapter);
  setLogger(nullptr);
}

TEST(MemoryModuleTest, FixtureIsRelocatedLinkedByNameAndOrdinalAndUnwinds) {
  Image image{fixtureImage()};
  ASSERT_FALSE(image.bytes.empty());
  PreferredBaseTaken taken(image);
  auto m = MemoryModule::Load(image.bytes, "fixture");
  ASSERT_TRUE(m.ok()) << m.error().Text();
  MemoryModule& fixture = **m;
  EXPECT_NE(reinterpret_cast<std::uintptr_t>(fixture.Base()), fixture.PreferredBase());

  auto relocated = proc<int()>(fixture, "QnFixtureRelocated");
  ASSERT_NE(relocated, nullptr);
  // QnFixtureRelocated compares a stored absolute address with the real one, so 1 means its
  // relocation entry was applied.
  EXPECT_EQ(relocated(), 1);
  auto add = proc<int(int, int)>(fixture, "QnFixtureAdd");
  ASSERT_NE(add, nullptr);
  EXPECT_EQ(add(2, 3), 5);
  // htons, imported from ws2_32.dll by ordinal.
  auto htonsOfFixture = proc<unsigned short(unsigned short)>(fixture, "QnFixtureHtons");
  ASSERT_NE(htonsOfFixture, nullptr);
  EXPECT_EQ(htonsOfFixture(0x1234), 0x3412);
  // Forwarded to kernel32.GetCurrentProcessId.
  auto processId = proc<DWORD()>(fixture, "QnFixtureProcessId");
  ASSERT_NE(processId, nullptr);
  EXPECT_EQ(processId(), GetCurrentProcessId());
  // Thrown and caught inside the module: the unwinder needs its exception table.
  auto caught = proc<int()>(fixture, "QnFixtureCatch");
  ASSERT_NE(caught, nullptr);
  EXPECT_EQ(caught(), 42);
  DWORD64 imageBase = 0;
  // The exception table the loader registered lets the system find unwind data for an exported
  // function, with the image's real base as its base.
  EXPECT_NE(RtlLookupFunctionEntry(reinterpret_cast<DWORD64>(add), &imageBase, nullptr), nullptr);
  EXPECT_EQ(imageBase, reinterpret_cast<DWORD64>(fixture.Base()));

  // Exported by ordinal only.
  auto seven = fixture.Proc(std::uint16_t{7});
  ASSERT_TRUE(seven.ok()) << seven.error().Text();
  EXPECT_EQ(reinterpret_cast<int (*)()>(*seven)(), 7);
  // QnFixtureSeven is exported only by ordinal, so looking it up by name finds nothing.
  EXPECT_TRUE(fixture.Proc("QnFixtureSeven").error().HasKind(ErrorKind::kNotFound));
  EXPECT_TRUE(fixture.Proc("QnFixtureMissing").error().HasKind(ErrorKind::kNotFound));
  // kNotFound covers both an ordinal outside the range and a zero slot inside it.
  EXPECT_TRUE(fixture.Proc(std::uint16_t{999}).error().HasKind(ErrorKind::kNotFound));
}

// GetEnvironmentVariableA returns the length without the NUL, 0 when the variable is unset, and
// the size it needs when the buffer is too small. That last case gives an empty string here.
std::string events() {
  char buf[512] = "";
  DWORD n = GetEnvironmentVariableA("QN_MEMORY_MODULE_EVENTS", buf, sizeof buf);
  return std::string(buf, n < sizeof buf ? n : 0);
}

TEST(MemoryModuleTest, TlsCallbacksAndEntryPointSeeAttachThenDetachAndUnloadFreesTheImage) {
  Image image{fixtureImage()};
  ASSERT_FALSE(image.bytes.empty());
  // The fixture appends to this variable, which lives on in the process across tests, so it is
  // cleared first.
  SetEnvironmentVariableA("QN_MEMORY_MODULE_EVENTS", nullptr);
  void* base = nullptr;
  {
    auto m = MemoryModule::Load(image.bytes, "fixture");
    ASSERT_TRUE(m.ok()) << m.error().Text();
    EXPECT_EQ(events(), "tls:attach;main:attach;");
    base = (*m)->Base();
  }
  EXPECT_EQ(events(), "tls:attach;main:attach;main:detach;tls:detach;");
  MEMORY_BASIC_INFORMATION info{};
  ASSERT_NE(VirtualQuery(base, &info, sizeof info), 0u);
  // MEM_FREE shows that the image's memory was released.
  EXPECT_EQ(info.State, static_cast<DWORD>(MEM_FREE));
  SetEnvironmentVariableA("QN_MEMORY_MODULE_EVENTS", nullptr);
}

TEST(MemoryModuleTest, EntryPointThatRefusesToAttachFailsTheLoadAfterADetach) {
  Image image{fixtureImage()};
  ASSERT_FALSE(image.bytes.empty());
  SetEnvironmentVariableA("QN_MEMORY_MODULE_EVENTS", nullptr);
  // While this is set, the fixture's DllMain returns FALSE on attach. It is cleared right after
  // Load so that later loads attach normally.
  SetEnvironmentVariableA("QN_MEMORY_MODULE_REFUSE", "1");
  auto m = MemoryModule::Load(image.bytes, "fixture");
  SetEnvironmentVariableA("QN_MEMORY_MODULE_REFUSE", nullptr);
  ASSERT_FALSE(m.ok());
  EXPECT_NE(m.error().Text().find("fixture: its entry point refused to attach"), std::string::npos) << m.error().Text();
  std::string seen = events();
  // The log starts with the attach pair, contains the entry point's detach and ends with the TLS
  // detach, which is notify's order.
  EXPECT_EQ(seen.rfind("tls:attach;main:attach;", 0), 0u) << seen;
  EXPECT_NE(seen.find("main:detach;"), std::string::npos) << seen;
  EXPECT_TRUE(seen.ends_with("tls:detach;")) << seen;
  SetEnvironmentVariableA("QN_MEMORY_MODULE_EVENTS", nullptr);
}

// Each case copies the good image from the resource, breaks one field, and expects Load to fail
// with that text, that kind and the "broken: " prefix. No preferred base is held, because relocate
// walks its table at any base.
TEST(MemoryModuleTest, MalformedImagesAreRefusedWithAnError) {
  const Image good{standInImage()};
  ASSERT_FALSE(good.bytes.empty());
  // These lambdas give the file offsets of the first import descriptor and the first relocation
  // block, found through their directory RVAs.
  auto firstImport = [](const Image& i) {
    return i.fileOffset(i.directory(IMAGE_DIRECTORY_ENTRY_IMPORT));
  };
  auto firstRelocationBlock = [](const Image& i) {
    return i.fileOffset(i.directory(IMAGE_DIRECTORY_ENTRY_BASERELOC));
  };
  struct Case {
    const char* name;
    std::function<void(Image&)> mutate;
    const char* error;
    // Most cases are format errors. The two that name a missing DLL or symbol expect kNotFound
    // instead.
    ErrorKind kind = ErrorKind::kDecode;
  } cases[] = {
      {"empty", [](Image& i) { i.bytes.clear(); }, "truncated DOS header"},
      {"DOS header cut short", [](Image& i) { i.bytes.resize(32); }, "truncated DOS header"},
      {"no MZ signature", [](Image& i) { i.bytes[1] = 'X'; }, "no MZ signature"},
      {"PE header offset past the end", [](Image& i) { i.put<LONG>(offsetof(IMAGE_DOS_HEADER, e_lfanew), -8); },
       "truncated PE header"},
      {"PE header cut short", [](Image& i) { i.bytes.resize(i.fileHeader() + 8); }, "truncated PE header"},
      {"no PE signature", [](Image& i) { i.bytes[i.nt()] = 'X'; }, "no PE signature"},
      {"32-bit machine",
       [](Image& i) { i.put<WORD>(i.fileHeader() + offsetof(IMAGE_FILE_HEADER, Machine), IMAGE_FILE_MACHINE_I386); },
       "machine 0x14c is not x64"},
      {"a program, not a DLL",
       [](Image& i) {
         // Clearing the DLL flag alone is enough to make the image a program.
         auto at = i.fileHeader() + offsetof(IMAGE_FILE_HEADER, Characteristics);
         i.put<WORD>(at, i.get<WORD>(at) & ~IMAGE_FILE_DLL);
       },
       "not a DLL"},
      {"optional header cut short", [](Image& i) { i.bytes.resize(i.optionalHeader() + 40); },
       "truncated optional header"},
      {"PE32 optional header", [](Image& i) { i.put<WORD>(i.optionalHeader(), IMAGE_NT_OPTIONAL_HDR32_MAGIC); },
       "not a PE32+ image"},
      {"headers cut short", [](Image& i) { i.bytes.resize(i.sectionTable() + 8); }, "truncated headers"},
      {"more sections than the headers hold",
       [](Image& i) { i.put<WORD>(i.fileHeader() + offsetof(IMAGE_FILE_HEADER, NumberOfSections), 90); },
       "section table outside the headers"},
      {"section data past the end of the bytes",
       [](Image& i) {
         // Section 0's file data is made to start 16 bytes before the end of the bytes, so any
         // section with more raw data than that runs past the end.
         i.put<DWORD>(i.section(0) + offsetof(IMAGE_SECTION_HEADER, PointerToRawData),
                      static_cast<DWORD>(i.bytes.size() - 16));
       },
       "runs past the end of the image's"},
      {"section past the end of the image",
       [](Image& i) {
         // Moves the last section to SizeOfImage, so its memory starts where the image ends.
         i.put<DWORD>(i.section(i.sectionCount() - 1) + offsetof(IMAGE_SECTION_HEADER, VirtualAddress),
                      i.sizeOfImage());
       },
       "lies outside the image"},
      {"entry point outside the code",
       [](Image& i) {
         // SizeOfImage + 16 lies in no section, let alone an executable one.
         i.put<DWORD>(i.optionalHeader() + offsetof(IMAGE_OPTIONAL_HEADER64, AddressOfEntryPoint), i.sizeOfImage() + 16);
       },
       "entry point outside the image's code"},
      {"relocation block longer than its table",
       [&](Image& i) {
         // Far larger than the rest of the table, so the block is out of range.
         i.put<DWORD>(firstRelocationBlock(i) + offsetof(IMAGE_BASE_RELOCATION, SizeOfBlock), 0x7FFFFF00);
       },
       "relocation block at"},
      {"relocation block shorter than its header",
       [&](Image& i) { i.put<DWORD>(firstRelocationBlock(i) + offsetof(IMAGE_BASE_RELOCATION, SizeOfBlock), 4); },
       "relocation block at"},
      {"relocations beyond the image",
       [&](Image& i) {
         // The block's page then lies far beyond the image, so its first non-padding entry fails
         // the check.
         i.put<DWORD>(firstRelocationBlock(i) + offsetof(IMAGE_BASE_RELOCATION, VirtualAddress), 0xFFFFF000);
       },
       "outside the image"},
      {"relocation table beyond the image",
       [](Image& i) { i.put<DWORD>(i.directoryEntry(IMAGE_DIRECTORY_ENTRY_BASERELOC), i.sizeOfImage() - 4); },
       "relocation table outside the image"},
      {"import table beyond the image",
       [](Image& i) { i.put<DWORD>(i.directoryEntry(IMAGE_DIRECTORY_ENTRY_IMPORT), i.sizeOfImage() - 8); },
       "import table runs past the image"},
      {"import DLL missing",
       [&](Image& i) {
         // Replaces the DLL name's part before the dot with q's, so the system folder holds no
         // such DLL.
         auto name = i.get<DWORD>(firstImport(i) + offsetof(IMAGE_IMPORT_DESCRIPTOR, Name));
         i.scramble(i.fileOffset(name), 'q');
       },
       "load its import library qqq", ErrorKind::kNotFound},
      {"import symbol missing",
       [&](Image& i) {
         // The first descriptor's first lookup slot must be a by-name import. The name after its
         // 2-byte hint is overwritten with Q's.
         auto lookup = i.get<DWORD>(firstImport(i) + offsetof(IMAGE_IMPORT_DESCRIPTOR, OriginalFirstThunk));
         auto thunk = i.get<ULONGLONG>(i.fileOffset(lookup));
         ASSERT_FALSE(IMAGE_SNAP_BY_ORDINAL64(thunk));
         i.scramble(i.fileOffset(static_cast<DWORD>(thunk)) + sizeof(WORD), 'Q');
       },
       "imports QQQ", ErrorKind::kNotFound},
      {"export table beyond the image",
       [](Image& i) {
         auto dir = i.fileOffset(i.directory(IMAGE_DIRECTORY_ENTRY_EXPORT));
         // The function array then starts beyond any image size.
         i.put<DWORD>(dir + offsetof(IMAGE_EXPORT_DIRECTORY, AddressOfFunctions), 0xFFFFFF00);
       },
       "export table outside the image"},
      {"exception table entry beyond the image",
       [](Image& i) {
         auto table = i.fileOffset(i.directory(IMAGE_DIRECTORY_ENTRY_EXCEPTION));
         // An end address far past the image makes entry 0 fail its range check.
         i.put<DWORD>(table + offsetof(RUNTIME_FUNCTION, EndAddress), 0xFFFFFFF0);
       },
       "exception table entry 0 outside the image"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Image broken = good;
    c.mutate(broken);
    auto m = MemoryModule::Load(broken.bytes, "broken");
    ASSERT_FALSE(m.ok());
    EXPECT_NE(m.error().Text().find(c.error), std::string::npos) << m.error().Text();
    EXPECT_TRUE(m.error().HasKind(c.kind)) << m.error().Text();
    // Every error starts with the name given to Load.
    EXPECT_EQ(m.error().Text().rfind("broken: ", 0), 0u) << m.error().Text();
  }
}

// A missing resource gives kNotFound, and the error text names the resource.
TEST(MemoryModuleTest, MissingResourceIsNotFound) {
  auto bytes = ResourceBytes(nullptr, L"NO-SUCH-RESOURCE");
  ASSERT_FALSE(bytes.ok());
  EXPECT_TRUE(bytes.error().HasKind(ErrorKind::kNotFound)) << bytes.error().Text();
  EXPECT_NE(bytes.error().Text().find("NO-SUCH-RESOURCE"), std::string::npos) << bytes.error().Text();
}

}  // namespace
}  // namespace qn::platform::win
