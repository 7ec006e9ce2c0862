// PowerShell for tests: answers each command from a table instead of running it. The table is
// the JSON file named by QN_PS_TABLE, read afresh for every command, so a test can change an
// answer between two commands:
//   {"record": "<file>", "answers": {"<command>": {"stdout": "...", "stderr": "...", "exit": 0}}}
// Every command received is appended to the record file as one JSON text per line. A command
// the table does not name writes "unknown command" on standard error. Speaks both forms of the
// PowerShell runner: commands on standard input ended by the runner's marker lines, and one
// command given with -EncodedCommand (base64 of UTF-16LE text).
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "internal/util/types/base64.h"

namespace {

constexpr std::string_view kInitialLine =
    "$OutputEncoding = [Console]::OutputEncoding = [Text.UTF8Encoding]::UTF8; "
    "$ProgressPreference='SilentlyContinue'; $WarningPreference = 'SilentlyContinue';";

struct Answer {
  std::string out, err;
  int exit = 0;
};

nlohmann::json table() {
  const char* path = std::getenv("QN_PS_TABLE");
  if (path == nullptr) return nlohmann::json::object();
  std::ifstream in(path);
  auto j = nlohmann::json::parse(in, nullptr, false);
  return j.is_object() ? j : nlohmann::json::object();
}

Answer answer(const std::string& command) {
  auto t = table();
  if (t.contains("record") && t["record"].is_string()) {
    std::ofstream(t["record"].get<std::string>(), std::ios::app) << nlohmann::json(command).dump() << "\n";
  }
  if (command.empty() || command == kInitialLine) return {};
  auto answers = t.value("answers", nlohmann::json::object());
  if (!answers.contains(command)) return {"", "unknown command", 1};
  const auto& a = answers[command];
  return {a.value("stdout", ""), a.value("stderr", ""), a.value("exit", 0)};
}

// UTF-16LE to UTF-8.
std::string utf8(const qn::Bytes& b) {
  std::string out;
  for (std::size_t i = 0; i + 1 < b.size(); i += 2) {
    std::uint32_t cp = b[i] | (b[i + 1] << 8);
    if (cp >= 0xD800 && cp < 0xDC00 && i + 3 < b.size()) {
      std::uint32_t lo = b[i + 2] | (b[i + 3] << 8);
      cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
      i += 2;
    }
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 5 && std::string(argv[3]) == "-EncodedCommand") {
    auto bytes = qn::Base64Decode(argv[4]);
    if (!bytes) return 9;
    std::string text = utf8(*bytes);
    if (text.rfind(kInitialLine, 0) != 0) return 9;
    auto a = answer(text.substr(kInitialLine.size()));
    std::cout << a.out;
    std::cerr << a.err;
    return a.exit;
  }
  // The runner ends a command's last line with "; echo '<marker>'; [Console]::Error.WriteLine('<marker>')".
  const std::string echo = "; echo '";
  std::string pending;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto at = line.rfind(echo);
    std::string tail = at == std::string::npos ? "" : line.substr(at + echo.size());
    if (at == std::string::npos || tail.rfind("qnCommandFinished", 0) != 0) {
      pending += line + "\n";
      continue;
    }
    std::string marker = tail.substr(0, tail.find('\''));
    auto a = answer(pending + line.substr(0, at));
    pending.clear();
    std::cout << a.out << marker << "\r\n" << std::flush;
    std::cerr << a.err << marker << "\r\n" << std::flush;
  }
  return 0;
}
