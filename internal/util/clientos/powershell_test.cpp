#include "internal/util/clientos/powershell.h"

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <condition_variable>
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
      {"overlong \xc0\xa7 quote", false, ""},
      {"surrogate \xed\xa0\x80", false, ""},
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

TEST(CommandOutputTest, KeepsWhatPrecedesTheEndLineHoweverTheReadsCutIt) {
  const std::string end = "qnCommandFinished42\r\n";
  struct Case {
    const char* name;
    std::vector<std::string> reads;
    bool done;
    std::string text;
  } cases[] = {
      {"one read", {"hello\r\n" + end}, true, "hello\r\n"},
      {"end line cut in three", {"out", "put qnCommand", "Finished4", "2\r\n"}, true, "output "},
      {"end line cut before its line feed", {"x" + end.substr(0, end.size() - 1), "\n"}, true, "x"},
      {"what follows the end line is dropped", {"a" + end + "stray"}, true, "a"},
      {"a marker without this command's number", {"qnCommandFinished\r\n"}, false, "qnCommandFinished\r\n"},
      {"no output", {end}, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CommandOutput out(end);
    for (const auto& r : c.reads) out.Append(r);
    EXPECT_EQ(out.Done(), c.done);
    EXPECT_EQ(out.Text(), c.text);
  }
}

TEST(EncodeCommandTest, Utf16LittleEndianInBase64) {
  EXPECT_EQ(EncodeCommand("a").value_or(""), "YQA=");
  EXPECT_EQ(EncodeCommand("\u00e9\U0001F600").value_or(""), "6QA92ADe");
  // An overlong form would reach PowerShell as another character than the one it spells.
  EXPECT_FALSE(EncodeCommand("echo \xc0\xa7").ok());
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
      {
        std::lock_guard lk(mu_);
        lines_ += std::string(l);
      }
      logged_.notify_all();
    });
  }
  void TearDown() override {
    runner_.reset();
    ::unsetenv("QN_PS_STARTED");
    ::unsetenv("QN_PS_EXIT_AT_START");
    debug::SetLineWriter(prev_);
    ::setenv("PATH", oldPath_.c_str(), 1);
    fs::remove_all(dir_);
  }
  std::string logged() {
    std::lock_guard lk(mu_);
    return lines_;
  }
  std::size_t timesLogged(std::string_view part) {
    std::lock_guard lk(mu_);
    std::size_t n = 0;
    for (auto at = lines_.find(part); at != std::string::npos; at = lines_.find(part, at + 1)) ++n;
    return n;
  }
  void installProgram() {
    fs::copy_file(fs::path(QN_POWERSHELL_STANDIN), dir_ / "powershell.exe", fs::copy_options::overwrite_existing);
    fs::permissions(dir_ / "powershell.exe", fs::perms::owner_all);
  }
  // Waits for a log line holding part; the limit only catches a hang.
  bool waitLogged(std::string_view part) {
    std::unique_lock lk(mu_);
    return logged_.wait_for(lk, 60s, [&] { return lines_.find(part) != std::string::npos; });
  }
  PowerShellRunner::Config config() { return {.program = PowerShellPath(), .clock = &clock_}; }
  fs::path dir_;
  std::string release_, oldPath_;
  std::unique_ptr<PowerShellRunner> runner_;
  ManualClock clock_;
  std::mutex mu_;
  std::condition_variable logged_;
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
  // The command saw the process go: the next one starts a new process at once, without
  // waiting for the monitor's restart gap on the clock.
  auto next = runner.Run("say back");
  ASSERT_TRUE(next.ok()) << next.error().Text();
  EXPECT_EQ(*next, "back\r\n");
  clock_.Advance(3s);
  EXPECT_TRUE(runner.Run("say still").ok());
}

TEST_F(RunnerTest, MissingProgramIsNamedInEveryFailureAndLoggedOnce) {
  fs::remove(dir_ / "powershell.exe");
  auto program = FindPowerShell();
  EXPECT_FALSE(program.onSearchPath);
  PowerShellRunner runner({.program = program.path, .onSearchPath = program.onSearchPath, .clock = &clock_});
  for (int i = 0; i < 4; ++i) {
    auto r = runner.Run("say hello");
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.error().Text(), HasSubstr("powershell.exe not found on the search path"));
    clock_.Advance(10min);  // past any gap: each start is tried again and fails alike
  }
  EXPECT_EQ(timesLogged("): powershell.exe not found on the search path"), 1u) << logged();
  // The repeats are counted: each start that comes 5 minutes or more after the last line is
  // summed up.
  EXPECT_EQ(timesLogged("repeated 1 more time in 10m0s: powershell.exe not found on the search path"), 3u)
      << logged();
  EXPECT_THAT(logged(), ::testing::Not(HasSubstr("file already closed")));
}

