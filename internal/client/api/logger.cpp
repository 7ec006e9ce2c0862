// The client's logger: level filtering, the caller position in front of each line, and the
// batched upload of errors.
#include <ctime>
#include <utility>

#include <fmt/chrono.h>

#include "internal/util/debug/log.h"
#include "internal/util/ipc/ticker.h"
#include "internal/client/api/client.h"
#include "internal/client/api/wire.h"

namespace qn::client {

namespace {

// RFC 3339 in local time with fractional seconds, for the queued error records.
std::string rfc3339Local(WallTime now) {
  auto secs = std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::seconds>(now));
  std::tm tm = fmt::localtime(secs);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count() % 1000000000;
  if (nanos < 0) nanos += 1000000000;
  if (nanos) {
    std::string frac = fmt::format("{:09d}", nanos);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  char off[8];
  std::strftime(off, sizeof off, "%z", &tm);
  std::string z = off;
  if (z == "+0000" || z.size() != 5) return out + "Z";
  return out + z.substr(0, 3) + ":" + z.substr(3);
}

// One post carries at most this many errors, and this many queued wake the upload at once.
constexpr std::size_t kErrorBatch = 300;

}  // namespace

// The process log, so that the client's lines share the host's file, rotation and writer.
void Client::writeLine(std::string_view text) { debug::Print(text); }

namespace {
// The line break goes after the message even when it has one, as the caller's format asked.
std::string messageLine(std::string_view prefix, const std::source_location& loc, std::string_view message) {
  return std::string(prefix) + debug::CallerPosition(loc) + ": " + std::string(message) + "\n";
}
}  // namespace

bool Client::DebugEnabled() const { return level_.load() >= 5; }
bool Client::InfoEnabled() const { return level_.load() >= 4; }

void Client::DebugMessage(std::source_location loc, std::string_view message) {
  writeLine(messageLine("", loc, message));
}
void Client::InfoMessage(std::source_location loc, std::string_view message) {
  writeLine(messageLine("", loc, message));
}
void Client::DebugObjectMessage(std::source_location loc, std::string_view json) {
  writeLine(debug::CallerPosition(loc) + ": " + std::string(json));
}
void Client::InfoObjectMessage(std::source_location loc, std::string_view json) {
  writeLine(debug::CallerPosition(loc) + ": " + std::string(json));
}

void Client::DebugResponseMessage(std::source_location loc, const interfaces::ResponseView& r) {
  if (!DebugEnabled()) return;
  auto pos = debug::CallerPosition(loc);
  writeLine(fmt::format("{}: request: {} status code: {}", pos, r.target, StatusText(r.status)));
  if (!r.readError.empty()) {
    writeLine(pos + ": " + r.readError);
    return;
  }
  if (r.body.empty()) {
    writeLine(pos + ": response body is empty");
    return;
  }
  if (r.contentType == "application/json") {
    auto v = json::Parse(r.body);
    if (!v.ok()) {
      writeLine(fmt::format("{}: Unmarshalling body '{}' failed: {} \n", pos, r.body, v.error().message()));
    } else {
      writeLine(fmt::format("{}: response body: {}", pos, json::Dump(*v, "", false)));
    }
    return;
  }
  writeLine(pos + ": " + r.body);
}

void Client::ErrorMessage(std::source_location loc, std::string_view message) {
  writeLine(messageLine("[ERROR] ", loc, message));
  queueError(loc, message);
}

void Client::queueError(std::source_location loc, std::string_view message) {
  bool firstDrop = false;
  {
    std::lock_guard lk(loggingMu_);
    if (!logging_.SendErrors) return;
    errors_.push_back(ErrorRecord{std::string(message), loc.file_name(), loc.line(), loc.function_name(),
                                  rfc3339Local(clock().WallNow())});
    if (errors_.size() > kMaxQueuedErrors) {
      errors_.pop_front();
      firstDrop = droppedErrors_++ == 0;
    }
    if (errors_.size() >= kErrorBatch) (void)sendErrorLoopChan_.TrySend(true);
  }
  // Said once; how many went is told with the next batch. Not queued itself: it would only
  // push out one more.
  if (firstDrop) {
    auto text = fmt::format("error upload queue is full ({} errors): dropping the oldest until the next upload",
                            kMaxQueuedErrors);
    writeLine(messageLine("[ERROR] ", std::source_location::current(), text));
  }
}

models::ClientLoggingConfig Client::Logging() const {
  std::lock_guard lk(loggingMu_);
  return logging_;
}

std::size_t Client::QueuedErrors() const {
  std::lock_guard lk(loggingMu_);
  return errors_.size();
}

void Client::startSendErrorLoop() {
  std::lock_guard lk(loggingMu_);
  if (loopRunning_) return;
  loopRunning_ = true;
  Scope scope = Scope::Root(clock());
  sendErrorLoop_ = scope;
  // Started before the task, so the first tick is 180 s after this call; a queue, so the wait
  // covers wake-up, tick and end together.
  auto ticker = std::make_shared<Ticker>(scope.GetClock(), std::chrono::seconds(180));
  tasks_.Go([this, scope, ticker] {
    while (true) {
      auto got = Select(scope, sendErrorLoopChan_, ticker->Ticks());
      if (!got) break;
      sendErrors();
    }
    ticker->Stop();
    std::lock_guard lk(loggingMu_);
    loopRunning_ = false;
  });
}

void Client::stopSendErrorLoop() {
  std::lock_guard lk(loggingMu_);
  if (sendErrorLoop_) {
    sendErrorLoop_->Cancel();
    sendErrorLoop_.reset();
  }
}

void Client::sendErrors() {
  std::vector<ErrorRecord> batch;
  std::string uri;
  std::uint64_t dropped = 0;
  {
    std::lock_guard lk(loggingMu_);
    if (!logging_.SendErrors || logging_.SendErrorURI.empty()) return;
    dropped = std::exchange(droppedErrors_, 0);
    // The count of dropped errors takes one place of the batch, which stays at 300.
    auto n = std::min<std::size_t>(errors_.size(), dropped ? kErrorBatch - 1 : kErrorBatch);
    batch.assign(errors_.begin(), errors_.begin() + static_cast<std::ptrdiff_t>(n));
    errors_.erase(errors_.begin(), errors_.begin() + static_cast<std::ptrdiff_t>(n));
    uri = logging_.SendErrorURI;
  }
  if (dropped) {
    auto here = std::source_location::current();
    std::string note = fmt::format("{} older errors were dropped: the error upload queue was full", dropped);
    writeLine(messageLine("[ERROR] ", here, note));
    batch.insert(batch.begin(), ErrorRecord{note, here.file_name(), here.line(), here.function_name(),
                                            rfc3339Local(clock().WallNow())});
  }
  if (uri.rfind("https://", 0) != 0) {
    Error("error upload address is not an https address");
    return;
  }
  auto body = json::Marshal(batch);
  if (!body.ok()) {
    Error("{}", body.error().message());
    return;
  }
  std::optional<TlsCertificate> cert;
  {
    std::lock_guard lk(certificateMu_);
    cert = certificate_;
  }
  if (!deps_.http) return;
  auto http = deps_.http->New(std::chrono::seconds(15), cert);
  HttpRequest req;
  req.method = "POST";
  req.url = uri;
  req.body = *body;
  auto r = http->Do(Scope::Root(clock()), req);
  if (!r.ok()) {
    Error("{}", r.error().message());
    return;
  }
  DebugResponseBody(ViewOf(*r));
}

void Client::applyLogging(const models::ClientLoggingConfig& logging) {
  {
    std::lock_guard lk(loggingMu_);
    if (logging.LogLevel == logging_.LogLevel && logging.SendErrors == logging_.SendErrors &&
        logging.SendErrorURI == logging_.SendErrorURI) {
      return;
    }
  }
  Debug("Logging changed: {}", interfaces::LogText(logging));
  {
    std::lock_guard lk(loggingMu_);
    logging_ = logging;
    level_ = static_cast<std::uint32_t>(logging.LogLevel);
  }
  options_->SetLogging(logging);
  (void)options_->Save();
  if (logging.SendErrors) {
    startSendErrorLoop();
  } else {
    stopSendErrorLoop();
  }
}

}  // namespace qn::client
