/*
 * Maps each Windows pipe name to a Unix stream socket in a runtime folder and serves it through
 * non-blocking waits built on poll. A connection or listener pairs its socket with an eventfd that
 * Close writes to, so a poll blocked in Read, Write or Accept wakes and then sees the atomic
 * closed flag. Listen checks the folder's owner and mode, refuses a name a live server still
 * answers on, removes a leftover socket, then binds and opens the socket file to everyone. Accept
 * filters clients by their peer credentials, and DialPipe connects to the same path.
 */
#include "internal/platform/named_pipe.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "internal/platform/machine_root.h"

namespace qn::platform {

namespace {

// Only a leading copy of this prefix is stripped by PipePath; the escapes make it the usual
// backslash-dot-backslash-pipe-backslash form.
constexpr std::string_view kPipePrefix = "\\\\.\\pipe\\";

Error pipeClosedError(std::string what) { return Error(std::move(what), ErrorKind::kClosed); }

// Every code listed here becomes a kClosed error, so callers treat a reset or vanished peer like
// end of stream.
bool isPeerGone(int e) { return e == EPIPE || e == ECONNRESET || e == ENOTCONN || e == EBADF; }

// The folder must be ours and closed to writes by others, or anyone could put a socket
// of their own in place of ours.
Status ensurePipeFolder(const std::string& path) {
  std::error_code ec;
  // create_directories leaves no error when the folder already exists, so a repeated Listen passes
  // this step.
  std::filesystem::create_directories(path, ec);
  if (ec) return Error("create pipe folder " + path + ": " + ec.message(), ErrorKind::kIo);
  ::chmod(path.c_str(), 0755);
  // lstat does not follow links, so a symbolic link at the folder path fails the S_ISDIR test and
  // is refused; the mask 022 rejects any group or other write bit.
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return Error::FromErrno("stat " + path, errno);
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 022) != 0) {
    return Error("pipe folder " + path + " is not a folder that only this account can change",
                 ErrorKind::kPermission);
  }
  return Ok();
}

// sun_path must hold the path plus its terminating NUL, so a path whose length equals the array
// size is refused rather than cut short.
bool fillAddress(const std::string& path, sockaddr_un* addr) {
  std::memset(addr, 0, sizeof *addr);
  addr->sun_family = AF_UNIX;
  if (path.size() >= sizeof addr->sun_path) return false;
  std::memcpy(addr->sun_path, path.c_str(), path.size() + 1);
  return true;
}

// Regular accounts as Debian numbers them (UID_MIN to UID_MAX of login.defs); above them lie
// nobody and the dynamic accounts of services.
constexpr uid_t kFirstUserUid = 1000;
constexpr uid_t kLastUserUid = 60000;

// Local system (root), the service's own account and interactive users; system accounts of
// other services are turned away.
bool admitted(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  // The credentials are those of the process that connected; if they cannot be read the client is
  // refused.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  // Example: uids 0, 1000 and 60000 pass, while 100, 61184 and 65534 are refused unless one of
  // them is the service's own effective uid.
  return cred.uid == 0 || cred.uid == ::geteuid() || (cred.uid >= kFirstUserUid && cred.uid <= kLastUserUid);
}

}  // namespace

std::string PipeFolder() { return MachineRoot().string() + "/run/pipes"; }

// Slashes and backslashes become underscores so no name can reach outside the folder:
// "\\.\pipe\a/../b" maps to "a_.._b" in the folder, and a name without the prefix is used as is
// after the same replacement.
std::string PipePath(const std::string& name) {
  std::string base = name;
  if (base.rfind(kPipePrefix, 0) == 0) base = base.substr(kPipePrefix.size());
  for (char& c : base) {
    if (c == '/' || c == '\\') c = '_';
  }
  return PipeFolder() + "/" + base;
}

// Read's "EOF", use after Close and the peer-gone codes are all built with kClosed, so one kind
// test covers them.
bool IsClosedPipeError(const Error& error) { return error.HasKind(ErrorKind::kClosed); }

struct PipeConnection::Impl {
  int fd = -1;
  int wake = -1;
  std::atomic<bool> closed{false};
};

