#include "console/job_listing.h"

#include <fmt/format.h>

#include <chrono>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/file.h"
#include "store/jobs_file.h"
#include "util/log.h"

namespace tolm {
namespace {

const std::string kSeparator(121, '=');

bool isContinuationByte(unsigned char c) {
    return (c & 0xC0) == 0x80;
}

size_t characterCount(std::string_view s) {
    size_t n = 0;
    for (unsigned char c : s) n += isContinuationByte(c) ? 0 : 1;
    return n;
}

std::string row(const std::string& id, const std::string& vm, const std::string& schedule,
                const std::string& time, const std::string& dayDate, const std::string& last,
                const std::string& enabled, const std::string& status) {
    return fmt::format("| {} | {} | {} | {} | {} | {} | {} | {} |\n", padCell(id, 5),
                       padCell(vm, 20), padCell(schedule, 8), padCell(time, 5), padCell(dayDate, 8),
                       padCell(last, 19), padCell(enabled, 7), padCell(status, 25));
}

std::string orDash(const std::string& s) {
    return s.empty() ? "-" : s;
}

}  // namespace

std::string jobStatusWord(const Job& job, const std::map<std::string, SystemTime>& active,
                          SystemTime now) {
    if (!job.Enabled) return "Inactive";
    if (auto it = active.find(job.JobID); it != active.end()) {
        auto secs = std::chrono::duration_cast<std::chrono::seconds>(now - it->second).count();
        if (secs < 0) secs = 0;
        return fmt::format("Active ({:02}:{:02}:{:02})", secs / 3600, (secs / 60) % 60, secs % 60);
    }
    if (job.LastBackup.empty() || job.LastBackup == "Never") return "Scheduled";
    return "Completed";
}

std::string dayDateCell(const Job& job) {
    return !job.Day.empty() ? job.Day : !job.Date.empty() ? "Day " + job.Date : "-";
}

std::string lastBackupCell(const Job& job) {
    return job.LastBackup.empty() ? "Never" : job.LastBackup;
}

std::string shortenCell(std::string_view text, size_t maxBytes) {
    if (text.size() <= maxBytes) return std::string(text);
    size_t cut = maxBytes >= 3 ? maxBytes - 3 : 0;
    // Back to the start of the character that the cut would split.
    while (cut > 0 && isContinuationByte(static_cast<unsigned char>(text[cut]))) --cut;
    return std::string(text.substr(0, cut)) + "...";
}

std::string padCell(std::string_view text, size_t width) {
    std::string out(text);
    size_t n = characterCount(text);
    if (n < width) out.append(width - n, ' ');
    return out;
}

namespace {

// Steps from the log line of a successful reading on: the table of `jobs`,
// read from the file in the legacy form when `legacy`.
void printListing(ConsoleContext& ctx, const std::vector<Job>& jobs, bool legacy) {
    std::ostream& out = ctx.out;
    if (!legacy) {
        TOLM_LOG("Jobs loaded successfully for listing - {} jobs found\n", jobs.size());
    } else {
        TOLM_LOGP("Attempting to load jobs in legacy format for listing...");
        TOLM_LOG(
            "Jobs loaded successfully from jobs.cfg (legacy format) for listing - {} jobs found\n",
            jobs.size());
    }

    if (jobs.empty()) {
        out << "No backup jobs configured.\n";
        return;
    }

    auto active = ctx.activeJobs.snapshot();
    SystemTime now = ctx.now();

    out << "Backup Jobs:\n" << kSeparator << '\n';
    out << row("JobID", "VM Name", "Schedule", "Time", "Day/Date", "Last Backup", "Enabled",
               "Status");
    out << kSeparator << '\n';
    for (const Job& job : jobs) {
        out << row(job.JobID, shortenCell(job.VMName, 20), orDash(job.Schedule), orDash(job.Time),
                   dayDateCell(job), shortenCell(lastBackupCell(job), 19),
                   job.Enabled ? "Yes" : "No", shortenCell(jobStatusWord(job, active, now), 25));
    }
    out << kSeparator << '\n';
    out << fmt::format("Total jobs: {} | Enabled: {} | Active: {}\n", jobs.size(),
                       countEnabledJobs(jobs), active.size());
    out.flush();
}

}  // namespace

void listBackups(ConsoleContext& ctx) {
    auto bytes = platform::readWholeFile(ctx.store.jobsFile());
    if (!bytes) {
        TOLM_LOG("Error reading jobs file: {}\n", bytes.error());
        ctx.out << "Failed to load backup jobs. Please check the jobs.cfg file.\n";
        return;
    }
    auto content = decodeJobsFile(*bytes);
    if (!content) {
        TOLM_LOGP("Attempting to load jobs in legacy format for listing...");
        // What is wrong, and where: the file, the job, the key and its value.
        const std::string why = jobsFileErrorText(ctx.store.jobsFile(), content.error().message);
        TOLM_LOG("Error parsing jobs file in both formats: {}\n", why);
        ctx.out << "Failed to parse backup jobs. Please check the jobs.cfg file format.\n"
                << why << '\n';
        return;
    }
    *bytes = std::string();
    if (!content->config.Jobs) content->config.Jobs.emplace();
    printListing(ctx, *content->config.Jobs, content->legacy);
}

void listLoadedBackups(ConsoleContext& ctx) {
    if (ctx.store.loadState() != LoadState::Loaded) {
        listBackups(ctx);
        return;
    }
    const bool legacy = ctx.store.lastLoadLegacy();
    ctx.store.withJobs([&](const std::vector<Job>& jobs) { printListing(ctx, jobs, legacy); });
}

}  // namespace tolm

