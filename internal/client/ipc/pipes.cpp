/*
 * Reads commands from the command pipe and hands pipe connections to other tasks.
 * JsonStreamSplitter keeps the received bytes in buf_, and Next cuts off one complete top-level
 * value at a time by counting open braces and brackets outside strings. ReadCommands feeds each
 * pipe read into a splitter, decodes every value it yields into a CommandMessage, and queues it
 * together with its connection. When reading ends it queues a DisconnectClient for that
 * connection. LoopCommandPipe accepts, hands over and reads on the same thread, so it serves one
 * connection at a time, while AcceptLoop only accepts and hands over.
 */
#include "internal/client/ipc/pipes.h"

#include <cctype>

#include "internal/util/json/codec.h"

namespace qn::ipc {

bool JsonStreamSplitter::Feed(std::string_view bytes) {
  buf_.append(bytes);
  // The limit applies to the whole buffer, so it also counts complete values that Next has not yet
  // taken. On overflow everything buffered is dropped.
  if (buf_.size() > limit_) {
    buf_.clear();
    return false;
  }
  return true;
}

std::optional<std::string> JsonStreamSplitter::Next() {
  std::size_t start = 0;
  while (start < buf_.size() && std::isspace(static_cast<unsigned char>(buf_[start]))) ++start;
  // Whitespace between values is discarded before each cut.
  buf_.erase(0, start);
  if (buf_.empty()) return std::nullopt;
  // Example: with "abc{..." buffered, "abc" is returned and "{..." stays. With no '{' at all,
  // substr(0, npos) returns the whole buffer and the buffer is emptied.
  if (buf_[0] != '{') {
    // Whatever precedes the next object cannot be a command.
    auto next = buf_.find('{');
    std::string junk = buf_.substr(0, next);
    buf_.erase(0, next == std::string::npos ? buf_.size() : next);
    return junk;
  }
  // Braces and brackets share one counter and their pairing is not checked. The first closer that
  // brings the counter back to zero ends the value.
  int depth = 0;
  bool inString = false, escaped = false;
  for (std::size_t i = 0; i < buf_.size(); ++i) {
    char c = buf_[i];
    if (inString) {
      // The character after a backslash is skipped, so \" does not end the string. For example, in
      // {"a":"}"} the quoted '}' is ignored and the counter reaches zero only at the last
      // character.
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (--depth == 0) {
        std::string value = buf_.substr(0, i + 1);
        buf_.erase(0, i + 1);
        return value;
      }
    }
  }
  // The object is still incomplete, so its bytes stay buffered for the next Feed.
  return std::nullopt;
}

void AcceptLoop(const Scope& scope, platform::PipeListener& listener, Queue<Connection>& connections) {
  while (!scope.Done()) {
    auto conn = listener.Accept(scope.Token());
    if (!conn) {
      // Cancellation ends the loop. Any other accept error is logged and the loop accepts again.
      if (conn.error().HasKind(ErrorKind::kCancelled)) return;
      debug::Log(conn.error());
      continue;
    }
    // When the hand-over fails, nobody takes ownership of the connection, so it is closed here.
    if (!connections.Send(scope, *conn)) {
      (*conn)->Close();
      return;
    }
  }
}

void ReadCommands(const Scope& scope, const Connection& conn, Queue<QueuedCommand>& commands) {
  JsonStreamSplitter splitter;
  std::uint8_t buf[4096];
  while (!scope.Done()) {
    auto n = conn->Read(buf);
    if (!n) {
      // A closed pipe ends reading and leads to the DisconnectClient below. Other read errors are
      // logged and the read is retried.
      if (platform::IsClosedPipeError(n.error())) break;
      debug::Logf("Error reading from pipe: {}\n", n.error().Text());
      continue;
    }
    debug::Logf("Read {} bytes from pipe", *n);
    if (!splitter.Feed(std::string_view(reinterpret_cast<char*>(buf), *n))) {
      debug::Logf("Command larger than {} bytes, closing the connection", kMaxCommandBytes);
      conn->Close();
      break;
    }
    // One read may carry several commands, or the end of one and the start of the next, so every
    // complete value is drained before reading again.
    while (auto value = splitter.Next()) {
      CommandMessage msg;
      auto parsed = json::Unmarshal(*value, msg);
      if (!parsed) {
        // The error names the failure, never the bytes: a command may carry a secret.
        debug::Logf("Error occured in deserialization: {}\n", parsed.error().Text());
        // Queued all the same with what was decoded, as the desktop program waits for an
        // answer; text that is not even well-formed JSON decodes to nothing, so command 0.
        if (!json::Parse(*value)) msg = CommandMessage{};
      }
      // A failed Send returns at once, so no DisconnectClient is queued in that case.
      if (!commands.Send(scope, QueuedCommand{msg, conn})) return;
    }
  }
  (void)commands.Send(scope, QueuedCommand{CommandMessage{kDisconnectClient, ""}, conn});
}

void LoopCommandPipe(const Scope& scope, Queue<QueuedCommand>& commands, Queue<Connection>& connections) {
  auto listener = platform::PipeListener::Listen(kCommandPipe);
  if (!listener) {
    debug::Log(listener.error());
    return;
  }
  while (!scope.Done()) {
    auto conn = (*listener)->Accept(scope.Token());
    if (!conn) {
      if (conn.error().HasKind(ErrorKind::kCancelled)) break;
      debug::Log(conn.error());
      continue;
    }
    // The connection is handed over before any of its commands are read.
    if (!connections.Send(scope, *conn)) break;
    // Reading runs on this thread, so the next Accept waits until this connection's reading ends.
    ReadCommands(scope, *conn, commands);
  }
  (*listener)->Close();
}

}  // namespace qn::ipc
