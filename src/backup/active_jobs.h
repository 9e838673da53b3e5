// `activeJobs`: the backups running in this process, JobID -> the local time
// at which each began.
//
// Thread safety: every member takes the map's own lock, so the backup runs
// (one per firing timer task), the job listing and the status report may use
// one instance from any thread. Readers that need several entries take a
// snapshot rather than holding the lock.
//
// The map lives in one process: a console run sees only the backups it runs
// itself, never those of the service.
#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "base/thread_annotations.h"
#include "util/time_format.h"

namespace tolm {

class ActiveJobs {
  public:
    ActiveJobs() = default;
    ActiveJobs(const ActiveJobs&) = delete;
    ActiveJobs& operator=(const ActiveJobs&) = delete;

    // Sets the entry of `jobID` to `started`, replacing any earlier one.
    void add(const std::string& jobID, SystemTime started);
    // Removes the entry of `jobID`; nothing happens when there is none.
    void remove(const std::string& jobID);

    bool contains(const std::string& jobID) const;
    std::optional<SystemTime> startTime(const std::string& jobID) const;
    // A copy of every entry, ordered by JobID.
    std::map<std::string, SystemTime> snapshot() const;
    size_t size() const;
    bool empty() const;

  private:
    mutable Mutex mu_;  // taken alone: nothing else is locked while it is held
    std::map<std::string, SystemTime> jobs_ TOLM_GUARDED_BY(mu_);
};

// The process-wide map. Created empty on first use and never destroyed, so a
// backup still running when the process ends never meets a destroyed map.
ActiveJobs& activeJobs();

}  // namespace tolm
