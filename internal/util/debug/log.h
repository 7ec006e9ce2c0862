// The process log: one line per call, "YYYY/MM/DD HH:MM:SS " in local time, then the text.
// Until SetLogFile is called, lines go to the standard error stream. Every line is written
// whole, so tasks may log at the same time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "internal/platform/clock.h"
#include "internal/util/debug/format.h"
#include "internal/util/errors/error.h"
#include "internal/util/json/codec.h"

namespace qn::debug {

// The last element of a function's name as the compiler spells it in source_location:
// "void qn::service::Execute(int)" gives "Execute", "int main()" gives "main". A lambda
// has no name of its own: it is named after the function it sits in with ".lambda" added
// per level, so a lambda inside a lambda in Execute gives "Execute.lambda.lambda".
std::string FunctionName(std::string_view compilerName);

// "%s: %d (%s)": source file as compiled, line, FunctionName.
std::string CallerPosition(const std::source_location& loc);

// Rotation of the open log by its size. Once a line takes the file to `limit` bytes or
// more, the file is closed, `rotate` is called (on the task that wrote the line, with every
// other line waiting), and the file is opened again. Lines that rotate itself writes reach
// the reopened file. A rotation that leaves the file as large as it was is tried again only
// after another `limit` bytes, not at every line. A limit of 0 never rotates.
struct SizeRotation {
  std::uint64_t limit = 0;
  std::function<void()> rotate;
};

// Sends the process log to the file (appended to, created when missing) for the rest of the
// process. If it cannot be opened, writes "error opening file: ..." and ends the process
// with status 1. If it cannot be opened again after a rotation, lines go to the standard
// error stream.
void SetLogFile(const std::filesystem::path& path, SizeRotation rotation = {});

// The plain line form without caller position. A newline is added when the text has none.
void Print(std::string_view text);
template <class... Args>
void Printf(fmt::format_string<Args...> format, Args&&... args) {
  Print(fmt::format(format, std::forward<Args>(args)...));
}

// Caller position, ": ", and the formatted message.
template <class... Args>
void Logf(Format<Args...> format, Args&&... args) {
  Print(CallerPosition(format.loc) + ": " + fmt::format(format.fmt, std::forward<Args>(args)...));
}

// Indented JSON of a value with secrets masked. A value the encoder refuses shows as a
// placeholder naming the failure: logging never ends the process.
template <class T>
std::string StructToString(const T& value) {
  auto text = json::MarshalIndent(value, "  ", {.maskSecrets = true, .htmlEscape = true});
  if (!text) return "<unencodable value: " + text.error().message() + ">";
  return *text;
}

// "%s: %s\n" with the caller position and StructToString of the value; a text shows as a
// JSON string, an error as the JSON string of its text.
template <class T>
  requires(!std::is_convertible_v<const T&, std::string_view> && !std::is_same_v<T, Error>)
void Log(const T& value, std::source_location loc = std::source_location::current()) {
  Print(CallerPosition(loc) + ": " + StructToString(value) + "\n");
}
void Log(std::string_view text, std::source_location loc = std::source_location::current());
void Log(const Error& error, std::source_location loc = std::source_location::current());

// Ends the process with the status, after flushing the log. Static destructors do not run,
// so tasks still at work cannot trip over objects torn down beneath them.
[[noreturn]] void Exit(int status);

// Test hooks. The exit function replaces the end of the process (it may return, and the
// caller then goes on); the writer receives each finished line instead of the log file; the
// clock dates the lines. Each returns the previous setting; empty or null restores the default.
using ExitFunction = std::function<void(int)>;
ExitFunction SetExitFunction(ExitFunction fn);
using LineWriter = std::function<void(std::string_view)>;
LineWriter SetLineWriter(LineWriter writer);
Clock* SetLogClock(Clock* clock);
// Runs the exit function, or ends the process when none is set.
void CallExit(int status);

}  // namespace qn::debug
