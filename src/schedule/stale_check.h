// "Backup too old": whether an enabled job's last successful backup is older
// than its schedule allows.
//
// A job is stale when more time than its schedule's interval (1 day for a
// daily job, 7 days for a weekly one, 31 days for a monthly one, the longest
// span between two monthly runs) plus a grace period ("staleAfterHours" in
// the jobs file's config, kDefaultStaleAfterHours when absent) has passed
// since its reference time:
//   - its last successful backup (LastBackup);
//   - for a job never backed up, when it was added ("added", written by
//     -add);
//   - for a job never backed up that has no "added" (added before the time
//     was recorded), the start of the process that checks: the service's
//     start, or a console run's.
// Disabled jobs, and jobs whose schedule is none of the three, are never
// stale.
//
// The service checks at its start and then every hour; StaleAlarm reports a
// job once per stale period (until its reference time changes, i.e. until a
// backup succeeds), not at every check.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/events.h"
#include "store/job.h"
#include "util/time_format.h"

namespace tolm {

// The grace period when "staleAfterHours" is absent.
inline constexpr int kDefaultStaleAfterHours = 12;

// The span the job's schedule allows between two backups; nullopt for a job
// without a daily, weekly or monthly schedule.
std::optional<std::chrono::seconds> scheduleInterval(const Job& job);

// What the check measures a job's age from.
enum class StaleSince { LastBackup, Added, Start };

struct Staleness {
    SystemTime since;  // the reference time
    StaleSince from = StaleSince::LastBackup;
    SystemTime due;  // since + interval + grace: stale from then on
    bool stale = false;
};

// The job's reference time and whether it is stale at `now`; nullopt for a
// job that is not checked (disabled, or no schedule interval). `started`:
// the checking process's start. `graceHours` below 0 counts as 0.
std::optional<Staleness> checkStaleness(const Job& job, SystemTime now, int graceHours,
                                        SystemTime started);

// The message of a stale job, for the log and the event:
//   Backup of VM '<vm>' (JobID: <id>) is too old: last backup <stamp>; a
//   daily job allows 1 day plus 12 hours
std::string staleText(const Job& job, const Staleness& s, int graceHours);

// The reports of stale jobs: each stale job once per stale period, as a
// warning line in the log and event kBackupTooOld. Not thread safe: one
// checker calls it.
class StaleAlarm {
  public:
    explicit StaleAlarm(EventSink* events) : events_(events) {}

    // Checks every job of `jobs` at `now` and reports the ones that became
    // stale since the last call (or whose reference time changed and that
    // are stale again). Returns the number reported.
    int check(const std::vector<Job>& jobs, SystemTime now, int graceHours, SystemTime started);

  private:
    EventSink* events_;
    // JobID -> the reference time of the stale period already reported.
    std::map<std::string, SystemTime> reported_;
};

}  // namespace tolm
