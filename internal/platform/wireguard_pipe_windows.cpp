// The user-space devices' text control protocol over their named pipes, with overlapped I/O
// so that the request is written while the answer is read: a device that refuses a line
// answers and closes while a long request is still being written.
#include "internal/platform/wireguard_pipe_windows.h"

#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

namespace qn::platform::win {
namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr DWORD kChunk = 64 * 1024;

DWORD remainingMs(SteadyClock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now());
  return left.count() <= 0 ? 0 : static_cast<DWORD>(std::min<std::int64_t>(left.count(), 0x7fffffff));
}

bool peerGone(DWORD code) {
  return code == ERROR_BROKEN_PIPE || code == ERROR_NO_DATA || code == ERROR_PIPE_NOT_CONNECTED;
}

std::string sidText(PSID sid) {
  wchar_t* text = nullptr;
  if (!::ConvertSidToStringSidW(sid, &text)) return "an unreadable owner";
  std::string out = Utf8(text);
  ::LocalFree(text);
  return out;
}

// One overlapped operation on the pipe: started, then waited for; an operation still running
// when the exchange ends is cancelled and waited for, since it writes into our buffers.
class Overlapped {
 public:
  explicit Overlapped(HANDLE pipe) : pipe_(pipe), event_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
  ~Overlapped() {
    if (!pending_) return;
    ::CancelIoEx(pipe_, &ov_);
    DWORD n = 0;
    ::GetOverlappedResult(pipe_, &ov_, &n, TRUE);
  }
  Overlapped(const Overlapped&) = delete;
  Overlapped& operator=(const Overlapped&) = delete;

  bool valid() const { return event_.valid(); }
  bool pending() const { return pending_; }
  HANDLE event() const { return event_.get(); }

  // Starts it; ERROR_SUCCESS when it runs or completed at once (its result comes from
  // Finish either way), else the failure.
  template <class StartFn>
  DWORD Start(StartFn start) {
    ov_ = OVERLAPPED{};
    ov_.hEvent = event_.get();
    ::ResetEvent(event_.get());
    if (!start(&ov_)) {
      DWORD code = ::GetLastError();
      if (code != ERROR_IO_PENDING) return code;
    }
    pending_ = true;
    return ERROR_SUCCESS;
  }
  bool Done() const { return pending_ && ::WaitForSingleObject(event_.get(), 0) == WAIT_OBJECT_0; }
  // The bytes moved, or the failure's code.
  DWORD Finish(DWORD* moved) {
    pending_ = false;
    *moved = 0;
    if (::GetOverlappedResult(pipe_, &ov_, moved, FALSE)) return ERROR_SUCCESS;
    return ::GetLastError();
  }

 private:
  HANDLE pipe_;
  Handle event_;
  OVERLAPPED ov_{};
  bool pending_ = false;
};

class PipeControl : public WireGuardControl {
 public:
  explicit PipeControl(WireGuardControlOptions options) : options_(std::move(options)) {}

  Status ConfigureDevice(const std::string& name, const WgDeviceConfig& config) override {
    auto answer = exchange(name, WgSetRequest(config));
    if (!answer.ok()) return answer.error();
    return ParseWgErrno(name, *answer);
  }

  Result<WgDevice> ReadDevice(const std::string& name) override {
    auto answer = exchange(name, std::string(kWgGetRequest));
    if (!answer.ok()) return answer.error();
    return ParseWgGetAnswer(name, *answer);
  }

