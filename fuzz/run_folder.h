// A temporary folder for the whole of one fuzz run, for targets whose subject works on files.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "fuzz/fuzz_check.h"

namespace qn::fuzz {

// Made on the first call as /tmp/<prefix>-XXXXXX and removed when the run exits; every later
// call returns the same folder. Its name lives in static storage that outlives every static
// object, so the removal at exit still has it.
inline const std::filesystem::path& RunFolder(const char* prefix) {
  static char name[256];
  static const std::filesystem::path folder = [prefix] {
    std::string pattern = std::string("/tmp/") + prefix + "-XXXXXX";
    QN_FUZZ_CHECK(pattern.size() < sizeof name, "temporary folder name too long");
    pattern.copy(name, pattern.size());
    name[pattern.size()] = '\0';
    QN_FUZZ_CHECK(mkdtemp(name) != nullptr, "no temporary folder");
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(name, ec);
    });
    return std::filesystem::path(name);
  }();
  return folder;
}

}  // namespace qn::fuzz
