/*
 * Breaks an instant into local calendar fields in one shared helper, then prints them zero-padded
 * in three layouts.
 */
#include "util/time_format.h"

#include <fmt/format.h>

#include "platform/local_time.h"

namespace tolm {
namespace {
// Half a second before 1970 becomes -1 here, where a truncating cast would give 0.
std::tm local(SystemTime t) {
    // Floor to whole seconds (also for instants before 1970).
    auto secs = std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
    return platform::toLocalTm(static_cast<std::time_t>(secs));
}
}  // namespace

std::string formatStamp(SystemTime t) {
    std::tm tm = local(t);
    // tm_year counts from 1900 and tm_mon from 0, so 124 and 0 print as 2024-01.
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                       tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string formatLogStamp(SystemTime t) {
    std::tm tm = local(t);
    return fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                       tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// Has no colons or slashes, which Windows does not allow in folder names.
std::string formatFolderStamp(SystemTime t) {
    std::tm tm = local(t);
    return fmt::format("{:04}{:02}{:02}_{:02}{:02}{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                       tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

}  // namespace tolm