 private:
  Result<Handle> open(const std::string& name, const std::string& path) {
    std::wstring wide = Wide(path);
    auto deadline = SteadyClock::now() + options_.connectTimeout;
    for (;;) {
      // Identification only: the device may learn who we are, never act as us.
      HANDLE h = ::CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                               FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
      if (h != INVALID_HANDLE_VALUE) return Handle(h);
      DWORD code = ::GetLastError();
      std::string what = fmt::format("wireguard device {}: open {}", name, path);
      if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) {
        return SystemError(what, code, ErrorKind::kNotFound);
      }
      if (code != ERROR_PIPE_BUSY) return SystemError(what, code, KindOf(code, ErrorKind::kNetwork));
      // Every instance is taken: wait for the device to offer the next one.
      DWORD left = remainingMs(deadline);
      if (left == 0) {
        return Error(fmt::format("wireguard device {}: connect timed out", name), ErrorKind::kDeadlineExceeded);
      }
      ::WaitNamedPipeW(wide.c_str(), left);
    }
  }

  // Every byte that moves either way starts the progress limit afresh.
  Result<std::string> exchange(const std::string& name, const std::string& request) {
    std::string path = options_.socketFolder + "\\" + name;
    auto pipe = open(name, path);
    if (!pipe) return pipe.error();
    // Checked before the first byte goes out: a set carries the private key.
    if (auto owner = CheckPipeServerOwner(pipe->get(), path); !owner.ok()) {
      return owner.error().Wrap(fmt::format("wireguard device {}", name));
    }

    WgAnswer answer(name);
    std::string buf(kChunk, '\0');
    // Declared after the buffers, so that they outlive any operation still running.
    Overlapped writer(pipe->get()), reader(pipe->get());
    if (!writer.valid() || !reader.valid()) return LastError("wireguard pipe event");
    std::size_t sent = 0;
    bool writing = !request.empty();
    auto deadline = SteadyClock::now() + options_.progressTimeout;
    for (;;) {
      if (answer.Complete()) return answer.Take();
      if (writing && !writer.pending()) {
        DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(request.size() - sent, kChunk));
        DWORD code = writer.Start(
            [&](OVERLAPPED* ov) { return ::WriteFile(pipe->get(), request.data() + sent, chunk, nullptr, ov); });
        if (peerGone(code)) {
          writing = false;  // the device stopped reading; its answer may already wait
        } else if (code != ERROR_SUCCESS) {
          return SystemError(fmt::format("wireguard device {}: write", name), code, ErrorKind::kNetwork);
        }
      }
      if (!reader.pending()) {
        DWORD code = reader.Start(
            [&](OVERLAPPED* ov) { return ::ReadFile(pipe->get(), buf.data(), kChunk, nullptr, ov); });
        if (peerGone(code)) return answer.AtClose();
        if (code != ERROR_SUCCESS) {
          return SystemError(fmt::format("wireguard device {}: read", name), code, ErrorKind::kNetwork);
        }
      }
      HANDLE waits[2] = {reader.event(), writer.event()};
      DWORD which = ::WaitForMultipleObjects(writer.pending() ? 2 : 1, waits, FALSE, remainingMs(deadline));
      if (which == WAIT_TIMEOUT) return answer.NoProgress(options_.progressTimeout, sent, request.size());
      if (which == WAIT_FAILED) return LastError(fmt::format("wireguard device {}: wait", name));
      bool moved = false;
      if (writer.Done()) {
        DWORD n = 0;
        DWORD code = writer.Finish(&n);
        if (code == ERROR_SUCCESS) {
          sent += n;
          writing = sent < request.size();
          moved = n > 0;
        } else if (peerGone(code)) {
          writing = false;
        } else {
          return SystemError(fmt::format("wireguard device {}: write", name), code, ErrorKind::kNetwork);
        }
      }
      if (reader.Done()) {
        DWORD n = 0;
        DWORD code = reader.Finish(&n);
        if (code == ERROR_SUCCESS) {
          if (auto s = answer.Append(std::string_view(buf.data(), n)); !s.ok()) return s.error();
          moved = moved || n > 0;
        } else if (peerGone(code)) {
          return answer.AtClose();
        } else {
          return SystemError(fmt::format("wireguard device {}: read", name), code, ErrorKind::kNetwork);
        }
      }
      if (moved) deadline = SteadyClock::now() + options_.progressTimeout;
    }
  }

  WireGuardControlOptions options_;
};

}  // namespace

Status CheckPipeServerOwner(HANDLE pipe, const std::string& path) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  DWORD code = ::GetSecurityInfo(pipe, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr,
                                 nullptr, &sd);
  if (code != ERROR_SUCCESS) return SystemError("read the owner of " + path, code, ErrorKind::kPermission);
  bool trusted = owner != nullptr && ::IsValidSid(owner) &&
                 (::IsWellKnownSid(owner, WinLocalSystemSid) || ::IsWellKnownSid(owner, WinBuiltinAdministratorsSid));
  std::string who = owner != nullptr && ::IsValidSid(owner) ? sidText(owner) : "no owner";
  ::LocalFree(sd);
  if (trusted) return Ok();
  return Error(fmt::format("the pipe {} belongs to {}, neither the system (S-1-5-18) nor the administrators "
                           "(S-1-5-32-544): nothing was sent",
                           path, who),
               ErrorKind::kPermission);
}

std::shared_ptr<WireGuardControl> NewWireGuardPipeControl(WireGuardControlOptions options) {
  return std::make_shared<PipeControl>(std::move(options));
}

}  // namespace qn::platform::win
