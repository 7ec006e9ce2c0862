// The process environment and id as tests change and use them, on either system (the C
// runtime's calls differ in name only; on Windows _putenv_s also sets the process's own
// environment, which curl and child processes read).
#pragma once

#include <cstdlib>
#include <string>

#ifdef _WIN32
#include <process.h>
#else
#include <unistd.h>
#endif

namespace qn::testing {

inline void SetEnv(const char* name, const std::string& value) {
#ifdef _WIN32
  ::_putenv_s(name, value.c_str());
#else
  ::setenv(name, value.c_str(), 1);
#endif
}

inline void UnsetEnv(const char* name) {
#ifdef _WIN32
  // An empty value removes the variable.
  ::_putenv_s(name, "");
#else
  ::unsetenv(name);
#endif
}

inline int ProcessId() {
#ifdef _WIN32
  return ::_getpid();
#else
  return static_cast<int>(::getpid());
#endif
}

}  // namespace qn::testing
