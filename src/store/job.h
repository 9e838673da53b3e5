// A backup job and the records of the jobs file.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tolm {

struct Job {
    std::string JobID;
    std::string VMName;
    std::string Schedule;    // "daily", "weekly", "monthly" or empty
    std::string Time;        // "HH:MM" as typed
    std::string Day;         // weekday name for weekly jobs
    std::string Date;        // day of month for monthly jobs
    std::string LastBackup;  // "Never" or "YYYY-MM-DD HH:MM:SS"
    bool Enabled = false;

    bool operator==(const Job&) const = default;
};

struct Config {
    std::string BackupFolder;
    bool operator==(const Config&) const = default;
};

struct JobsConfig {
    Config config;
    // nullopt: the list was never created ("jobs" missing or null in the file,
    // and no job added since); it is written as null.
    std::optional<std::vector<Job>> Jobs;
    bool operator==(const JobsConfig&) const = default;
};

int countEnabledJobs(const std::vector<Job>& jobs);

}  // namespace tolm
