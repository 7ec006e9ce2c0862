/*
 * Keeps a test's PowerShell answers as JSON text in memory and rewrites powershell.json in the
 * given folder after every change. The file holds the answers together with the path of
 * received.jsonl, where the program records each command as one JSON string per line. The
 * constructor writes an empty table before it sets QN_PS_TABLE, so a program started afterwards
 * always finds a complete file.
 */
#include "tests/support/powershell_table.h"

#include <cstdlib>
#include <fstream>

#include <nlohmann/json.hpp>

namespace qn::testing {

PowerShellTable::PowerShellTable(std::filesystem::path folder) : folder_(std::move(folder)) {
  std::filesystem::create_directories(folder_);
  answers_ = "{}";
  write();
  ::setenv("QN_PS_TABLE", (folder_ / "powershell.json").c_str(), 1);
}

PowerShellTable::~PowerShellTable() { ::unsetenv("QN_PS_TABLE"); }

std::string PowerShellTable::Program() { return QN_POWERSHELL_TABLE; }

void PowerShellTable::Answer(const std::string& command, const std::string& out, const std::string& err, int exit) {
  auto a = nlohmann::json::parse(answers_);
  a[command] = {{"stdout", out}, {"stderr", err}, {"exit", exit}};
  answers_ = a.dump();
  write();
}

void PowerShellTable::Remove(const std::string& command) {
  auto a = nlohmann::json::parse(answers_);
  a.erase(command);
  answers_ = a.dump();
  write();
}

std::vector<std::string> PowerShellTable::Received() const {
  std::vector<std::string> out;
  std::ifstream in(folder_ / "received.jsonl");
  std::string line;
  while (std::getline(in, line)) {
    // Parsing without exceptions turns a malformed or half-written line into a discarded value,
    // which the string check then skips.
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_string()) out.push_back(j.get<std::string>());
  }
  return out;
}

void PowerShellTable::write() {
  nlohmann::json t;
  t["record"] = (folder_ / "received.jsonl").string();
  t["answers"] = nlohmann::json::parse(answers_);
  // Replaced whole, so the program never reads half a table.
  auto tmp = folder_ / "powershell.json.tmp";
  std::ofstream(tmp) << t.dump();
  std::filesystem::rename(tmp, folder_ / "powershell.json");
}

}  // namespace qn::testing
