// PowerShell for the parts that read or change the host: one long-running process fed one
// command at a time on its standard input, and a one-shot process for a command that
// arrives while the shared one is busy.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/platform/clock.h"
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

// The program: on Linux found on the search path (tests put a stand-in there); on Windows
// always the system folder's copy.
std::string PowerShellPath();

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
    Clock* clock = nullptr;
    Duration timeout = std::chrono::seconds(10);
    Duration restartGap = std::chrono::seconds(3);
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
  };

  void ensureStarted();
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
