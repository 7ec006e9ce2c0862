#include "internal/util/clientos/powershell.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "internal/util/debug/log.h"
#include "internal/util/types/base64.h"

namespace qn::clientos {

namespace {

constexpr const char* kFixedPath = "C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe";

// Decodes one UTF-8 code point at i; false on malformed input. Overlong forms, surrogates
// and values past U+10FFFF are malformed too: PowerShell would read them as other characters
// than the ones a value was checked for.
bool nextCodePoint(std::string_view s, std::size_t& i, char32_t& cp) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  int len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
  if (len == 0 || i + len > s.size()) return false;
  cp = len == 1 ? c : len == 2 ? (c & 0x1f) : len == 3 ? (c & 0x0f) : (c & 0x07);
  for (int k = 1; k < len; ++k) {
    unsigned char cc = static_cast<unsigned char>(s[i + k]);
    if ((cc >> 6) != 2) return false;
    cp = (cp << 6) | (cc & 0x3f);
  }
  static constexpr char32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kLeast[len] || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return false;
  i += len;
  return true;
}

std::string nonce() {
  unsigned char b[8];
  if (RAND_bytes(b, sizeof b) != 1) {
    for (auto& x : b) x = static_cast<unsigned char>(std::rand());
  }
  return HexEncode(b, sizeof b);
}

// Collects a stream until the marker line ends it.
struct Reader {
  explicit Reader(std::string endLine) : output(std::move(endLine)) {}
  std::mutex mu;
  CommandOutput output;
};

}  // namespace

Result<std::string> QuotePowerShell(std::string_view value) {
  std::string out = "'";
  std::size_t i = 0;
  while (i < value.size()) {
    std::size_t start = i;
    char32_t cp = 0;
    if (!nextCodePoint(value, i, cp)) return Error("value is not valid UTF-8", ErrorKind::kInvalidArgument);
    if (cp == '\r' || cp == '\n' || cp == 0) {
      return Error("value with a line break or NUL cannot be put into a PowerShell command",
                   ErrorKind::kInvalidArgument);
    }
    std::string_view piece = value.substr(start, i - start);
    out += piece;
    if (cp == 0x27 || (cp >= 0x2018 && cp <= 0x201B)) out += piece;
  }
  out += "'";
  return out;
}

Result<std::string> EncodeCommand(std::string_view command) {
  Bytes utf16;
  std::size_t i = 0;
  while (i < command.size()) {
    char32_t cp = 0;
    if (!nextCodePoint(command, i, cp)) {
      debug::Print("could not encode powershell command");
      return Error(fmt::format("failed encoding of command '{}' with error: {}", command, "invalid UTF-8"));
    }
    auto put = [&](char16_t u) {
      utf16.push_back(static_cast<std::uint8_t>(u & 0xff));
      utf16.push_back(static_cast<std::uint8_t>(u >> 8));
    };
    if (cp >= 0x10000) {
      cp -= 0x10000;
      put(static_cast<char16_t>(0xD800 + (cp >> 10)));
      put(static_cast<char16_t>(0xDC00 + (cp & 0x3ff)));
    } else {
      put(static_cast<char16_t>(cp));
    }
  }
  return Base64Encode(utf16);
}

std::string PowerShellPath() { return FindPowerShell().path; }

PowerShellProgram FindPowerShell() {
  auto found = platform::LookPath("powershell.exe");
  if (found) return {*found, true};
  const char* path = std::getenv("PATH");
  std::error_code ec;
  debug::Logf("Failed looking up powershell path: {} using hardcoded path instead.\n", found.error().Text());
  debug::Logf("PATH: {}, Working dir: {}\n", path != nullptr ? path : "", std::filesystem::current_path(ec).string());
  return {kFixedPath, false};
}

bool CommandOutput::Append(std::string_view bytes) {
  if (done_) return true;
  text_.append(bytes);
  // Only the new bytes, and the end of the old ones that an end line may straddle, are
  // searched: a long output read in small pieces costs no more than its length.
  auto at = text_.find(endLine_, searchFrom_);
  if (at != std::string::npos) {
    text_.resize(at);
    done_ = true;
    return true;
  }
  searchFrom_ = text_.size() >= endLine_.size() ? text_.size() - endLine_.size() + 1 : 0;
  return false;
}

