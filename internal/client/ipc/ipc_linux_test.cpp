// The log upload's path checks against the Linux stand-in machine, whose users' folders lie
// below the test's own root, with links of every kind planted in them.
#include <filesystem>
#include <fstream>

#include "internal/client/ipc/pipe_test_fixture.h"

namespace qn::ipc {
namespace {

// Each case must reply byte 0 with exactly one SendLogs call only for a regular file reached
// without links inside the installation folder or a profile's log folder. Everything else gets
// byte 1 and no call.
TEST_F(CommandTest, SendLogsUploadsOnlyRegularFilesInsideTheKnownFolders) {
  std::ofstream(folder_ + "qnService.log") << "log";
  std::ofstream(root_ / "secret.txt") << "secret";
  fs::create_symlink(root_ / "secret.txt", folder_ + "link.log");
  // The desktop program's logs in the users' profiles, as the log bundle collects them.
  fs::path alice = platform::UsersFolder() / "alice" / "AppData" / "Local" / "Quenloft";
  fs::path bob = platform::UsersFolder() / "bob" / "AppData" / "Local" / "Quenloft";
  fs::create_directories(alice);
  fs::create_directories(bob);
  fs::create_directories(platform::UsersFolder() / "alice" / "Documents");
  std::ofstream(alice / "qnclient.log") << "desktop";
  std::ofstream(bob / "qnclient.log.zip") << "PK";
  std::ofstream(platform::UsersFolder() / "alice" / "Documents" / "notes.txt") << "private";
  fs::create_symlink(root_ / "secret.txt", alice / "planted.log");
  fs::create_directories(root_ / "elsewhere" / "Local" / "Quenloft");
  std::ofstream(root_ / "elsewhere" / "Local" / "Quenloft" / "qnclient.log") << "elsewhere";
  fs::create_directories(platform::UsersFolder() / "mallory");
  // mallory's AppData is a link, so the text of that path lies among the profiles while the system
  // opens a file below root_/elsewhere.
  fs::create_directory_symlink(root_ / "elsewhere", platform::UsersFolder() / "mallory" / "AppData");
  // Through a link and back by "..": the name folds to a log inside, the system opens one outside.
  fs::create_directories(root_ / "elsewhere" / "deeper");
  std::ofstream(root_ / "elsewhere" / "qnService.log") << "outside";
  // outlink points at elsewhere/deeper, so on disk "outlink/.." is elsewhere, whose qnService.log
  // lies outside. The text alone folds to install/qnService.log.
  fs::create_directory_symlink(root_ / "elsewhere" / "deeper", folder_ + "outlink");
  struct Case {
    std::string name, path;
    bool uploaded;
  } cases[] = {
      {"log in the installation folder", folder_ + "qnService.log", true},
      {"missing file", folder_ + "none.log", false},
      {"outside every folder", (root_ / "secret.txt").string(), false},
      {"link to outside", folder_ + "link.log", false},
      {"dot-dot out", folder_ + "../secret.txt", false},
      {"the folder itself", folder_, false},
      {"desktop log in a profile", (alice / "qnclient.log").string(), true},
      {"another user's rotated log", (bob / "qnclient.log.zip").string(), true},
      {"other file in a profile", (platform::UsersFolder() / "alice" / "Documents" / "notes.txt").string(), false},
      {"link in a profile's log folder", (alice / "planted.log").string(), false},
      {"profile folder that is a link", (platform::UsersFolder() / "mallory/AppData/Local/Quenloft/qnclient.log").string(),
       false},
      {"dot-dot out of a log folder", (alice / "../../../Documents/notes.txt").string(), false},
      {"link, then dot-dot back in", folder_ + "outlink/../qnService.log", false},
      {"missing folder, then dot-dot", (alice / "missing" / ".." / "qnclient.log").string(), false},
      {"real folder, then dot-dot", (alice / ".." / "Quenloft" / "qnclient.log").string(), true},
      {"NUL inside", folder_ + "qnService.log" + std::string(1, '\0') + "/../x", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A pipe per case, named by its index, keeps one case's reply from being read by another.
    auto [server, desktop] = connect(("\\\\.\\pipe\\cmd-" + std::to_string(&c - cases)).c_str());
    // Cleared so the call count below reflects this case alone.
    client_.calls.clear();
    run(kSendLogs, c.path, server);
    EXPECT_EQ(readText(desktop), std::string(1, c.uploaded ? '\0' : '\1'));
    EXPECT_EQ(client_.calls.size(), c.uploaded ? 1u : 0u);
  }
}

}  // namespace
}  // namespace qn::ipc
