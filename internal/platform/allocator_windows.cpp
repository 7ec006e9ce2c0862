#include "internal/platform/allocator.h"

namespace qn::platform {

void ConfigureServiceAllocator() {}

}  // namespace qn::platform
