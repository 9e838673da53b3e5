// Placeholder until the real runner lands.
#include "platform/process.h"

namespace tolm::platform {
Result<ProcessOutput> runProcess(const std::string& program, const std::vector<std::string>&) {
    return failf("cannot run {}: not implemented", program);
}
}  // namespace tolm::platform
