// The metrics file for monitoring ("metricsFile" in the jobs file's config):
// the jobs' figures in the Prometheus text exposition format (version
// 0.0.4), for the textfile collectors of the Windows and node exporters.
//
// Every metric is a gauge with the prefix "tolm_"; times are Unix seconds,
// sizes bytes. One info metric for the agent, tolm_info{version="..."} 1,
// and per job, labelled job_id and vm:
//   tolm_job_enabled                          1 or 0
//   tolm_job_last_success_timestamp_seconds   the last successful backup
//   tolm_job_last_run_timestamp_seconds       the last run, successful or failed
//   tolm_job_last_run_success                 1 when that run succeeded, 0 when it failed
//   tolm_job_last_success_duration_seconds    duration of the newest complete backup
//   tolm_job_last_success_size_bytes          size of the newest complete backup
//   tolm_job_next_run_timestamp_seconds       the next scheduled run (enabled jobs)
//   tolm_job_stale                            1 when the job's backup is too old
// A figure that is not known (a job never run, no complete backup, a
// disabled job's next run) has no sample. The last run and its outcome come
// from the job's "last_backup" and "last_failure"; duration and size from
// the manifest of the job's newest complete backup.
//
// The text is UTF-8 without a byte order mark, with LF line ends and a final
// line end. Label values are escaped as the format says (backslash, double
// quote, line feed); a carriage return, which the format leaves as it is
// but the collectors' readers take for a line end, and bytes that are not
// valid UTF-8 are written as U+FFFD.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "store/job.h"
#include "store/job_store.h"
#include "util/time_format.h"

namespace tolm {

// The duration and size of a job's newest complete backup.
struct BackupFigures {
    std::int64_t sizeBytes = 0;
    std::int64_t durationSeconds = 0;
    bool operator==(const BackupFigures&) const = default;
};

struct MetricsInput {
    std::string version;  // the agent's
    SystemTime now;
    SystemTime started;  // the writing process's start (see schedule/stale_check.h)
    int graceHours = 0;  // staleAfterHours
    // The figures of a job's newest complete backup, if any. Empty: none.
    std::function<std::optional<BackupFigures>(const Job&)> lastBackup;
    // The job's next run at `now`, if any. Empty: calculateNextScheduleDuration.
    std::function<std::optional<SystemTime>(const Job&, SystemTime)> nextRun;
};

// A label value as the format writes it between its quotes.
std::string metricsLabelValue(std::string_view value);

// The whole text of the metrics file for `jobs`.
std::string metricsText(const std::vector<Job>& jobs, const MetricsInput& in);

// The figures of the newest complete backup of `job` below `backupRoot`,
// from its manifest: its size, and the span from its start to its end.
std::optional<BackupFigures> newestBackupFigures(const std::string& backupRoot, const Job& job);

// The metrics file's full path for the jobs file `jobsFile`: `metricsFile`,
// with a relative one taken against the jobs file's folder.
std::string metricsFilePath(const std::string& metricsFile, const std::string& jobsFile);

// Writes the metrics file that the store's config names, when it names one:
// replaced whole (a temporary file beside it, renamed over it; on Windows
// with write-through), so a reader never sees half a file. A failure is
// logged and returned; it never fails anything else. Keeps the figures of
// each job's newest backup from one write to the next while the job's
// LastBackup stays the same, so a write reads only the manifests of jobs
// backed up since. Thread safe.
class MetricsWriter {
  public:
    explicit MetricsWriter(std::string version) : version_(std::move(version)) {}

    // `started`: the writing process's start (see schedule/stale_check.h).
    Status write(const JobStore& store, SystemTime now, SystemTime started);

  private:
    struct Cached {
        std::string lastBackup;
        std::string backupRoot;
        std::optional<BackupFigures> figures;
    };
    const std::string version_;
    Mutex mu_;
    std::map<std::string, Cached> cache_ TOLM_GUARDED_BY(mu_);  // by JobID
};

}  // namespace tolm
