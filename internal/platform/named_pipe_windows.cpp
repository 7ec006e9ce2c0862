// Named pipes with overlapped I/O: every wait also watches the connection's close event
// (and Accept its stop token), so Close and stop requests end them.
#include "internal/platform/named_pipe.h"
#include "internal/platform/win32_windows.h"

#include <sddl.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>

namespace qn::platform {
namespace {

// Used as both pipe buffer sizes and as the largest single WriteFile in Write: 150 KiB goes out as
// 64, 64 and 22 KiB.
constexpr DWORD kBufferSize = 64 * 1024;

Error closedError(std::string what) { return Error(std::move(what), ErrorKind::kClosed); }

// These codes map to kClosed in Read and Write, the same kind the Linux build gives a departed
// peer.
bool isPeerGone(DWORD code) {
  return code == ERROR_BROKEN_PIPE || code == ERROR_NO_DATA || code == ERROR_PIPE_NOT_CONNECTED ||
         code == ERROR_INVALID_HANDLE;
}

}  // namespace

// Windows names are already system paths, so no folder or mapping is involved.
std::string PipeFolder() { return "\\\\.\\pipe"; }

std::string PipePath(const std::string& name) { return name; }

bool IsClosedPipeError(const Error& error) { return error.HasKind(ErrorKind::kClosed); }

// The handle is closed once the connection is closed and no operation uses it any more, so
// that the other side sees the end at once and no thread ever waits on a reused handle.
struct PipeConnection::Impl {
  HANDLE handle = INVALID_HANDLE_VALUE;
  // A manual-reset event stays signalled after Close, so every wait that starts later also ends at
  // once.
  win::Handle closedEvent{::CreateEventW(nullptr, TRUE, FALSE, nullptr)};
  std::mutex mu;
  // Number of Read and Write calls using the handle; whichever of Close or the last release sees
  // it at zero after closing closes the handle.
  int inflight = 0;
  bool closed = false;

  // Refusing after Close means no new operation can start on a handle that is about to be closed.
  bool acquire() {
    std::lock_guard lk(mu);
    if (closed) return false;
    ++inflight;
    return true;
  }
  void release() {
    std::lock_guard lk(mu);
    // The last operation to finish after a Close is the one that closes the handle.
    if (--inflight == 0 && closed) closeHandleLocked();
  }
  void closeHandleLocked() {
    if (handle != INVALID_HANDLE_VALUE) ::CloseHandle(handle);
    handle = INVALID_HANDLE_VALUE;
  }

