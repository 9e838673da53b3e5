#include "schedule/job_timers.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <optional>
#include <unordered_map>
#include <utility>

#include "schedule/next_run.h"
#include "util/duration_text.h"
#include "util/log.h"

namespace tolm {

struct JobScheduler::Core : std::enable_shared_from_this<Core> {
    Core(JobStore& s, BackupFn backup, TimerQueue& t, Clock c, GateFn gate)
        : store(s), startBackup(std::move(backup)), timers(t), clock(c), mayArm(std::move(gate)) {}

    JobStore& store;
    const BackupFn startBackup;
    TimerQueue& timers;
    const Clock clock;
    const GateFn mayArm;

    Mutex timerMutex;
    std::unordered_map<std::string, TimerQueue::Handle> jobTimers TOLM_GUARDED_BY(timerMutex);

    // Lifetime of the callbacks: once closed, a firing does nothing; the
    // destructor waits until `running` is 0.
    Mutex lifeMu;
    std::condition_variable_any idle;
    bool closed TOLM_GUARDED_BY(lifeMu) = false;
    int running TOLM_GUARDED_BY(lifeMu) = 0;

    SystemTime now() const { return clock ? clock() : std::chrono::system_clock::now(); }
    bool isClosed() {
        MutexLock lock(lifeMu);
        return closed;
    }
    bool armingAllowed() TOLM_REQUIRES(timerMutex) { return !mayArm || mayArm(); }

