#include "console/job_commands.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <system_error>

#include "backup/export_name.h"
#include "backup/retention.h"
#include "base/text.h"
#include "console/answers.h"
#include "console/schedule_prompt.h"
#include "platform/folder_tree.h"
#include "util/log.h"
#include "util/time_format.h"

namespace tolm {
namespace {

namespace fs = std::filesystem;

// The other VMs of the job list whose backup folders carry the same name as
// those of `job`'s VM ("VM: Web01 (JobID: 2), ..."), because their names clean
// to the same folder name (Web01 and Web:01). Jobs for exactly the same VM
// name do not count: their folders are that VM's. Empty when there is none.
std::string otherVMsSharingFolders(const std::vector<Job>& jobs, const Job& job) {
    const std::string part = cleanFolderName(job.VMName);
    std::string out;
    bool selfSeen = false;  // the job itself: the first one with its JobID
    for (const Job& other : jobs) {
        if (!selfSeen && other.JobID == job.JobID) {
            selfSeen = true;
            continue;
        }
        if (other.VMName == job.VMName) continue;
        if (cleanFolderName(other.VMName) != part) continue;
        if (!out.empty()) out += ", ";
        out += fmt::format("VM: {} (JobID: {})", other.VMName, other.JobID);
    }
    return out;
}

void logJobFields(const Job& job) {
    TOLM_LOG("  - JobID: {}", job.JobID);
    TOLM_LOG("  - VM Name: {}", job.VMName);
    TOLM_LOG("  - Schedule: {}", job.Schedule);
    TOLM_LOG("  - Time: {}", job.Time);
    TOLM_LOG("  - Day: {}", job.Day);
    TOLM_LOG("  - Date: {}", job.Date);
    TOLM_LOG("  - Enabled: {}", job.Enabled);
}

void notify(ConsoleContext& ctx, const std::string& action) {
    ctx.out.flush();
    if (ctx.notifyServiceUpdate) ctx.notifyServiceUpdate(action);
}

// Removes the folders `findBackupData` gave for a VM and reports the outcome.
// Each is removed from an open handle of the backup folder downwards: a
// link, wherever it is, is removed as itself and never followed.
void deleteBackupData(ConsoleContext& ctx, const std::string& vm, const std::string& dataPath,
                      const std::string& backupFolder, const std::vector<std::string>& folders) {
    TOLM_LOG("Attempting to delete backup data at: {}\n", dataPath);
    std::optional<std::string> failure;
    if (!folders.empty()) {
        auto root = platform::OpenFolder::open(backupFolder);
        if (!root) failure = root.error().message;
        for (const auto& f : folders) {
            if (!root) break;
            Status gone = root->removeTree(pathString(u8path(f).filename()));
            if (!gone && !failure) failure = gone.error().message;
        }
    }
    if (failure) {
        TOLM_LOG("ERROR: Failed to delete backup data for VM: {} - {}\n", vm, *failure);
        ctx.out << fmt::format("Failed to delete backup data for VM: {} - {}\n", vm, *failure);
    } else {
        TOLM_LOG("Backup data deleted successfully for VM: {} at {}\n", vm, dataPath);
        ctx.out << fmt::format("Backup data for VM: {} deleted successfully.\n", vm);
    }
}

void reportNotFound(ConsoleContext& ctx, const std::string& jobID) {
    TOLM_LOG("ERROR: Job not found with JobID: {}\n", jobID);
    ctx.out << "Job not found with JobID: " << jobID << '\n';
}

}  // namespace

std::vector<std::string> findBackupData(const std::string& backupFolder,
                                        const std::string& vmName) {
    std::vector<std::string> found;
    if (backupFolder.empty()) return found;
    const std::string part = cleanFolderName(vmName);
    const bool plainAllowed = !part.empty() && part != "." && part != "..";
    const fs::path root = u8path(backupFolder);
    auto folder = platform::OpenFolder::open(backupFolder);
    if (!folder) return found;
    auto entries = folder->list();
    if (!entries) return found;
    for (const auto& e : *entries) {
        if (e.type != platform::EntryType::Folder) continue;
        const bool exportFolder = isExportFolderName(e.name, part);
        if (!(plainAllowed && e.name == part) && !exportFolder) continue;
        // An export folder whose manifest names another VM (one whose name
        // cleans alike) holds that VM's backup.
        if (exportFolder) {
            if (auto sub = folder->openFolder(e.name); sub) {
                if (auto m = readManifestIn(*sub); m && m->vm != vmName) continue;
            }
        }
        found.push_back(pathString(root / u8path(e.name)));
    }
    std::sort(found.begin(), found.end());
    return found;
}

std::string backupDataPattern(const std::string& backupFolder, const std::string& vmName) {
    return pathString(u8path(backupFolder) / u8path(cleanFolderName(vmName) + "_YYYYMMDD_HHMMSS"));
}

ChangeOutcome addVM(ConsoleContext& ctx, const std::string& vm) {
    TOLM_LOGP("=== ADDING NEW VM TO BACKUP ===");
    TOLM_LOG("Adding VM '{}' to backup list at {}\n", vm, formatStamp(ctx.now()));
    if (refuseUnreadableJobsFile(ctx)) return ChangeOutcome::NotSaved;

    const size_t countBefore = ctx.store.jobs().size();
    Job job;
    job.JobID = ctx.store.getNextJobID();
    job.VMName = vm;
    job.LastBackup = "Never";
    job.Enabled = false;
    TOLM_LOG("Created new job with ID: {} for VM: {}\n", job.JobID, vm);

    editSchedule(job, ctx.in, ctx.out);
    // A job never backed up counts as too old from this time on.
    job.Added = formatStamp(ctx.now());
    ctx.store.addJob(job);

    TOLM_LOGP("Job configuration completed:");
    logJobFields(job);
    ctx.out << "VM added to backup list with JobID: " << job.JobID << '\n';

    bool saved = saveReported(ctx, "ERROR: Failed to save jobs after adding VM: {}\n");
    std::string savedID = job.JobID;
    if (saved) {
        TOLM_LOG("Jobs saved successfully - Total jobs: {} -> {}\n", countBefore,
                 ctx.store.jobs().size());
        for (const auto& [given, renamed] : ctx.store.lastRenumbered()) {
            if (given != job.JobID) continue;
            savedID = renamed;
            TOLM_LOG(
                "JobID {} was taken in the jobs file meanwhile; the new job was saved with JobID: "
                "{}\n",
                job.JobID, savedID);
            ctx.out << fmt::format(
                "JobID {} was taken by another job meanwhile; the job was saved with JobID: {}\n",
                job.JobID, savedID);
            break;
        }
    }
    TOLM_LOG("New job added for VM: {} with JobID: {}\n", vm, savedID);
    TOLM_LOGP("=== VM ADD COMPLETE ===");
    if (!saved) return ChangeOutcome::NotSaved;
    notify(ctx, "New backup job added");
    return ChangeOutcome::Saved;
}

ChangeOutcome editJob(ConsoleContext& ctx, const std::string& jobID) {
    TOLM_LOGP("=== EDITING JOB CONFIGURATION ===");
    TOLM_LOG("Editing job {} at {}\n", jobID, formatStamp(ctx.now()));
    if (refuseUnreadableJobsFile(ctx)) return ChangeOutcome::NotSaved;

    auto found = ctx.store.findJob(jobID);
    if (!found) {
        reportNotFound(ctx, jobID);
        return ChangeOutcome::Unchanged;
    }
    const Job before = *found;
    TOLM_LOGP("Original job configuration:");
    logJobFields(before);

    ctx.out << fmt::format("Editing schedule for VM '{}' (JobID: {})\n", before.VMName,
                           before.JobID);
    Job job = before;
    editSchedule(job, ctx.in, ctx.out);
    ctx.store.replaceJob(job);

    TOLM_LOGP("Updated job configuration:");
    TOLM_LOG("  - JobID: {}", job.JobID);
    TOLM_LOG("  - VM Name: {}", job.VMName);
    TOLM_LOG("  - Schedule: {} -> {}", before.Schedule, job.Schedule);
    TOLM_LOG("  - Time: {} -> {}", before.Time, job.Time);
    TOLM_LOG("  - Day: {} -> {}", before.Day, job.Day);
    TOLM_LOG("  - Date: {} -> {}", before.Date, job.Date);
    TOLM_LOG("  - Enabled: {} -> {}", before.Enabled, job.Enabled);

    bool saved = saveReported(ctx, "ERROR: Failed to save jobs after editing: {}\n");
    if (saved) TOLM_LOG("Job {} updated and saved successfully\n", jobID);
    TOLM_LOG("Job edited for VM: {} with JobID: {}\n", job.VMName, job.JobID);
    TOLM_LOGP("=== JOB EDIT COMPLETE ===");
    if (!saved) return ChangeOutcome::NotSaved;
    notify(ctx, "Job schedule updated");
    return ChangeOutcome::Saved;
}

ChangeOutcome rmVM(ConsoleContext& ctx, const std::string& jobID) {
    TOLM_LOGP("=== REMOVING JOB FROM BACKUP ===");
    TOLM_LOG("Removing job {} at {}\n", jobID, formatStamp(ctx.now()));
    if (refuseUnreadableJobsFile(ctx)) return ChangeOutcome::NotSaved;

    auto found = ctx.store.findJob(jobID);
    if (!found) {
        reportNotFound(ctx, jobID);
        return ChangeOutcome::Unchanged;
    }
    const Job job = *found;
    TOLM_LOGP("Found job to remove:");
    TOLM_LOG("  - JobID: {}", job.JobID);
    TOLM_LOG("  - VM Name: {}", job.VMName);
    TOLM_LOG("  - Schedule: {}", job.Schedule);
    TOLM_LOG("  - Time: {}", job.Time);
    TOLM_LOG("  - Enabled: {}", job.Enabled);
    TOLM_LOG("  - Last Backup: {}", job.LastBackup);

    Answer sure =
        ask(ctx.in, ctx.out,
            fmt::format("Are you sure you want to remove the job for VM: {} (JobID: {})? [Y/N]: ",
                        job.VMName, job.JobID));
    if (!isYes(sure)) {
        TOLM_LOG("Job removal canceled by user for JobID: {}\n", jobID);
        ctx.out << "Job removal canceled.\n";
        ctx.out.flush();
        return ChangeOutcome::Unchanged;
    }

    const std::string backupFolder = ctx.store.backupRoot();
    const std::string dataPath = backupDataPattern(backupFolder, job.VMName);
    const std::vector<std::string> folders = findBackupData(backupFolder, job.VMName);
    TOLM_LOG("Checking for backup data at: {}\n", dataPath);
    if (folders.empty()) {
        ctx.out << fmt::format("No backup folders found for VM: {}\n", job.VMName);
    } else {
        ctx.out << fmt::format("Backup folders of VM: {} ({}):\n", job.VMName, folders.size());
        for (const auto& f : folders) ctx.out << "  " << f << '\n';
    }
    const std::string sharers = otherVMsSharingFolders(ctx.store.jobs(), job);
    bool deleteData = false;
    if (!sharers.empty()) {
        // The folders cannot be told apart from the other VM's: none is
        // deleted, and no deletion is offered.
        TOLM_LOG("Backup data kept for VM: {} - its folder names are shared with {}\n", job.VMName,
                 sharers);
        ctx.out << fmt::format(
            "Backup data kept: the backup folders of VM: {} are named like those of {}.\n",
            job.VMName, sharers);
    } else {
        Answer del =
            ask(ctx.in, ctx.out,
                fmt::format("Do you want to delete the backup data for VM: {} at {}? [Y/N]: ",
                            job.VMName, dataPath));
        deleteData = isYes(del);
        if (!deleteData) TOLM_LOG("Backup data preservation requested for VM: {}\n", job.VMName);
    }

    const size_t countBefore = ctx.store.jobs().size();
    ctx.store.removeJob(jobID);
    TOLM_LOG("Job removed from list - Jobs count: {} -> {}\n", countBefore,
             ctx.store.jobs().size());

    // The job leaves the jobs file before its data goes: after a failed save
    // the job is still there, and so are its backups. The failure line is
    // then the report, not "Job removed".
    bool saved = saveReported(ctx, "ERROR: Failed to save jobs after removal: {}\n");
    if (!saved && deleteData) {
        TOLM_LOG("Backup data of VM: {} not deleted, since the job could not be removed\n",
                 job.VMName);
        ctx.out << fmt::format(
            "Backup data of VM: {} not deleted, since the job could not be removed.\n", job.VMName);
    }
    if (saved) {
        TOLM_LOGP("Jobs configuration saved after removal\n");
        if (deleteData) deleteBackupData(ctx, job.VMName, dataPath, backupFolder, folders);
        ctx.out << "Job removed with JobID: " << jobID << '\n';
        TOLM_LOG("Job {} removed successfully for VM: {}\n", jobID, job.VMName);
    }
    TOLM_LOGP("=== JOB REMOVAL COMPLETE ===");
    if (!saved) return ChangeOutcome::NotSaved;
    notify(ctx, "Backup job removed");
    return ChangeOutcome::Saved;
}

}  // namespace tolm
