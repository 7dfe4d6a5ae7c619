// How the process's allocator treats freed memory.
#pragma once

namespace core::platform {

// Keeps freed memory in the process instead of handing it back to the system
// after every large free. The repair allocates and frees megabytes per frame;
// returned pages come back zeroed through a page fault each, which cost more
// than the repair itself. Call once at start-up, before any thread starts.
// Does nothing where the allocator offers no such setting.
void retain_freed_memory();

}  // namespace core::platform
