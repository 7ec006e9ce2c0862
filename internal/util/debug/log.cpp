#include "internal/util/debug/log.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/chrono.h>

#include "internal/platform/file_io.h"

namespace qn::debug {
namespace {

// Lines a rotation may leave for the reopened log; more are counted, not kept.
constexpr std::size_t kMaxRotationLines = 100;

struct LogState {
  std::mutex mu;
  std::FILE* file = nullptr;  // stderr until SetLogFile
  std::filesystem::path path;
  SizeRotation rotation;
  std::uint64_t size = 0;          // of the open file
  std::uint64_t rotateAt = 0;      // size at which the next rotation is tried
  std::vector<std::string> rotationLines;  // written during a rotation, for the reopened file
  std::size_t rotationLinesLeftOut = 0;
  LineWriter writer;
  ExitFunction exitFn;
  Clock* clock = nullptr;
};

// Set on the task that rotates the log, which holds the state's lock meanwhile: its own lines
// wait for the reopened file instead of for the lock.
thread_local bool tRotating = false;

LogState& state() {
  static auto* s = new LogState();  // never destroyed: tasks may log during process exit
  return *s;
}

bool identChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Length of an operator's symbol at text[i] (just after the word "operator"), so that its
// "(", "<" or ">" is not taken for a bracket.
std::size_t operatorSymbolLength(std::string_view text, std::size_t i) {
  auto rest = text.substr(i);
  if (rest.starts_with("()") || rest.starts_with("[]")) return 2;
  std::size_t n = 0;
  while (n < rest.size() && std::strchr("<>=!+-*/%^&|~,", rest[n]) != nullptr) ++n;
  return n;
}

bool operatorAt(std::string_view text, std::size_t i) {
  return text.substr(i).starts_with("operator") && (i == 0 || !identChar(text[i - 1])) &&
         (i + 8 >= text.size() || !identChar(text[i + 8]));
}

// Splits at "::" outside brackets.
std::vector<std::string_view> scopeParts(std::string_view text) {
  std::vector<std::string_view> parts;
  int depth = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size();) {
    if (operatorAt(text, i)) {
      i += 8 + operatorSymbolLength(text, i + 8);
      continue;
    }
    char c = text[i];
    if (c == '(' || c == '<' || c == '[') ++depth;
    if (c == ')' || c == '>' || c == ']') --depth;
    if (depth == 0 && c == ':' && i + 1 < text.size() && text[i + 1] == ':') {
      parts.push_back(text.substr(start, i - start));
      i += 2;
      start = i;
      continue;
    }
    ++i;
  }
  parts.push_back(text.substr(start));
  return parts;
}

// "Execute(int) const" -> "Execute"; "void main()" -> "main"; "operator==(A)" -> "operator==".
std::string_view bareName(std::string_view part) {
  int depth = 0;
  std::size_t end = part.size();
  for (std::size_t i = 0; i < part.size(); ++i) {
    if (operatorAt(part, i)) {
      i += 7 + operatorSymbolLength(part, i + 8);
      continue;
    }
    char c = part[i];
    if (c == '(' && depth == 0) {
      end = i;
      break;
    }
    if (c == '(' || c == '<' || c == '[') ++depth;
    if (c == ')' || c == '>' || c == ']') --depth;
  }
  std::string_view name = part.substr(0, end);
  while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (operatorAt(name, i)) return name.substr(i);
  }
  auto space = name.rfind(' ');
  return space == std::string_view::npos ? name : name.substr(space + 1);
}

std::string linePrefix(Clock* clock) {
  WallTime now = clock != nullptr ? clock->WallNow() : std::chrono::system_clock::now();
  std::time_t t = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(now));
  return fmt::format("{:%Y/%m/%d %H:%M:%S} ", fmt::localtime(t));
}

void putLocked(LogState& s, std::string_view line) {
  std::FILE* out = s.file != nullptr ? s.file : stderr;
  std::fwrite(line.data(), 1, line.size(), out);
  std::fflush(out);
  if (s.file != nullptr) s.size += line.size();
}

std::uint64_t sizeOf(const std::filesystem::path& path) {
  std::error_code ec;
  auto n = std::filesystem::file_size(path, ec);
  return ec ? 0 : n;
}

void setRotateAt(LogState& s) {
  s.rotateAt = s.size < s.rotation.limit ? s.rotation.limit : s.size + s.rotation.limit;
}

