#include "service/jobs_monitor.h"

#include <condition_variable>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "base/error.h"
#include "base/text.h"
#include "platform/file.h"
#include "platform/memory.h"
#include "util/log.h"
#include "util/time_format.h"

namespace tolm {
namespace {

namespace fs = std::filesystem;

// How close to the look a modification time must be for a later write to
// possibly keep it: the coarsest time-stamp granularity of the file systems
// the jobs file lives on (2 seconds on FAT).
constexpr auto kTimestampTick = std::chrono::seconds(2);

// Local time of a modification time; the zero time in UTC.
std::string stampOf(const std::optional<fs::file_time_type>& t) {
    if (!t) return "0001-01-01 00:00:00";
    return formatStamp(
        std::chrono::time_point_cast<SystemTime::duration>(std::chrono::file_clock::to_sys(*t)));
}

}  // namespace

Result<JobsFileMonitor::Look> JobsFileMonitor::examine() const {
    const std::string path = store_.jobsFile();
    std::error_code ec;
    Look look;
    look.modTime = fs::last_write_time(u8path(path), ec);
    if (ec) return failf("{}: {}", path, ec.message());
    look.size = fs::file_size(u8path(path), ec);
    if (ec) return failf("{}: {}", path, ec.message());
    look.recent = fs::file_time_type::clock::now() - look.modTime < kTimestampTick;
    return look;
}

void JobsFileMonitor::readDigest(Look& look) const {
    if (auto bytes = platform::readWholeFile(store_.jobsFile())) look.digest = digestOf(*bytes);
}

void JobsFileMonitor::firstLook() {
    const std::string jobsFile = store_.jobsFile();
    auto look = examine();
    if (!look) {
        TOLM_LOG("Warning: Could not get initial file stats for {}: {}\n", jobsFile, look.error());
        last_.reset();
        return;
    }
    if (look->recent) readDigest(*look);
    last_ = *look;
    unreadable_ = store_.unreadableDigest();
    if (unreadable_) last_.reset();  // the first tick compares the bytes
    TOLM_LOG("=== FILE MONITORING STARTED ===");
    TOLM_LOG("Initial jobs.cfg modification time: {}\n", stampOf(look->modTime));
    TOLM_LOG("File monitoring active - checking every 30 seconds for changes");
}

void JobsFileMonitor::tick() {
    auto look = examine();
    if (!look) {
        TOLM_LOG("Warning: Could not check file stats during monitoring: {}\n", look.error());
        return;
    }
    bool changed = true;
    const bool statChanged = !last_ || look->modTime != last_->modTime || look->size != last_->size;
    if (!statChanged && !last_->recent) return;
    readDigest(*look);
    if (last_ && last_->digest && look->digest)
        changed = *look->digest != *last_->digest;
    else
        changed = statChanged;
    if (!changed || (unreadable_ && look->digest == unreadable_)) {
        last_ = *look;
        return;
    }

    TOLM_LOG("=== JOBS.CFG FILE CHANGE DETECTED ===");
    TOLM_LOG("File change detected - Last: {}, Current: {}\n",
             stampOf(last_ ? std::optional(last_->modTime) : std::nullopt), stampOf(look->modTime));
    auto counts = [this] {
        return store_.withJobs([](const std::vector<Job>& jobs) {
            return std::pair(static_cast<int>(jobs.size()), countEnabledJobs(jobs));
        });
    };
    const auto [oldCount, oldEnabledCount] = counts();

    auto loaded = store_.loadJobs();
    unreadable_ = store_.unreadableDigest();
    if (!loaded) {
        TOLM_LOG("ERROR: Failed to reload jobs after file change: {}\n", loaded.error());
        TOLM_LOG("The service keeps its {} job(s) until the jobs file is corrected\n", oldCount);
        if (events_ != nullptr)
            events_->report(
                EventType::Error, event_id::kJobsFileUnreadable,
                fmt::format("The Tolmarin service could not read its changed jobs file: {}. It "
                            "keeps the {} job(s) it had until the file is corrected.",
                            loaded.error(), oldCount));
    } else {
        const auto [newCount, newEnabledCount] = counts();
        TOLM_LOG("Jobs reloaded successfully:");
        TOLM_LOG("  - Total jobs: {} -> {} (change: {:+d})", oldCount, newCount,
                 newCount - oldCount);
        TOLM_LOG("  - Enabled jobs: {} -> {} (change: {:+d})", oldEnabledCount, newEnabledCount,
                 newEnabledCount - oldEnabledCount);
        TOLM_LOG("Recreating timers after job configuration change...");
        scheduler_.setupJobTimers();
        platform::releaseFreeMemory();  // the file's text and the set-up's copies
        TOLM_LOG("=== TIMER RECREATION COMPLETE ===");
    }
    last_ = *look;
}

void monitorJobsFile(JobStore& store, JobScheduler& scheduler, std::chrono::nanoseconds period,
                     std::stop_token stop, EventSink* events) {
    JobsFileMonitor monitor(store, scheduler, events);
    monitor.firstLook();

    std::mutex mu;
    std::condition_variable_any wake;  // only a stop request wakes it early
    auto next = std::chrono::steady_clock::now() + period;
    std::unique_lock lock(mu);
    for (;;) {
        wake.wait_until(lock, stop, next, [] { return false; });
        if (stop.stop_requested()) return;
        lock.unlock();
        monitor.tick();
        lock.lock();
        // Ticks missed while a reload took long are dropped, not bunched.
        const auto now = std::chrono::steady_clock::now();
        next += period;
        while (next <= now) next += period;
    }
}

}  // namespace tolm
