#include "console/job_mode.h"

#include <fmt/format.h>

#include "backup/backup_mode.h"
#include "util/log.h"

namespace tolm {
namespace {

// What the mode means for a running VM, for the console.
std::string_view modeMeaning(BackupMode mode) {
    switch (mode) {
        case BackupMode::Live:
            return "exported from a production checkpoint while it keeps running; when that "
                   "fails, the backup fails and the offline mode is the fallback";
        case BackupMode::Saved:
            return "saved, exported and started again, resuming where it was";
        case BackupMode::Checkpoint:
            return "shut down, checkpointed and started again at once, and the checkpoint is "
                   "exported while it runs; when the checkpoint fails, the backup fails and the "
                   "offline mode is the fallback";
        case BackupMode::Offline:
            break;
    }
    return "shut down, exported and started again";
}

}  // namespace

ChangeOutcome setBackupMode(ConsoleContext& ctx, const std::string& jobID,
                            const std::string& mode) {
    if (refuseUnreadableJobsFile(ctx)) return ChangeOutcome::NotSaved;
    const bool found = ctx.store.update([&](JobsState& s) {
        for (Job& job : s.jobList) {
            if (job.JobID != jobID) continue;
            job.BackupMode = mode;
            return true;
        }
        return false;
    });
    if (!found) {
        TOLM_LOG("ERROR: Job not found with JobID: {}\n", jobID);
        ctx.out << "Job not found with JobID: " << jobID << '\n';
        return ChangeOutcome::Unchanged;
    }
    if (!saveReported(ctx, "ERROR: Failed to save jobs after changing the backup mode: {}\n"))
        return ChangeOutcome::NotSaved;
    const Job job = *ctx.store.findJob(jobID);
    TOLM_LOG("Backup mode of job {} (VM: {}) set to {}\n", jobID, job.VMName, mode);
    ctx.out << fmt::format("Backup mode of job {} (VM: {}) set to {}: a running VM is {}.\n", jobID,
                           job.VMName, mode,
                           modeMeaning(parseBackupMode(mode).value_or(BackupMode::Offline)));
    ctx.out.flush();
    if (ctx.notifyServiceUpdate) ctx.notifyServiceUpdate("Backup mode changed");
    return ChangeOutcome::Saved;
}

bool showJob(ConsoleContext& ctx, const std::string& jobID) {
    const auto found = ctx.store.findJob(jobID);
    if (!found) {
        ctx.out << "Job not found with JobID: " << jobID << '\n';
        ctx.out.flush();
        return false;
    }
    const Job& job = *found;
    std::string schedule = job.Schedule.empty() ? "(none)" : job.Schedule;
    if (!job.Time.empty()) schedule += " at " + job.Time;
    if (!job.Day.empty()) schedule += ", " + job.Day;
    if (!job.Date.empty()) schedule += ", day " + job.Date;
    std::string mode;
    if (Result<BackupMode> m = parseBackupMode(job.BackupMode); m) {
        mode = fmt::format("{}{}: a running VM is {}", backupModeName(*m),
                           job.BackupMode ? "" : " (default)", modeMeaning(*m));
    } else {
        mode = fmt::format(
            "'{}' is not a backup mode: its backups fail until it is set to "
            "offline, live, saved or checkpoint",
            *job.BackupMode);
    }
    ctx.out << fmt::format(
        "JobID:       {}\nVM:          {}\nSchedule:    {}\nEnabled:     {}\nLast backup: "
        "{}\nBackup mode: {}\n",
        job.JobID, job.VMName, schedule, job.Enabled ? "yes" : "no", job.LastBackup, mode);
    ctx.out.flush();
    return true;
}

}  // namespace tolm
