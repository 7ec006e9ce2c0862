// File symbolic links on Windows: the decoding of the reparse data as a table of well-formed
// and malformed buffers, and the system calls as far as the system (or Wine) has them.
#include "internal/platform/symlink.h"

#include <windows.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/platform/symlink_windows.h"
#include "internal/platform/wine_windows_test.h"

namespace qn::platform {
namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t kSymlinkTag = 0xA000000C;
// Used only to build data that the decoder must reject for its tag.
constexpr std::uint32_t kMountPointTag = 0xA0000003;

// A symbolic link's reparse data, laid out as Microsoft documents it; the fields that the
// malformed cases spoil are open to the test.
struct Reparse {
  std::uint32_t tag = kSymlinkTag;
  std::wstring substitute;
  std::wstring print;
  bool printFirst = false;  // the print name before the substitute name in the path buffer
  // Written at byte 16; the cases below set 1 on relative links, and the decoder never reads it.
  std::uint32_t flags = 0;
};

void put16(std::vector<unsigned char>& b, std::size_t at, std::uint16_t v) { std::memcpy(b.data() + at, &v, 2); }
void put32(std::vector<unsigned char>& b, std::size_t at, std::uint32_t v) { std::memcpy(b.data() + at, &v, 4); }

// Tag at 0; at 4 a length that covers the 12 bytes from offset 8 plus both names; the substitute
// and print offsets and lengths at 8 to 14; flags at 16; the names from byte 20. For example,
// substitute L"ab" and print L"c" give 26 bytes with length 18, the substitute at 0 and the print
// name at 4.
std::vector<unsigned char> encode(const Reparse& r) {
  // Byte counts of the UTF-16 names, two bytes to each wchar_t on Windows.
  std::size_t sub = r.substitute.size() * 2, print = r.print.size() * 2;
  std::vector<unsigned char> b(20 + sub + print);
  put32(b, 0, r.tag);
  put16(b, 4, static_cast<std::uint16_t>(12 + sub + print));
  // With printFirst the print name sits at offset 0 and the substitute follows it, so the decoder
  // must follow the offsets.
  std::size_t subAt = r.printFirst ? print : 0, printAt = r.printFirst ? 0 : sub;
  put16(b, 8, static_cast<std::uint16_t>(subAt));
  put16(b, 10, static_cast<std::uint16_t>(sub));
  put16(b, 12, static_cast<std::uint16_t>(printAt));
  put16(b, 14, static_cast<std::uint16_t>(print));
  put32(b, 16, r.flags);
  std::memcpy(b.data() + 20 + subAt, r.substitute.data(), sub);
  std::memcpy(b.data() + 20 + printAt, r.print.data(), print);
  return b;
}

TEST(SymlinkReparseData, WellFormedBuffersNameTheTargetAsWritten) {
  struct Case {
    const char* name;
    Reparse data;
    std::wstring target;
  } cases[] = {
      {"absolute: the print name", {.substitute = L"\\??\\C:\\qn\\config\\qnna_a.qnconfig", .print = L"C:\\qn\\config\\qnna_a.qnconfig"},
       L"C:\\qn\\config\\qnna_a.qnconfig"},
      {"the offsets are followed, not assumed",
       {.substitute = L"\\??\\C:\\x\\sub", .print = L"C:\\x\\print", .printFirst = true}, L"C:\\x\\print"},
      {"relative", {.substitute = L"qnna_a.qnconfig", .print = L"qnna_a.qnconfig", .flags = 1}, L"qnna_a.qnconfig"},
      {"no print name: the substitute without its object-namespace prefix",
       {.substitute = L"\\??\\C:\\qn\\config\\qnna_a.qnconfig"}, L"C:\\qn\\config\\qnna_a.qnconfig"},
      {"no print name, a share", {.substitute = L"\\??\\UNC\\server\\share\\f"}, L"\\\\server\\share\\f"},
      {"no print name, relative", {.substitute = L"..\\f", .flags = 1}, L"..\\f"},
  };
  for (const auto& c : cases) {
    auto target = DecodeSymlinkReparseData(encode(c.data));
    // ASSERT, not EXPECT, since the next line dereferences target, which is only meaningful on
    // success.
    ASSERT_TRUE(target.ok()) << c.name << ": " << target.error().Text();
    EXPECT_EQ(*target, c.target) << c.name;
  }
}

TEST(SymlinkReparseData, MalformedBuffersAreErrors) {
  const Reparse good{.substitute = L"\\??\\C:\\t", .print = L"C:\\t"};
  // Encodes the good buffer and applies one change, so each case spoils a single field.
  auto spoiled = [&](auto change) {
    auto b = encode(good);
    change(b);
    return b;
  };
  // Against the 36-byte length above: size - 8 + 2 (38) claims two bytes more than are there; 10
  // is below the 12-byte link header; offset 0xfffe runs past the 24-byte path buffer; a print
  // length of 10 from offset 16 ends at 26, one character past 24.
  struct Case {
    const char* name;
    std::vector<unsigned char> data;
  } cases[] = {
      {"empty", {}},
      {"shorter than the header", std::vector<unsigned char>(7)},
      {"a mount point's tag", encode({.tag = kMountPointTag, .substitute = L"\\??\\C:\\t", .print = L"C:\\t"})},
      {"a length past the end", spoiled([](auto& b) { put16(b, 4, static_cast<std::uint16_t>(b.size() - 8 + 2)); })},
      {"a length below the link's header", spoiled([](auto& b) { put16(b, 4, 10); })},
      {"an odd print length", spoiled([](auto& b) { put16(b, 14, 3); })},
      {"an odd print offset", spoiled([](auto& b) { put16(b, 12, 1); })},
      {"an odd substitute length", spoiled([](auto& b) { put16(b, 10, 5); })},
      {"the print name past the end", spoiled([](auto& b) { put16(b, 12, 0xfffe); })},
      {"the substitute name past the end", spoiled([](auto& b) { put16(b, 10, 0xfffe); })},
      {"a name that ends one character late", spoiled([](auto& b) { put16(b, 14, static_cast<std::uint16_t>(2 * 4 + 2)); })},
      {"a NUL in the print name", encode({.substitute = L"\\??\\C:\\t", .print = std::wstring(L"C:\\t\0x", 6)})},
      {"no names at all", encode({})},
      {"only the object-namespace prefix", encode({.substitute = L"\\??\\"})},
  };
  for (const auto& c : cases) {
    auto target = DecodeSymlinkReparseData(c.data);
    EXPECT_FALSE(target.ok()) << c.name << ": decoded as " << (target.ok() ? fs::path(*target).string() : "");
  }
  // Cut at any byte, well-formed data is an error, never a read past what arrived.
  auto whole = encode(good);
  // Every prefix must fail: below 8 bytes the header check catches it, and from 8 up to 43 the
  // declared 36 bytes overrun what is there.
  for (std::size_t n = 0; n < whole.size(); ++n) {
    std::vector<unsigned char> cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(n));
    EXPECT_FALSE(DecodeSymlinkReparseData(cut).ok()) << "cut to " << n << " bytes";
  }
}

