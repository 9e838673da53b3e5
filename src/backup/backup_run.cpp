#include "backup/backup_run.h"

#include <chrono>
#include <exception>
#include <utility>

#include <fmt/format.h>

#include "backup/backup_mode.h"
#include "backup/backup_progress.h"
#include "backup/retention.h"
#include "backup/scripts.h"
#include "backup/space_check.h"
#include "backup/vm_commands.h"
#include "backup/vm_export.h"
#include "base/text.h"
#include "util/duration_text.h"
#include "util/log.h"

namespace tolm {
namespace {

// Keeps the activeJobs entry of one run for exactly as long as the run.
class ActiveEntry {
  public:
    ActiveEntry(ActiveJobs& active, std::string jobID, SystemTime started)
        : active_(active), jobID_(std::move(jobID)) {
        active_.add(jobID_, started);
    }
    ~ActiveEntry() { active_.remove(jobID_); }
    ActiveEntry(const ActiveEntry&) = delete;
    ActiveEntry& operator=(const ActiveEntry&) = delete;

  private:
    ActiveJobs& active_;
    std::string jobID_;
};

}  // namespace

Status startVMAgain(const BackupEngine& engine, const std::string& vm) {
    Status started = startVM(engine, vm);
    if (started) {
        TOLM_LOG("VM '{}' was started again after the failed backup\n", vm);
    } else {
        TOLM_LOG("VM '{}' could not be started again after the failed backup: {}\n", vm,
                 started.error());
    }
    return started;
}

namespace {

// What the events of a run need to know beyond its outcome.
struct RunReport {
    std::string vm;
    std::string jobID;
    bool cancelled = false;  // the cancel event was written
    ExportResult exported;
    // Why the PowerShell step that failed the run failed (failureReason),
    // for the failure event; the returned error names the step only.
    std::string reason;
};

// The same engine, never cancelled: for a VM's start that must not be cut
// short by the service's stop once the export is complete.
BackupEngine withoutCancel(const BackupEngine& engine) {
    BackupEngine e = engine;
    e.cancel = nullptr;
    return e;
}

// After the shutdown, give the VM back: a VM that was running is started
// again on every way out of the run but the one where the run starts it
// itself. Armed when the save or shutdown is issued (a cancel during it may already
// have turned the VM off); released when the shutdown failed outright (the
// VM was not turned off) and when the complete export starts the VM itself.
// A cancelled run asks giveBackAfterCancel() for the VM's fate; any other way
// out while armed (a failed step) starts the VM again when the guard ends,
// after the step's own failure line, without the service's cancel.
class VMGiveBack {
  public:
    VMGiveBack(const BackupEngine& engine, std::string vm, ProgressTicker& progress)
        : engine_(engine), vm_(std::move(vm)), progress_(progress) {}
    ~VMGiveBack() {
        if (!armed_ || !wasRunning_) return;
        progress_.step(BackupStep::Starting);
        startVMAgain(withoutCancel(engine_), vm_);
    }
    VMGiveBack(const VMGiveBack&) = delete;
    VMGiveBack& operator=(const VMGiveBack&) = delete;

    void arm(bool wasRunning) {
        armed_ = true;
        wasRunning_ = wasRunning;
    }
    void release() { armed_ = false; }

    // What becomes of the VM when the service's stop cancelled the run: left
    // as it is before the shutdown, left off when it was off or the system is
    // shutting down, and otherwise started again within
    // timings.cancelRestartBound. Releases the guard.
    std::string giveBackAfterCancel() {
        const bool armed = std::exchange(armed_, false);
        if (!armed) return fmt::format("VM '{}' was not touched", vm_);
        if (!wasRunning_)
            return fmt::format("VM '{}' was not running before the backup and stays off", vm_);
        if (engine_.cancel != nullptr && engine_.cancel->reason() == CancelReason::SystemShutdown)
            return fmt::format("VM '{}' stays off: the system is shutting down", vm_);
        // The bound is the deadline of the start's own waits.
        CancelToken restartLimit(std::chrono::steady_clock::now() +
                                 engine_.timings.cancelRestartBound);
        BackupEngine restart = engine_;
        restart.cancel = &restartLimit;
        if (Status started = startVMAgain(restart, vm_); started)
            return fmt::format("VM '{}' was started again", vm_);
        else if (restartLimit.cancelled())
            return fmt::format("VM '{}' could not be started again within {}; it stays off", vm_,
                               durationText(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   engine_.timings.cancelRestartBound)));
        else
            return fmt::format("VM '{}' could not be started again ({}); it stays off", vm_,
                               started.error());
    }

