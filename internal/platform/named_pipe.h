// Local named pipes between the service and the desktop program, in byte mode.
// On Linux a pipe "\\.\pipe\NAME" is a Unix stream socket NAME in a runtime folder under
// the platform root that only root can change.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include "internal/util/errors/error.h"

namespace qn::platform {

struct PipeConfig {
  // Who may connect, as a Windows security descriptor. The Linux stand-in applies the rule
  // that the service's pipes use: local system, administrators and interactive users.
  std::string securityDescriptor = "D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GA;;;IU)";
  bool messageMode = false;
  bool firstInstanceOnly = true;  // fail when another server already owns the name
  bool rejectRemoteClients = true;
};

// One connected client. Read and Write may run on different tasks at once; Close from any
// task wakes both, which then report a closed error.
class PipeConnection {
 public:
  // A connected socket descriptor on Linux, a pipe handle on Windows.
  explicit PipeConnection(std::intptr_t handle);
  ~PipeConnection();
  PipeConnection(const PipeConnection&) = delete;
  PipeConnection& operator=(const PipeConnection&) = delete;

  // At least one byte, or an error; the peer's end of stream is a closed error ("EOF").
  Result<std::size_t> Read(std::span<std::uint8_t> buffer);
  // Writes everything; with a limit, fails with kDeadlineExceeded when the peer does not take
  // the bytes in time (the connection is then unusable and should be closed).
  Status Write(std::span<const std::uint8_t> data,
               std::optional<std::chrono::milliseconds> limit = std::nullopt);
  Status Write(std::string_view text, std::optional<std::chrono::milliseconds> limit = std::nullopt) {
    return Write(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), limit);
  }
  void Close();
  bool Closed() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

class PipeListener {
 public:
  // name: the Windows form "\\.\pipe\NAME".
  static Result<std::unique_ptr<PipeListener>> Listen(const std::string& name, const PipeConfig& config = {});
  ~PipeListener();
  PipeListener(const PipeListener&) = delete;
  PipeListener& operator=(const PipeListener&) = delete;

  // Waits for the next admitted client; kCancelled when stop is requested or Close is called.
  Result<std::shared_ptr<PipeConnection>> Accept(std::stop_token stop = {});
  void Close();

 private:
  PipeListener();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The client side, as the desktop program opens it.
Result<std::shared_ptr<PipeConnection>> DialPipe(const std::string& name);

// The runtime folder that holds the pipes.
std::string PipeFolder();
// Where the pipe of that Windows name lives.
std::string PipePath(const std::string& name);

// The other side has gone or the connection was closed: end of stream, broken pipe, or a
// handle that is already closed.
bool IsClosedPipeError(const Error& error);

}  // namespace qn::platform