    void setupJobTimers() TOLM_EXCLUDES(timerMutex);
    bool createJobTimer(const Job& job) TOLM_REQUIRES(timerMutex);
    void executeScheduledBackup(const Job& job) TOLM_EXCLUDES(timerMutex);
    void fired(const Job& jobCopy) TOLM_EXCLUDES(timerMutex);
    int stopAll(const StoppedFn& onStopped, const ClearedFn& onCleared) TOLM_EXCLUDES(timerMutex);
};

void JobScheduler::Core::setupJobTimers() {
    MutexLock lock(timerMutex);
    if (!armingAllowed()) {
        TOLM_LOG("Timer setup skipped: the service is stopping");
        return;
    }
    LogBatch batch;  // several lines per job: written together
    TOLM_LOG("=== TIMER SETUP STARTING ===");
    TOLM_LOG("Timer setup initiated at {}\n", formatStamp(now()));

    const int oldTimerCount = static_cast<int>(jobTimers.size());
    int stopCount = 0;
    for (auto& [jobID, timer] : jobTimers) {
        TOLM_LOG("Stopping existing timer for job {}\n", jobID);
        timer.stop();
        ++stopCount;
    }
    jobTimers.clear();
    if (stopCount > 0) {
        TOLM_LOG("Stopped and removed {} existing timers\n", stopCount);
    } else {
        TOLM_LOG("No existing timers to stop");
    }

    TOLM_LOG("--- Creating new timers ---");
    const std::vector<Job> jobList = store.jobs();
    int enabledCount = 0, disabledCount = 0, createdCount = 0, failedCount = 0;
    for (const Job& job : jobList) {
        if (job.Enabled) {
            TOLM_LOG("Processing enabled job {} (VM: {}, Schedule: {} {})", job.JobID, job.VMName,
                     job.Schedule, job.Time);
            if (createJobTimer(job)) {
                TOLM_LOG("✓ Timer created successfully for job {}", job.JobID);
                ++createdCount;
            } else {
                TOLM_LOG("✗ Failed to create timer for job {}", job.JobID);
                ++failedCount;
            }
            ++enabledCount;
        } else {
            TOLM_LOG("Skipping disabled job {} (VM: {})\n", job.JobID, job.VMName);
            ++disabledCount;
        }
    }
    const int newTimerCount = static_cast<int>(jobTimers.size());

    TOLM_LOG("=== TIMER SETUP COMPLETE ===");
    TOLM_LOG("Timer setup summary:");
    TOLM_LOG("  - Total jobs processed: {}", jobList.size());
    TOLM_LOG("  - Enabled jobs: {}", enabledCount);
    TOLM_LOG("  - Disabled jobs: {}", disabledCount);
    TOLM_LOG("  - Old timers removed: {}", stopCount);
    TOLM_LOG("  - New timers created: {}", createdCount);
    TOLM_LOG("  - Timer creation failures: {}", failedCount);
    TOLM_LOG("  - Active timers: {} -> {} (change: {:+d})", oldTimerCount, newTimerCount,
             newTimerCount - oldTimerCount);
    TOLM_LOG("Timer setup completed at {}\n", formatStamp(now()));
}

bool JobScheduler::Core::createJobTimer(const Job& job) {
    if (!armingAllowed()) return false;
    const std::chrono::nanoseconds duration = calculateNextScheduleDuration(job, now());
    TOLM_LOG("Calculating timer for job {} (VM: {}) - schedule: {}, time: {}, day: {}, date: {}\n",
             job.JobID, job.VMName, job.Schedule, job.Time, job.Day, job.Date);
    if (duration <= std::chrono::nanoseconds(0)) {
        TOLM_LOG("Failed to calculate schedule for job {} (VM: {}) - duration: {}\n", job.JobID,
                 job.VMName, durationText(duration));
        return false;
    }

    std::weak_ptr<Core> weak = weak_from_this();
    TimerQueue::Handle timer = timers.arm(duration, [weak, jobCopy = job] {
        if (auto core = weak.lock()) core->fired(jobCopy);
    });
    TimerQueue::Handle& entry = jobTimers[job.JobID];
    if (entry.pending()) {
        // The job list repeats this JobID: the later job takes the entry.
        TOLM_LOG("Stopping earlier timer for job {}: the same JobID was armed again\n", job.JobID);
        entry.stop();
    }
    entry = timer;

    const SystemTime at = now() + std::chrono::duration_cast<SystemTime::duration>(duration);
    TOLM_LOG("Timer created successfully for job {} (VM: {}) - next run in {} (at {})\n", job.JobID,
             job.VMName, durationText(duration), formatStamp(at));
    return true;
}

void JobScheduler::Core::fired(const Job& jobCopy) {
    {
        MutexLock lock(lifeMu);
        if (closed) return;
        ++running;
    }
    TOLM_LOG("==== TIMER FIRED ==== Timer triggered for job {} (VM: {}) at {}\n", jobCopy.JobID,
             jobCopy.VMName, formatStamp(now()));
    executeScheduledBackup(jobCopy);
    {
        MutexLock lock(lifeMu);
        --running;
    }
    idle.notify_all();
}

void JobScheduler::Core::executeScheduledBackup(const Job& job) {
    TOLM_LOG("=== SCHEDULED BACKUP EXECUTION ===");
    TOLM_LOG("Executing scheduled backup for job {} (VM: {}) at {}\n", job.JobID, job.VMName,
             formatStamp(now()));
    TOLM_LOG("Backup triggered by timer - Schedule: {} {}", job.Schedule, job.Time);

    // A copy taken now: the next timer is computed from it, whatever a reload
    // during the backup does to the list.
    const std::optional<Job> currentJob = store.findJob(job.JobID);
    if (!currentJob) {
        TOLM_LOG("ERROR: Job {} not found in current job list during scheduled backup\n",
                 job.JobID);
        TOLM_LOG("=== SCHEDULED BACKUP FAILED - JOB NOT FOUND ===");
        return;
    }
    if (!currentJob->Enabled) {
        TOLM_LOG("WARNING: Job {} is disabled, skipping scheduled backup\n", job.JobID);
        TOLM_LOG("=== SCHEDULED BACKUP SKIPPED - JOB DISABLED ===");
        return;
    }

    TOLM_LOG("Job validation passed - proceeding with backup execution");
    const auto started = std::chrono::steady_clock::now();
    Status result;
    try {
        result = startBackup(job.JobID);
    } catch (const std::exception& e) {
        // An exception must not end the service from a timer task.
        result = fail(e.what());
    }
    const auto backupDuration = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::steady_clock::now() - started);
    if (!result) {
        TOLM_LOG("ERROR: Scheduled backup failed for Job: {} (VM: {}) - {}\n", job.JobID,
                 job.VMName, result.error());
        TOLM_LOG("Backup duration before failure: {}\n", durationText(backupDuration));
        TOLM_LOG("=== SCHEDULED BACKUP FAILED ===");
    } else {
        TOLM_LOG("Scheduled backup completed successfully for Job: {} (VM: {})\n", job.JobID,
                 job.VMName);
        TOLM_LOG("Total backup execution time: {}\n", durationText(backupDuration));
        TOLM_LOG("=== SCHEDULED BACKUP COMPLETED ===");
    }

