// Jobs for the scheduler benchmarks.
#pragma once

#include <ctime>
#include <string>
#include <vector>

#include "store/job.h"

namespace tolm::bench {

// n enabled jobs, a third each daily, weekly and monthly, due three hours
// ago at the earliest, so none comes due during a benchmark: the next run of
// each is tomorrow or later. Every second job has a LastBackup when
// mixedLastBackup is set, else every job says "Never".
inline std::vector<Job> schedulableJobs(int n, bool mixedLastBackup) {
    const char* days[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                          "Thursday", "Friday", "Saturday"};
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    const int hour = (local.tm_hour + 21) % 24;
    std::vector<Job> jobs;
    jobs.reserve(static_cast<size_t>(n));
    for (int i = 1; i <= n; ++i) {
        Job j;
        j.JobID = std::to_string(i);
        j.VMName = "vm-" + std::to_string(i);
        j.Time = std::to_string(hour) + ":" + (i % 60 < 10 ? "0" : "") + std::to_string(i % 60);
        switch (i % 3) {
            case 0:
                j.Schedule = "daily";
                break;
            case 1:
                j.Schedule = "weekly";
                j.Day = days[(local.tm_wday + 1 + i % 6) % 7];
                break;
            default:
                j.Schedule = "monthly";
                j.Date = std::to_string(1 + (local.tm_mday + i % 20) % 28);
                break;
        }
        j.LastBackup = mixedLastBackup && i % 2 == 0 ? "2026-12-13 02:00:00" : "Never";
        j.Enabled = true;
        jobs.push_back(std::move(j));
    }
    return jobs;
}

}  // namespace tolm::bench
