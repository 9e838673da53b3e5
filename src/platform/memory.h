// The process's heap.
#pragma once

namespace tolm::platform {

// Hands the heap's free pages back to the OS. The C runtime's allocator
// keeps memory that was freed for later use; after a step that built and
// dropped large transient data (reading the jobs file, arming every timer)
// a long-lived process calls this so that its resident memory is what it
// still uses. Safe to call from any thread; costs a walk over the heap.
void releaseFreeMemory();

}  // namespace tolm::platform