// Starts that fail wait 3 s, then 6 s, ... before the next try; a start that works resets
// the gap, so a later failure is tried again after 3 s.
TEST_F(RunnerTest, FailedStartsWaitAGrowingGapAndASuccessResetsIt) {
  auto program = (dir_ / "powershell.exe").string();
  fs::remove(program);
  PowerShellRunner runner({.program = program, .clock = &clock_});
  struct Step {
    const char* name;
    Duration advance;
    bool programThere;
    const char* command;
    bool ok;
  } steps[] = {
      {"first start fails", 0s, false, "say a", false},
      {"tried again after 3 s, fails", 3s, false, "say b", false},
      {"the gap is 6 s now: not tried 3 s later although the program is back", 3s, true, "say c", false},
      {"tried 6 s after the last failure", 3s, true, "say d", true},
      {"a good process that dies starts anew at once, and fails", 0s, false, "die", false},
      {"the start fails", 0s, false, "say e", false},
      {"the gap starts from 3 s again", 3s, true, "say f", true},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    if (s.programThere) {
      installProgram();
    } else {
      fs::remove(program);
    }
    clock_.Advance(s.advance);
    auto r = runner.Run(s.command);
    ASSERT_EQ(r.ok(), s.ok) << (r.ok() ? *r : r.error().Text());
    if (!s.ok && std::string_view(s.command) != "die") {
      EXPECT_THAT(r.error().Text(), HasSubstr("Failed to start powershell process: fork/exec " + program));
    }
  }
  // Each run of failures is told once; the first run, of two, is summed up when a start works.
  EXPECT_EQ(timesLogged("): Failed to start powershell process"), 2u) << logged();
  EXPECT_EQ(timesLogged("works again after 2 failures in 9s: Failed to start powershell process"), 1u) << logged();
}

TEST_F(RunnerTest, ProcessThatEndsAtStartIsRestartedOnlyAfterTheGap) {
  auto started = dir_ / "started";
  ::setenv("QN_PS_STARTED", started.c_str(), 1);
  ::setenv("QN_PS_EXIT_AT_START", "1", 1);
  auto starts = [&] {
    std::ifstream in(started);
    std::size_t n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  };
  runner_ = std::make_unique<PowerShellRunner>(config());
  auto first = runner_->Run("say a");
  ASSERT_FALSE(first.ok());
  EXPECT_THAT(first.error().Text(), HasSubstr("powershell ended during its first command"));
  auto second = runner_->Run("say b");
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().Text(), first.error().Text());
  EXPECT_EQ(starts(), 1u);
  ::unsetenv("QN_PS_EXIT_AT_START");
  clock_.Advance(3s);
  auto third = runner_->Run("say c");
  ASSERT_TRUE(third.ok()) << third.error().Text();
  EXPECT_EQ(starts(), 2u);
  EXPECT_EQ(timesLogged("powershell ended during its first command"), 1u) << logged();
  EXPECT_EQ(timesLogged("Powershell process terminated, restarting..."), 0u) << logged();
}

// The process numbers that shared stand-in processes report as they start.
class StartReports {
 public:
  explicit StartReports(const fs::path& fifo) {
    EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Read and write: opening never blocks, and the stand-ins' writes never meet a closed end.
    fd_ = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
    EXPECT_GE(fd_, 0);
  }
  ~StartReports() { ::close(fd_); }
  // The next start, waiting at most a minute (a limit that only catches a hang).
  std::optional<pid_t> Next() {
    std::string line;
    while (true) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 60'000) != 1) return std::nullopt;
      char c = 0;
      if (::read(fd_, &c, 1) != 1) return std::nullopt;
      if (c == '\n') return static_cast<pid_t>(std::stoi(line));
      line += c;
    }
  }

 private:
  int fd_ = -1;
};

// A caller that holds the command lock while the shared process dies and another caller
// starts a new one (holding the start lock and waiting for the command lock) must not wait
// for the start lock: with the two locks taken in opposite orders, both would wait forever.
TEST_F(RunnerTest, CommandOnADeadProcessDoesNotWaitForTheStartOfTheNext) {
  StartReports starts(dir_ / "started");
  ::setenv("QN_PS_STARTED", (dir_ / "started").c_str(), 1);
  std::atomic<bool> armed{false};
  Result<std::string> second = Error("not run");
  std::jthread starter;
  auto cfg = config();
  cfg.onCommandLock = [&] {
    if (!armed.exchange(false)) return;
    // This caller holds the command lock. Its process dies, the monitor notices, and a
    // second caller starts a new process: once that process reports, the second caller
    // holds the start lock and waits for the command lock.
    auto first = starts.Next();
    ASSERT_TRUE(first.has_value());
    ASSERT_EQ(::kill(*first, SIGKILL), 0);
    ASSERT_TRUE(waitLogged("Powershell process terminated, restarting..."));
    starter = std::jthread([&] { second = runner_->Run("say two"); });
    ASSERT_TRUE(starts.Next().has_value());
  };
  runner_ = std::make_unique<PowerShellRunner>(cfg);
  ASSERT_TRUE(runner_->Run("say warm").ok());
  armed = true;
  auto first = runner_->Run("say one");
  EXPECT_FALSE(first.ok());  // its process was killed under it
  starter.join();
  ASSERT_TRUE(second.ok()) << second.error().Text();
  EXPECT_EQ(*second, "two\r\n");
  auto third = runner_->Run("say three");
  ASSERT_TRUE(third.ok()) << third.error().Text();
  EXPECT_EQ(*third, "three\r\n");
}

}  // namespace
}  // namespace qn::clientos
