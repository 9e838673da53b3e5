// The service's watch on the jobs file: every period it looks at the file,
// and when its bytes changed it reloads the file and re-creates every job
// timer. Edits by the console tool, which runs in another process, reach the
// service only this way; so do the service's own saves after each backup.
//
// A change is told by the digest of the file's bytes (the store's digestOf),
// not by a later modification time alone: a file put back with an older time
// and a second write within one time-stamp tick are changes too. To keep the
// service at rest cheap, each period costs one file-information lookup; the
// file is read only when its modification time or size differ from the last
// look, or when at the last look its time was so recent that a later write
// could have kept it. No file-system change notifications are used.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>

#include "base/error.h"
#include "base/events.h"
#include "schedule/job_timers.h"
#include "store/job_store.h"

namespace tolm {

// The state of one monitor and what it does at its first look and at each
// tick. Used by one thread at a time.
class JobsFileMonitor {
  public:
    // A changed file that cannot be read is written to `events` (may be
    // null) as kJobsFileUnreadable, once per change.
    JobsFileMonitor(JobStore& store, JobScheduler& scheduler, EventSink* events = nullptr)
        : store_(store), scheduler_(scheduler), events_(events) {}

    // Remembers the file's current state, or the zero time when the file
    // cannot be examined (so the first later look that succeeds counts as a
    // change). When the store's last load could not read the file, the
    // first tick compares the file with what that load read instead: a file
    // corrected between that load and this look is still loaded.
    void firstLook();
    // Reloads the file and re-creates the timers when its bytes changed
    // since the last look (when their digest is not known: when its
    // modification time or size changed). A failed reload leaves the jobs
    // and timers as they are and is reported in the log and as an error
    // event naming what is wrong; either way the new state is remembered,
    // so a broken file is reported once per change, and the corrected file
    // is loaded at the tick that sees it.
    void tick();

  private:
    // What a look found.
    struct Look {
        std::filesystem::file_time_type modTime;
        std::uintmax_t size = 0;
        std::optional<FileDigest> digest;  // nullopt: the bytes were not read
        bool recent = false;               // the time was within a tick of the look
    };
    // The file's time and size now, with whether that time is recent.
    Result<Look> examine() const;
    // Adds the digest of the file's bytes to `look`.
    void readDigest(Look& look) const;

    JobStore& store_;
    JobScheduler& scheduler_;
    EventSink* events_;
    // nullopt stands for the zero time, 0001-01-01 00:00:00 UTC.
    std::optional<Look> last_;
    // The digest of the bytes the last load could not read: a tick that
    // finds them again has nothing new to load or report.
    std::optional<FileDigest> unreadable_;
};

// The monitor's task: the first look, then a tick every `period`, measured
// from the start on the steady clock. Returns only when `stop` is requested
// (the service never requests it: the monitor runs for the life of the
// process).
void monitorJobsFile(JobStore& store, JobScheduler& scheduler,
                     std::chrono::nanoseconds period = std::chrono::seconds(30),
                     std::stop_token stop = {}, EventSink* events = nullptr);

}  // namespace tolm
