#include "internal/platform/allocator.h"

#include <malloc.h>

namespace qn::platform {

void ConfigureServiceAllocator() { (void)::mallopt(M_ARENA_MAX, 2); }

}  // namespace qn::platform
