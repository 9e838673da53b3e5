#include "schedule/metrics_file.h"

#include <fmt/format.h>

#include <climits>
#include <cstdint>
#include <filesystem>

#include "backup/retention.h"
#include "base/text.h"
#include "platform/file.h"
#include "schedule/missed_runs.h"
#include "schedule/next_run.h"
#include "schedule/stale_check.h"
#include "util/log.h"

namespace tolm {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// The length of the valid UTF-8 sequence at `i`, or 0.
size_t sequenceLength(std::string_view s, size_t i) {
    const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = b(i);
    size_t n = 0;
    unsigned lowest = 0;
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
        lowest = 0x80;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        lowest = 0x800;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        lowest = 0x10000;
    } else {
        return 0;
    }
    if (i + n > s.size()) return 0;
    unsigned cp = c & (0x7F >> n);
    for (size_t k = 1; k < n; ++k) {
        if ((b(i + k) & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b(i + k) & 0x3F);
    }
    if (cp < lowest || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return n;
}

std::int64_t unixSeconds(SystemTime t) {
    return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

struct Family {
    const char* name;
    const char* help;
};

constexpr Family kEnabled{"tolm_job_enabled", "Whether the backup job is enabled (1) or not (0)."};
constexpr Family kLastSuccess{"tolm_job_last_success_timestamp_seconds",
                              "Time of the job's last successful backup, in Unix seconds."};
constexpr Family kLastRun{"tolm_job_last_run_timestamp_seconds",
                          "Time of the job's last run, successful or failed, in Unix seconds."};
constexpr Family kLastRunSuccess{"tolm_job_last_run_success",
                                 "Whether the job's last run succeeded (1) or failed (0)."};
constexpr Family kDuration{"tolm_job_last_success_duration_seconds",
                           "Duration of the job's newest complete backup, in seconds."};
constexpr Family kSize{"tolm_job_last_success_size_bytes",
                       "Size of the job's newest complete backup, in bytes."};
constexpr Family kNextRun{"tolm_job_next_run_timestamp_seconds",
                          "Time of the job's next scheduled run, in Unix seconds."};
constexpr Family kStale{"tolm_job_stale",
                        "Whether the job's last successful backup is older than its schedule "
                        "allows (1) or not (0)."};

void header(std::string& out, const Family& f) {
    out += fmt::format("# HELP {} {}\n# TYPE {} gauge\n", f.name, f.help, f.name);
}

// The figures of one job, each nullopt when not known.
struct JobFigures {
    std::string labels;  // job_id="...",vm="..."
    std::int64_t enabled = 0;
    std::optional<std::int64_t> lastSuccess, lastRun, lastRunSuccess, duration, size, nextRun;
    std::int64_t stale = 0;
};

JobFigures figuresOf(const Job& job, const MetricsInput& in) {
    JobFigures f;
    f.labels = fmt::format("job_id=\"{}\",vm=\"{}\"", metricsLabelValue(job.JobID),
                           metricsLabelValue(job.VMName));
    f.enabled = job.Enabled ? 1 : 0;
    // Unix seconds of a stamp; kNever when it does not read.
    constexpr std::int64_t kNever = INT64_MIN;
    const auto unixOf = [](std::string_view stamp) {
        const std::optional<SystemTime> t = parseStamp(stamp);
        return t ? unixSeconds(*t) : kNever;
    };
    const std::int64_t success = unixOf(job.LastBackup);
    const std::int64_t failure = job.LastFailure ? unixOf(*job.LastFailure) : kNever;
    if (success != kNever) f.lastSuccess = success;
    // The later of the two is the last run and its outcome; within one
    // second (the stamps' resolution), the failure, which must not be hidden.
    if (success != kNever && success > failure) {
        f.lastRun = success;
        f.lastRunSuccess = 1;
    } else if (failure != kNever) {
        f.lastRun = failure;
        f.lastRunSuccess = 0;
    }
    if (in.lastBackup) {
        if (std::optional<BackupFigures> b = in.lastBackup(job)) {
            f.duration = b->durationSeconds;
            f.size = b->sizeBytes;
        }
    }
    if (job.Enabled) {
        std::optional<SystemTime> next;
        if (in.nextRun) {
            next = in.nextRun(job, in.now);
        } else if (const auto span = calculateNextScheduleDuration(job, in.now);
                   span > std::chrono::nanoseconds::zero()) {
            next = in.now + std::chrono::duration_cast<SystemTime::duration>(span);
        }
        if (next) f.nextRun = unixSeconds(*next);
    }
    const std::optional<Staleness> s = checkStaleness(job, in.now, in.graceHours, in.started);
    f.stale = s && s->stale ? 1 : 0;
    return f;
}

}  // namespace

std::string metricsLabelValue(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (size_t i = 0; i < value.size();) {
        const char c = value[i];
        if (static_cast<unsigned char>(c) >= 0x80) {
            const size_t n = sequenceLength(value, i);
            if (n == 0) {
                out += kReplacement;
                ++i;
            } else {
                out.append(value.substr(i, n));
                i += n;
            }
            continue;
        }
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '"':
                out += "\\\"";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += kReplacement;
                break;
            default:
                out += c;
        }
        ++i;
    }
    return out;
}

std::string metricsText(const std::vector<Job>& jobs, const MetricsInput& in) {
    std::vector<JobFigures> figures;
    figures.reserve(jobs.size());
    for (const Job& job : jobs) figures.push_back(figuresOf(job, in));

    std::string out;
    out += "# HELP tolm_info Version of the Tolmarin backup agent that wrote this file.\n";
    out += "# TYPE tolm_info gauge\n";
    out += fmt::format("tolm_info{{version=\"{}\"}} 1\n", metricsLabelValue(in.version));

    const auto family = [&](const Family& f, auto value) {
        header(out, f);
        for (const JobFigures& j : figures)
            if (const std::optional<std::int64_t> v = value(j))
                out += fmt::format("{}{{{}}} {}\n", f.name, j.labels, *v);
    };
    using Opt = std::optional<std::int64_t>;
    family(kEnabled, [](const JobFigures& j) -> Opt { return j.enabled; });
    family(kLastSuccess, [](const JobFigures& j) { return j.lastSuccess; });
    family(kLastRun, [](const JobFigures& j) { return j.lastRun; });
    family(kLastRunSuccess, [](const JobFigures& j) { return j.lastRunSuccess; });
    family(kDuration, [](const JobFigures& j) { return j.duration; });
    family(kSize, [](const JobFigures& j) { return j.size; });
    family(kNextRun, [](const JobFigures& j) { return j.nextRun; });
    family(kStale, [](const JobFigures& j) -> Opt { return j.stale; });
    return out;
}

std::optional<BackupFigures> newestBackupFigures(const std::string& backupRoot, const Job& job) {
    if (backupRoot.empty()) return std::nullopt;
    const std::vector<OwnedExport> owned = findOwnedExports(backupRoot, job);
    for (auto it = owned.rbegin(); it != owned.rend(); ++it) {
        const Manifest& m = it->manifest;
        if (!m.complete) continue;
        BackupFigures f;
        f.sizeBytes = m.size;
        if (const std::optional<SystemTime> end = parseStamp(m.completed)) {
            const std::int64_t span = unixSeconds(*end) - m.startedUnix;
            f.durationSeconds = span > 0 ? span : 0;
        }
        return f;
    }
    return std::nullopt;
}

std::string metricsFilePath(const std::string& metricsFile, const std::string& jobsFile) {
    const std::filesystem::path p = u8path(metricsFile);
    if (p.is_absolute() || metricsFile.empty()) return metricsFile;
    return pathString((u8path(jobsFile).parent_path() / p).lexically_normal());
}

Status MetricsWriter::write(const JobStore& store, SystemTime now, SystemTime started) {
    const JobsState state = store.state();
    if (!state.metricsFile || state.metricsFile->empty()) return ok();
    const std::string path = metricsFilePath(*state.metricsFile, store.jobsFile());
    const std::string root = store.backupRoot();

    MutexLock lock(mu_);
    const std::map<std::string, Cached> before = std::move(cache_);
    std::map<std::string, Cached> cache;
    MetricsInput in;
    in.version = version_;
    in.now = now;
    in.started = started;
    in.graceHours = state.staleAfterHours.value_or(kDefaultStaleAfterHours);
    in.lastBackup = [&](const Job& job) -> std::optional<BackupFigures> {
        // The figures change only with a new backup (its LastBackup), a
        // renamed VM or another backup folder.
        const std::string key = job.JobID + '\n' + job.VMName;
        if (auto it = before.find(key); it != before.end() &&
                                        it->second.lastBackup == job.LastBackup &&
                                        it->second.backupRoot == root) {
            return cache.insert_or_assign(key, it->second).first->second.figures;
        }
        Cached c{job.LastBackup, root, newestBackupFigures(root, job)};
        return cache.insert_or_assign(key, std::move(c)).first->second.figures;
    };
    const std::string text = metricsText(state.jobList, in);
    cache_ = std::move(cache);

    if (Status written = platform::writeFileAtomically(path, text); !written) {
        TOLM_LOG("ERROR: Could not write the metrics file {}: {}\n", path, written.error());
        return written;
    }
    return ok();
}

}  // namespace tolm
