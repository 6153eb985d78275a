#pragma once

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace corvida {

// Keeps freed heap memory for reuse instead of giving it back to the system
// at once. By default glibc returns the top of its heap whenever more than
// 128 KiB of it is free, and maps and unmaps every block of 128 KiB or more
// on its own, until a large block happens to be freed and raises both limits
// for the rest of the run. Until then, work that builds and drops a few
// hundred KiB of small pieces (checking a long prompt template on every
// keystroke, a sync's payloads, a request's body) faults the same pages in
// again on every pass, and on a loaded machine a fault costs more than the
// work. These are the limits glibc itself would reach, set from the start
// so that speed does not depend on what was freed first. Call first thing in
// main, before any thread starts.
inline void keepFreedHeapMemory()
{
#if defined(__GLIBC__)
    // The largest block glibc's own adjustment would keep in the heap, and
    // twice that free at the top before any is returned.
    constexpr int kMappedFrom = 32 * 1024 * 1024;
    mallopt(M_MMAP_THRESHOLD, kMappedFrom);
    mallopt(M_TRIM_THRESHOLD, 2 * kMappedFrom);
#endif
}

} // namespace corvida
