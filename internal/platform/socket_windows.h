// What the Winsock implementations share: the library's start, and an event that a scope's
// end sets so that a wait can watch it beside its own. Included only by `*_windows.cpp`.
#pragma once

#include "internal/platform/win32_windows.h"

#include <functional>
#include <stop_token>

#include "internal/util/ipc/scope.h"

namespace qn::platform::win {

inline void EnsureWinsock() {
  struct Init {
    Init() {
      WSADATA data;
      ::WSAStartup(MAKEWORD(2, 2), &data);
    }
  };
  static Init init;
}

// A manual-reset event that the scope's end sets.
class ScopeEvent {
 public:
  explicit ScopeEvent(const Scope& scope)
      : event_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)),
        onStop_(scope.Token(), [this] { ::SetEvent(event_.get()); }) {}
  HANDLE get() const { return event_.get(); }

 private:
  Handle event_;
  std::stop_callback<std::function<void()>> onStop_;
};

}  // namespace qn::platform::win