  private:
    const BackupEngine& engine_;
    std::string vm_;
    ProgressTicker& progress_;
    bool armed_ = false;
    bool wasRunning_ = false;
};

// Ends a run that the service's stop cancelled: the guard gives the VM back
// (or says why not); the log and the event log say what became of the VM
// and where the incomplete export lies.
Status cancelRun(const BackupEngine& engine, RunReport& report, VMGiveBack& giveBack,
                 const std::string& exportFolder) {
    const std::string& vm = report.vm;
    const std::string fate = giveBack.giveBackAfterCancel();
    std::string text = fmt::format(
        "Backup of VM '{}' (JobID: {}) was cancelled by the service stop", vm, report.jobID);
    TOLM_LOG("{}\n", text);
    TOLM_LOG("{}\n", fate);
    text += ". " + fate + ".";
    if (!exportFolder.empty()) {
        TOLM_LOG("The incomplete export was left in: {}\n", exportFolder);
        text += fmt::format(" The incomplete export was left in: {}", exportFolder);
    }
    engine.event(EventType::Warning, event_id::kBackupCancelled, text);
    report.cancelled = true;
    return failf("backup of VM '{}' (JobID: {}) was cancelled by the service stop", vm,
                 report.jobID);
}

Status runBackup(const BackupEngine& engine, const std::string& jobID, RunReport& report) {
    const std::optional<Job> found = engine.store.findJob(jobID);
    if (!found) {
        Error notFound(fmt::format("job not found with JobID: {}", jobID));
        TOLM_LOG("{}", notFound.message);
        return fail(notFound);
    }
    const Job job = *found;
    const std::string& vm = job.VMName;
    report.vm = vm;
    report.jobID = job.JobID;
    const Result<BackupMode> mode = parseBackupMode(job.BackupMode);
    if (!mode) {
        TOLM_LOG("Backup of VM '{}' (JobID: {}) not started: {}\n", vm, job.JobID, mode.error());
        return fail(mode.error());
    }

    ActiveEntry entry(engine.active, jobID, engine.now());
    // Stopped before the run prints its result; on a failure the destructor
    // stops it before the caller prints the failure.
    ProgressTicker progress(engine.observer, vm, engine.timings.exportTick);
    VMGiveBack giveBack(engine, vm, progress);
    // The export folder, once chosen, is named when the run is cancelled.
    std::string exportFolder;
    auto cancelled = [&] { return cancelRun(engine, report, giveBack, exportFolder); };

    TOLM_LOG("Retrieving original state of VM: {}\n", vm);
    PowerShellRun state = engine.runScript(scripts::stateQuery(vm));
    if (!state.ok() && engine.cancelled()) return cancelled();
    if (!state.ok()) {
        TOLM_LOG("Failed to get VM state: {} - {}\nOutput: {}\n", vm, *state.failure, state.output);
        report.reason = failureReason(state);
        return failf("failed to get VM state: {}", vm);
    }
    const std::string originalState = trimSpace(state.output);
    // Get-VM -Name answers one line per VM of that name. The shutdown would
    // stop all of them and no single state says which to start again.
    if (originalState.find_first_of("\r\n") != std::string::npos) {
        Error ambiguous(fmt::format("more than one VM is named '{}'", vm));
        TOLM_LOG("{}\n", ambiguous.message);
        return fail(ambiguous);
    }
    TOLM_LOG("Original state of VM '{}': {}\n", vm, originalState);
    const bool wasRunning = originalState == "Running";
    // A live backup exports the running VM as it runs: never shut down or
    // started. A VM that is not running is backed up the offline way.
    const bool live = *mode == BackupMode::Live && wasRunning;
    const bool saveFirst = *mode == BackupMode::Saved && wasRunning;
    if (*mode != BackupMode::Offline)
        TOLM_LOG("Backup mode of job {}: {}{}\n", job.JobID, backupModeName(*mode),
                 wasRunning ? "" : " (the VM is not running: backed up offline)");

    // A backup that cannot fit fails here, before the VM is touched.
    if (Status room = checkSpaceBeforeShutdown(engine, job); !room) return fail(room.error());

    // From the save or the shutdown until the VM's own start, a failure
    // leaves a VM that was running saved or off: the guard starts it again
    // as the failure is returned unchanged; the failure's own log line comes
    // first. A live backup never arms it: the VM is not touched.
    if (saveFirst) {
        TOLM_LOG("Saving VM: {}\n", vm);
        progress.step(BackupStep::Saving);
        giveBack.arm(wasRunning);
        PowerShellRun save = engine.runScript(scripts::saveVM(vm));
        if (!save.ok() && engine.cancelled()) return cancelled();
        if (!save.ok()) {
            // A failed save leaves the VM running.
            giveBack.release();
            TOLM_LOG("Failed to save VM: {} - {}\nOutput: {}\n", vm, *save.failure, save.output);
            report.reason = failureReason(save);
            return failf("failed to save VM: {}", vm);
        }
        TOLM_LOG("VM is now saved: {}\n", vm);
    }
    if (!live && !saveFirst) {
        TOLM_LOG("Shutting down VM: {}\n", vm);
        progress.step(BackupStep::ShuttingDown);
        giveBack.arm(wasRunning);
        PowerShellRun stop = engine.runScript(scripts::shutdown(vm));
        if (!stop.ok() && engine.cancelled()) return cancelled();
        if (!stop.ok()) {
            giveBack.release();
            TOLM_LOG("Failed to shut down VM: {} - {}\nOutput: {}\n", vm, *stop.failure,
                     stop.output);
            report.reason = failureReason(stop);
            return failf("failed to shut down VM: {}", vm);
        }

        TOLM_LOG("Waiting for VM to be offline: {}\n", vm);
        progress.step(BackupStep::WaitingUntilOff);
        TOLM_LOG("Giving VM '{}' up to {} to turn off\n", vm,
                 durationText(std::chrono::duration_cast<std::chrono::nanoseconds>(
                     engine.timings.offWaitBound)));
        PowerShellRun wait =
            engine.runScript(scripts::waitUntilOff(vm, engine.timings.offWaitBound));
        if (!wait.ok() && engine.cancelled()) return cancelled();
        if (!wait.ok()) {
            TOLM_LOG("Error while waiting for VM to be offline: {} - {}\nOutput: {}\n", vm,
                     *wait.failure, wait.output);
            report.reason = failureReason(wait);
            return fail(Error(fmt::format("error while waiting for VM to be offline: {}", vm)));
        }

        TOLM_LOG("VM is now offline: {}\n", vm);
    }
    TOLM_LOG("Starting backup for VM: {} (JobID: {})\n", vm, job.JobID);

    Result<ExportResult> exported =
        copyVMFilesToBackup(engine, vm, &progress, &exportFolder, job.JobID, live);
    if (!exported && engine.cancelled()) return cancelled();
    if (!exported && live) {
        // Never a silent fallback to a shutdown or a crash-consistent copy:
        // the administrator chooses the offline mode.
        std::string why = exported.error().message;
        if (!why.ends_with('.')) why += '.';
        Error failure(fmt::format(
            "{} VM '{}' was left running and untouched. The offline backup mode is the "
            "fallback: it shuts the VM down for the export (tolm -mode offline -job {})",
            why, vm, job.JobID));
        TOLM_LOG("{}\n", failure.message);
        return fail(std::move(failure));
    }
    if (!exported) {
        TOLM_LOG("Error copying files for VM: {} - {}\n", vm, exported.error());
        return fail(Error::wrap(
            fmt::format("failed to copy files for VM: {}: {}", vm, exported.error().message),
            exported.error()));
    }

    report.exported = *exported;

    // The export is complete: a stop from here on waits for the VM's start
    // and the stamp instead of cutting them short.
    giveBack.release();
    if (live) {
        TOLM_LOG("VM '{}' kept running during the live backup\n", vm);
    } else if (wasRunning) {
        progress.step(BackupStep::Starting);
        if (auto started = startVM(withoutCancel(engine), vm, &report.reason); !started) {
            TOLM_LOG("Failed to start VM: {} - {}\n", vm, started.error());
            return failf("failed to start VM: {}", vm);
        }
        TOLM_LOG("VM started successfully: {}\n", vm);
    } else {
        TOLM_LOG("VM '{}' was originally offline. Keeping it offline.\n", vm);
    }

    // The monitor may have replaced the list since the start: the stamp goes
    // to the job with this JobID in the list current now, which is the list
    // saveJobs writes.
    const std::string stamp = formatStamp(engine.now());
    const bool stamped = engine.store.stampLastBackup(jobID, stamp);
    if (stamped) {
        if (auto saved = engine.store.saveJobs(); !saved) {
            TOLM_LOG("Error saving jobs after backup for VM: {} - {}\n", vm, saved.error());
            return fail(Error::wrap(fmt::format("failed to save jobs after backup for VM: {}: {}",
                                                vm, saved.error().message),
                                    saved.error()));
        }
    } else {
        TOLM_LOG(
            "Job with JobID {} was removed from the job list during the backup of VM: {}; its last "
            "backup time ({}) is not recorded\n",
            jobID, vm, stamp);
    }

    // Only now, with LastBackup saved, is the export marked complete and
    // may retention delete older backups.
    completeAndPrune(engine, job, exportFolder, exported->size, stamped);

    progress.stop();
    engine.out << fmt::format("Backup completed successfully for VM: {} (JobID: {})\n", vm,
                              job.JobID)
               << fmt::format("Backup size: {:.2f} MB, Duration: {}\n",
                              static_cast<double>(exported->size) / 1048576.0,
                              durationText(exported->duration));
    engine.out.flush();
    TOLM_LOG("Backup completed successfully for VM: {} (JobID: {})\n", vm, job.JobID);
    return ok();
}

}  // namespace

