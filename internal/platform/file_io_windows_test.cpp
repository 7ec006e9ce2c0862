// A folder given to the process's account alone, read back through the system's security calls.
#include "internal/platform/file_io.h"

#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/platform/wine_windows_test.h"

namespace qn::platform {
namespace {

namespace fs = std::filesystem;

std::wstring processUser() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return L"";
  std::vector<BYTE> buf(256);
  DWORD len = 0;
  bool got = GetTokenInformation(token, TokenUser, buf.data(), static_cast<DWORD>(buf.size()), &len);
  CloseHandle(token);
  wchar_t* sid = nullptr;
  if (!got || !ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid, &sid)) return L"";
  std::wstring out(sid);
  LocalFree(sid);
  return out;
}

struct Ace {
  BYTE type;
  BYTE flags;
  ACCESS_MASK mask;
  std::wstring sid;
};

struct Dacl {
  bool read = false;
  bool isProtected = false;
  std::vector<Ace> aces;
};

Dacl daclOf(const fs::path& path) {
  Dacl out;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  std::wstring p = path.native();
  if (GetNamedSecurityInfoW(p.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr,
                            &sd) != ERROR_SUCCESS) {
    return out;
  }
  out.read = true;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  GetSecurityDescriptorControl(sd, &control, &revision);
  out.isProtected = (control & SE_DACL_PROTECTED) != 0;
  for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount; ++i) {
    void* raw = nullptr;
    if (!GetAce(dacl, i, &raw)) continue;
    auto* header = static_cast<ACE_HEADER*>(raw);
    Ace ace{header->AceType, header->AceFlags, 0, L""};
    if (header->AceType == ACCESS_ALLOWED_ACE_TYPE || header->AceType == ACCESS_DENIED_ACE_TYPE) {
      auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(raw);
      ace.mask = allowed->Mask;
      wchar_t* sid = nullptr;
      if (ConvertSidToStringSidW(reinterpret_cast<PSID>(&allowed->SidStart), &sid)) {
        ace.sid = sid;
        LocalFree(sid);
      }
    }
    out.aces.push_back(ace);
  }
  LocalFree(sd);
  return out;
}

// The log bundle reads logs that their writers rotate: a file open for reading must not stop
// its writer from renaming or removing it.
TEST(OpenRegularTest, TheWriterMayRenameAndRemoveTheFileWhileItIsRead) {
  fs::path dir = fs::path(::testing::TempDir()) / ("open-regular-" + std::to_string(GetCurrentProcessId()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  { std::ofstream(dir / "qnService.log", std::ios::binary) << "old lines\n"; }
  auto reader = File::OpenRegular(dir / "qnService.log");
  ASSERT_TRUE(reader.ok()) << reader.error().Text();

  ASSERT_TRUE(MoveFileExW((dir / "qnService.log").c_str(), (dir / "rotated.log").c_str(), MOVEFILE_REPLACE_EXISTING))
      << "rename while read: error " << GetLastError();
  ASSERT_TRUE(DeleteFileW((dir / "rotated.log").c_str())) << "remove while read: error " << GetLastError();
  std::string bytes(32, '\0');
  auto got = reader->ReadAt(0, bytes);
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(bytes.substr(0, *got), "old lines\n");
  ASSERT_TRUE(reader->Close());
  fs::remove_all(dir);
}

TEST(RestrictFolderToOwnerTest, FolderAndWhatIsMadeInItAdmitTheProcessAccountAlone) {
  fs::path folder = fs::temp_directory_path() / ("qn-owner-only-" + std::to_string(GetCurrentProcessId()));
  fs::remove_all(folder);
  ASSERT_TRUE(fs::create_directories(folder));
  const std::wstring user = processUser();
  ASSERT_FALSE(user.empty());
  // Wine keeps no access list of a file's own: it makes one from the Unix mode bits, with an
  // entry for the system beside the account's, and neither protects it nor passes it on.
  const bool wine = RunningUnderWine();
  if (wine) {
    std::printf("under Wine: a file's access list comes from its mode bits; protection, the single entry and "
                "inheritance by new files are not checked\n");
  }

  for (int round = 0; round < 2; ++round) {  // again on a folder that already has it
    SCOPED_TRACE(round);
    ASSERT_TRUE(RestrictFolderToOwner(folder).ok());
    Dacl dir = daclOf(folder);
    ASSERT_TRUE(dir.read);
    bool own = false;
    for (const auto& ace : dir.aces) {
      EXPECT_EQ(ace.type, ACCESS_ALLOWED_ACE_TYPE);
      EXPECT_TRUE(ace.sid == user || (wine && ace.sid == L"S-1-5-18")) << "an entry for another account";
      if (ace.sid != user) continue;
      own = true;
      EXPECT_EQ(ace.mask, static_cast<ACCESS_MASK>(FILE_ALL_ACCESS));
      EXPECT_EQ(ace.flags & (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE), OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE)
          << "files and folders made in it inherit the entry";
    }
    EXPECT_TRUE(own) << "the account's own entry";
    if (!wine) {
      EXPECT_TRUE(dir.isProtected) << "the parent's entries must not come through";
      EXPECT_EQ(dir.aces.size(), 1u);
    }
  }

  if (!wine) {
    // A file made in it without an access list of its own gets the folder's entry alone.
    { std::ofstream(folder / "plain.txt") << "secret"; }
    Dacl file = daclOf(folder / "plain.txt");
    ASSERT_TRUE(file.read);
    ASSERT_EQ(file.aces.size(), 1u);
    EXPECT_EQ(file.aces[0].sid, user);
    EXPECT_NE(file.aces[0].flags & INHERITED_ACE, 0) << "inherited from the folder";
  }

  EXPECT_FALSE(RestrictFolderToOwner(folder / "nosuch").ok());
  fs::remove_all(folder);
}

}  // namespace
}  // namespace qn::platform
