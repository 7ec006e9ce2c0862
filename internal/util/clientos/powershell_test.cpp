#include "internal/util/clientos/powershell.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/util/debug/log.h"

namespace qn::clientos {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

TEST(QuotePowerShellTest, DoublesEverySingleQuoteAndRefusesLineBreaks) {
  struct Case {
    std::string in;
    bool ok;
    std::string want;
  } cases[] = {
      {"plain", true, "'plain'"},
      {"it's", true, "'it''s'"},
      {"a\u2018b\u2019c\u201Ad\u201Be", true, "'a\u2018\u2018b\u2019\u2019c\u201A\u201Ad\u201B\u201Be'"},
      {"'; Remove-Item C:\\ -Recurse; '", true, "'''; Remove-Item C:\\ -Recurse; '''"},
      {"$(evil) `n \"x\"", true, "'$(evil) `n \"x\"'"},
      {"line\nbreak", false, ""},
      {"carriage\rreturn", false, ""},
      {std::string("nul\0x", 5), false, ""},
      {"\xff\xfe", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = QuotePowerShell(c.in);
    ASSERT_EQ(r.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*r, c.want);
    }
  }
}

TEST(EncodeCommandTest, Utf16LittleEndianInBase64) {
  EXPECT_EQ(EncodeCommand("a").value_or(""), "YQA=");
  EXPECT_EQ(EncodeCommand("\u00e9\U0001F600").value_or(""), "6QA92ADe");
}

class RunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("qn-ps-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    fs::copy_file(fs::path(QN_POWERSHELL_STANDIN), dir_ / "powershell.exe");
    fs::permissions(dir_ / "powershell.exe", fs::perms::owner_all);
    release_ = (dir_ / "release").string();
    ::setenv("QN_PS_RELEASE", release_.c_str(), 1);
    const char* path = std::getenv("PATH");
    oldPath_ = path != nullptr ? path : "";
    ::setenv("PATH", (dir_.string() + ":" + oldPath_).c_str(), 1);
    prev_ = debug::SetLineWriter([this](std::string_view l) {
      std::lock_guard lk(mu_);
      lines_ += std::string(l);
    });
  }
  void TearDown() override {
    debug::SetLineWriter(prev_);
    ::setenv("PATH", oldPath_.c_str(), 1);
    fs::remove_all(dir_);
  }
  std::string logged() {
    std::lock_guard lk(mu_);
    return lines_;
  }
  PowerShellRunner::Config config() { return {.program = PowerShellPath(), .clock = &clock_}; }
  fs::path dir_;
  std::string release_, oldPath_;
  ManualClock clock_;
  std::mutex mu_;
  std::string lines_;
  debug::LineWriter prev_;
};

TEST_F(RunnerTest, SharedProcessReturnsOutputWithoutMarkersAndJudgesStandardError) {
  EXPECT_EQ(PowerShellPath(), (dir_ / "powershell.exe").string());
  PowerShellRunner runner(config());
  struct Case {
    std::string command;
    bool ok;
    std::string want;
  } cases[] = {
      {"say hello", true, "hello\r\n"},
      // A marker printed by the command itself cannot end it: each command has its own.
      {"early", true, "qnCommandFinished\r\nafter\r\n"},
      {"fail", false, "executing: 'fail' failed with: Something went wrong\r\n"},
      {"say after an error", true, "after an error\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    auto r = runner.Run(c.command);
    ASSERT_EQ(r.ok(), c.ok) << (r.ok() ? *r : r.error().Text());
    EXPECT_EQ(r.ok() ? *r : r.error().Text(), c.want);
  }
}

TEST_F(RunnerTest, BusySharedProcessSendsTheNextCommandToAOneShotProcess) {
  PowerShellRunner runner(config());
  ASSERT_TRUE(runner.Run("say warm").ok());
  Result<std::string> first = Error("not run");
  std::jthread a([&] { first = runner.Run("block"); });
  while (!fs::exists(release_ + ".waiting")) std::this_thread::sleep_for(5ms);
  auto second = runner.Run("say two");
  ASSERT_TRUE(second.ok()) << second.error().Text();
  EXPECT_EQ(*second, "two\r\n");
  EXPECT_THAT(logged(), HasSubstr("Powershell is currently locked fork a new one for command: 'say two'"));
  auto failing = runner.Run("fail");  // one-shot too, judged by the same rule
  ASSERT_FALSE(failing.ok());
  EXPECT_THAT(failing.error().Text(), HasSubstr("executing: 'fail' failed with: Something went wrong"));
  std::ofstream(release_) << "go";
  a.join();
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(*first, "unblocked\r\n");
}

TEST_F(RunnerTest, HangingCommandTimesOutAndTheProcessIsReplaced) {
  PowerShellRunner runner(config());
  ASSERT_TRUE(runner.Run("say warm").ok());
  Result<std::string> hung = std::string("not run");
  // Wait for the hanging command's own time limit, not a timer left from earlier work.
  auto before = clock_.TimersCreated();
  std::jthread a([&] { hung = runner.Run("hang"); });
  ASSERT_TRUE(clock_.WaitForTimersCreated(before + 1));
  clock_.Advance(10s);
  a.join();
  ASSERT_FALSE(hung.ok());
  EXPECT_TRUE(hung.error().HasKind(ErrorKind::kDeadlineExceeded));
  EXPECT_THAT(logged(), HasSubstr("Powershell timed out for command: 'hang'"));
  auto next = runner.Run("say again");
  ASSERT_TRUE(next.ok()) << next.error().Text();
  EXPECT_EQ(*next, "again\r\n");
}

TEST_F(RunnerTest, ProcessThatDiesFailsItsCommandAndTheNextOneStartsAnew) {
  PowerShellRunner runner(config());
  auto died = runner.Run("die");
  ASSERT_FALSE(died.ok());
  // The monitor waits out the restart gap on the clock; the next command need not wait.
  Result<std::string> next = Error("not yet");
  for (int i = 0; i < 200 && !next.ok(); ++i) {
    next = runner.Run("say back");
    if (!next.ok()) std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(next.ok()) << next.error().Text();
  EXPECT_EQ(*next, "back\r\n");
  clock_.Advance(3s);
  EXPECT_TRUE(runner.Run("say still").ok());
}

}  // namespace
}  // namespace qn::clientos
