#include "backup/active_jobs.h"

namespace tolm {

bool ActiveJobs::admit(const std::string& jobID, SystemTime started) {
    MutexLock lock(mu_);
    return jobs_.try_emplace(jobID, started).second;
}

void ActiveJobs::remove(const std::string& jobID) {
    {
        MutexLock lock(mu_);
        if (jobs_.erase(jobID) == 0) return;
    }
    removed_.notify_all();
}

bool ActiveJobs::waitUntilEmpty(std::chrono::steady_clock::time_point deadline) const {
    MutexLock lock(mu_);
    while (!jobs_.empty()) {
        if (removed_.wait_until(lock, deadline) == std::cv_status::timeout) break;
    }
    return jobs_.empty();
}

bool ActiveJobs::contains(const std::string& jobID) const {
    MutexLock lock(mu_);
    return jobs_.contains(jobID);
}

std::optional<SystemTime> ActiveJobs::startTime(const std::string& jobID) const {
    MutexLock lock(mu_);
    auto it = jobs_.find(jobID);
    if (it == jobs_.end()) return std::nullopt;
    return it->second;
}

std::map<std::string, SystemTime> ActiveJobs::snapshot() const {
    MutexLock lock(mu_);
    return jobs_;
}

size_t ActiveJobs::size() const {
    MutexLock lock(mu_);
    return jobs_.size();
}

bool ActiveJobs::empty() const {
    MutexLock lock(mu_);
    return jobs_.empty();
}

ActiveJobs& activeJobs() {
    static ActiveJobs* jobs = new ActiveJobs();
    return *jobs;
}

}  // namespace tolm
