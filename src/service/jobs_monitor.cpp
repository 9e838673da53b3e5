#include "service/jobs_monitor.h"

#include <condition_variable>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>

#include "base/error.h"
#include "base/text.h"
#include "platform/memory.h"
#include "util/log.h"
#include "util/time_format.h"

namespace tolm {
namespace {

namespace fs = std::filesystem;

Result<fs::file_time_type> modificationTime(const std::string& path) {
    std::error_code ec;
    const fs::file_time_type t = fs::last_write_time(u8path(path), ec);
    if (ec) return failf("{}: {}", path, ec.message());
    return t;
}

// Local time of a modification time; the zero time in UTC.
std::string stampOf(const std::optional<fs::file_time_type>& t) {
    if (!t) return "0001-01-01 00:00:00";
    return formatStamp(
        std::chrono::time_point_cast<SystemTime::duration>(std::chrono::file_clock::to_sys(*t)));
}

}  // namespace

void JobsFileMonitor::firstLook() {
    const std::string jobsFile = store_.jobsFile();
    auto t = modificationTime(jobsFile);
    if (!t) {
        TOLM_LOG("Warning: Could not get initial file stats for {}: {}\n", jobsFile, t.error());
        lastModTime_.reset();
        return;
    }
    lastModTime_ = *t;
    TOLM_LOG("=== FILE MONITORING STARTED ===");
    TOLM_LOG("Initial jobs.cfg modification time: {}\n", stampOf(lastModTime_));
    TOLM_LOG("File monitoring active - checking every 30 seconds for changes");
}

void JobsFileMonitor::tick() {
    auto t = modificationTime(store_.jobsFile());
    if (!t) {
        TOLM_LOG("Warning: Could not check file stats during monitoring: {}\n", t.error());
        return;
    }
    if (lastModTime_ && *t <= *lastModTime_) return;

    TOLM_LOG("=== JOBS.CFG FILE CHANGE DETECTED ===");
    TOLM_LOG("File change detected - Last: {}, Current: {}\n", stampOf(lastModTime_), stampOf(*t));
    auto counts = [this] {
        return store_.withJobs([](const std::vector<Job>& jobs) {
            return std::pair(static_cast<int>(jobs.size()), countEnabledJobs(jobs));
        });
    };
    const auto [oldCount, oldEnabledCount] = counts();

    if (auto loaded = store_.loadJobs(); !loaded) {
        TOLM_LOG("ERROR: Failed to reload jobs after file change: {}\n", loaded.error());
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
    lastModTime_ = *t;
}

void monitorJobsFile(JobStore& store, JobScheduler& scheduler, std::chrono::nanoseconds period,
                     std::stop_token stop) {
    JobsFileMonitor monitor(store, scheduler);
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
