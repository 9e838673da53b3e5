#include "platform/memory.h"

#include <malloc.h>

namespace tolm::platform {

void releaseFreeMemory() {
    _heapmin();
}

}  // namespace tolm::platform
