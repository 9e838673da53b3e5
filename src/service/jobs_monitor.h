// The service's watch on the jobs file: every period it looks at the file's
// modification time, and when that has moved on it reloads the file and
// re-creates every job timer. Edits by the console tool, which runs in
// another process, reach the service only this way; so do the service's own
// saves after each backup.
//
// One file-information lookup per period; the file is read only when its
// time moved on. No file-system change notifications are used.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <stop_token>

#include "schedule/job_timers.h"
#include "store/job_store.h"

namespace tolm {

// The state of one monitor and what it does at its first look and at each
// tick. Used by one thread at a time.
class JobsFileMonitor {
  public:
    JobsFileMonitor(JobStore& store, JobScheduler& scheduler)
        : store_(store), scheduler_(scheduler) {}

    // Remembers the file's current modification time, or the zero time when
    // the file cannot be examined (so the first later look that succeeds
    // counts as a change).
    void firstLook();
    // Reloads the file and re-creates the timers when its modification time
    // is strictly later than the one remembered. A failed reload leaves the
    // timers as they are; either way the new time is remembered, so a broken
    // file is reported once per change.
    void tick();

  private:
    JobStore& store_;
    JobScheduler& scheduler_;
    // nullopt stands for the zero time, 0001-01-01 00:00:00 UTC.
    std::optional<std::filesystem::file_time_type> lastModTime_;
};

// The monitor's task: the first look, then a tick every `period`, measured
// from the start on the steady clock. Returns only when `stop` is requested
// (the service never requests it: the monitor runs for the life of the
// process).
void monitorJobsFile(JobStore& store, JobScheduler& scheduler,
                     std::chrono::nanoseconds period = std::chrono::seconds(30),
                     std::stop_token stop = {});

}  // namespace tolm