  // One overlapped operation, waited for until it completes, the connection closes or
  // `limit` passes; a cancelled operation that completed anyway still counts.
  Result<DWORD> run(const std::function<BOOL(OVERLAPPED*)>& start, DWORD limitMs, bool* timedOut) {
    // Each call has its own event and OVERLAPPED, so a Read and a Write running at once never
    // share completion state.
    win::Handle done(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    OVERLAPPED ov{};
    ov.hEvent = done.get();
    if (!start(&ov)) {
      DWORD code = ::GetLastError();
      // FALSE with ERROR_SUCCESS is reported as zero bytes; a start that returns TRUE completed at
      // once and its count is read below.
      if (code != ERROR_IO_PENDING) return code == ERROR_SUCCESS ? Result<DWORD>(DWORD{0}) : Result<DWORD>(win::SystemError("pipe", code));
      HANDLE waits[2] = {done.get(), closedEvent.get()};
      DWORD which = ::WaitForMultipleObjects(2, waits, FALSE, limitMs);
      // On timeout or Close only this operation is cancelled; GetOverlappedResult then waits for
      // it to settle, so the OVERLAPPED and buffer are not in use after return, and bytes that
      // moved before the cancel are still counted.
      if (which != WAIT_OBJECT_0) {
        if (which == WAIT_TIMEOUT && timedOut != nullptr) *timedOut = true;
        ::CancelIoEx(handle, &ov);
      }
    }
    DWORD n = 0;
    if (::GetOverlappedResult(handle, &ov, &n, TRUE)) return n;
    return win::SystemError("pipe", ::GetLastError());
  }
};

PipeConnection::PipeConnection(std::intptr_t handle) : impl_(std::make_unique<Impl>()) {
  impl_->handle = reinterpret_cast<HANDLE>(handle);
}

// Closes the handle directly if a Close has not already done so.
PipeConnection::~PipeConnection() {
  std::lock_guard lk(impl_->mu);
  impl_->closeHandleLocked();
}

void PipeConnection::Close() {
  std::lock_guard lk(impl_->mu);
  if (impl_->closed) return;
  impl_->closed = true;
  ::SetEvent(impl_->closedEvent.get());
  // With operations in flight the handle stays open: CancelIoEx ends all of them and the last
  // release closes it.
  if (impl_->inflight == 0) {
    impl_->closeHandleLocked();
  } else {
    ::CancelIoEx(impl_->handle, nullptr);
  }
}

bool PipeConnection::Closed() const {
  std::lock_guard lk(impl_->mu);
  return impl_->closed;
}

Result<std::size_t> PipeConnection::Read(std::span<std::uint8_t> buffer) {
  if (!impl_->acquire()) return closedError("read: use of closed pipe");
  struct Release {
    Impl* impl;
    ~Release() { impl->release(); }
  } release{impl_.get()};
  for (;;) {
    // The length is capped at 1 GiB so it fits the DWORD ReadFile takes.
    DWORD want = static_cast<DWORD>(std::min<std::size_t>(buffer.size(), 1u << 30));
    auto n = impl_->run([&](OVERLAPPED* ov) { return ::ReadFile(impl_->handle, buffer.data(), want, nullptr, ov); },
                        INFINITE, nullptr);
    // Checked before the result, so an operation ended by Close always reports closed, even if it
    // moved bytes.
    if (Closed()) return closedError("read: use of closed pipe");
    if (n.ok()) {
      // Zero bytes for a non-empty buffer is read again; only an empty buffer may return 0.
      if (*n > 0 || buffer.empty()) return static_cast<std::size_t>(*n);
      continue;  // a zero-length message
    }
    DWORD code = static_cast<DWORD>(n.error().sysError());
    // ERROR_MORE_DATA comes in message mode when the message is larger than the buffer: the buffer
    // is full and the rest arrives with the next Read.
    if (code == ERROR_MORE_DATA) return static_cast<std::size_t>(want);
    // These two codes are the peer closing its end, reported as "EOF" to match the Linux build.
    if (code == ERROR_BROKEN_PIPE || code == ERROR_PIPE_NOT_CONNECTED) return closedError("EOF");
    if (isPeerGone(code)) return closedError("read: " + n.error().Text());
    return Error("read: " + n.error().Text(), ErrorKind::kNetwork).WithSysError(static_cast<int>(code));
  }
}

Status PipeConnection::Write(std::span<const std::uint8_t> data, std::optional<std::chrono::milliseconds> limit) {
  if (!impl_->acquire()) return closedError("write: use of closed pipe");
  struct Release {
    Impl* impl;
    ~Release() { impl->release(); }
  } release{impl_.get()};
  // The deadline spans the whole call, not each chunk.
  auto until = std::chrono::steady_clock::now() + limit.value_or(std::chrono::milliseconds(0));
  std::size_t done = 0;
  while (done < data.size()) {
    DWORD waitMs = INFINITE;
    if (limit) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return Error("write: i/o timeout", ErrorKind::kDeadlineExceeded);
      waitMs = static_cast<DWORD>(left.count());
    }
    DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size() - done, kBufferSize));
    bool timedOut = false;
    auto n = impl_->run(
        [&](OVERLAPPED* ov) { return ::WriteFile(impl_->handle, data.data() + done, chunk, nullptr, ov); }, waitMs,
        &timedOut);
    if (Closed()) return closedError("write: use of closed pipe");
    if (n.ok()) {
      done += *n;
      // A timed-out write whose cancellation found it complete still counts; the call fails only
      // if bytes remain, and succeeds if that was the last chunk.
      if (timedOut && done < data.size()) return Error("write: i/o timeout", ErrorKind::kDeadlineExceeded);
      continue;
    }
    if (timedOut) return Error("write: i/o timeout", ErrorKind::kDeadlineExceeded);
    DWORD code = static_cast<DWORD>(n.error().sysError());
    if (isPeerGone(code)) return closedError("write: " + n.error().Text());
    return Error("write: " + n.error().Text(), ErrorKind::kNetwork).WithSysError(static_cast<int>(code));
  }
  return Ok();
}