    TOLM_LOG("Recreating timer for next scheduled backup of job {}\n", job.JobID);
    bool created = false;
    {
        MutexLock lock(timerMutex);
        if (isClosed()) return;
        if (!armingAllowed()) {
            TOLM_LOG("Timer for job {} not re-armed: the service is stopping\n", job.JobID);
            return;
        }
        auto it = jobTimers.find(job.JobID);
        if (it != jobTimers.end() && it->second.pending()) {
            // A set-up during the backup armed the job from the list as it is
            // now; that timer stays and no second one is armed.
            TOLM_LOG(
                "Job {} already has a timer from a timer setup made during the backup - keeping "
                "it\n",
                job.JobID);
            return;
        }
        created = createJobTimer(*currentJob);
    }
    if (created) {
        TOLM_LOG("Next timer created successfully for job {}\n", job.JobID);
    } else {
        TOLM_LOG("ERROR: Failed to create next timer for job {}\n", job.JobID);
    }
}

int JobScheduler::Core::stopAll(const StoppedFn& onStopped, const ClearedFn& onCleared) {
    MutexLock lock(timerMutex);
    const int total = static_cast<int>(jobTimers.size());
    int stopped = 0;
    for (auto& [jobID, timer] : jobTimers) {
        timer.stop();
        ++stopped;
        if (onStopped) onStopped(jobID, stopped, total);
    }
    jobTimers = {};
    if (onCleared) onCleared(stopped);
    return stopped;
}

JobScheduler::JobScheduler(JobStore& store, BackupFn startBackup, TimerQueue& timers, Clock now,
                           GateFn mayArm)
    : core_(std::make_shared<Core>(store, std::move(startBackup), timers, now, std::move(mayArm))),
      timerMutex_(core_->timerMutex) {}

JobScheduler::~JobScheduler() {
    {
        MutexLock lock(core_->lifeMu);
        core_->closed = true;
    }
    core_->stopAll({}, {});
    MutexLock lock(core_->lifeMu);
    while (core_->running != 0) core_->idle.wait(lock);
}

void JobScheduler::setupJobTimers() {
    core_->setupJobTimers();
}

void JobScheduler::executeScheduledBackup(const Job& job) {
    core_->executeScheduledBackup(job);
}

int JobScheduler::stopAll(const StoppedFn& onStopped, const ClearedFn& onCleared) {
    return core_->stopAll(onStopped, onCleared);
}

std::size_t JobScheduler::timerCount() {
    MutexLock lock(core_->timerMutex);
    return core_->jobTimers.size();
}

std::vector<std::string> JobScheduler::timerJobIDs() {
    MutexLock lock(core_->timerMutex);
    std::vector<std::string> ids;
    for (const auto& [jobID, timer] : core_->jobTimers) ids.push_back(jobID);
    std::sort(ids.begin(), ids.end());
    return ids;
}

bool JobScheduler::hasPendingTimer(const std::string& jobID) {
    MutexLock lock(core_->timerMutex);
    auto it = core_->jobTimers.find(jobID);
    return it != core_->jobTimers.end() && it->second.pending();
}

}  // namespace tolm
