#include "core/base/allocator.h"

#include <cstdlib>  // defines __GLIBC__ on glibc

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace core::platform {

void retain_freed_memory() {
#if defined(__GLIBC__)
    // Blocks up to 32 MiB (a 4K frame's BGR copy is 24 MiB) come from the heap
    // rather than from a mapping of their own, and up to 256 MiB of free heap
    // is kept for the next frame.
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TRIM_THRESHOLD, 256 << 20);
#endif
}

}  // namespace core::platform