void rotateLocked(LogState& s) {
  // Closed while it is zipped and replaced: a system that cannot delete an open file could
  // not rotate it otherwise.
  std::fclose(s.file);
  s.file = nullptr;
  tRotating = true;
  try {
    s.rotation.rotate();
  } catch (const std::exception& e) {
    s.rotationLines.push_back(linePrefix(s.clock) + "log rotation failed: " + e.what() + "\n");
  }
  tRotating = false;
  s.file = platform::OpenForAppend(s.path);
  if (s.file == nullptr) {
    int err = errno;
    putLocked(s, linePrefix(s.clock) + "error opening file: open " + s.path.string() + ": " + std::strerror(err) + "\n");
  }
  s.size = s.file != nullptr ? sizeOf(s.path) : 0;
  for (const auto& l : s.rotationLines) putLocked(s, l);
  if (s.rotationLinesLeftOut > 0) {
    putLocked(s, linePrefix(s.clock) + std::to_string(s.rotationLinesLeftOut) + " lines of the log rotation left out\n");
  }
  s.rotationLines.clear();
  s.rotationLinesLeftOut = 0;
  setRotateAt(s);
}

void writeLocked(LogState& s, std::string_view line) {
  if (s.writer) {
    s.writer(line);
    return;
  }
  putLocked(s, line);
  if (s.file != nullptr && s.rotation.limit > 0 && s.rotation.rotate && s.size >= s.rotateAt) rotateLocked(s);
}

}  // namespace

std::string FunctionName(std::string_view compilerName) {
  if (auto with = compilerName.find(" [with "); with != std::string_view::npos) {
    compilerName = compilerName.substr(0, with);
  }
  auto parts = scopeParts(compilerName);
  int lambdas = 0;
  std::string name;
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
    if (it->starts_with("<lambda")) {
      ++lambdas;
      continue;
    }
    // clang names a lambda's body "(anonymous class)::operator()" where gcc writes "<lambda()>".
    if (bareName(*it) == "operator()" && std::next(it) != parts.rend() && std::next(it)->ends_with("(anonymous class)")) {
      ++lambdas;
      ++it;
      continue;
    }
    name = std::string(bareName(*it));
    break;
  }
  if (name.empty()) name = "lambda";
  else
    for (int i = 0; i < lambdas; ++i) name += ".lambda";
  return name;
}

std::string CallerPosition(const std::source_location& loc) {
  return fmt::format("{}: {} ({})", loc.file_name(), loc.line(), FunctionName(loc.function_name()));
}

void Print(std::string_view text) {
  auto& s = state();
  auto make = [&] {
    std::string line = linePrefix(s.clock);
    line += text;
    if (line.back() != '\n') line += '\n';
    return line;
  };
  if (tRotating) {  // this task holds the lock
    if (s.rotationLines.size() < kMaxRotationLines) {
      s.rotationLines.push_back(make());
    } else {
      ++s.rotationLinesLeftOut;
    }
    return;
  }
  std::lock_guard lk(s.mu);
  writeLocked(s, make());
}

void Log(std::string_view text, std::source_location loc) {
  Print(CallerPosition(loc) + ": " + StructToString(std::string(text)) + "\n");
}

void Log(const Error& error, std::source_location loc) { Log(error.Text(), loc); }

void SetLogFile(const std::filesystem::path& path, SizeRotation rotation) {
  std::FILE* f = platform::OpenForAppend(path);
  if (f == nullptr) {
    int err = errno;
    Printf("error opening file: open {}: {}", path.string(), std::strerror(err));
    CallExit(1);
    return;
  }
  auto& s = state();
  std::lock_guard lk(s.mu);
  if (s.file != nullptr) std::fclose(s.file);
  s.file = f;
  s.path = path;
  s.rotation = std::move(rotation);
  s.size = sizeOf(path);
  // A file already past the limit is rotated at its first line.
  s.rotateAt = s.rotation.limit;
}

[[noreturn]] void Exit(int status) {
  std::fflush(nullptr);
  std::_Exit(status);
}

void CallExit(int status) {
  ExitFunction fn;
  {
    auto& s = state();
    std::lock_guard lk(s.mu);
    fn = s.exitFn;
  }
  if (fn) {
    fn(status);
    return;
  }
  Exit(status);
}

ExitFunction SetExitFunction(ExitFunction fn) {
  auto& s = state();
  std::lock_guard lk(s.mu);
  return std::exchange(s.exitFn, std::move(fn));
}

LineWriter SetLineWriter(LineWriter writer) {
  auto& s = state();
  std::lock_guard lk(s.mu);
  return std::exchange(s.writer, std::move(writer));
}

Clock* SetLogClock(Clock* clock) {
  auto& s = state();
  std::lock_guard lk(s.mu);
  return std::exchange(s.clock, clock);
}

}  // namespace qn::debug
