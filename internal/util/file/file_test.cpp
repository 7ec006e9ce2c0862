/*
 * Exercises the file helpers in a fresh randomly named folder under the test temp dir while
 * capturing the debug log. SetUp swaps in a line writer that appends to lines_, and TearDown
 * restores the previous one, so each test can assert exactly what was logged. Registry lookups run
 * against an in-memory registry. The rotation tests inject fake file times and a manual clock so
 * ages are exact; one test uses the real system times and skips where creation times cannot be
 * stored.
 */
#include "internal/util/file/file.h"

#include <fstream>
#include <random>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/util/debug/log.h"

namespace qn::file {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// A missing file reads as the empty string, since the failed stream yields no characters.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

std::vector<std::string> listFolder(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  // Sorted so that comparisons do not depend on the order the directory lists its entries.
  std::sort(names.begin(), names.end());
  return names;
}

class FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The random number keeps concurrent runs apart; remove_all clears any leftover of the same
    // name.
    dir_ = fs::path(::testing::TempDir()) / ("file-" + std::to_string(std::random_device{}()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // The previous writer is kept so TearDown can put it back.
    prev_ = debug::SetLineWriter([this](std::string_view l) { lines_.emplace_back(l); });
  }
  void TearDown() override {
    debug::SetLineWriter(prev_);
    fs::remove_all(dir_);
  }
  fs::path dir_;
  std::vector<std::string> lines_;
  debug::LineWriter prev_;
};

TEST_F(FileTest, InstallPathComesFromTheRegistry) {
  // want holds the stored value when ok is true, otherwise the expected error text.
  struct Case {
    const char* name;
    std::function<void(platform::Registry&)> setup;
    std::string want;  // value, or the error text
    bool ok;
  } cases[] = {
      {"value as stored",
       [](auto& r) { (void)r.CreateKey("SOFTWARE\\Quenloft")->SetStringValue("ConfigPath", "/opt/qn/"); },
       "/opt/qn/", true},
      {"no key", [](auto&) {}, "Failed reading registry key: SOFTWARE\\Quenloft", false},
      {"no value", [](auto& r) { (void)r.CreateKey("SOFTWARE\\Quenloft"); },
       platform::RegistryErrNotExist().Text(), false},
      {"not a string",
       [](auto& r) { (void)r.CreateKey("SOFTWARE\\Quenloft")->SetDWordValue("ConfigPath", 1); },
       platform::RegistryErrUnexpectedType().Text(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own empty registry, so no key leaks from one case into the next.
    auto reg = platform::MemoryRegistry();
    c.setup(reg);
    auto got = GetInstallPath(reg);
    ASSERT_EQ(got.ok(), c.ok);
    EXPECT_EQ(c.ok ? *got : got.error().Text(), c.want);
  }
}

TEST_F(FileTest, WriteFileReplacesAndCreatesFolders) {
  auto target = dir_ / "config" / "nested" / "options.json";
  ASSERT_TRUE(WriteFile(target, "first"));
  // The second write passes 0640 over an existing file. The permission check below shows the
  // replacement takes the new mode, while secret.json keeps the default 0600.
  ASSERT_TRUE(WriteFile(target, "second", 0640));
  EXPECT_EQ(readFile(target), "second");
  // Only the target remains, so no temporary outlived either write.
  EXPECT_EQ(listFolder(target.parent_path()), std::vector<std::string>{"options.json"});
  ASSERT_TRUE(WriteFile(dir_ / "secret.json", "s"));
#ifndef _WIN32  // Windows keeps access lists, not permission bits
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  EXPECT_EQ(fs::status(dir_ / "secret.json").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
#endif
}

TEST_F(FileTest, FailedRenameLeavesNoTemporaryAndTheTargetAsItWas) {
  // A non-empty folder at the target name makes the rename fail after the temporary was written.
  fs::create_directories(dir_ / "target" / "inside");  // a folder cannot be replaced by a file
  auto st = WriteFile(dir_ / "target", "new");
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(fs::is_directory(dir_ / "target" / "inside"));
  // The folder is unchanged, and the temporary was removed on failure.
  EXPECT_EQ(listFolder(dir_), std::vector<std::string>{"target"});
}

TEST_F(FileTest, FolderThatCannotBeCreatedIsLoggedAndFails) {
  // A regular file where a folder is needed makes create_directories fail.
  std::ofstream(dir_ / "blocker") << "x";
  auto st = WriteFile(dir_ / "blocker" / "sub" / "f.json", "x");
  ASSERT_FALSE(st.ok());
  // Exactly one line: the failed mkdir is logged, and the later create failure is only returned.
  EXPECT_THAT(lines_, ::testing::ElementsAre(HasSubstr("MkdirAll failed with: ")));
  EXPECT_EQ(readFile(dir_ / "blocker"), "x");
}

class RotateTest : public FileTest {
 protected:
  platform::FakeFileTimes times_;
  ManualClock clock_;
};

TEST_F(RotateTest, RotatesOnlyLogsOldEnough) {
  using namespace std::chrono;
  struct Case {
    const char* name;
    Duration age;
    bool rotated;
  } cases[] = {
      {"3 days and 1 minute", hours(72) + minutes(1), true},
      {"exactly 3 days", hours(72), true},
      {"2 days 23 hours", hours(71), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The folder is reset per case, so a zip from the previous case cannot satisfy this one.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    lines_.clear();
    auto log = dir_ / "qnService.log";
    std::ofstream(log, std::ios::binary) << "old lines\n";
    // The age is measured against the manual clock, which never advances here.
    ASSERT_TRUE(times_.SetCreationTime(log, clock_.WallNow() - c.age));

    RotateFile(dir_, "qnService.log", 3, times_, clock_);
    EXPECT_TRUE(lines_.empty()) << lines_.front();
    if (!c.rotated) {
      EXPECT_EQ(readFile(log), "old lines\n");
      EXPECT_FALSE(fs::exists(dir_ / "qnService.log.zip"));
      continue;
    }
    EXPECT_EQ(readFile(log), "");
    // The new creation time equals the unchanged manual now, giving an age of zero.
    EXPECT_EQ(times_.CreationTime(log).value(), clock_.WallNow());
    EXPECT_TRUE(fs::exists(dir_ / "qnService.log.zip"));
    // The re-created log is new, so the next start leaves it alone.
    std::ofstream(log, std::ios::app | std::ios::binary) << "new line\n";
    // With an age of zero this call must leave the appended line in place.
    RotateFile(dir_, "qnService.log", 3, times_, clock_);
    EXPECT_EQ(readFile(log), "new line\n");
  }
}

TEST_F(RotateTest, FirstStartReportsTheMissingLogOnly) {
  // No log exists yet, so CreationTime fails, one line is logged, and nothing is zipped or
  // created.
  RotateFile(dir_, "qnService.log", 3, times_, clock_);
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_THAT(lines_[0], HasSubstr("qnService.log: no such file or directory"));
  EXPECT_THAT(lines_[0], ::testing::Not(HasSubstr("(")));  // plain lines: no caller position
  EXPECT_TRUE(listFolder(dir_).empty());
}

TEST_F(RotateTest, FailureToSetTheTimeIsReportedAfterRotating) {
  auto log = dir_ / "qnService.log";
  std::ofstream(log) << "old\n";
  ASSERT_TRUE(times_.SetCreationTime(log, clock_.WallNow() - std::chrono::hours(100)));
  // The failure hits RotateNow's stamp, after zipping and re-creating, so the log is already
  // empty.
  times_.FailNextSet(Error("SetFileTime: access denied"));
  RotateFile(dir_, "qnService.log", 3, times_, clock_);
  ASSERT_EQ(lines_.size(), 2u);
  EXPECT_THAT(lines_[0], ::testing::EndsWith(" Setting FileTime failed\n"));
  EXPECT_THAT(lines_[1], ::testing::EndsWith(" SetFileTime: access denied\n"));
  EXPECT_EQ(readFile(log), "");
}

TEST_F(RotateTest, RealFileTimesRotateAndReset) {
  auto log = dir_ / "qnService.log";
  std::ofstream(log) << "old\n";
  auto& times = platform::SystemFileTimes();
  auto old = SystemClock().WallNow() - std::chrono::hours(80);
  // 80 hours exceeds the 72 hours that days 3 needs, so the real clock should rotate the log.
  if (!times.SetCreationTime(log, old)) GTEST_SKIP() << "no user extended attributes here";
  // Wine's SetFileTime succeeds without storing a creation time.
  if (times.CreationTime(log).value_or(WallTime{}) != old) GTEST_SKIP() << "SetFileTime keeps no creation time here";
  RotateFile(dir_, "qnService.log", 3);
  EXPECT_EQ(readFile(log), "");
  EXPECT_TRUE(fs::exists(dir_ / "qnService.log.zip"));
  auto created = times.CreationTime(log);
  ASSERT_TRUE(created.ok());
  // The stamp is the real now, so it must lie within an hour of the check.
  EXPECT_LT(SystemClock().WallNow() - *created, std::chrono::hours(1));
}

}  // namespace
}  // namespace qn::file
