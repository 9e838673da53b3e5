#include "schedule/missed_runs.h"

#include <ctime>
#include <exception>

#include <fmt/format.h>

#include "platform/local_time.h"
#include "schedule/next_run.h"
#include "util/duration_text.h"
#include "util/log.h"

namespace tolm {

namespace {

// The number made of `n` decimal digits at `pos`, or -1.
int digits(std::string_view text, size_t pos, size_t n) {
    int value = 0;
    for (size_t i = pos; i < pos + n; ++i) {
        if (text[i] < '0' || text[i] > '9') return -1;
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

}  // namespace

std::optional<SystemTime> parseStamp(std::string_view text) {
    // YYYY-MM-DD HH:MM:SS
    if (text.size() != 19 || text[4] != '-' || text[7] != '-' || text[10] != ' ' ||
        text[13] != ':' || text[16] != ':')
        return std::nullopt;
    const int year = digits(text, 0, 4), month = digits(text, 5, 2), day = digits(text, 8, 2);
    const int hour = digits(text, 11, 2), minute = digits(text, 14, 2),
              second = digits(text, 17, 2);
    if (year < 1970 || month < 1 || month > 12 || day < 1 || day > 31 || hour < 0 || hour > 23 ||
        minute < 0 || minute > 59 || second < 0 || second > 60)
        return std::nullopt;
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    tm.tm_isdst = -1;
    const std::time_t t = platform::fromLocalTm(tm);
    if (t == static_cast<std::time_t>(-1)) return std::nullopt;
    return SystemTime(std::chrono::seconds(t));
}

std::vector<MissedRun> findMissedRuns(const std::vector<Job>& jobs, SystemTime now) {
    std::vector<MissedRun> missed;
    for (const Job& job : jobs) {
        if (!job.Enabled) continue;
        const std::optional<SystemTime> last = parseStamp(job.LastBackup);
        if (!last) continue;  // never backed up: nothing to compare
        const std::optional<SystemTime> scheduled = previousScheduledRun(job, now);
        if (!scheduled || *scheduled <= *last) continue;
        if (job.LastFailure) {
            // The run took place, and failed: that was reported then.
            const std::optional<SystemTime> failed = parseStamp(*job.LastFailure);
            if (failed && *failed >= *scheduled) continue;
        }
        missed.push_back({job.JobID, job.VMName, *scheduled, job.LastBackup, job.LastFailure});
    }
    return missed;
}

std::string missedRunText(const MissedRun& run) {
    return fmt::format("Backup of VM '{}' (JobID: {}) missed its run at {}; last backup {}",
                       run.vmName, run.jobID, formatStamp(run.scheduled), run.lastBackup);
}

void reportMissedRuns(const std::vector<MissedRun>& runs, EventSink* events) {
    for (const MissedRun& run : runs) {
        const std::string text = missedRunText(run);
        TOLM_LOG("WARNING: {}\n", text);
        if (events != nullptr) events->report(EventType::Warning, event_id::kMissedRun, text);
    }
}

int runCatchUp(const std::vector<MissedRun>& runs, JobStore& store,
               const std::function<Status(const std::string& jobID)>& backup,
               const CancelToken& cancel, const CatchUpOptions& options) {
    if (runs.empty()) return 0;
    TOLM_LOG("Catching up {} missed backup(s), the first in {}\n", runs.size(),
             durationText(options.firstDelay));
    if (!cancel.sleepFor(options.firstDelay)) {
        TOLM_LOG("Catch-up runs cancelled by the service stop");
        return 0;
    }
    int started = 0;
    for (const MissedRun& run : runs) {
        if (cancel.cancelled()) {
            TOLM_LOG("Catch-up runs cancelled by the service stop");
            break;
        }
        const std::optional<Job> job = store.findJob(run.jobID);
        if (!job || !job->Enabled) {
            TOLM_LOG("Catch-up run of job {} skipped: the job is {}\n", run.jobID,
                     job ? "disabled" : "no longer in the job list");
            continue;
        }
        if (job->LastBackup != run.lastBackup || job->LastFailure != run.lastFailure) {
            TOLM_LOG(
                "Catch-up run of job {} skipped: the job was backed up or tried since its run at "
                "{} was missed (last backup {})\n",
                run.jobID, formatStamp(run.scheduled), job->LastBackup);
            continue;
        }
        if (options.running != nullptr && options.running->contains(run.jobID)) {
            TOLM_LOG("Catch-up run of job {} skipped: a backup of it is already running\n",
                     run.jobID);
            continue;
        }
        TOLM_LOG("=== CATCH-UP BACKUP EXECUTION ===");
        TOLM_LOG("Catch-up run for job {} (VM: {}): the run at {} was missed\n", run.jobID,
                 job->VMName, formatStamp(run.scheduled));
        ++started;
        Status result;
        try {
            result = backup(run.jobID);
        } catch (const std::exception& e) {
            result = fail(e.what());
        }
        if (result) {
            TOLM_LOG("Catch-up backup completed successfully for Job: {} (VM: {})\n", run.jobID,
                     job->VMName);
        } else {
            TOLM_LOG("ERROR: Catch-up backup failed for Job: {} (VM: {}) - {}\n", run.jobID,
                     job->VMName, result.error());
        }
    }
    TOLM_LOG("Catch-up runs finished: {} of {} started\n", started, runs.size());
    return started;
}

}  // namespace tolm
