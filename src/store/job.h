// A backup job and the records of the jobs file.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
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
    // Optional settings, absent (nullopt) in a file that does not name them
    // and then not written back:
    std::optional<int> KeepBackups;         // "keep_backups": complete backups kept, 0 = all
    std::optional<std::string> BackupMode;  // "backup_mode": "offline", "live", "saved"
    // "last_failure": when the job's last failed run ended, "YYYY-MM-DD
    // HH:MM:SS"; written only by a failed run (never by a success or a run
    // the service's stop cancelled). With LastBackup, which a successful run
    // stamps, the later of the two is the job's last run and its outcome.
    std::optional<std::string> LastFailure;
    // "verify_backups": record and check checksums of each backup; wins
    // over Config::VerifyBackups.
    std::optional<bool> VerifyBackups;

    bool operator==(const Job&) const = default;
};

struct Config {
    std::string BackupFolder;
    // Optional settings, absent (nullopt) in a file that does not name them:
    std::optional<int> KeepBackups;     // "keepBackups": default of every job's keep_backups
    std::optional<bool> CatchUpMissed;  // "catchUpMissed": run missed backups at service start
    std::optional<bool> VerifyBackups;  // "verifyBackups": default of every job's verify_backups
    bool operator==(const Config&) const = default;
};

struct JobsConfig {
    Config config;
    // nullopt: the list was never created ("jobs" missing or null in the file,
    // and no job added since); it is written as null.
    std::optional<std::vector<Job>> Jobs;
    bool operator==(const JobsConfig&) const = default;
};

// A process's view of the jobs file: the job list, whether it was ever
// created (false: written as null), and the backup folder.
struct JobsState {
    std::vector<Job> jobList;  // in file order
    bool listCreated = false;  // false: written as null
    std::string backupFolder;
    std::optional<int> keepBackups;     // Config::KeepBackups
    std::optional<bool> catchUpMissed;  // Config::CatchUpMissed
    std::optional<bool> verifyBackups;  // Config::VerifyBackups
    bool operator==(const JobsState&) const = default;
};

// The number of jobs in `jobs` whose Enabled is true.
int countEnabledJobs(const std::vector<Job>& jobs);

// Whether backups of `job` record checksums and are verified: the job's
// verify_backups when set, else `defaultVerify` (the verifyBackups of
// config), else off.
bool verifyBackupsOf(const Job& job, std::optional<bool> defaultVerify);

// The identifier for a new job in `jobs`: one more than the highest JobID
// that reads as a signed 64-bit decimal ("+"/"-" and digits only), as decimal
// text without leading zeros; "1" when none reads or all are below 1.
// When the highest is the largest 64-bit value the result is
// "9223372036854775808", which itself no longer reads, so a further call
// gives it again: such a list has to be renumbered by hand.
std::string nextJobID(const std::vector<Job>& jobs);

// Hour and minute of a schedule time: an hour of one or two digits (0-23),
// ':', and exactly two minute digits (00-59), with nothing before or after.
std::optional<std::pair<int, int>> parseScheduleTime(std::string_view text);

}  // namespace tolm
