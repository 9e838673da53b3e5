#include "schedule/status_report.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <ctime>

#include "platform/local_time.h"
#include "schedule/next_run.h"

namespace tolm {
namespace {

// Whole hours (not wrapped at 24), minutes and seconds of `now - started`;
// a start in the future (the clock was set back) counts as no time.
std::string elapsedText(SystemTime started, SystemTime now) {
    const int64_t secs =
        std::max<int64_t>(0, std::chrono::floor<std::chrono::seconds>(now - started).count());
    return fmt::format("{:02}:{:02}:{:02}", secs / 3600, secs / 60 % 60, secs % 60);
}

std::string vmNameOf(const std::vector<Job>& jobList, const std::string& jobID) {
    for (const Job& job : jobList) {
        if (job.JobID == jobID) return job.VMName;
    }
    return jobID;
}

}  // namespace

void statusopt(std::ostream& out, const ActiveJobs& active, const JobStore& store, SystemTime now) {
    const auto running = active.snapshot();
    if (running.empty()) {
        out << "Service is not active.\n";
        return;
    }
    out << "Service is active.\n";
    const std::vector<Job> jobList = store.jobs();
    for (const auto& [jobID, started] : running) {
        out << fmt::format("VM: {} has been active for {}\n", vmNameOf(jobList, jobID),
                           elapsedText(started, now));
    }
    out << fmt::format("Total jobs: {}\n", jobList.size());
    out << "Last 5 jobs:\n";
    const size_t shown = std::min<size_t>(jobList.size(), 5);
    for (size_t i = 0; i < shown; ++i) {
        const Job& job = jobList[jobList.size() - 1 - i];
        out << fmt::format("JobID: {}, VM: {}, Last Backup: {}, Status: {}\n", job.JobID,
                           job.VMName, job.LastBackup, getStatus(job, active, now));
    }
    out << "Next 5 scheduled jobs:\n";
    for (const Job& job : getNextScheduledJobs(jobList, 5, now)) {
        out << fmt::format("JobID: {}, VM: {}, Scheduled Time: {}\n", job.JobID, job.VMName,
                           job.Time);
    }
    out.flush();
}

void statusopt(std::ostream& out) {
    statusopt(out, activeJobs(), jobStore(), std::chrono::system_clock::now());
}

std::string getStatus(const Job& job, const ActiveJobs& active, SystemTime now) {
    if (auto started = active.startTime(job.JobID))
        return "Active for " + elapsedText(*started, now);
    if (!job.LastBackup.empty() && job.LastBackup != "Never") return "Completed";
    return "Inactive";
}

std::string getStatus(const Job& job) {
    return getStatus(job, activeJobs(), std::chrono::system_clock::now());
}

std::vector<Job> getNextScheduledJobs(const std::vector<Job>& jobList, int count, SystemTime now) {
    std::vector<Job> result;
    const auto nowSecs = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
    const std::tm today = platform::toLocalTm(static_cast<std::time_t>(nowSecs));
    for (const Job& job : jobList) {
        if (!job.Enabled) continue;
        const auto time = parseScheduleTime(job.Time);
        if (!time) continue;
        std::tm at = today;
        at.tm_hour = time->first;
        at.tm_min = time->second;
        at.tm_sec = 0;
        at.tm_isdst = -1;
        const SystemTime instant{std::chrono::seconds(platform::fromLocalTm(at))};
        if (instant > now) result.push_back(job);
    }
    if (result.size() > static_cast<size_t>(std::max(count, 0)))
        result.resize(static_cast<size_t>(std::max(count, 0)));
    return result;
}

std::vector<Job> getNextScheduledJobs(int count) {
    return getNextScheduledJobs(jobStore().jobs(), count, std::chrono::system_clock::now());
}

}  // namespace tolm
