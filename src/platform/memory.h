// The process's heap.
#pragma once

#include <cstddef>

namespace tolm::platform {

// Hands the heap's free pages back to the OS. The C runtime's allocator
// keeps memory that was freed for later use; after a step that built and
// dropped large transient data (reading the jobs file, arming every timer)
// a long-lived process calls this so that its resident memory is what it
// still uses. Safe to call from any thread; costs a walk over the heap.
void releaseFreeMemory();

// The whole pages within [begin, begin + size) of memory this process
// allocated hold nothing it will read again: they leave its resident memory
// now, and their content becomes undefined (they read as zeros on Linux)
// until written. The partial pages at either end are left as they are, so
// the allocator's own data around a block is untouched. Best effort: where
// the system declines, the memory simply stays resident.
void discardPages(void* begin, std::size_t size);

}  // namespace tolm::platform