namespace tolm {

namespace {

// Whether `s` has the form "YYYY-MM-DD HH:MM:SS", which sorts as the time
// it names.
bool isStampText(std::string_view s) {
    if (s.size() != 19) return false;
    for (size_t i = 0; i < s.size(); ++i) {
        const char want = i == 4 || i == 7 ? '-' : i == 10 ? ' ' : i == 13 || i == 16 ? ':' : '0';
        if (want == '0' ? (s[i] < '0' || s[i] > '9') : s[i] != want) return false;
    }
    return true;
}

// Appends `"key": value` of a text, or null, after `sep`.
void appendText(std::string& out, const char* sep, const char* key, std::string_view value) {
    out += sep;
    out += key;
    appendJsonText(out, value);
}
void appendTextOrNull(std::string& out, const char* sep, const char* key,
                      const std::optional<std::string>& value) {
    if (value) {
        appendText(out, sep, key, *value);
    } else {
        out += sep;
        out += key;
        out += "null";
    }
}

// The JSON object of one job, on one line.
void appendJobJson(std::string& out, const Job& job, const std::string& status,
                   const std::optional<std::string>& next, std::optional<int> keepDefault) {
    const std::optional<std::string> outcome = lastRunOutcome(job);
    std::optional<std::string> lastRun;
    if (outcome) lastRun = *outcome == "success" ? job.LastBackup : *job.LastFailure;
    appendText(out, "{", "\"job_id\": ", job.JobID);
    appendText(out, ", ", "\"vm_name\": ", job.VMName);
    appendText(out, ", ", "\"schedule\": ", job.Schedule);
    appendText(out, ", ", "\"time\": ", job.Time);
    appendText(out, ", ", "\"day\": ", job.Day);
    appendText(out, ", ", "\"date\": ", job.Date);
    appendText(out, ", ", "\"day_date\": ", dayDateCell(job));
    out += job.Enabled ? ", \"enabled\": true" : ", \"enabled\": false";
    appendText(out, ", ", "\"status\": ", status);
    appendText(out, ", ", "\"last_backup\": ", lastBackupCell(job));
    appendTextOrNull(out, ", ", "\"last_failure\": ", job.LastFailure);
    appendTextOrNull(out, ", ", "\"last_run\": ", lastRun);
    appendTextOrNull(out, ", ", "\"last_outcome\": ", outcome);
    appendTextOrNull(out, ", ", "\"next_run\": ", next);
    appendText(out, ", ", "\"backup_mode\": ", job.BackupMode.value_or("offline"));
    // Complete backups kept: the job's own count, else config's; 0 keeps all.
    out += ", \"keep_backups\": ";
    out += std::to_string(job.KeepBackups ? *job.KeepBackups : keepDefault.value_or(0));
    out += '}';
}

}  // namespace

std::optional<std::string> lastRunOutcome(const Job& job) {
    const bool success = isStampText(job.LastBackup);
    const bool failure = job.LastFailure && isStampText(*job.LastFailure);
    // Within one second (the stamps' resolution), the failure: it must not
    // be hidden.
    if (success && (!failure || job.LastBackup > *job.LastFailure)) return "success";
    if (failure) return "failure";
    return std::nullopt;
}

bool listLoadedBackupsJson(ConsoleContext& ctx, const NextRunFunction& nextRun) {
    const auto active = ctx.activeJobs.snapshot();
    const SystemTime now = ctx.now();
    // The next run depends on the schedule fields alone, which many jobs
    // share: each is worked out (a few calendar conversions) once.
    std::unordered_map<std::string, std::optional<std::string>> nextBySchedule;
    auto nextOf = [&](const Job& job) -> std::optional<std::string> {
        if (!job.Enabled || !nextRun) return std::nullopt;
        std::string key = job.Schedule;
        for (const std::string* field : {&job.Time, &job.Day, &job.Date}) {
            key += '\0';
            key += *field;
        }
        auto [it, added] = nextBySchedule.try_emplace(std::move(key));
        if (added)
            if (const std::optional<SystemTime> at = nextRun(job, now))
                it->second = formatStamp(*at);
        return it->second;
    };
    // Written as it is made, a few dozen KiB at a time.
    auto print = [&](const std::vector<Job>& jobs, std::optional<int> keepDefault) {
        std::string out = "{\"jobs\": [";
        for (size_t i = 0; i < jobs.size(); ++i) {
            const Job& job = jobs[i];
            const std::optional<std::string> next = nextOf(job);
            out += i == 0 ? "\n  " : ",\n  ";
            appendJobJson(out, job, jobStatusWord(job, active, now), next, keepDefault);
            if (out.size() >= 64 * 1024) {
                ctx.out << out;
                out.clear();
            }
        }
        out += jobs.empty() ? "],\n" : "\n],\n";
        out += fmt::format("\"total\": {}, \"enabled\": {}, \"active\": {}}}\n", jobs.size(),
                           countEnabledJobs(jobs), active.size());
        ctx.out << out;
        ctx.out.flush();
        TOLM_LOG("Jobs listed as JSON - {} jobs\n", jobs.size());
    };
    switch (ctx.store.loadState()) {
        case LoadState::Loaded:
            ctx.store.withState([&](const JobsState& s) { print(s.jobList, s.keepBackups); });
            return true;
        case LoadState::Missing:
            print({}, std::nullopt);  // no jobs yet
            return true;
        default:
            break;
    }
    // Read again for the reason, as -lb does.
    std::string why;
    if (auto bytes = platform::readWholeFile(ctx.store.jobsFile()); !bytes) {
        why = bytes.error().message;
    } else if (auto content = decodeJobsFile(*bytes); !content) {
        why = content.error().message;
    } else {
        // Readable now: another process replaced it meanwhile.
        if (!content->config.Jobs) content->config.Jobs.emplace();
        print(*content->config.Jobs, content->config.config.KeepBackups);
        return true;
    }
    const std::string text = jobsFileErrorText(ctx.store.jobsFile(), why);
    TOLM_LOG("Error reading jobs file for the JSON listing: {}\n", text);
    std::string out = "{\"error\": ";
    appendJsonText(out, text);
    ctx.out << out << "}\n";
    ctx.out.flush();
    return false;
}

}  // namespace tolm
