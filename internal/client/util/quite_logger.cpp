#include "internal/client/util/quite_logger.h"

namespace qn::clientutil {

void quite_logger::ErrorMessage(std::source_location loc, std::string_view message) {
  // The caller's position travels with the message, so the line names the original caller.
  if (innerLogger_ != nullptr) innerLogger_->ErrorMessage(loc, message);
}

}  // namespace qn::clientutil
