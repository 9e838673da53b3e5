#include "backup/active_jobs.h"

namespace tolm {

void ActiveJobs::add(const std::string& jobID, SystemTime started) {
    std::lock_guard lock(mu_);
    jobs_[jobID] = started;
}

void ActiveJobs::remove(const std::string& jobID) {
    std::lock_guard lock(mu_);
    jobs_.erase(jobID);
}

bool ActiveJobs::contains(const std::string& jobID) const {
    std::lock_guard lock(mu_);
    return jobs_.contains(jobID);
}

std::optional<SystemTime> ActiveJobs::startTime(const std::string& jobID) const {
    std::lock_guard lock(mu_);
    auto it = jobs_.find(jobID);
    if (it == jobs_.end()) return std::nullopt;
    return it->second;
}

std::map<std::string, SystemTime> ActiveJobs::snapshot() const {
    std::lock_guard lock(mu_);
    return jobs_;
}

size_t ActiveJobs::size() const {
    std::lock_guard lock(mu_);
    return jobs_.size();
}

bool ActiveJobs::empty() const {
    std::lock_guard lock(mu_);
    return jobs_.empty();
}

ActiveJobs& activeJobs() {
    static ActiveJobs* jobs = new ActiveJobs();
    return *jobs;
}

}  // namespace tolm
