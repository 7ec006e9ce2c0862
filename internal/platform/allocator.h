// The C allocator's settings for the long-running service processes.
#pragma once

namespace qn::platform {

// Called first thing in a service's main. glibc gives a thread that allocates while the
// others hold theirs an arena of its own and keeps what each arena freed resident, so a
// service whose sessions start new tasks gains an arena, and its leftovers, with each busy
// moment. The services allocate little and mostly on one task at a time: two arenas suffice.
// On Windows the process heap is shared by every thread already; nothing to do.
void ConfigureServiceAllocator();

}  // namespace qn::platform