// The wake counter is non-blocking, so Close's write never blocks, and a read of it is never
// needed since any count keeps poll waking.
PipeConnection::PipeConnection(std::intptr_t fd) : impl_(std::make_unique<Impl>()) {
  impl_->fd = static_cast<int>(fd);
  impl_->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

// Descriptors are closed only here, never in Close, so a Read or Write still running on another
// thread never polls a number the system has handed out again.
PipeConnection::~PipeConnection() {
  if (impl_->fd >= 0) ::close(impl_->fd);
  if (impl_->wake >= 0) ::close(impl_->wake);
}

void PipeConnection::Close() {
  // The exchange makes Close run once; shutdown lets the peer see end of stream at once and the
  // eventfd write wakes any poll in Read or Write.
  if (impl_->closed.exchange(true)) return;
  ::shutdown(impl_->fd, SHUT_RDWR);
  std::uint64_t one = 1;
  (void)!::write(impl_->wake, &one, sizeof one);
}

bool PipeConnection::Closed() const { return impl_->closed; }

Result<std::size_t> PipeConnection::Read(std::span<std::uint8_t> buffer) {
  while (true) {
    if (impl_->closed) return pipeClosedError("read: use of closed pipe");
    // The wait has no timeout; only data, hang-up on the socket or a Close through the wake
    // descriptor ends it.
    pollfd fds[2] = {{impl_->fd, POLLIN, 0}, {impl_->wake, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return Error::FromErrno("poll", errno);
    }
    // Checked again after poll, so a Close wins over data still buffered in the socket.
    if (impl_->closed) return pipeClosedError("read: use of closed pipe");
    // Accepted and dialed sockets are blocking, so MSG_DONTWAIT keeps a wake without data from
    // blocking here; EAGAIN loops back to poll, and an empty buffer makes recv return 0, which is
    // reported as the EOF error.
    ssize_t got = ::recv(impl_->fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (got > 0) return static_cast<std::size_t>(got);
    if (got == 0) return pipeClosedError("EOF");
    if (errno == EINTR || errno == EAGAIN) continue;
    if (isPeerGone(errno)) return pipeClosedError(std::string("read: ") + std::strerror(errno));
    return Error::FromErrno("read", errno, ErrorKind::kNetwork);
  }
}

Status PipeConnection::Write(std::span<const std::uint8_t> data, std::optional<std::chrono::milliseconds> limit) {
  // Without a limit the deadline is computed but never consulted.
  auto until = std::chrono::steady_clock::now() + limit.value_or(std::chrono::milliseconds(0));
  std::size_t done = 0;
  while (done < data.size()) {
    if (impl_->closed) return pipeClosedError("write: use of closed pipe");
    // MSG_NOSIGNAL turns a send to a departed peer into EPIPE instead of SIGPIPE; a partial send
    // just advances done and tries again.
    ssize_t put = ::send(impl_->fd, data.data() + done, data.size() - done, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (put > 0) {
      done += static_cast<std::size_t>(put);
      continue;
    }
    // A return of 0, EAGAIN or EINTR falls through to waiting for room; any other errno ends the
    // call.
    if (put < 0 && errno != EAGAIN && errno != EINTR) {
      if (isPeerGone(errno)) return pipeClosedError(std::string("write: ") + std::strerror(errno));
      return Error::FromErrno("write", errno, ErrorKind::kNetwork);
    }
    int timeout = -1;
    if (limit) {
      // The deadline covers the whole call: with a 50 ms limit and 30 ms already spent, the next
      // poll waits at most 20 ms.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return Error("write: i/o timeout", ErrorKind::kDeadlineExceeded);
      timeout = static_cast<int>(left.count());
    }
    pollfd fds[2] = {{impl_->fd, POLLOUT, 0}, {impl_->wake, POLLIN, 0}};
    // The poll outcome itself is not inspected: after a timeout the next send returns EAGAIN and
    // the deadline check fails, and after a Close the check at the top returns.
    if (::poll(fds, 2, timeout) < 0 && errno != EINTR) return Error::FromErrno("poll", errno);
  }
  return Ok();
}

struct PipeListener::Impl {
  // Unlike the connection, this socket is non-blocking, so accept4 after a wake without a client
  // returns EAGAIN.
  int fd = -1;
  int wake = -1;
  std::string path;
  std::atomic<bool> closed{false};
};

PipeListener::PipeListener() : impl_(std::make_unique<Impl>()) {}

PipeListener::~PipeListener() {
  // Close runs first so the socket file is unlinked before the descriptors go.
  Close();
  if (impl_->fd >= 0) ::close(impl_->fd);
  if (impl_->wake >= 0) ::close(impl_->wake);
}

void PipeListener::Close() {
  // Unlinking the socket file makes later dials fail with ENOENT, which DialPipe reports as
  // kNotFound; connections already accepted stay open.
  if (impl_->closed.exchange(true)) return;
  std::uint64_t one = 1;
  (void)!::write(impl_->wake, &one, sizeof one);
  ::unlink(impl_->path.c_str());
}

Result<std::unique_ptr<PipeListener>> PipeListener::Listen(const std::string& name, const PipeConfig& config) {
  // The folder is checked on every Listen, so one replaced between listeners is caught.
  if (auto s = ensurePipeFolder(PipeFolder()); !s) return s.error();
  std::string path = PipePath(name);
  sockaddr_un addr{};
  if (!fillAddress(path, &addr)) return Error("pipe path too long: " + path, ErrorKind::kInvalidArgument);

  struct stat st{};
  // An existing entry is told apart by a probe connect: only a socket a server still accepts on
  // counts as owned. Any other entry, or an owned one when firstInstanceOnly is false, is unlinked
  // and replaced.
  if (::lstat(path.c_str(), &st) == 0) {
    int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool owned = probe >= 0 && S_ISSOCK(st.st_mode) &&
                 ::connect(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    if (probe >= 0) ::close(probe);
    if (owned && config.firstInstanceOnly) {
      Error e("open " + name + ": Access is denied.", ErrorKind::kPermission);
      // Code 5 is the same system error the Windows build attaches when pipe creation is denied,
      // so callers can check one value on both platforms.
      e.WithSysError(5);
      return e;
    }
    ::unlink(path.c_str());  // left behind by a server that has gone
  }

  std::unique_ptr<PipeListener> l(new PipeListener());
  l->impl_->path = path;
  // This eventfd lets Close wake a poll blocked in Accept.
  l->impl_->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  l->impl_->fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (l->impl_->fd < 0) return Error::FromErrno("socket", errno);
  if (::bind(l->impl_->fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return Error::FromErrno("bind " + path, errno);
  }
  // Connecting needs write access on the socket; who is admitted is checked on accept.
  ::chmod(path.c_str(), 0666);
  // Up to 16 connections may wait in the kernel queue before Accept takes them.
  if (::listen(l->impl_->fd, 16) != 0) return Error::FromErrno("listen " + path, errno);
  return l;
}

Result<std::shared_ptr<PipeConnection>> PipeListener::Accept(std::stop_token stop) {
  // Each call makes its own eventfd, so a stop token wakes only the Accept it was passed to.
  int stopFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // Closed only after the callback is gone (locals end in reverse order), so a stop that
  // races the return never writes to a closed, perhaps reused, descriptor.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{stopFd};
  // If stop is already requested the callback runs at once, and the check at the top of the loop
  // returns kCancelled before any poll.
  std::stop_callback onStop(stop, [stopFd] {
    std::uint64_t one = 1;
    (void)!::write(stopFd, &one, sizeof one);
  });
  while (true) {
    if (impl_->closed || stop.stop_requested()) return Error::Cancelled();
    pollfd fds[3] = {{impl_->fd, POLLIN, 0}, {impl_->wake, POLLIN, 0}, {stopFd, POLLIN, 0}};
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      return Error::FromErrno("poll", errno);
    }
    // Checked after poll so a stop or Close wins over a client already queued.
    if (impl_->closed || stop.stop_requested()) return Error::Cancelled();
    // ECONNABORTED means a client left before it was taken, so it and a wake without a client both
    // loop back.
    int fd = ::accept4(impl_->fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EAGAIN || errno == EINTR || errno == ECONNABORTED) continue;
      return Error::FromErrno("accept", errno, ErrorKind::kNetwork);
    }
    // A refused client is closed and sees end of stream; Accept keeps waiting instead of returning
    // an error.
    if (!admitted(fd)) {
      ::close(fd);
      continue;
    }
    return std::make_shared<PipeConnection>(fd);
  }
}

// Dialing never creates the folder; ENOENT, when no server has bound the name, becomes kNotFound
// and any other connect failure kNetwork.
Result<std::shared_ptr<PipeConnection>> DialPipe(const std::string& name) {
  std::string path = PipePath(name);
  sockaddr_un addr{};
  if (!fillAddress(path, &addr)) return Error("pipe path too long: " + path, ErrorKind::kInvalidArgument);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error::FromErrno("socket", errno);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    int e = errno;
    ::close(fd);
    Error err = Error::FromErrno("open " + name, e, e == ENOENT ? ErrorKind::kNotFound : ErrorKind::kNetwork);
    return err;
  }
  return std::make_shared<PipeConnection>(fd);
}

}  // namespace qn::platform
