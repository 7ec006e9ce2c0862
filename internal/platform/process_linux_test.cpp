/*
 * Tests the POSIX process layer against real /bin/sh scripts. Each fixture run makes a temporary
 * directory, puts it at the front of PATH, and writes scripts there with script(), so LookPath and
 * RunAndCollect find them by bare name. TearDown puts PATH back and removes the directory. The
 * cases cover path lookup, collecting both streams and the exit code, a time limit that must also
 * end a background child, pipe round trips through cat with Close and Kill, and writing to a child
 * that has already exited.
 */
#include "internal/platform/process.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/wait.h"

namespace qn::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pid in the name keeps test binaries running at once from sharing a directory. Cases
    // within one binary reuse it, and TearDown's remove_all empties it between them.
    dir_ = fs::temp_directory_path() / ("qn-process-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    const char* path = std::getenv("PATH");
    // An unset PATH is saved as "", so TearDown leaves PATH set but empty rather than unset.
    oldPath_ = path != nullptr ? path : "";
    ::setenv("PATH", (dir_.string() + ":" + oldPath_).c_str(), 1);
  }
  void TearDown() override {
    ::setenv("PATH", oldPath_.c_str(), 1);
    fs::remove_all(dir_);
  }
  std::string script(const std::string& name, const std::string& body) {
    auto p = dir_ / name;
    // The temporary ofstream is flushed and closed at the end of this statement, before chmod
    // gives the file mode 0755.
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    ::chmod(p.c_str(), 0755);
    return p.string();
  }
  fs::path dir_;
  std::string oldPath_;
};

TEST_F(ProcessTest, LookPathSearchesThePathAndTakesPathsAsTheyStand) {
  auto stand = script("tool.exe", "exit 0");
  // Written without chmod, so the file is on PATH but has no execute bit.
  std::ofstream(dir_ / "plain.exe") << "not executable";
  // Each case gives the name passed to LookPath, whether the lookup should succeed, and the path
  // expected when it does. A bare name resolves through dir_ on PATH, while a name with a slash is
  // taken as it stands.
  struct Case {
    std::string name;
    bool found;
    std::string want;
  } cases[] = {
      {"tool.exe", true, stand},
      {stand, true, stand},
      {"plain.exe", false, ""},  // present but not executable
      {"missing-program.exe", false, ""},
      {(dir_ / "missing").string(), false, ""},
      {"", false, ""},
  };
  for (const auto& c : cases) {
    // Tags any failed assertion with the case's name, since all cases share one loop.
    SCOPED_TRACE(c.name);
    auto r = LookPath(c.name);
    ASSERT_EQ(r.ok(), c.found);
    if (c.found) {
      EXPECT_EQ(*r, c.want);
    }
  }
}

TEST_F(ProcessTest, RunAndCollectGathersBothStreamsAndTheExitCode) {
  // $1 is the first argument, so with {"x"} the script prints out-x to stdout and err-x to stderr,
  // then exits with 3.
  auto prog = script("both", "echo out-$1; echo err-$1 >&2; exit 3");
  auto r = RunAndCollect({.program = prog, .args = {"x"}}, std::nullopt);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->stdoutText, "out-x\n");
  EXPECT_EQ(r->stderrText, "err-x\n");
  EXPECT_EQ(r->exitCode, 3);
}