namespace {

// The record of a failed run: LastFailure of the job, saved to the jobs file,
// so that the next start of the service tells a run that failed from one
// that was missed. A job no longer in the list has nothing to record.
void recordFailure(const BackupEngine& engine, const std::string& jobID) {
    const std::string stamp = formatStamp(engine.now());
    if (!engine.store.stampLastFailure(jobID, stamp)) return;
    if (auto saved = engine.store.saveJobs(); !saved)
        TOLM_LOG("Error saving the failed run's time ({}) of job {}: {}\n", stamp, jobID,
                 saved.error());
}

}  // namespace

Status startBackup(const BackupEngine& engine, const std::string& jobID) {
    RunReport report;
    report.jobID = jobID;
    Status result;
    // Whatever a run throws (a failed allocation, a library's exception) ends
    // it as a failed backup: reported like any other failure, never a mark
    // left behind (the run's own guards release theirs as it unwinds).
    try {
        result = runBackup(engine, jobID, report);
    } catch (const std::exception& e) {
        TOLM_LOG("ERROR: Backup of job {} ended with an unexpected error: {}\n", jobID, e.what());
        result = failf("unexpected error: {}", e.what());
    } catch (...) {
        TOLM_LOG("ERROR: Backup of job {} ended with an unexpected error\n", jobID);
        result = fail("unexpected error");
    }
    if (!result && !report.cancelled) recordFailure(engine, jobID);
    if (result) {
        engine.event(
            EventType::Information, event_id::kBackupCompleted,
            fmt::format("Backup of VM '{}' (JobID: {}) completed: {:.2f} MB in {}.", report.vm,
                        report.jobID, static_cast<double>(report.exported.size) / 1048576.0,
                        durationText(report.exported.duration)));
    } else if (!report.cancelled) {
        std::string what =
            report.vm.empty()
                ? fmt::format("Backup of JobID {} failed.", report.jobID)
                : fmt::format("Backup of VM '{}' (JobID: {}) failed.", report.vm, report.jobID);
        what += fmt::format("\nBackup failed: {}", result.error().message);
        if (!report.reason.empty()) what += fmt::format("\nCause: {}", report.reason);
        engine.event(EventType::Error, event_id::kBackupFailed,
                     fmt::format("{}\nDetails are in the log file {}", what, engine.logFile));
    }
    return result;
}

Status startBackup(const std::string& jobID) {
    return startBackup(defaultBackupEngine(), jobID);
}

}  // namespace tolm