PowerShellRunner::PowerShellRunner(Config config)
    : config_(std::move(config)),
      startFailures_([](std::string_view s) { debug::Logf("{}", s); },
                     config_.clock != nullptr ? *config_.clock : SystemClock()) {
  if (config_.clock == nullptr) config_.clock = &SystemClock();
  life_ = Scope::Root(*config_.clock).Child();
}

PowerShellRunner::~PowerShellRunner() {
  life_.Cancel();
  {
    std::lock_guard lk(mu_);
    if (cmd_) (void)cmd_->proc->Kill();
  }
  monitors_.Join();
}

Result<std::string> PowerShellRunner::Run(const std::string& command) {
  if (auto failed = ensureStarted()) return *failed;
  return shared(command);
}

std::optional<Error> PowerShellRunner::ensureStarted() {
  std::lock_guard lk(mu_);
  if ((running_ && !cmd_->ended) || life_.Done()) return std::nullopt;
  // Departure from restarting at every command and every 3 s: a program that cannot start
  // (missing, or ending at once) is tried again only after a growing gap, and until then
  // each command fails at once with why.
  if (startError_ && config_.clock->Now() < nextStart_) return *startError_;
  auto proc = platform::Process::Start({.program = config_.program,
                                        .args = {"-NoExit", "-Command", "-"},
                                        .pipeStdin = true,
                                        .pipeStdout = true,
                                        .pipeStderr = true});
  if (!proc) return startFailed(proc.error());
  auto fresh = std::make_shared<SharedProcess>();
  fresh->proc = std::move(*proc);
  Result<std::string> initial = std::string();
  {
    // Waits for a command still talking to the old process; that command never needs the
    // start lock, so it ends (its pipes close, or its time limit passes) and lets go.
    std::lock_guard rw(readWriteMu_);
    cmd_ = fresh;
    running_ = true;
    initial = commandLocked(*fresh, std::string(kInitialLine));
  }
  // Only whether the process outlived its first line matters, not what that line printed.
  fresh->endedAtStart = !initial.ok() && fresh->ended;
  monitors_.Go([this, fresh] { monitor(fresh); });
  if (fresh->endedAtStart) {
    return startFailed(Error("powershell ended during its first command", ErrorKind::kClosed));
  }
  startFailures_.Succeeded();
  failedStarts_ = 0;
  startError_.reset();
  return std::nullopt;
}

Error PowerShellRunner::startFailed(const Error& cause) {
  Error failure = config_.onSearchPath
                      ? Error("Failed to start powershell process: " + cause.Text(), cause.kind())
                      : Error("powershell.exe not found on the search path: " + cause.Text(), ErrorKind::kNotFound);
  if (startFailures_.Failed(failure.Text())) debug::Logf("{}\n", failure.Text());
  ++failedStarts_;
  startGap_ = failedStarts_ == 1 ? config_.restartGap : std::min(startGap_ * 2, config_.maxRestartGap);
  nextStart_ = config_.clock->Now() + startGap_;
  startError_ = failure;
  return failure;
}

void PowerShellRunner::monitor(std::shared_ptr<SharedProcess> shared) {
  auto t0 = config_.clock->Now();
  (void)shared->proc->Wait();
  shared->ended = true;
  TimePoint notBefore = t0 + config_.restartGap;
  {
    std::lock_guard lk(mu_);
    if (cmd_ == shared) running_ = false;
    if (shared->endedAtStart) notBefore = std::max(notBefore, nextStart_);
  }
  if (life_.Done()) return;
  // A process that never got going was reported by its start already.
  if (!shared->endedAtStart) debug::Logf("Powershell process terminated, restarting...");
  auto now = config_.clock->Now();
  if (now < notBefore) SleepWithContext(life_, notBefore - now);
  (void)ensureStarted();
}

Result<std::string> PowerShellRunner::shared(const std::string& command) {
  std::unique_lock rw(readWriteMu_, std::try_to_lock);
  if (!rw.owns_lock()) {
    debug::Logf("Powershell is currently locked fork a new one for command: '{}'\n", command);
    return oneShot(command);
  }
  if (config_.onCommandLock) config_.onCommandLock();
  auto current = cmd_;
  if (!current) return Error("powershell is not running", ErrorKind::kClosed);
  return commandLocked(*current, command);
}

