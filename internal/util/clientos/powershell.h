// PowerShell for the parts that read or change the host: one long-running process fed one
// command at a time on its standard input, and a one-shot process for a command that
// arrives while the shared one is busy.
#pragma once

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

class PowerShellRunner {
 public:
  struct Config {
    std::string program;
    Clock* clock = nullptr;
    Duration timeout = std::chrono::seconds(10);
    Duration restartGap = std::chrono::seconds(3);
  };
  explicit PowerShellRunner(Config config);
  ~PowerShellRunner();

  // Standard output of the command. Text on standard error makes it an error (with the
  // output kept in the message); a command that does not finish in time is a time-out error.
  Result<std::string> Run(const std::string& command);

 private:
  void ensureStarted();
  void monitor(std::shared_ptr<platform::Process> proc);
  Result<std::string> shared(bool forced, const std::string& command);
  Result<std::string> oneShot(const std::string& command);

  Config config_;
  Scope life_;
  std::mutex mu_;  // start lock: running_ and cmd_
  bool running_ = false;
  std::shared_ptr<platform::Process> cmd_;
  std::mutex readWriteMu_;  // held by the command talking to the shared process
  TaskGroup monitors_;
};

// The process's runner.
Result<std::string> RunPowershellCommand(const std::string& command);

// How the parts that read the host run their commands: RunPowershellCommand, or in tests a
// runner of their own.
using CommandRunner = std::function<Result<std::string>(const std::string& command)>;

}  // namespace qn::clientos
