#include "console/keep_setting.h"

#include <limits>
#include <optional>

#include <fmt/format.h>

#include "base/text.h"
#include "util/log.h"

namespace tolm {

ChangeOutcome setKeepBackups(ConsoleContext& ctx, const std::string& count,
                             const std::string& jobID) {
    const std::optional<int64_t> n = parseInt64(count);
    if (!n || *n < 0 || *n > std::numeric_limits<int>::max()) {
        TOLM_LOG("ERROR: Invalid number of backups to keep: {}\n", count);
        ctx.out << fmt::format("Invalid number of backups to keep: {} (a whole number from 0)\n",
                               count);
        return ChangeOutcome::NotSaved;
    }
    const int keep = static_cast<int>(*n);
    if (refuseUnreadableJobsFile(ctx)) return ChangeOutcome::NotSaved;

    std::string what;
    if (jobID.empty()) {
        ctx.store.update([&](JobsState& s) { s.keepBackups = keep; });
        what = "all jobs";
    } else {
        std::optional<Job> job = ctx.store.findJob(jobID);
        if (!job) {
            TOLM_LOG("ERROR: Job not found with JobID: {}\n", jobID);
            ctx.out << "Job not found with JobID: " << jobID << '\n';
            return ChangeOutcome::NotSaved;
        }
        job->KeepBackups = keep;
        ctx.store.replaceJob(*job);
        what = fmt::format("VM: {} (JobID: {})", job->VMName, job->JobID);
    }
    if (!saveReported(ctx, "ERROR: Failed to save jobs after setting the backups to keep: {}\n"))
        return ChangeOutcome::NotSaved;
    const std::string text = fmt::format("Backups to keep for {} set to: {}{}", what, keep,
                                         keep == 0 ? " (keep all)" : "");
    TOLM_LOG("{}\n", text);
    ctx.out << text << '\n';
    ctx.out.flush();
    return ChangeOutcome::Saved;
}

}  // namespace tolm
