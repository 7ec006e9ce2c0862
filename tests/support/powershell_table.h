// The answers of the PowerShell stand-in program (powershell_table.cpp) for one test: a
// table of command to output, which the test may change at any time, and the commands the
// program received. Construct it before the PowerShell process starts: it points
// QN_PS_TABLE at its file.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace qn::testing {

class PowerShellTable {
 public:
  explicit PowerShellTable(std::filesystem::path folder);
  ~PowerShellTable();

  // The stand-in program, to be run as "powershell.exe".
  static std::string Program();

  void Answer(const std::string& command, const std::string& out, const std::string& err = "", int exit = 0);
  void Remove(const std::string& command);
  // Every command received so far, in order (the runner's initial line included).
  std::vector<std::string> Received() const;

 private:
  void write();
  std::filesystem::path folder_;
  std::string answers_;  // the answers object as JSON text
};

}  // namespace qn::testing