// Each test gets a folder named by process id, holding an empty subfolder and a file that contains
// "options".
class WindowsSymlinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("qn-symlink-" + std::to_string(GetCurrentProcessId()));
    // Clears whatever an earlier run with the same process id left there.
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "folder");
    std::ofstream(dir_ / "file") << "options";
  }
  void TearDown() override {
    // The links themselves first, so that nothing below follows one.
    for (const char* link : {"link", "relative"}) (void)RemoveLink(dir_ / link);
    fs::remove_all(dir_);
  }
  fs::path dir_;
};

// A path below a missing folder must also come back as missing and unresolved, not as an error.
TEST_F(WindowsSymlinkTest, FilesFoldersAndMissingPathsAreNoLinks) {
  struct Case {
    const char* name;
    LinkKind kind;
    bool resolves;
  } cases[] = {
      {"file", LinkKind::kOther, true},
      {"folder", LinkKind::kOther, true},
      {"missing", LinkKind::kMissing, false},
      {"missing\\below", LinkKind::kMissing, false},
  };
  for (const auto& c : cases) {
    auto kind = LinkKindOf(dir_ / c.name);
    ASSERT_TRUE(kind.ok()) << c.name << ": " << kind.error().Text();
    EXPECT_EQ(*kind, c.kind) << c.name;
    auto resolves = LinkResolves(dir_ / c.name);
    ASSERT_TRUE(resolves.ok()) << c.name << ": " << resolves.error().Text();
    EXPECT_EQ(*resolves, c.resolves) << c.name;
  }
}

