/*
 * Heap trimming happens only under glibc; page discarding rounds the range inward to whole pages
 * before advising the kernel.
 */
#include "platform/memory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace tolm::platform {

void releaseFreeMemory() {
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}

void discardPages(void* begin, std::size_t size) {
    static const std::uintptr_t page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    // With 4096-byte pages, begin 5000 and size 10000 give from 8192 and to 12288: one page.
    const std::uintptr_t from = (reinterpret_cast<std::uintptr_t>(begin) + page - 1) & ~(page - 1);
    const std::uintptr_t to = (reinterpret_cast<std::uintptr_t>(begin) + size) & ~(page - 1);
    if (to <= from) return;
#if defined(MADV_DONTNEED)
    madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
#endif
}

}  // namespace tolm::platform
