// PowerShell for the parts that read or change the host: one long-running process fed one
// command at a time on its standard input, and a one-shot process for a command that
// arrives while the shared one is busy.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "internal/platform/clock.h"
#include "internal/util/debug/repeats.h"
#include "internal/platform/process.h"
#include "internal/util/errors/error.h"
#include "internal/util/ipc/scope.h"
#include "internal/util/ipc/task_group.h"

namespace qn::clientos {

inline constexpr std::string_view kMarker = "qnCommandFinished";
inline constexpr std::string_view kInitialLine =
    "$OutputEncoding = [Console]::OutputEncoding = [Text.UTF8Encoding]::UTF8; "
    "$ProgressPreference='SilentlyContinue'; $WarningPreference = 'SilentlyContinue';";

// The value as PowerShell single-quoted text, every kind of single quote doubled. Values
// with CR, LF or NUL are refused: they could end the command line.
Result<std::string> QuotePowerShell(std::string_view value);

// Base64 of the text as UTF-16LE, for -EncodedCommand.
Result<std::string> EncodeCommand(std::string_view command);

// The program: "powershell.exe" as found on the search path (tests put a stand-in there),
// else the system folder's copy.
std::string PowerShellPath();
struct PowerShellProgram {
  std::string path;
  bool onSearchPath = true;  // false: the search failed and path is the fixed fallback
};
PowerShellProgram FindPowerShell();

// One output stream of the shared process for one command: what it wrote before the line
// that ends the command, however the reads cut the stream.
class CommandOutput {
 public:
  explicit CommandOutput(std::string endLine) : endLine_(std::move(endLine)) {}
  // Takes what one read gave; true once the end line has arrived (what follows it is dropped).
  bool Append(std::string_view bytes);
  bool Done() const { return done_; }
  // Before the end line: all that was read so far.
  std::string_view Text() const { return text_; }

 private:
  std::string endLine_;
  std::string text_;
  std::size_t searchFrom_ = 0;  // no end line starts before this offset
  bool done_ = false;
};

class PowerShellRunner {
 public:
  struct Config {
    std::string program;
    // False when program is the fallback for a search that failed: a start failure then
    // says that powershell.exe is missing rather than only why the fallback did not start.
    bool onSearchPath = true;
    Clock* clock = nullptr;
    Duration timeout = std::chrono::seconds(10);
    Duration restartGap = std::chrono::seconds(3);
    // Failed starts in a row wait restartGap before the next try, doubling up to this.
    Duration maxRestartGap = std::chrono::minutes(5);
    // Test seam: runs on a caller's task right after it took the command lock for its command.
    std::function<void()> onCommandLock;
  };
  explicit PowerShellRunner(Config config);
  ~PowerShellRunner();

  // Standard output of the command. Text on standard error makes it an error (with the
  // output kept in the message); a command that does not finish in time is a time-out error.
  Result<std::string> Run(const std::string& command);

 private:
  struct SharedProcess {
    std::unique_ptr<platform::Process> proc;
    // Set by whoever sees it gone (a command whose pipes closed or that killed it after its
    // time limit, or its monitor), so that the next command starts a new one at once.
    std::atomic<bool> ended{false};
    // It ended before its first line was through: a failed start. Set before its monitor runs.
    bool endedAtStart = false;
  };

  // The start failure that stands for the shared process while none runs, else nothing.
  std::optional<Error> ensureStarted();
  // The caller holds the start lock. Counts a failed start and sets when the next may be tried.
  Error startFailed(const Error& cause);
  void monitor(std::shared_ptr<SharedProcess> shared);
  Result<std::string> shared(const std::string& command);
  // The caller holds the command lock.
  Result<std::string> commandLocked(SharedProcess& shared, const std::string& command);
  Result<std::string> oneShot(const std::string& command);

  // Lock order: the start lock before the command lock, never the other way round. A start
  // holds the start lock while it waits for the command lock (for the initial line); a
  // command holds the command lock and never takes the start lock.
  Config config_;
  Scope life_;
  std::mutex mu_;  // start lock: running_; held while a process is started
  bool running_ = false;
  // Start failures in a row (a process that ended before its first command counts as one),
  // the gap before the next try and when it may be tried, and the error that commands get
  // until then: without this a missing program is spawned for every command and each one
  // fails with a closed pipe that names nothing. The start lock guards them.
  int failedStarts_ = 0;
  Duration startGap_{0};
  TimePoint nextStart_{};
  std::optional<Error> startError_;
  // A start that keeps failing alike is said once, then counted.
  debug::RepeatedFailures startFailures_;
  std::mutex readWriteMu_;  // command lock: held by the command talking to the shared process
  // Replaced only with both locks held, so either lock suffices to read it.
  std::shared_ptr<SharedProcess> cmd_;
  TaskGroup monitors_;
};

// The process's runner.
Result<std::string> RunPowershellCommand(const std::string& command);

// How the parts that read the host run their commands: RunPowershellCommand, or in tests a
// runner of their own.
using CommandRunner = std::function<Result<std::string>(const std::string& command)>;

}  // namespace qn::clientos
