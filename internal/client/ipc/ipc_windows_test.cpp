// The log upload's path checks on Windows itself: the users' folders are the machine's, so
// the profiles here are folders of this test's own below them, removed on every way out.
#include <filesystem>
#include <fstream>

#include "internal/client/ipc/pipe_test_fixture.h"
#include "internal/platform/symlink.h"
#include "internal/platform/utf8_path.h"

namespace qn::ipc {
namespace {

class WindowsSendLogsTest : public CommandTest {
 protected:
  // Profile names carry the process id because they sit in the machine's real users' folder. jose_
  // adds a name that is not ASCII, converted through Utf8Path.
  void SetUp() override {
    CommandTest::SetUp();
    std::string tag = std::to_string(qn::testing::ProcessId());
    alice_ = platform::UsersFolder() / ("qnTestUser" + tag + "a");
    bob_ = platform::UsersFolder() / ("qnTestUser" + tag + "b");
    jose_ = platform::UsersFolder() / platform::Utf8Path("qnTestUser" + tag + "José");
    for (const auto& p : {alice_, bob_, jose_}) fs::create_directories(logsOf(p));
    fs::create_directories(alice_ / "Documents");
    std::ofstream(folder_ + "qnService.log") << "log";
    std::ofstream(root_ / "secret.txt") << "secret";
    std::ofstream(aliceLogs() / "qnclient.log") << "desktop";
    std::ofstream(logsOf(bob_) / "qnclient.log.zip") << "PK";
    std::ofstream(alice_ / "Documents" / "notes.txt") << "private";
    std::ofstream(logsOf(jose_) / "qnclient.log") << "desktop";
  }
  // Errors are ignored so that a folder already gone does not fail teardown.
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(alice_, ec);
    fs::remove_all(bob_, ec);
    fs::remove_all(jose_, ec);
    CommandTest::TearDown();
  }
  static fs::path logsOf(const fs::path& profile) { return profile / "AppData" / "Local" / "Quenloft"; }
  fs::path aliceLogs() const { return logsOf(alice_); }
  struct Case {
    std::string name, path;
    bool uploaded;
  };
  // The static counter gives every check a fresh pipe name within this process.
  void check(const Case& c) {
    SCOPED_TRACE(c.name);
    static int n = 0;
    auto [server, desktop] = connect("\\\\.\\pipe\\winlogs-" + std::to_string(++n));
    client_.calls.clear();
    run(kSendLogs, c.path, server);
    // Byte '\0' and one SendLogs call when uploaded; byte '\1' and no call when refused.
    EXPECT_EQ(readText(desktop), std::string(1, c.uploaded ? '\0' : '\1'));
    EXPECT_EQ(client_.calls.size(), c.uploaded ? 1u : 0u);
  }
  fs::path alice_, bob_, jose_;
};

TEST_F(WindowsSendLogsTest, UploadsOnlyRegularFilesInsideTheKnownFolders) {
  // Every '/' becomes '\\', to show that paths written with the system's own separators are
  // accepted too.
  std::string backslashed = folder_ + "qnService.log";
  for (auto& ch : backslashed) {
    if (ch == '/') ch = '\\';
  }
  const Case cases[] = {
      {"log in the installation folder", folder_ + "qnService.log", true},
      {"the same with the system's separators", backslashed, true},
      {"missing file", folder_ + "none.log", false},
      {"outside every folder", (root_ / "secret.txt").string(), false},
      {"dot-dot out", folder_ + "../secret.txt", false},
      {"the folder itself", folder_, false},
      {"desktop log in a profile", (aliceLogs() / "qnclient.log").string(), true},
      {"another user's rotated log", (logsOf(bob_) / "qnclient.log.zip").string(), true},
      {"desktop log in a profile whose name is not ASCII", (logsOf(jose_) / "qnclient.log").string(), true},
      {"other file in a profile", (alice_ / "Documents" / "notes.txt").string(), false},
      {"dot-dot out of a log folder", (aliceLogs() / ".." / ".." / ".." / "Documents" / "notes.txt").string(), false},
      {"missing folder, then dot-dot", (aliceLogs() / "missing" / ".." / "qnclient.log").string(), false},
      {"real folder, then dot-dot", (aliceLogs() / ".." / "Quenloft" / "qnclient.log").string(), true},
      {"NUL inside", folder_ + "qnService.log" + std::string(1, '\0') + "/../x", false},
  };
  for (const auto& c : cases) check(c);
}

TEST_F(WindowsSendLogsTest, RefusesLinksInTheInstallationAndTheProfiles) {
  // When a symbolic link cannot be made here, the test is skipped instead of failing.
  if (auto made = platform::CreateFileSymlink(root_ / "secret.txt", folder_ + "link.log"); !made.ok()) {
    GTEST_SKIP() << "no symbolic links here: " << made.error().Text();
  }
  ASSERT_TRUE(platform::CreateFileSymlink(root_ / "secret.txt", aliceLogs() / "planted.log").ok());
  const Case cases[] = {
      {"link to outside", folder_ + "link.log", false},
      {"link in a profile's log folder", (aliceLogs() / "planted.log").string(), false},
  };
  for (const auto& c : cases) check(c);
}

}  // namespace
}  // namespace qn::ipc
