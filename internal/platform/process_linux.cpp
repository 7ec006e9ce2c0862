/*
 * Linux side of the process runner. LookPath searches PATH. PipeEnd pairs each pipe descriptor
 * with an eventfd, so a Close from another thread wakes a blocked poll. Process::Start builds the
 * pipes, file actions, signal setup and environment, then calls posix_spawn, putting the child in
 * a process group or a session of its own. Wait, WaitFor, Kill and the destructor share one mutex
 * and a cached exit status, so the child is reaped once and never signalled after that. A pidfd,
 * when one can be opened, lets the waits block without holding the lock.
 */
#include "internal/platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>

#include <pthread.h>
#include <thread>

extern char** environ;

namespace qn::platform {

namespace {

// Requires a regular file that this process may execute.
bool isExecutableFile(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

Error closedError(std::string_view what) { return Error(std::string(what), ErrorKind::kClosed); }

// A write to a pipe whose reader has gone must fail with EPIPE, not end the process.
ssize_t writeNoSigpipe(int fd, const void* data, std::size_t size) {
  sigset_t pipeSet, old;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  sigset_t pending;
  sigpending(&pending);
  bool wasPending = sigismember(&pending, SIGPIPE) == 1;
  pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
  ssize_t n = ::write(fd, data, size);
  int e = errno;
  if (n < 0 && e == EPIPE && !wasPending) {
    timespec zero{0, 0};
    while (sigtimedwait(&pipeSet, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = e;
  return n;
}

}  // namespace

std::uint32_t CurrentProcessId() { return static_cast<std::uint32_t>(::getpid()); }

// An empty PATH element means the current folder: "/usr/bin::/bin" tries /usr/bin/x, ./x and
// /bin/x. An unset PATH tries only ./name.
Result<std::string> LookPath(const std::string& name) {
  if (name.empty()) return Error("exec: no program name given", ErrorKind::kInvalidArgument);
  if (name.find('/') != std::string::npos) {
    if (isExecutableFile(name)) return name;
    return Error("exec: \"" + name + "\": not an executable file", ErrorKind::kNotFound);
  }
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "";
  while (true) {
    auto colon = dirs.find(':');
    std::string candidate(dirs.substr(0, colon));
    if (candidate.empty()) candidate.push_back('.');
    candidate.push_back('/');
    candidate.append(name);
    if (isExecutableFile(candidate)) return candidate;
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return Error("exec: \"" + name + "\": executable file not found in $PATH", ErrorKind::kNotFound);
}

struct PipeEnd::Impl {
  int fd = -1;
  int wake = -1;  // eventfd: Close wakes a blocked Read or Write
  std::atomic<bool> closed{false};
};

PipeEnd::PipeEnd(std::intptr_t fd) : impl_(std::make_unique<Impl>()) {
  impl_->fd = static_cast<int>(fd);
  impl_->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

PipeEnd::~PipeEnd() {
  if (impl_->fd >= 0) ::close(impl_->fd);
  if (impl_->wake >= 0) ::close(impl_->wake);
}

// Only the first Close writes. The eventfd is never read back, so it stays readable and every
// later poll returns at once. The descriptors stay open until destruction, so a concurrent poll
// never sees a reused number.
void PipeEnd::Close() {
  if (impl_->closed.exchange(true)) return;
  std::uint64_t one = 1;
  (void)!::write(impl_->wake, &one, sizeof one);
}

Result<std::size_t> PipeEnd::Read(std::span<std::uint8_t> buffer) {
  while (true) {
    if (impl_->closed) return closedError("read: file already closed");
    pollfd fds[2] = {{impl_->fd, POLLIN, 0}, {impl_->wake, POLLIN, 0}};
    int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::FromErrno("poll", errno);
    }
    // The wake descriptor is checked before reading, so a Close takes precedence over data that is
    // waiting.
    if (fds[1].revents != 0 || impl_->closed) return closedError("read: file already closed");
    ssize_t got = ::read(impl_->fd, buffer.data(), buffer.size());
    if (got > 0) return static_cast<std::size_t>(got);
    // A read of 0 means every writer has closed its end.
    if (got == 0) return closedError("EOF");
    if (errno == EINTR || errno == EAGAIN) continue;
    return Error::FromErrno("read", errno);
  }
}

Status PipeEnd::Write(std::span<const std::uint8_t> data) {
  std::size_t done = 0;
  while (done < data.size()) {
    if (impl_->closed) return closedError("write: file already closed");
    pollfd fds[2] = {{impl_->fd, POLLOUT, 0}, {impl_->wake, POLLIN, 0}};
    int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::FromErrno("poll", errno);
    }
    // A hang-up on the pipe itself falls through to the write, which then fails with EPIPE.
    if (fds[1].revents != 0) return closedError("write: file already closed");
    ssize_t put = writeNoSigpipe(impl_->fd, data.data() + done, data.size() - done);
    if (put < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      if (errno == EPIPE) return closedError("write: broken pipe");
      return Error::FromErrno("write", errno);
    }
    done += static_cast<std::size_t>(put);
  }
  return Ok();
}

// waitMu serializes reaping and killing, so the pid is never signalled once the child has been
// reaped and its pid may have been reused.
struct Process::Impl {
  pid_t pid = -1;
  int pidfd = -1;
  bool group = false;  // the child leads a process group of its own
  std::mutex waitMu;
  std::optional<int> exitStatus;
  std::unique_ptr<PipeEnd> in, out, err;

  // Reaps the child if it has ended; with block, waits for it.
  std::optional<int> reap(bool block) {
    // The status is cached, because waitpid can collect it only once.
    if (exitStatus) return exitStatus;
    int status = 0;
    pid_t r;
    do {
      r = ::waitpid(pid, &status, block ? 0 : WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == pid) {
      // A child ended by SIGKILL gives 128 + 9 = 137. Anything that is neither an exit nor a
      // signal gives 1.
      exitStatus = WIFEXITED(status) ? WEXITSTATUS(status)
                                     : (WIFSIGNALED(status) ? 128 + WTERMSIG(status) : 1);
    }
    return exitStatus;
  }
};

Process::Process() : impl_(std::make_unique<Impl>()) {}

Process::~Process() {
  if (impl_->pid > 0) {
    std::lock_guard lk(impl_->waitMu);
    if (!impl_->reap(false)) {
      ::kill(impl_->group ? -impl_->pid : impl_->pid, SIGKILL);
      impl_->reap(true);
    }
  }
  if (impl_->pidfd >= 0) ::close(impl_->pidfd);
}

int Process::Pid() const { return impl_->pid; }
PipeEnd* Process::Stdin() { return impl_->in.get(); }
PipeEnd* Process::Stdout() { return impl_->out.get(); }
PipeEnd* Process::Stderr() { return impl_->err.get(); }

Result<std::unique_ptr<Process>> Process::Start(const ProcessOptions& options) {
  int inPipe[2] = {-1, -1}, outPipe[2] = {-1, -1}, errPipe[2] = {-1, -1};
  auto closeAll = [&] {
    for (int fd : {inPipe[0], inPipe[1], outPipe[0], outPipe[1], errPipe[0], errPipe[1]}) {
      if (fd >= 0) ::close(fd);
    }
  };
  // The pipes are close-on-exec, so the child keeps only the copies duplicated onto 0, 1 and 2;
  // dup2 clears the flag on the target.
  if ((options.pipeStdin && ::pipe2(inPipe, O_CLOEXEC) != 0) ||
      (options.pipeStdout && ::pipe2(outPipe, O_CLOEXEC) != 0) ||
      (options.pipeStderr && ::pipe2(errPipe, O_CLOEXEC) != 0)) {
    int e = errno;
    closeAll();
    return Error::FromErrno("pipe", e);
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  int devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  auto stream = [&](int pipeFd, int target) {
    posix_spawn_file_actions_adddup2(&actions, pipeFd >= 0 ? pipeFd : devNull, target);
  };
  // Unpiped input comes from /dev/null; unpiped output goes where the caller's goes.
  stream(inPipe[0], 0);
  // An unpiped output gets no file action and stays inherited.
  if (outPipe[1] >= 0) stream(outPipe[1], 1);
  if (errPipe[1] >= 0) stream(errPipe[1], 2);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // In the child, the signal mask is emptied and every signal is reset to its default action, so
  // signals blocked or ignored in this process do not carry over.
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  // A detached child starts a new session. Otherwise process group 0 makes the child lead a new
  // group, which Kill and the destructor signal as a whole.
  if (options.detach) {
    flags |= POSIX_SPAWN_SETSID;
  } else {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&attr, 0);
  }
  posix_spawnattr_setflags(&attr, flags);

  std::vector<std::string> envStore;
  // Copies the inherited environment except the keys that extraEnv sets. An entry without '=' uses
  // the whole string as its key.
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view kv(*e);
    auto eq = kv.find('=');
    if (options.extraEnv.count(std::string(kv.substr(0, eq))) != 0) continue;
    envStore.emplace_back(kv);
  }
  // The extra variables are appended in the map's key order.
  for (const auto& [k, v] : options.extraEnv) envStore.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : envStore) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::vector<std::string> argStore;
  argStore.push_back(options.program);
  argStore.insert(argStore.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  for (auto& s : argStore) argv.push_back(s.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  // posix_spawn returns its error number instead of setting errno.
  int rc = ::posix_spawn(&pid, options.program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (devNull >= 0) ::close(devNull);
  // Closing the child's ends in the parent lets EOF arrive once the child closes its own. Setting
  // them to -1 keeps closeAll from closing them twice.
  for (int* fd : {&inPipe[0], &outPipe[1], &errPipe[1]}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
  if (rc != 0) {
    closeAll();
    return Error::FromErrno("fork/exec " + options.program, rc);
  }

  std::unique_ptr<Process> p(new Process());
  p->impl_->pid = pid;
  p->impl_->group = !options.detach;
  // pidfd_open can fail, leaving -1; the waits then fall back to waitid and timed polling.
  p->impl_->pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (inPipe[1] >= 0) p->impl_->in = std::make_unique<PipeEnd>(inPipe[1]);
  if (outPipe[0] >= 0) p->impl_->out = std::make_unique<PipeEnd>(outPipe[0]);
  if (errPipe[0] >= 0) p->impl_->err = std::make_unique<PipeEnd>(errPipe[0]);
  return p;
}

Result<int> Process::Wait() {
  while (true) {
    {
      std::lock_guard lk(impl_->waitMu);
      if (auto s = impl_->reap(false)) return *s;
    }
    // Waiting happens without the lock, so that Kill can still reach the child.
    if (impl_->pidfd >= 0) {
      pollfd fd{impl_->pidfd, POLLIN, 0};
      // The pidfd becomes readable when the child exits, and the next pass of the loop reaps it
      // under the lock.
      if (::poll(&fd, 1, -1) < 0 && errno != EINTR) return Error::FromErrno("wait", errno);
    } else {
      siginfo_t info{};
      // WNOWAIT waits for the exit without reaping, so reap under the lock still collects the
      // status.
      if (::waitid(P_PID, static_cast<id_t>(impl_->pid), &info, WEXITED | WNOWAIT) != 0 && errno != EINTR) {
        return Error::FromErrno("wait", errno);
      }
    }
  }
}

Result<std::optional<int>> Process::WaitFor(std::chrono::milliseconds limit) {
  {
    std::lock_guard lk(impl_->waitMu);
    if (auto s = impl_->reap(false)) return std::optional<int>(*s);
  }
  if (impl_->pidfd >= 0) {
    pollfd fd{impl_->pidfd, POLLIN, 0};
    int n;
    do {
      // Waits at most limit milliseconds for the pidfd to become readable. The reap below decides
      // the result.
      n = ::poll(&fd, 1, static_cast<int>(limit.count()));
    } while (n < 0 && errno == EINTR);
  } else {
    // Without process descriptors: check at short intervals until the limit.
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      {
        std::lock_guard lk(impl_->waitMu);
        if (impl_->reap(false)) break;
      }
      // Polling every 10 ms means an exit can be noticed up to 10 ms late.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  std::lock_guard lk(impl_->waitMu);
  // Still nullopt here when the child outlived the limit.
  return impl_->reap(false);
}

Status Process::Kill() {
  std::lock_guard lk(impl_->waitMu);
  // Once the child has been reaped its pid may belong to another process, so no signal is sent.
  if (impl_->exitStatus) return Error("os: process already finished", ErrorKind::kClosed);
  if (::kill(impl_->group ? -impl_->pid : impl_->pid, SIGKILL) != 0) {
    return Error::FromErrno("kill", errno);
  }
  return Ok();
}

}  // namespace qn::platform
