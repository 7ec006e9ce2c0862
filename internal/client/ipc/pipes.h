// The two pipes to the desktop program: commands in on "\\.\pipe\qnCommandPipe", status
// records out on "\\.\pipe\qnInfoPipe".
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/client/interfaces/client_logger.h"
#include "internal/client/ipc/pipe_records.h"
#include "internal/platform/named_pipe.h"
#include "internal/util/debug/log.h"
#include "internal/util/ipc/queue.h"

namespace qn::ipc {

inline constexpr const char* kCommandPipe = "\\\\.\\pipe\\qnCommandPipe";
inline constexpr const char* kInfoPipe = "\\\\.\\pipe\\qnInfoPipe";
// A command larger than this is no command: the connection is closed.
inline constexpr std::size_t kMaxCommandBytes = 64 * 1024;
// A desktop program that takes no bytes for this long loses its info connection.
inline constexpr std::chrono::milliseconds kInfoWriteLimit{5000};

using Connection = std::shared_ptr<platform::PipeConnection>;

// A command with the connection it came on, so that its reply goes back there only.
struct QueuedCommand {
  CommandMessage message;
  Connection from;
};

// Cuts a byte stream into complete JSON values, whatever the writes' boundaries were.
class JsonStreamSplitter {
 public:
  explicit JsonStreamSplitter(std::size_t limit = kMaxCommandBytes) : limit_(limit) {}
  // False when a value grows beyond the limit (the buffer is then dropped).
  bool Feed(std::string_view bytes);
  // The next complete value, or text that cannot start a JSON object (it fails to decode and
  // is handled like any other undecodable command); nullopt until more bytes arrive.
  std::optional<std::string> Next();

 private:
  std::string buf_;
  std::size_t limit_;
};

// Hands accepted connections over one at a time until scope ends.
void AcceptLoop(const Scope& scope, platform::PipeListener& listener, Queue<Connection>& connections);

// Command-pipe task: listens, hands each connection to the handler loop, reads its commands
// into the queue, and queues DisconnectClient when the connection ends.
void LoopCommandPipe(const Scope& scope, Queue<QueuedCommand>& commands, Queue<Connection>& connections);
// The read side for one connection (used by LoopCommandPipe and tests).
void ReadCommands(const Scope& scope, const Connection& conn, Queue<QueuedCommand>& commands);

// Info-pipe writer: the last record goes to the most recent connection. Info needs a
// `Status` member that tells whether a status was ever reported.
template <class Info>
void LoopOutputPipe(const Scope& scope, interfaces::ClientLogger& logger, Queue<Info>& infos,
                    Queue<Connection>& connections, std::chrono::milliseconds writeLimit = kInfoWriteLimit) {
  Connection current;
  std::optional<Info> last;
  auto send = [&] {
    if (!current) {
      logger.Debug("Information update received, but no UI component connected");
      return;
    }
    auto text = json::Marshal(*last);
    if (!text) {
      debug::Log(text.error());
      return;
    }
    Status s = current->Write(*text, writeLimit);
    if (!s) {
      // A reader that has gone or stopped reading loses the connection, never our progress.
      current->Close();
      current.reset();
      logger.Error("{}", s.error().Text());
    }
  };
  while (true) {
    auto got = Select(scope, infos, connections);
    if (!got) break;
    if (got->index() == 0) {
      auto& info = std::get<0>(*got);
      if (!info) break;  // closed
      last = std::move(*info);
      send();
    } else {
      auto& conn = std::get<1>(*got);
      if (!conn) break;
      if (current) current->Close();
      current = std::move(*conn);
      logger.Debug("New Info connection accepted");
      if (last && last->Status) send();
    }
  }
  if (current) current->Close();
}

// The info pipe's accept task and writer together.
template <class Info>
void LoopInfoPipe(const Scope& scope, interfaces::ClientLogger& logger, Queue<Info>& infos) {
  auto listener = platform::PipeListener::Listen(kInfoPipe);
  if (!listener) {
    debug::Log(listener.error());
    return;
  }
  Queue<Connection> connections(0);
  std::jthread accept([&] { AcceptLoop(scope, **listener, connections); });
  LoopOutputPipe(scope, logger, infos, connections);
  (*listener)->Close();
  connections.Close();
}

}  // namespace qn::ipc
