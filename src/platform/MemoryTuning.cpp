/*
 * Applies three glibc mallopt settings once, process-wide; later allocations follow them.
 */
#include "platform/MemoryTuning.h"

#include <malloc.h>

namespace tessaro::platform {

void KeepFreedMemoryForReuse() {
    constexpr int kMiB = 1 << 20;
    mallopt(M_MMAP_THRESHOLD, 4 * kMiB);
    mallopt(M_TRIM_THRESHOLD, 16 * kMiB);
    mallopt(M_ARENA_MAX, 2);
}

}  // namespace tessaro::platform
