// The parts of the service framework that are the same on every system.
#include "platform/service_host.h"

#include <fmt/format.h>

namespace tolm::platform {

namespace {
constexpr unsigned long kAccessDenied = 5;  // ERROR_ACCESS_DENIED
}  // namespace

std::string startupStoppedText(int exitCode, const std::string& logFile) {
    return fmt::format("the service stopped during start-up (exit code {}); see {}", exitCode,
                       logFile);
}

std::string startupTimedOutText(const std::string& logFile) {
    return fmt::format("the service did not finish starting within {} seconds; see {}",
                       kStartWait.count(), logFile);
}

Error serviceManagerError(const std::string& what, unsigned long code,
                          const std::string& systemText) {
    if (code == kAccessDenied)
        return Error(fmt::format("{}: {}. {}", what, systemText, kElevationHint));
    return Error(fmt::format("{}: {}", what, systemText));
}

}  // namespace tolm::platform