// The system code must reach sysError and also appear in the text as "Windows error N", and the
// text must name the path.
TEST_F(WindowsSymlinkTest, ReadingWhatIsNoLinkAndRemovingWhatIsNotThereFailWithTheWindowsCode) {
  struct Case {
    const char* name;
    DWORD code;
  } reads[] = {{"file", ERROR_NOT_A_REPARSE_POINT}, {"missing", ERROR_FILE_NOT_FOUND}};
  for (const auto& c : reads) {
    auto target = ReadSymlink(dir_ / c.name);
    ASSERT_FALSE(target.ok()) << c.name;
    EXPECT_EQ(target.error().sysError(), static_cast<int>(c.code)) << target.error().Text();
    EXPECT_NE(target.error().Text().find("Windows error " + std::to_string(c.code)), std::string::npos)
        << target.error().Text();
    EXPECT_NE(target.error().Text().find((dir_ / c.name).string()), std::string::npos) << target.error().Text();
  }
  auto removed = RemoveLink(dir_ / "missing");
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().sysError(), ERROR_FILE_NOT_FOUND) << removed.error().Text();
  // RemoveLink calls DeleteFileW, which deletes a regular file too.
  ASSERT_TRUE(RemoveLink(dir_ / "file")) << "a file is removed as a link is";
  EXPECT_FALSE(fs::exists(dir_ / "file"));
}

TEST_F(WindowsSymlinkTest, ALinkReadsBackAsWrittenLeadsToItsTargetAndGoesAloneWhenRemoved) {
  fs::path target = dir_ / "file";
  auto made = CreateFileSymlink(target, dir_ / "link");
  // Before skipping, the test checks that the error names the call and that nothing was left at
  // the path.
  if (!made && RunningUnderWine()) {
    // Wine's CreateSymbolicLinkW reports success and makes no link; what we make of that
    // is an error, not a success.
    EXPECT_NE(made.error().Text().find("CreateSymbolicLinkW"), std::string::npos) << made.error().Text();
    EXPECT_EQ(LinkKindOf(dir_ / "link").value(), LinkKind::kMissing);
    GTEST_SKIP() << "Wine lacks CreateSymbolicLinkW: " << made.error().Text();
  }
  ASSERT_TRUE(made) << made.error().Text();
  // The relative target "file" is taken from the link's folder, so it reaches the same file as the
  // absolute link.
  ASSERT_TRUE(CreateFileSymlink(L"file", dir_ / "relative"));

  struct Case {
    const char* link;
    fs::path written;
  } cases[] = {{"link", target}, {"relative", L"file"}};
  for (const auto& c : cases) {
    EXPECT_EQ(LinkKindOf(dir_ / c.link).value(), LinkKind::kSymlink) << c.link;
    auto read = ReadSymlink(dir_ / c.link);
    ASSERT_TRUE(read.ok()) << c.link << ": " << read.error().Text();
    // Compared as native wide strings, so both targets must read back exactly as they were passed.
    EXPECT_EQ(read->native(), c.written.native()) << c.link;
    EXPECT_TRUE(LinkResolves(dir_ / c.link).value()) << c.link;
    std::string through;
    // Reading through the link yields the file's content, which shows that it leads to the target.
    std::ifstream(dir_ / c.link) >> through;
    EXPECT_EQ(through, "options") << c.link;
  }
  // Something in the way is not replaced.
  auto again = CreateFileSymlink(target, dir_ / "link");
  ASSERT_FALSE(again);
  // An existing link is expected to come back as kAlreadyExists.
  EXPECT_EQ(again.error().kind(), ErrorKind::kAlreadyExists) << again.error().Text();

  ASSERT_TRUE(RemoveLink(dir_ / "relative"));
  EXPECT_EQ(LinkKindOf(dir_ / "relative").value(), LinkKind::kMissing);
  EXPECT_TRUE(fs::exists(target)) << "removing a link took its target";

  // A link whose target went away is still a link, and leads nowhere.
  fs::remove(target);
  EXPECT_EQ(LinkKindOf(dir_ / "link").value(), LinkKind::kSymlink);
  EXPECT_FALSE(LinkResolves(dir_ / "link").value());
  // Removing the target leaves the stored absolute path unchanged.
  EXPECT_EQ(ReadSymlink(dir_ / "link").value().native(), target.native());
}

}  // namespace
}  // namespace qn::platform
