#include "store/job.h"

#include <cstdint>

#include "util/text.h"

namespace tolm {

int countEnabledJobs(const std::vector<Job>& jobs) {
    int n = 0;
    for (const auto& j : jobs) n += j.Enabled ? 1 : 0;
    return n;
}

std::string nextJobID(const std::vector<Job>& jobs) {
    int64_t highest = 0;
    for (const auto& j : jobs) {
        if (auto v = parseInt64(j.JobID); v && *v > highest) highest = *v;
    }
    return std::to_string(static_cast<uint64_t>(highest) + 1);
}

}  // namespace tolm
