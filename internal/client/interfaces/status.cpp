/*
 * Maps each status to the text the desktop program shows. Error and any byte outside the enum
 * leave the switch without returning and fall through to "status-error", so a value cast from an
 * arbitrary number still gets text.
 */
#include "internal/client/interfaces/status.h"

namespace qn::interfaces {

std::string_view String(StatusType status) {
  switch (status) {
    case StatusType::Disconnected:
      return "status-disconnected";
    case StatusType::Connecting:
      return "status-connecting";
    case StatusType::Connected:
      return "status-connected";
    case StatusType::Authenticating:
      return "status-authenticating";
    case StatusType::Authenticated:
      return "status-authenticated";
    case StatusType::Error:
      break;
  }
  return "status-error";
}

}  // namespace qn::interfaces
