#include "schedule/stale_check.h"

#include <fmt/format.h>

#include "schedule/missed_runs.h"
#include "util/log.h"

namespace tolm {

namespace {

using std::chrono::hours;

const char* intervalText(const Job& job) {
    if (job.Schedule == "daily") return "1 day";
    if (job.Schedule == "weekly") return "7 days";
    return "31 days";
}

}  // namespace

std::optional<std::chrono::seconds> scheduleInterval(const Job& job) {
    if (job.Schedule == "daily") return hours(24);
    if (job.Schedule == "weekly") return hours(24 * 7);
    if (job.Schedule == "monthly") return hours(24 * 31);
    return std::nullopt;
}

std::optional<Staleness> checkStaleness(const Job& job, SystemTime now, int graceHours,
                                        SystemTime started) {
    if (!job.Enabled) return std::nullopt;
    const std::optional<std::chrono::seconds> interval = scheduleInterval(job);
    if (!interval) return std::nullopt;
    Staleness s;
    if (std::optional<SystemTime> last = parseStamp(job.LastBackup)) {
        s.since = *last;
        s.from = StaleSince::LastBackup;
    } else if (std::optional<SystemTime> added =
                   job.Added ? parseStamp(*job.Added) : std::nullopt) {
        s.since = *added;
        s.from = StaleSince::Added;
    } else {
        s.since = started;
        s.from = StaleSince::Start;
    }
    s.due = s.since + *interval + hours(graceHours > 0 ? graceHours : 0);
    s.stale = now > s.due;
    return s;
}

std::string staleText(const Job& job, const Staleness& s, int graceHours) {
    std::string since;
    switch (s.from) {
        case StaleSince::LastBackup:
            since = fmt::format("last backup {}", job.LastBackup);
            break;
        case StaleSince::Added:
            since = fmt::format("no backup since the job was added at {}", formatStamp(s.since));
            break;
        case StaleSince::Start:
            since = fmt::format("no backup since the service started at {}", formatStamp(s.since));
            break;
    }
    if (graceHours < 0) graceHours = 0;
    return fmt::format(
        "Backup of VM '{}' (JobID: {}) is too old: {}; a {} job allows {} plus {} {}", job.VMName,
        job.JobID, since, job.Schedule, intervalText(job), graceHours,
        graceHours == 1 ? "hour" : "hours");
}

int StaleAlarm::check(const std::vector<Job>& jobs, SystemTime now, int graceHours,
                      SystemTime started) {
    int reported = 0;
    std::map<std::string, SystemTime> still;
    for (const Job& job : jobs) {
        const std::optional<Staleness> s = checkStaleness(job, now, graceHours, started);
        if (!s || !s->stale) continue;
        // Two jobs under one JobID (a hand edit) share one entry: the first.
        if (still.count(job.JobID) != 0) continue;
        still.emplace(job.JobID, s->since);
        if (auto it = reported_.find(job.JobID); it != reported_.end() && it->second == s->since)
            continue;
        const std::string text = staleText(job, *s, graceHours);
        TOLM_LOG("WARNING: {}\n", text);
        if (events_ != nullptr) events_->report(EventType::Warning, event_id::kBackupTooOld, text);
        ++reported;
    }
    // A job no longer stale (backed up, disabled, removed) starts a new
    // period when it becomes stale again.
    reported_ = std::move(still);
    return reported;
}

}  // namespace tolm
