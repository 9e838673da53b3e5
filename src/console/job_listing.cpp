#include "console/job_listing.h"

#include <fmt/format.h>

#include <chrono>
#include <string>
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

std::string statusWord(const Job& job, const std::map<std::string, SystemTime>& active,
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

}  // namespace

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
        std::string dayDate = !job.Day.empty()    ? job.Day
                              : !job.Date.empty() ? "Day " + job.Date
                                                  : "-";
        std::string last = job.LastBackup.empty() ? "Never" : shortenCell(job.LastBackup, 19);
        out << row(job.JobID, shortenCell(job.VMName, 20), orDash(job.Schedule), orDash(job.Time),
                   dayDate, last, job.Enabled ? "Yes" : "No",
                   shortenCell(statusWord(job, active, now), 25));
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
