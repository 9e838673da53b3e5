#include "backup/active_jobs.h"

namespace tolm {

void ActiveJobs::add(const std::string& jobID, SystemTime started) {
    MutexLock lock(mu_);
    jobs_[jobID] = started;
}

void ActiveJobs::remove(const std::string& jobID) {
    MutexLock lock(mu_);
    jobs_.erase(jobID);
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