Result<std::string> PowerShellRunner::commandLocked(SharedProcess& shared, const std::string& command) {
  platform::Process& proc = *shared.proc;
  // A process whose pipes failed is done for: end it, so the next command starts afresh.
  auto finished = [&] {
    (void)proc.Kill();
    shared.ended = true;
  };
  // A fresh marker per command: output cannot end a command early by printing it.
  std::string marker = std::string(kMarker) + nonce();
  std::string line = fmt::format("{}; echo '{}'; [Console]::Error.WriteLine('{}')\r\n", command, marker, marker);
  if (auto s = proc.Stdin()->Write(line); !s) {
    finished();
    return s.error();
  }

  std::string end = marker + "\r\n";
  auto out = std::make_shared<Reader>(end);
  auto err = std::make_shared<Reader>(end);
  TaskGroup readers;
  auto read = [](platform::PipeEnd* pipe, std::shared_ptr<Reader> r) {
    std::uint8_t buf[128];
    while (true) {
      auto n = pipe->Read(buf);
      if (!n) {
        debug::Logf("{}", n.error().Text());
        return;
      }
      std::lock_guard lk(r->mu);
      if (r->output.Append(std::string_view(reinterpret_cast<char*>(buf), *n))) return;
    }
  };
  readers.Go([=, &proc] { read(proc.Stdout(), out); });
  readers.Go([=, &proc] { read(proc.Stderr(), err); });
  bool timedOut = WaitWithTimeout(readers, life_, config_.timeout);
  if (timedOut) {
    debug::Logf("Powershell timed out for command: '{}'\n", command);
    finished();
    readers.Join();  // the killed process's pipes close
    return Error(fmt::format("powershell command timed out after {} s",
                             std::chrono::duration_cast<std::chrono::seconds>(config_.timeout).count()),
                 ErrorKind::kDeadlineExceeded);
  }
  readers.Join();
  std::string outText, errText;
  bool complete = false;
  {
    std::lock_guard a(out->mu);
    std::lock_guard b(err->mu);
    outText = out->output.Text();
    errText = err->output.Text();
    complete = out->output.Done() && err->output.Done();
  }
  if (!complete) {
    finished();
    return Error("powershell ended during command: '" + command + "'", ErrorKind::kClosed);
  }
  if (!errText.empty()) {
    return Error(fmt::format("executing: '{}' failed with: {}", command, errText));
  }
  return outText;
}

Result<std::string> PowerShellRunner::oneShot(const std::string& command) {
  auto encoded = EncodeCommand(std::string(kInitialLine) + command);
  if (!encoded) return encoded.error();
  auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(config_.timeout);
  auto r = platform::RunAndCollect({.program = config_.program,
                                    .args = {"-NoProfile", "-NonInteractive", "-EncodedCommand", *encoded},
                                    .hideWindow = true},
                                   limit);
  if (!r) {
    if (r.error().HasKind(ErrorKind::kDeadlineExceeded)) return r.error();
    return Error(fmt::format("failed executing of command '{}' with output: '{}' and error: '{}'", *encoded, "",
                             r.error().Text()));
  }
  if (r->exitCode != 0) {
    return Error(fmt::format("failed executing of command '{}' with output: '{}' and error: '{}'", *encoded,
                             r->stderrText, "exit status " + std::to_string(r->exitCode)));
  }
  if (!r->stderrText.empty()) {
    return Error(fmt::format("executing: '{}' failed with: {}", command, r->stderrText));
  }
  return r->stdoutText;
}

Result<std::string> RunPowershellCommand(const std::string& command) {
  static PowerShellRunner* runner = [] {
    PowerShellProgram program{kFixedPath, false};
    try {
      program = FindPowerShell();
    } catch (const std::exception& e) {
      debug::Log("Initializing powershell crashed");
      debug::Logf("{}\n", e.what());
    }
    return new PowerShellRunner({.program = program.path, .onSearchPath = program.onSearchPath});
  }();
  return runner->Run(command);
}

}  // namespace qn::clientos
