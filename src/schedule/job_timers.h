// The service's job timers: one armed one-shot timer per enabled job, and
// what a timer does when it fires.
//
// `jobTimers` maps a JobID to the handle of that job's timer; `timerMutex`
// (a plain mutex) guards it and nothing else, as Clang's thread-safety
// analysis checks. Every user of the map (the set-up, the re-arm after a
// run, stopAll, the inspection calls) takes it, and no one holds it while a
// backup runs.
//
// At most one live timer per JobID: arming a job whose entry still holds a
// live timer (the job list repeats a JobID) stops that timer and takes the
// entry. The one exception is the re-arm after a scheduled run: when a
// set-up during the run already armed the job again, that timer reflects the
// schedule as it is now (perhaps edited while the backup ran) and is kept,
// and no second timer is armed. So no timer is ever armed without its entry
// in `jobTimers`, and the next set-up or stopAll stops every one.
//
// Timer callbacks run on tasks of their own, so backups of jobs due at the
// same moment run at the same time.
//
// An owner that stops (the service) closes the scheduler through its arming
// gate: the gate is asked under timerMutex before every arming (the set-up,
// the re-arm after a run), so once it says no and stopAll has run, no timer
// is armed again.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/thread_annotations.h"
#include "schedule/timer_queue.h"
#include "store/job.h"
#include "store/job_store.h"
#include "util/time_format.h"

namespace tolm {

class JobScheduler {
    struct Core;

  public:
    // Runs one whole backup of the job with this JobID on the calling thread.
    using BackupFn = std::function<Status(const std::string& jobID)>;
    using StoppedFn = std::function<void(const std::string& jobID, int stopped, int total)>;
    using ClearedFn = std::function<void(int stopped)>;
    // Whether timers may be armed now; asked under timerMutex.
    using GateFn = std::function<bool()>;

    // `store` and `timers` must outlive the scheduler and every backup it
    // started. `now` (default: the system clock) is the wall clock used for
    // the schedule calculation and the times in the log. `mayArm` (default:
    // always) is the arming gate.
    JobScheduler(JobStore& store, BackupFn startBackup, TimerQueue& timers = timerQueue(),
                 Clock now = nullptr, GateFn mayArm = nullptr);
    // Stops every timer and waits for timer callbacks already running (their
    // backups included). Callbacks that fire afterwards do nothing. The
    // service's scheduler lives until the process ends and is never
    // destroyed, so a backup in progress is cut off by the process's end.
    ~JobScheduler();
    JobScheduler(const JobScheduler&) = delete;
    JobScheduler& operator=(const JobScheduler&) = delete;

    // Stops and removes every timer, then arms one per enabled job of the
    // store's current list, logging each step and a summary. Takes
    // timerMutex for its whole length. Never waits for a timer to fire. When
    // the gate is closed it logs so and changes nothing.
    void setupJobTimers();

    // What a fired timer does with the job copy it carries: looks the job up
    // again in the store, runs its backup unless it is missing or disabled,
    // and arms its next timer. Runs on the calling thread.
    void executeScheduledBackup(const Job& job) TOLM_EXCLUDES(timerMutex_);

    // Stops every timer and replaces jobTimers with an empty map, all under
    // timerMutex. `onStopped` runs for each entry (its JobID, the count so
    // far and the total), then `onCleared` with the count, both while the
    // lock is held. Returns the count.
    int stopAll(const StoppedFn& onStopped = {}, const ClearedFn& onCleared = {})
        TOLM_EXCLUDES(timerMutex_);

    // Inspection (each takes timerMutex).
    std::size_t timerCount() TOLM_EXCLUDES(timerMutex_);
    std::vector<std::string> timerJobIDs() TOLM_EXCLUDES(timerMutex_);  // sorted
    // An entry whose timer has not fired.
    bool hasPendingTimer(const std::string& jobID) TOLM_EXCLUDES(timerMutex_);

  private:
    std::shared_ptr<Core> core_;
    // Core's timerMutex, named here so that the analysis checks that the
    // public calls are made without it. Arming a single timer
    // (Core::createJobTimer, under timerMutex) is the core's own business.
    Mutex& timerMutex_;
};

}  // namespace tolm
