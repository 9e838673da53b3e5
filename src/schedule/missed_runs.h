// Runs missed while the service was not running, found when it starts.
//
// A job's run counts as missed when the job is enabled, its most recent
// scheduled time at or before now (previousScheduledRun, the timers' own
// rules) lies after its LastBackup, and no failed run of the job ended at or
// after it (LastFailure): a run that took place and failed was not missed,
// it was reported as failed when it failed, and it is not caught up. A job
// never backed up ("Never", empty or unreadable LastBackup) has nothing to
// compare and is not missed.
//
// The service reports each missed run (log and a warning event). When the
// administrator switched catching up on ("catchUpMissed": true), it also runs
// each missed backup once, one at a time, on a task of its own: the first
// after a short delay (within two minutes of the start), each through the
// same backup function the timers use, and none after the service's stop.
// Just before each run the job is looked at again: one that its own timer or
// a console run backed up (or tried to) meanwhile, or whose backup runs now,
// is skipped.
//
// Thread safety: findMissedRuns and reportMissedRuns keep no state;
// runCatchUp runs on the calling thread and may run beside the timers.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backup/active_jobs.h"
#include "base/cancel.h"
#include "base/error.h"
#include "base/events.h"
#include "store/job.h"
#include "store/job_store.h"
#include "util/time_format.h"

namespace tolm {

struct MissedRun {
    std::string jobID;
    std::string vmName;
    SystemTime scheduled;    // the run that did not happen
    std::string lastBackup;  // the job's LastBackup as stored
    // The job's LastFailure as stored when the run was found missed.
    std::optional<std::string> lastFailure;
};

// The instant of a "YYYY-MM-DD HH:MM:SS" local time stamp; nullopt for any
// other text ("Never" included).
std::optional<SystemTime> parseStamp(std::string_view text);

// The missed run of each enabled job of `jobs`, in list order.
std::vector<MissedRun> findMissedRuns(const std::vector<Job>& jobs, SystemTime now);

// "Backup of VM '<vm>' (JobID: <id>) missed its run at <time>; last backup
// <stamp>".
std::string missedRunText(const MissedRun& run);

// Logs a warning and writes a warning event (kMissedRun) for each run.
// `events` may be null.
void reportMissedRuns(const std::vector<MissedRun>& runs, EventSink* events);

struct CatchUpOptions {
    // The wait before the first catch-up run: time for the host's services
    // to settle after a boot, well within two minutes of the start.
    std::chrono::nanoseconds firstDelay = std::chrono::seconds(60);
    // The record of running backups, asked whether a backup of the job runs
    // now. Null: none is taken to run (the backup function refuses a second
    // run of a job itself).
    const ActiveJobs* running = nullptr;
};

// Runs the backup of each missed run once, in order, one after another, on
// the calling thread: after `firstDelay`, each logged as a catch-up run. A
// job that is no longer in the store's list, is disabled, whose backup
// already runs, or whose LastBackup or LastFailure changed since the run was
// found missed (a run took place meanwhile) is skipped. Returns early, starting nothing more, once
// `cancel` is cancelled. The number of backups started.
int runCatchUp(const std::vector<MissedRun>& runs, JobStore& store,
               const std::function<Status(const std::string& jobID)>& backup,
               const CancelToken& cancel, const CatchUpOptions& options = {});

}  // namespace tolm
