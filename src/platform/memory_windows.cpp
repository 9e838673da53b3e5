#include "platform/memory.h"

#include <windows.h>

#include <malloc.h>

#include <cstdint>

namespace tolm::platform {

void releaseFreeMemory() {
    _heapmin();
}

void discardPages(void* begin, std::size_t size) {
    static const std::uintptr_t page = [] {
        SYSTEM_INFO info;
        GetSystemInfo(&info);
        return static_cast<std::uintptr_t>(info.dwPageSize);
    }();
    const std::uintptr_t from = (reinterpret_cast<std::uintptr_t>(begin) + page - 1) & ~(page - 1);
    const std::uintptr_t to = (reinterpret_cast<std::uintptr_t>(begin) + size) & ~(page - 1);
    if (to <= from) return;
    // MEM_RESET: the content is of no interest (never written to the paging
    // file); unlocking pages that are not locked takes them out of the
    // working set (the call reports ERROR_NOT_LOCKED, which is expected).
    void* const p = reinterpret_cast<void*>(from);
    VirtualAlloc(p, to - from, MEM_RESET, PAGE_READWRITE);
    VirtualUnlock(p, to - from);
}

}  // namespace tolm::platform
