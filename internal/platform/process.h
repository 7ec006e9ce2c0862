// Child processes with pipes to their standard streams: the PowerShell runner and the
// service supervisor start their programs through this.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "internal/util/errors/error.h"

namespace qn::platform {

// The identifier of this process.
std::uint32_t CurrentProcessId();

// Finds a program by name. A name with a path separator is taken as it stands; otherwise each
// folder of the search path is tried (on Windows callers pass a full system-folder path
// instead, so a writable folder on the search path can never supply the program).
Result<std::string> LookPath(const std::string& name);

// One end of a pipe to a child's standard stream. Read and Write may run on other tasks than
// Close; Close wakes a blocked Read, which then reports a closed error.
class PipeEnd {
 public:
  // A descriptor on Linux, a pipe handle on Windows.
  explicit PipeEnd(std::intptr_t handle);
  ~PipeEnd();
  PipeEnd(const PipeEnd&) = delete;
  PipeEnd& operator=(const PipeEnd&) = delete;

  // Bytes read (at least one), or a closed error (kind kClosed) at the end of the stream.
  Result<std::size_t> Read(std::span<std::uint8_t> buffer);
  Status Write(std::span<const std::uint8_t> data);
  Status Write(std::string_view text) {
    return Write(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  }
  void Close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

struct ProcessOptions {
  std::string program;  // a path, normally from LookPath
  std::vector<std::string> args;  // without the program itself
  bool hideWindow = false;        // no console window on Windows; nothing to do on Linux
  bool pipeStdin = false;
  bool pipeStdout = false;
  bool pipeStderr = false;
  // Added to (or replacing in) the inherited environment.
  std::map<std::string, std::string> extraEnv;
  // Start the program in a session of its own, detached from the caller's terminal and
  // process group, so that it outlives the caller.
  bool detach = false;
};

class Process {
 public:
  static Result<std::unique_ptr<Process>> Start(const ProcessOptions& options);
  ~Process();  // kills a child that is still running and reaps it
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  int Pid() const;
  // Null when the stream was not piped.
  PipeEnd* Stdin();
  PipeEnd* Stdout();
  PipeEnd* Stderr();

  // Blocks until the child has ended; its exit status (128 + signal number after a signal).
  Result<int> Wait();
  // Waits at most limit; nullopt when the child is still running then.
  Result<std::optional<int>> WaitFor(std::chrono::milliseconds limit);
  // Ends the child (and what it started in its process group) at once.
  Status Kill();

 private:
  Process();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

struct ProcessOutput {
  std::string stdoutText;
  std::string stderrText;
  int exitCode = 0;
};

// Runs the program to its end, collecting both output streams in full. With a limit the
// child is killed when it has not ended by then, and the result is a deadline error (the
// output gathered so far is lost with it).
Result<ProcessOutput> RunAndCollect(const ProcessOptions& options,
                                    std::optional<std::chrono::milliseconds> limit);

}  // namespace qn::platform