struct PipeListener::Impl {
  std::wstring name;
  std::string displayName;
  PipeConfig config;
  // Built once in Listen and freed with LocalFree in the destructor; null means default security.
  PSECURITY_DESCRIPTOR sd = nullptr;
  // Only the first instance carries the first-instance flag; later instances of this same server
  // would otherwise fail against the first one.
  bool firstMade = false;
  HANDLE pending = INVALID_HANDLE_VALUE;  // the instance waiting for the next client
  win::Handle closedEvent{::CreateEventW(nullptr, TRUE, FALSE, nullptr)};
  std::atomic<bool> closed{false};

  Result<HANDLE> newInstance() {
    SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
    DWORD open = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED;
    // With this flag creation fails with access denied when any other server already holds the
    // name.
    if (config.firstInstanceOnly && !firstMade) open |= FILE_FLAG_FIRST_PIPE_INSTANCE;
    DWORD mode = config.messageMode ? PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE : PIPE_TYPE_BYTE | PIPE_READMODE_BYTE;
    mode |= PIPE_WAIT;
    if (config.rejectRemoteClients) mode |= PIPE_REJECT_REMOTE_CLIENTS;
    // Instances are unlimited because each accepted client takes its own instance and a new one is
    // made to wait for the next.
    HANDLE h = ::CreateNamedPipeW(name.c_str(), open, mode, PIPE_UNLIMITED_INSTANCES, kBufferSize, kBufferSize, 0,
                                  sd != nullptr ? &sa : nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      DWORD code = ::GetLastError();
      // Access denied, including the first-instance refusal, gets code 5 just as the Linux build
      // does.
      if (code == ERROR_ACCESS_DENIED) {
        Error e("open " + displayName + ": Access is denied.", ErrorKind::kPermission);
        e.WithSysError(5);
        return e;
      }
      return win::SystemError("open " + displayName, code);
    }
    firstMade = true;
    return h;
  }
};

PipeListener::PipeListener() : impl_(std::make_unique<Impl>()) {}

PipeListener::~PipeListener() {
  Close();
  if (impl_->pending != INVALID_HANDLE_VALUE) ::CloseHandle(impl_->pending);
  if (impl_->sd != nullptr) ::LocalFree(impl_->sd);
}

// Close only signals; the waiting instance is closed in the destructor, after any blocked Accept
// has been woken.
void PipeListener::Close() {
  if (impl_->closed.exchange(true)) return;
  ::SetEvent(impl_->closedEvent.get());
}

Result<std::unique_ptr<PipeListener>> PipeListener::Listen(const std::string& name, const PipeConfig& config) {
  std::unique_ptr<PipeListener> l(new PipeListener());
  l->impl_->name = win::Wide(name);
  l->impl_->displayName = name;
  l->impl_->config = config;
  // An empty descriptor string skips conversion, leaving sd null so the pipe gets default
  // security.
  if (!config.securityDescriptor.empty() &&
      !::ConvertStringSecurityDescriptorToSecurityDescriptorW(win::Wide(config.securityDescriptor).c_str(),
                                                              SDDL_REVISION_1, &l->impl_->sd, nullptr)) {
    return win::SystemError("pipe security descriptor", ::GetLastError(), ErrorKind::kInvalidArgument);
  }
  // The first instance exists from here on, so a second server is refused at once.
  auto first = l->impl_->newInstance();
  if (!first) return first.error();
  l->impl_->pending = *first;
  return l;
}

