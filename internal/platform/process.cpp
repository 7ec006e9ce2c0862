// The parts of the process runner that are the same on every system.
#include <thread>

#include "internal/platform/process.h"

namespace qn::platform {

Result<ProcessOutput> RunAndCollect(const ProcessOptions& options,
                                    std::optional<std::chrono::milliseconds> limit) {
  // Works on a copy so that both output streams are always piped, whatever the caller set.
  ProcessOptions opts = options;
  opts.pipeStdout = true;
  opts.pipeStderr = true;
  auto started = Process::Start(opts);
  if (!started) return started.error();
  auto& proc = *started;
  ProcessOutput out;
  // Appends everything read until the first error, which is the end of the stream or a Close.
  auto drain = [](PipeEnd* pipe, std::string* into) {
    std::uint8_t buf[4096];
    while (true) {
      auto n = pipe->Read(buf);
      if (!n) return;
      into->append(reinterpret_cast<char*>(buf), *n);
    }
  };
  // The readers start before the wait, so a child that fills a pipe never stalls while this thread
  // waits for it to exit.
  std::jthread outReader(drain, proc->Stdout(), &out.stdoutText);
  std::jthread errReader(drain, proc->Stderr(), &out.stderrText);
  std::optional<int> code;
  if (limit) {
    auto waited = proc->WaitFor(*limit);
    if (!waited) return waited.error();
    code = *waited;
    // nullopt means the child is still running at the limit. It is killed and reaped, then the
    // pipe ends are closed so readers still blocked end and the jthreads can join on return.
    if (!code) {
      (void)proc->Kill();
      (void)proc->Wait();
      proc->Stdout()->Close();
      proc->Stderr()->Close();
      return Error("process killed after its time limit of " + std::to_string(limit->count()) + " ms",
                   ErrorKind::kDeadlineExceeded);
    }
  } else {
    auto waited = proc->Wait();
    if (!waited) return waited.error();
    code = *waited;
  }
  // Joining after the exit collects output that was still buffered in the pipes when the child
  // ended.
  outReader.join();
  errReader.join();
  out.exitCode = *code;
  return out;
}

}  // namespace qn::platform
