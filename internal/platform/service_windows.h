// What the Windows service manager and dispatcher share: the service errors as the model
// gives them, and the user-defined control codes that carry the controls only the system
// may send (shutdown, session changes) when a test or a person sends them.
#pragma once

#include "internal/platform/service_manager.h"
#include "internal/platform/win32_windows.h"

namespace qn::platform::win {

// The same error values as the Linux model for the same failures.
Error ServiceError(std::string_view what, DWORD code);

constexpr DWORD kUserControlShutdown = 200;
constexpr DWORD kUserControlSessionBase = 208;  // plus the session event type (1 to 15)

// The control code that carries control to a running service.
DWORD ControlCode(ServiceControl control, std::uint32_t eventType);

}  // namespace qn::platform::win
