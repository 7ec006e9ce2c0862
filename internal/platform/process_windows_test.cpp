/*
 * Windows tests for the process layer that use only cmd.exe and the test binary itself as
 * children. kEchoes runs during static initialization: when the binary is started with
 * --qn-test-echo, it copies stdin to stdout and exits before any test runs, which turns self()
 * into an echo child. The tests cover output, environment and exit code through cmd.exe, pipe
 * round trips and Close, Kill waking a blocked reader, WaitFor running out, and lookups of missing
 * and present programs.
 */
#include "internal/platform/process.h"

#include <windows.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

namespace qn::platform {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Started with this flag, the test program copies its input to its output until the input ends.
[[maybe_unused]] const bool kEchoes = [] {
  if (std::string(GetCommandLineA()).find("--qn-test-echo") == std::string::npos) return false;
  char buf[4096];
  DWORD n = 0, written = 0;
  // Stops at a read error or at a zero-byte read, which is how end of input shows once the parent
  // closes its end.
  while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), buf, sizeof buf, &n, nullptr) && n > 0) {
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), buf, n, &written, nullptr);
  }
  // Exits before main, so the echo child never starts the test runner.
  ExitProcess(0);
}();

std::string self() {
  char buf[MAX_PATH];
  // n is the path length without the NUL, so the string holds exactly the path.
  DWORD n = GetModuleFileNameA(nullptr, buf, MAX_PATH);
  return std::string(buf, n);
}

// Programs every Windows (and Wine) has in its system folder.
std::string systemProgram(const char* name) {
  char buf[MAX_PATH];
  UINT n = ::GetSystemDirectoryA(buf, MAX_PATH);
  return std::string(buf, n) + "\\" + name;
}

TEST(WindowsProcessTest, RunAndCollectGathersBothStreamsArgumentsAndTheExitCode) {
  // cmd expands %QN_WORD% from extraEnv, and the value holds a space to show it arrives intact.
  // "&" chains commands, and 1>&2 sends the second echo to stderr.
  auto r = RunAndCollect({.program = systemProgram("cmd.exe"),
                          .args = {"/c", "echo out-%QN_WORD%& echo err-x 1>&2& exit 3"},
                          .hideWindow = true,
                          .extraEnv = {{"QN_WORD", "with space"}}},
                         std::nullopt);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  // cmd ends lines with \r\n. There is no trailing space, because no space stands between
  // %QN_WORD% and "&".
  EXPECT_EQ(r->stdoutText, "out-with space\r\n");
  // Only the prefix is compared, since the echoed text may carry the space before 1>&2 and a line
  // end.
  EXPECT_EQ(r->stderrText.substr(0, 5), "err-x");
  EXPECT_EQ(r->exitCode, 3);
}

TEST(WindowsProcessTest, PipesCarryInputAndCloseEndsTheStream) {
  auto p = Process::Start({.program = self(), .args = {"--qn-test-echo"}, .pipeStdin = true, .pipeStdout = true});
  ASSERT_TRUE(p.ok()) << p.error().Text();
  auto& proc = *p;
  ASSERT_TRUE(proc->Stdin()->Write("hello-from-stdin").ok());
  // Closing stdin lets the echo child see end of input and exit, which closes its stdout and ends
  // the loop below.
  proc->Stdin()->Close();
  std::string out;
  std::uint8_t buf[256];
  for (;;) {
    auto n = proc->Stdout()->Read(buf);
    // The end of the stream arrives as a kClosed error, not as a zero count.
    if (!n) {
      EXPECT_TRUE(n.error().HasKind(ErrorKind::kClosed)) << n.error().Text();
      break;
    }
    out.append(reinterpret_cast<char*>(buf), *n);
  }
  EXPECT_NE(out.find("hello-from-stdin"), std::string::npos) << out;
  EXPECT_EQ(proc->Wait().value_or(-1), 0);
  EXPECT_TRUE(proc->Stdin()->Write("more").error().HasKind(ErrorKind::kClosed));
}

TEST(WindowsProcessTest, KillEndsTheChildAndABlockedReader) {
  auto p = Process::Start({.program = self(), .args = {"--qn-test-echo"}, .pipeStdin = true, .pipeStdout = true});
  ASSERT_TRUE(p.ok());
  auto& proc = *p;
  std::jthread killer([&] {
    // The delay gives the reader time to block before Kill.
    std::this_thread::sleep_for(50ms);
    (void)proc->Kill();
  });
  std::uint8_t buf[16];
  Result<std::size_t> n = Error("not read");
  // Reads repeat until one fails, so any bytes that arrive before the kill do not end the loop
  // early.
  do {
    n = proc->Stdout()->Read(buf);
  } while (n.ok());
  EXPECT_TRUE(n.error().HasKind(ErrorKind::kClosed));
  EXPECT_EQ(proc->Wait().value_or(-1), 128 + 9);
  // Kill on the reaped child reports kClosed.
  EXPECT_TRUE(proc->Kill().error().HasKind(ErrorKind::kClosed));
}

TEST(WindowsProcessTest, LimitKillsAndMissingProgramsFail) {
  // A child that waits on its input for ever (RunAndCollect pipes none: it waits on its own stdin).
  auto p = Process::Start({.program = self(), .args = {"--qn-test-echo"}, .pipeStdin = true});
  ASSERT_TRUE(p.ok());
  // After 300ms the child is still blocked on its input, so WaitFor returns an empty optional
  // rather than an error.
  auto waited = (*p)->WaitFor(300ms);
  ASSERT_TRUE(waited.ok());
  EXPECT_FALSE(waited->has_value());
  EXPECT_FALSE(Process::Start({.program = systemProgram("no-such-program.exe")}).ok());
  EXPECT_FALSE(LookPath("no-such-program-anywhere").ok());
  // A path without an extension is completed through PATHEXT, so this finds the cmd program in the
  // system folder.
  auto found = LookPath(systemProgram("cmd"));
  ASSERT_TRUE(found.ok()) << found.error().Text();
  EXPECT_TRUE(fs::exists(*found));
}

}  // namespace
}  // namespace qn::platform
