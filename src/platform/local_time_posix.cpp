/*
 * Wraps localtime_r and mktime, so no result sits in the library's shared buffer.
 */
#include "platform/local_time.h"

namespace tolm::platform {

std::tm toLocalTm(std::time_t t) {
    std::tm out{};
    localtime_r(&t, &out);
    return out;
}

std::time_t fromLocalTm(std::tm tm) {
    return std::mktime(&tm);
}

}  // namespace tolm::platform
