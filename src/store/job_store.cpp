// Placeholder implementation; replaced by the jobs-file implementation.
#include "store/job_store.h"

namespace tolm {

int countEnabledJobs(const std::vector<Job>& jobs) {
    int n = 0;
    for (const auto& j : jobs) n += j.Enabled ? 1 : 0;
    return n;
}

JobStore& jobStore() {
    static JobStore* s = new JobStore();
    return *s;
}

}  // namespace tolm