Result<std::shared_ptr<PipeConnection>> PipeListener::Accept(std::stop_token stop) {
  win::Handle stopEvent(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  // The callback is declared after stopEvent, so it is destroyed first and never sets a closed
  // event.
  std::stop_callback onStop(stop, [&] { ::SetEvent(stopEvent.get()); });
  for (;;) {
    if (impl_->closed || stop.stop_requested()) return Error::Cancelled();
    // Empty when making an instance after the last accepted client failed; the attempt is repeated
    // here.
    if (impl_->pending == INVALID_HANDLE_VALUE) {
      auto next = impl_->newInstance();
      if (!next) return next.error();
      impl_->pending = *next;
    }
    win::Handle done(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    OVERLAPPED ov{};
    ov.hEvent = done.get();
    bool connected = false;
    if (::ConnectNamedPipe(impl_->pending, &ov)) {
      connected = true;
    } else {
      DWORD code = ::GetLastError();
      // A client that connected between creation and this call is already connected.
      if (code == ERROR_PIPE_CONNECTED) {
        connected = true;
      } else if (code == ERROR_IO_PENDING) {
        HANDLE waits[3] = {done.get(), impl_->closedEvent.get(), stopEvent.get()};
        DWORD which = ::WaitForMultipleObjects(3, waits, FALSE, INFINITE);
        // Woken by Close or stop, the wait cancels the connect and GetOverlappedResult waits for
        // the cancel to settle.
        if (which != WAIT_OBJECT_0) ::CancelIoEx(impl_->pending, &ov);
        DWORD n = 0;
        connected = ::GetOverlappedResult(impl_->pending, &ov, &n, TRUE) != FALSE;
        if (!connected && !(impl_->closed || stop.stop_requested())) {
          // A client that came and went before the connection completed: next one.
          ::DisconnectNamedPipe(impl_->pending);
          continue;
        }
      } else if (code == ERROR_NO_DATA) {
        ::DisconnectNamedPipe(impl_->pending);
        continue;
      } else {
        return win::SystemError("accept " + impl_->displayName, code, ErrorKind::kNetwork);
      }
    }
    // Cancelled without a client: the instance stays pending for a later Accept.
    if (!connected) return Error::Cancelled();
    // The connected instance now belongs to the connection.
    HANDLE h = std::exchange(impl_->pending, INVALID_HANDLE_VALUE);
    // The next client finds an instance waiting even before the next Accept.
    if (auto next = impl_->newInstance(); next.ok()) impl_->pending = *next;
    return std::make_shared<PipeConnection>(reinterpret_cast<std::intptr_t>(h));
  }
}

Result<std::shared_ptr<PipeConnection>> DialPipe(const std::string& name) {
  std::wstring w = win::Wide(name);
  // A busy pipe is retried up to ten times, each after waiting up to 5 seconds for a free
  // instance.
  for (int attempt = 0;; ++attempt) {
    HANDLE h = ::CreateFileW(w.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                             FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
    if (h != INVALID_HANDLE_VALUE) return std::make_shared<PipeConnection>(reinterpret_cast<std::intptr_t>(h));
    DWORD code = ::GetLastError();
    // Every instance is busy: wait for the server to offer the next one.
    if (code == ERROR_PIPE_BUSY && attempt < 10 && ::WaitNamedPipeW(w.c_str(), 5000)) continue;
    return win::SystemError("open " + name, code,
                            code == ERROR_FILE_NOT_FOUND ? ErrorKind::kNotFound : ErrorKind::kNetwork);
  }
}

}  // namespace qn::platform