TEST_F(ProcessTest, RunAndCollectKillsAtTheLimitIncludingChildren) {
  auto pidFile = dir_ / "child.pid";
  // sleep runs in the background and its pid goes into child.pid before the script waits. That
  // grandchild is what the limit must also end.
  auto prog = script("hang", "sleep 30 & echo $! > " + pidFile.string() + "; wait");
  // A busy machine may need longer than the limit to start the child at all: then the run
  // proves nothing about children, and the next one has more time.
  int child = 0;
  // The limits go 200ms, 400ms, 800ms and so on, stopping at the first run that recorded a pid or
  // before reaching kHangLimit.
  for (auto limit = 200ms; child == 0 && limit < qn::testing::kHangLimit; limit *= 2) {
    auto r = RunAndCollect({.program = prog}, limit);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().HasKind(ErrorKind::kDeadlineExceeded));
    // When the script did not get as far as writing the file, nothing is read and child stays 0,
    // so the loop tries again with a doubled limit.
    std::ifstream(pidFile) >> child;
  }
  // Fails when no run recorded a pid within kHangLimit, because then nothing was shown about
  // children.
  ASSERT_GT(child, 0);
  // The background child went with its group (it may linger as a zombie of init briefly).
  EXPECT_TRUE(qn::testing::Eventually([&] { return ::kill(child, 0) != 0; }));
}

TEST_F(ProcessTest, PipesCarryStdinToStdoutAndCloseEndsTheStream) {
  // /bin/cat copies its stdin to its stdout, so a write followed by a read returns the same bytes.
  auto p = Process::Start({.program = "/bin/cat", .pipeStdin = true, .pipeStdout = true});
  ASSERT_TRUE(p.ok()) << p.error().Text();
  auto& proc = *p;
  ASSERT_TRUE(proc->Stdin()->Write("hello\n").ok());
  std::uint8_t buf[64];
  // Read returns how many bytes it put in buf, and that count sizes the string below.
  auto n = proc->Stdout()->Read(buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), *n), "hello\n");
  proc->Stdin()->Close();
  // Once this end is closed, a further write reports kClosed instead of reaching the child.
  EXPECT_TRUE(proc->Stdin()->Write("more").error().HasKind(ErrorKind::kClosed));
}

TEST_F(ProcessTest, KillEndsABlockedReaderWithAClosedError) {
  auto p = Process::Start({.program = "/bin/cat", .pipeStdin = true, .pipeStdout = true});
  ASSERT_TRUE(p.ok());
  auto& proc = *p;
  std::uint8_t buf[16];
  // Kill may land before or during the Read below. Either way the read must end with kClosed
  // rather than hang, and the jthread is joined when the test scope ends.
  std::jthread killer([&] { (void)proc->Kill(); });
  auto n = proc->Stdout()->Read(buf);
  ASSERT_FALSE(n.ok());
  EXPECT_TRUE(n.error().HasKind(ErrorKind::kClosed));
  auto code = proc->Wait();
  ASSERT_TRUE(code.ok());
  // 128 + 9 is the status a shell reports for a process ended by signal 9.
  EXPECT_EQ(*code, 128 + 9);
  // After Wait has reaped the child, WaitFor returns the same recorded status at once, not an
  // empty optional.
  auto waited = proc->WaitFor(10ms);
  ASSERT_TRUE(waited.ok());
  EXPECT_EQ(waited->value_or(-1), 137);
}

TEST_F(ProcessTest, StartOfAMissingProgramFails) {
  auto p = Process::Start({.program = (dir_ / "nothing").string()});
  EXPECT_FALSE(p.ok());
}

}  // namespace
}  // namespace qn::platform

namespace qn::platform {
namespace {

// /bin/true exits without reading its input, so once Wait returns nothing reads the stdin pipe.
TEST(ProcessPipeTest, WritingToAChildThatHasEndedIsAClosedErrorNotASignal) {
  auto p = Process::Start({.program = "/bin/true", .pipeStdin = true});
  ASSERT_TRUE(p.ok());
  ASSERT_TRUE((*p)->Wait().ok());
  Status s = Ok();
  std::string chunk(65536, 'x');
  // Up to four 64 KiB writes, stopping at the first failure. The test expects the failure as a
  // kClosed status rather than a signal ending the test process.
  for (int i = 0; i < 4 && s.ok(); ++i) s = (*p)->Stdin()->Write(chunk);
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(s.error().HasKind(ErrorKind::kClosed));
}

}  // namespace
}  // namespace qn::platform
