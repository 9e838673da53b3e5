// `activeJobs`: the one record of the backups running in this process, JobID
// -> the local time at which each began. The service admits its backups into
// it (refusing a second run of a job), its stop waits on it, catch-up asks it
// whether a job's backup runs, and the job listing and status report read it.
//
// Thread safety: every member takes the record's own lock, so the backup runs
// (one per firing timer task), the service's stop, the job listing and the
// status report may use one instance from any thread. Readers that need
// several entries take a snapshot rather than holding the lock. The lock is
// the innermost of the service's: the program's state lock may be held while
// it is taken (an admission is atomic with the service's state), nothing is
// taken while it is held.
//
// The record lives in one process: a console run sees only the backups it
// runs itself, never those of the service.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "base/thread_annotations.h"
#include "util/time_format.h"

namespace tolm {

class ActiveJobs {
  public:
    ActiveJobs() = default;
    ActiveJobs(const ActiveJobs&) = delete;
    ActiveJobs& operator=(const ActiveJobs&) = delete;

    // Records `jobID` as running since `started`, unless a backup of it is
    // already recorded: false then, and the record is left as it is. One
    // step under the lock, so of two runs of one job only one is admitted.
    [[nodiscard]] bool admit(const std::string& jobID, SystemTime started) TOLM_EXCLUDES(mu_);
    // Removes the entry of `jobID` (nothing happens when there is none) and
    // wakes waitUntilEmpty.
    void remove(const std::string& jobID) TOLM_EXCLUDES(mu_);
    // Waits until no backup is recorded, at the latest until `deadline`.
    // Whether none is.
    bool waitUntilEmpty(std::chrono::steady_clock::time_point deadline) const TOLM_EXCLUDES(mu_);

    bool contains(const std::string& jobID) const TOLM_EXCLUDES(mu_);
    std::optional<SystemTime> startTime(const std::string& jobID) const TOLM_EXCLUDES(mu_);
    // A copy of every entry, ordered by JobID.
    std::map<std::string, SystemTime> snapshot() const TOLM_EXCLUDES(mu_);
    size_t size() const TOLM_EXCLUDES(mu_);
    bool empty() const TOLM_EXCLUDES(mu_);

  private:
    mutable Mutex mu_;  // innermost: nothing else is locked while it is held
    mutable std::condition_variable_any removed_;  // notified at every removal
    std::map<std::string, SystemTime> jobs_ TOLM_GUARDED_BY(mu_);
};

// One admitted run: admits `jobID` into `active` when made, and removes it
// again when destroyed, on every way out (an exception's included) — unless
// the admission was refused, which admitted() tells.
class ActiveRun {
  public:
    ActiveRun(ActiveJobs& active, std::string jobID, SystemTime started)
        : active_(active), jobID_(std::move(jobID)), admitted_(active_.admit(jobID_, started)) {}
    ~ActiveRun() {
        if (admitted_) active_.remove(jobID_);
    }
    ActiveRun(const ActiveRun&) = delete;
    ActiveRun& operator=(const ActiveRun&) = delete;

    bool admitted() const { return admitted_; }

  private:
    ActiveJobs& active_;
    std::string jobID_;
    bool admitted_;
};

// The process-wide record. Created empty on first use and never destroyed,
// so a backup still running when the process ends never meets a destroyed
// record.
ActiveJobs& activeJobs();

}  // namespace tolm
