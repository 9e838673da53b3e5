#include "backup/backup_run.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "backup/backup_mode.h"
#include "backup/backup_progress.h"
#include "backup/checkpoint_name.h"
#include "backup/retention.h"
#include "backup/scripts.h"
#include "backup/space_check.h"
#include "backup/vm_commands.h"
#include "backup/vm_export.h"
#include "backup/vm_state.h"
#include "base/text.h"
#include "util/duration_text.h"
#include "util/log.h"

namespace tolm {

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
// have turned the VM off); released when the save failed, when a failed
// shutdown left the VM running (the state query after it says so), and when
// the export is complete and the plan's own step starts the VM.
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
    // Released because the VM is known to run again (the checkpoint backup's
    // outage script started it): a cancel then says so.
    void releaseRunning() {
        armed_ = false;
        runningAgain_ = true;
    }

    // What becomes of the VM when the service's stop cancelled the run: left
    // as it is before the shutdown, left off when it was off or the system is
    // shutting down, and otherwise started again within
    // timings.cancelRestartBound. Releases the guard.
    std::string giveBackAfterCancel() {
        const bool armed = std::exchange(armed_, false);
        if (!armed && runningAgain_) return fmt::format("VM '{}' is running again", vm_);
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
    bool runningAgain_ = false;
};

// After a failed shutdown of a VM that was running: true when the VM still
// runs. A VM that no longer runs, or whose state cannot be read, counts as
// turned off, so that it is started again rather than left off.
bool vmStillRuns(const BackupEngine& engine, const std::string& vm) {
    PowerShellRun after = engine.runScript(scripts::stateQuery(vm));
    if (!after.ok() && engine.cancelled()) return false;  // the cancel gives the VM back
    const std::string state = trimSpace(after.output);
    if (after.ok() && isRunningState(state)) {
        TOLM_LOG("VM '{}' is still running after the failed shutdown\n", vm);
        return true;
    }
    if (after.ok())
        TOLM_LOG("VM '{}' is {} after the failed shutdown: it is started again\n", vm, state);
    else
        TOLM_LOG(
            "The state of VM '{}' after the failed shutdown could not be read ({}): it is "
            "started again\n",
            vm, failureReason(after));
    return false;
}

// Ends a run that the service's stop cancelled: the guard gives the VM back
// (or says why not); the log and the event log say what became of the VM
// and where the incomplete export lies.
// `checkpointFate`, when not empty, says what became of the checkpoint a
// checkpoint backup had taken.
Status cancelRun(const BackupEngine& engine, RunReport& report, VMGiveBack& giveBack,
                 const std::string& exportFolder, const std::string& checkpointFate = {}) {
    const std::string& vm = report.vm;
    const std::string fate = giveBack.giveBackAfterCancel();
    std::string text = fmt::format(
        "Backup of VM '{}' (JobID: {}) was cancelled by the service stop", vm, report.jobID);
    TOLM_LOG("{}\n", text);
    TOLM_LOG("{}\n", fate);
    text += ". " + fate + ".";
    if (!checkpointFate.empty()) {
        TOLM_LOG("{}\n", checkpointFate);
        text += " " + checkpointFate + ".";
    }
    if (!exportFolder.empty()) {
        TOLM_LOG("The incomplete export was left in: {}\n", exportFolder);
        text += fmt::format(" The incomplete export was left in: {}", exportFolder);
    }
    engine.event(EventType::Warning, event_id::kBackupCancelled, text);
    report.cancelled = true;
    return fail(Error(ErrorKind::Cancelled,
                      fmt::format("backup of VM '{}' (JobID: {}) was cancelled by the service stop",
                                  vm, report.jobID)));
}

// What a run does with the VM once it knows the VM's state and the job's
// mode, one step after another. Each way of backing up is a short list of
// steps (planFor); runStep carries one step out. A new mode is a new list,
// with new steps where it needs them.
enum class Step {
    Save,              // Save-VM: the guest's memory is kept and the VM stops
    ShutDown,          // Stop-VM -Force
    WaitUntilOff,      // the wait script, bounded by timings.offWaitBound
    KeepAsItIs,        // says why a saved, paused or changing VM gets no shutdown
    Export,            // Export-VM into the run's new folder
    ExportLive,        // Export-VM of the running VM from a production checkpoint
    RemoveLeftovers,   // removes this job's checkpoints that earlier runs left behind
    CheckpointOutage,  // one script: shutdown, wait until off, checkpoint, start
    ExportCheckpoint,  // Export-VMSnapshot of the run's checkpoint while the VM runs
    RemoveCheckpoint,  // Remove-VMSnapshot of the run's checkpoint
    StartAgain,        // Start-VM of the VM the run saved or shut down
    KeepRunning,       // says that the live backup left the VM running
    LeaveAsItIs,       // says that the VM was neither stopped nor started
    LeaveOff,          // says that the VM stays off
};

constexpr Step kOffline[] = {Step::ShutDown, Step::WaitUntilOff, Step::Export, Step::StartAgain};
constexpr Step kSaved[] = {Step::Save, Step::Export, Step::StartAgain};
constexpr Step kLive[] = {Step::ExportLive, Step::KeepRunning};
constexpr Step kCheckpoint[] = {Step::RemoveLeftovers, Step::CheckpointOutage,
                                Step::ExportCheckpoint, Step::RemoveCheckpoint};
constexpr Step kVMOff[] = {Step::ShutDown, Step::WaitUntilOff, Step::Export, Step::LeaveOff};
constexpr Step kVMAsItIs[] = {Step::KeepAsItIs, Step::Export, Step::LeaveAsItIs};

// The steps for the job's mode and the VM's state (vm_state.h). A VM that
// is not running is backed up the same way in every mode.
std::span<const Step> planFor(BackupMode mode, VMStateAction state) {
    if (state == VMStateAction::AsItIs) return kVMAsItIs;
    if (state == VMStateAction::Off) return kVMOff;
    switch (mode) {
        case BackupMode::Offline:
            return kOffline;
        case BackupMode::Saved:
            return kSaved;
        case BackupMode::Live:
            return kLive;
        case BackupMode::Checkpoint:
            return kCheckpoint;
    }
    return kOffline;
}

// One run in progress: what its steps share.
struct Run {
    const BackupEngine& engine;
    const Job& job;
    RunReport& report;
    ProgressTicker& progress;
    VMGiveBack& giveBack;
    std::string originalState;
    bool wasRunning = false;
    std::string exportFolder;  // once chosen; named when the run is cancelled
    // The checkpoint the run took, from the outage script's success until it
    // is removed; removed on every way out that does not remove it itself.
    std::string checkpoint;

    const std::string& vm() const { return job.VMName; }
    Status cancelled();
};

// What a failed script step means for the give-back guard.
enum class OnFailure {
    Keep,      // the VM may be off: the guard gives it back as it is armed
    Release,   // the VM was not touched (a save that failed leaves it running)
    AskState,  // Stop-VM -Force may have turned it off while failing: ask
};

// A step that is one PowerShell script.
struct ScriptStep {
    std::string script;
    std::string announce;             // logged before the script
    std::optional<BackupStep> shown;  // the progress shown while it runs
    std::string announceMore;         // logged after the progress, before the script
    bool arms = false;                // the script may take the VM down: arm the guard first
    const char* failed = "";          // "Failed to ...": the failure's log line and text
    OnFailure onFailure = OnFailure::Keep;
    std::string done;  // logged after success
};

// Runs one script step: the logging, the cancel check, the reason of a
// failure and the guard. A failure logs "<failed>: <vm> - <failure>\nOutput:
// <output>" and returns "<failed>: <vm>" with the first letter in lower
// case; a cancelled script ends the run as cancelled. Gives the output.
Result<std::string> runScriptStep(Run& run, const ScriptStep& step) {
    const std::string& vm = run.vm();
    if (!step.announce.empty()) TOLM_LOG("{}\n", step.announce);
    if (step.shown) run.progress.step(*step.shown);
    if (!step.announceMore.empty()) TOLM_LOG("{}\n", step.announceMore);
    if (step.arms) run.giveBack.arm(run.wasRunning);
    PowerShellRun r = run.engine.runScript(step.script);
    if (!r.ok() && run.engine.cancelled()) return fail(run.cancelled().error());
    if (!r.ok()) {
        TOLM_LOG("{}: {} - {}\nOutput: {}\n", step.failed, vm, *r.failure, r.output);
        if (step.onFailure == OnFailure::AskState) {
            if (!run.wasRunning || vmStillRuns(run.engine, vm)) run.giveBack.release();
            if (run.engine.cancelled()) return fail(run.cancelled().error());
        }
        if (step.onFailure == OnFailure::Release) run.giveBack.release();
        std::string text = step.failed;
        if (text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
        // The message names the step; the event's cause is the script's own.
        Error failed(ErrorKind::Unavailable, fmt::format("{}: {}", text, vm));
        failed.reason = failureReason(r);
        return fail(std::move(failed));
    }
    if (!step.done.empty()) TOLM_LOG("{}\n", step.done);
    return std::move(r.output);
}

// The export into the run's new folder; `live` exports the running VM from
// a production checkpoint. Once complete, a stop waits for the VM's start
// and the stamp instead of cutting them short.
Status exportStep(Run& run, bool live) {
    const BackupEngine& engine = run.engine;
    const std::string& vm = run.vm();
    TOLM_LOG("Starting backup for VM: {} (JobID: {})\n", vm, run.job.JobID);
    Result<ExportResult> exported = copyVMFilesToBackup(
        engine, vm, &run.progress, &run.exportFolder, run.job.JobID, live, run.checkpoint);
    if (!exported && engine.cancelled()) return run.cancelled();
    if (!exported && live) {
        // Never a silent fallback to a shutdown or a crash-consistent copy:
        // the administrator chooses the offline mode.
        std::string why = exported.error().message;
        if (!why.ends_with('.')) why += '.';
        Error failure(fmt::format(
            "{} VM '{}' was left running and untouched. The offline backup mode is the "
            "fallback: it shuts the VM down for the export (tolm -mode offline -job {})",
            why, vm, run.job.JobID));
        TOLM_LOG("{}\n", failure.message);
        return fail(std::move(failure));
    }
    if (!exported) {
        TOLM_LOG("Error copying files for VM: {} - {}\n", vm, exported.error());
        Error failed = Error::wrap(
            fmt::format("failed to copy files for VM: {}: {}", vm, exported.error().message),
            exported.error());
        failed.reason = exported.error().reason;
        return fail(std::move(failed));
    }
    run.report.exported = *exported;
    run.giveBack.release();
    return ok();
}

Status scriptStep(Run& run, const ScriptStep& step) {
    if (Result<std::string> done = runScriptStep(run, step); !done) return fail(done.error());
    return ok();
}

// The checkpoint backup: its checkpoints, the outage script, and the
// removal of the checkpoint on every way out.

// Removes checkpoint `name` of the run's VM; `engine` carries the cancel the
// caller chooses. True when removed. A failure that is not a cancel is
// logged as a warning and written as event kCheckpointNotRemoved, `whose`
// saying where the checkpoint came from.
bool removeCheckpointOf(const BackupEngine& engine, const Run& run, const std::string& name,
                        std::string_view whose) {
    const std::string& vm = run.vm();
    PowerShellRun r = engine.runScript(scripts::removeCheckpoint(vm, name));
    if (r.ok()) {
        TOLM_LOG("Removed checkpoint '{}' of VM '{}'\n", name, vm);
        return true;
    }
    TOLM_LOG("WARNING: Failed to remove checkpoint '{}' of VM: {} - {}\nOutput: {}\n", name, vm,
             *r.failure, r.output);
    if (engine.cancelled()) return false;
    engine.event(EventType::Warning, event_id::kCheckpointNotRemoved,
                 fmt::format("Checkpoint '{}' of VM '{}' (JobID: {}), {}, could not be removed: "
                             "{}\nThe job's next backup removes it; until then it holds the "
                             "VM's disk changes. Details are in the log file {}",
                             name, vm, run.job.JobID, whose, failureReason(r), engine.logFile));
    return false;
}

Status Run::cancelled() {
    std::string fate;
    if (!checkpoint.empty()) {
        // The export was cut short while the VM runs: its checkpoint goes,
        // within the same bound as a VM's start after a cancel.
        CancelToken limit(std::chrono::steady_clock::now() + engine.timings.cancelRestartBound);
        BackupEngine bounded = engine;
        bounded.cancel = &limit;
        const std::string name = std::exchange(checkpoint, {});
        TOLM_LOG("Removing checkpoint '{}' of VM '{}' after the cancelled export\n", name, vm());
        fate = removeCheckpointOf(bounded, *this, name, "taken by the cancelled backup")
                   ? fmt::format("Checkpoint '{}' was removed", name)
                   : fmt::format(
                         "Checkpoint '{}' could not be removed; the job's next backup removes it",
                         name);
    }
    return cancelRun(engine, report, giveBack, exportFolder, fate);
}

// The run's own checkpoint, once the export is over whatever its outcome; a
// failed removal is a warning and the backup keeps its outcome. Runs to its
// end even when the service stops meanwhile, as a VM's start does.
void removeRunCheckpoint(Run& run) {
    if (run.checkpoint.empty()) return;
    const std::string name = std::exchange(run.checkpoint, {});
    run.progress.step(BackupStep::RemovingCheckpoint);
    TOLM_LOG("Removing checkpoint '{}' of VM: {}\n", name, run.vm());
    removeCheckpointOf(withoutCancel(run.engine), run, name, "taken by this backup");
}

// Checkpoints of this job that earlier runs left behind (a crash, a stop):
// each is removed and logged before the run takes its own. Checkpoints of
// any other name are never touched. A listing or removal that fails does
// not stop the backup: the run's own checkpoint has a name of its own.
Status removeLeftovers(Run& run) {
    const BackupEngine& engine = run.engine;
    const std::string& vm = run.vm();
    PowerShellRun listed = engine.runScript(scripts::listCheckpoints(vm));
    if (!listed.ok() && engine.cancelled()) return run.cancelled();
    if (!listed.ok()) {
        TOLM_LOG(
            "WARNING: The checkpoints of VM '{}' could not be listed, so none that an earlier run "
            "of job {} left behind is removed: {}\nOutput: {}\n",
            vm, run.job.JobID, *listed.failure, listed.output);
        return ok();
    }
    std::vector<std::string> leftovers;
    for (size_t at = 0; at < listed.output.size();) {
        size_t end = listed.output.find('\n', at);
        if (end == std::string::npos) end = listed.output.size();
        std::string name = listed.output.substr(at, end - at);
        at = end + 1;
        if (name.ends_with('\r')) name.pop_back();
        if (isJobCheckpoint(name, run.job.JobID) &&
            std::find(leftovers.begin(), leftovers.end(), name) == leftovers.end())
            leftovers.push_back(std::move(name));
    }
    for (const std::string& name : leftovers) {
        run.progress.step(BackupStep::RemovingCheckpoint);
        TOLM_LOG("Removing checkpoint '{}' of VM '{}', left behind by an earlier run of job {}\n",
                 name, vm, run.job.JobID);
        if (!removeCheckpointOf(engine, run, name, "left behind by an earlier backup") &&
            engine.cancelled())
            return run.cancelled();
    }
    return ok();
}

// The step of the outage script that failed, from its error record ("The
// <step> failed: ..."); empty when the error is not one of its steps'.
std::string_view outageStepOf(std::string_view message) {
    for (std::string_view step : scripts::kOutageSteps)
        if (message.starts_with(fmt::format("The {} failed: ", step))) return step;
    return {};
}

// The outage: one script shuts the VM down, waits until it is off, takes
// the run's checkpoint and starts the VM again on every way out, so no
// start of PowerShell falls inside it. After a failure the VM's state is
// asked: one that does not run is started again by the guard. A checkpoint
// that cannot be taken fails the run and names the offline mode as the
// fallback; the run never falls back by itself.
Status checkpointOutage(Run& run) {
    const BackupEngine& engine = run.engine;
    const std::string& vm = run.vm();
    const std::string name = checkpointName(run.job.JobID, engine.now());
    TOLM_LOG("Shutting down VM '{}' for checkpoint '{}'; it is started again at once\n", vm, name);
    TOLM_LOG("Giving VM '{}' up to {} to turn off\n", vm,
             durationText(std::chrono::duration_cast<std::chrono::nanoseconds>(
                 engine.timings.offWaitBound)));
    run.progress.step(BackupStep::Checkpointing);
    run.giveBack.arm(run.wasRunning);
    PowerShellRun r =
        engine.runScript(scripts::checkpointOutage(vm, name, engine.timings.offWaitBound));
    if (!r.ok() && engine.cancelled()) {
        // Ended anywhere in the outage: a VM that already runs again is not
        // started; one that does not is given back as after any stop.
        CancelToken limit(std::chrono::steady_clock::now() + engine.timings.cancelRestartBound);
        BackupEngine bounded = engine;
        bounded.cancel = &limit;
        PowerShellRun state = bounded.runScript(scripts::stateQuery(vm));
        if (state.ok() && isRunningState(trimSpace(state.output))) run.giveBack.releaseRunning();
        TOLM_LOG(
            "Checkpoint '{}' of VM '{}', if the cancelled run took it, is removed by the "
            "job's next backup\n",
            name, vm);
        return run.cancelled();
    }
    if (r.ok()) {
        run.giveBack.releaseRunning();
        run.checkpoint = name;
        TOLM_LOG("Checkpoint '{}' of VM '{}' was taken while it was off; the VM is running again\n",
                 name, vm);
        return ok();
    }

    const std::string message = errorRecordMessage(r.output);
    const std::string_view step = outageStepOf(message);
    const char* failedText = step == "shutdown"         ? "Failed to shut down VM"
                             : step == "wait until off" ? "Error while waiting for VM to be offline"
                             : step == "checkpoint"     ? "Failed to take checkpoint of VM"
                             : step == "start"          ? "Failed to start VM"
                                               : "Failed to take VM down for its checkpoint";
    TOLM_LOG("{}: {} - {}\nOutput: {}\n", failedText, vm, *r.failure, r.output);
    // The script starts the VM again once it is off; whatever failed, a VM
    // that does not run now is started again by the guard.
    PowerShellRun after = engine.runScript(scripts::stateQuery(vm));
    if (!after.ok() && engine.cancelled()) return run.cancelled();
    const bool running = after.ok() && isRunningState(trimSpace(after.output));
    if (running) {
        run.giveBack.releaseRunning();
        TOLM_LOG("VM '{}' is running again\n", vm);
    } else if (after.ok()) {
        TOLM_LOG("VM '{}' is {} after the failed step: it is started again\n", vm,
                 trimSpace(after.output));
    } else {
        TOLM_LOG(
            "The state of VM '{}' after the failed step could not be read ({}): it is "
            "started again\n",
            vm, failureReason(after));
    }
    if (step == "start")
        TOLM_LOG(
            "Checkpoint '{}' of VM '{}', if it was taken, is removed by the job's next "
            "backup\n",
            name, vm);

    std::string text;
    if (step == "checkpoint") {
        std::string why = message.substr(std::string_view("The checkpoint failed: ").size());
        if (!why.ends_with('.')) why += '.';
        text = fmt::format(
            "the checkpoint of VM '{}' could not be taken: {} VM '{}' {}. The offline backup mode "
            "is the fallback: it keeps the VM off for the whole export (tolm -mode offline -job "
            "{})",
            vm, why, vm, running ? "is running again" : "is started again", run.job.JobID);
        TOLM_LOG("{}\n", text);
    } else {
        text = std::string(failedText) + ": " + vm;
        text[0] = static_cast<char>(text[0] - 'A' + 'a');
    }
    Error failed(ErrorKind::Unavailable, std::move(text));
    failed.reason = failureReason(r);
    return fail(std::move(failed));
}

Status runStep(Run& run, Step step) {
    const BackupEngine& engine = run.engine;
    const std::string& vm = run.vm();
    switch (step) {
        case Step::Save:
            return scriptStep(run, {.script = scripts::saveVM(vm),
                                    .announce = fmt::format("Saving VM: {}", vm),
                                    .shown = BackupStep::Saving,
                                    .arms = true,
                                    .failed = "Failed to save VM",
                                    .onFailure = OnFailure::Release,
                                    .done = fmt::format("VM is now saved: {}", vm)});
        case Step::ShutDown:
            return scriptStep(run, {.script = scripts::shutdown(vm),
                                    .announce = fmt::format("Shutting down VM: {}", vm),
                                    .shown = BackupStep::ShuttingDown,
                                    .arms = true,
                                    .failed = "Failed to shut down VM",
                                    .onFailure = OnFailure::AskState});
        case Step::WaitUntilOff:
            return scriptStep(
                run, {.script = scripts::waitUntilOff(vm, engine.timings.offWaitBound),
                      .announce = fmt::format("Waiting for VM to be offline: {}", vm),
                      .shown = BackupStep::WaitingUntilOff,
                      .announceMore = fmt::format(
                          "Giving VM '{}' up to {} to turn off", vm,
                          durationText(std::chrono::duration_cast<std::chrono::nanoseconds>(
                              engine.timings.offWaitBound))),
                      .failed = "Error while waiting for VM to be offline",
                      .done = fmt::format("VM is now offline: {}", vm)});
        case Step::KeepAsItIs:
            TOLM_LOG(
                "VM '{}' is {}: no shutdown is sent; it is exported as it is and keeps its "
                "state\n",
                vm, run.originalState);
            return ok();
        case Step::Export:
            return exportStep(run, false);
        case Step::ExportLive:
            return exportStep(run, true);
        case Step::RemoveLeftovers:
            return removeLeftovers(run);
        case Step::CheckpointOutage:
            return checkpointOutage(run);
        case Step::ExportCheckpoint:
            return exportStep(run, false);
        case Step::RemoveCheckpoint:
            removeRunCheckpoint(run);
            return ok();
        case Step::StartAgain:
            run.progress.step(BackupStep::Starting);
            if (auto started = startVM(withoutCancel(engine), vm); !started) {
                TOLM_LOG("Failed to start VM: {} - {}\n", vm, started.error());
                Error failed(ErrorKind::Unavailable, fmt::format("failed to start VM: {}", vm));
                failed.reason = started.error().reason;
                return fail(std::move(failed));
            }
            TOLM_LOG("VM started successfully: {}\n", vm);
            return ok();
        case Step::KeepRunning:
            TOLM_LOG("VM '{}' kept running during the live backup\n", vm);
            return ok();
        case Step::LeaveAsItIs:
            TOLM_LOG("VM '{}' was {} before the backup and was neither stopped nor started\n", vm,
                     run.originalState);
            return ok();
        case Step::LeaveOff:
            TOLM_LOG("VM '{}' was originally offline. Keeping it offline.\n", vm);
            return ok();
    }
    return ok();
}

// The state query: the VM's state word, checked against the state table
// before anything touches the VM. Sets run.originalState and wasRunning.
Result<VMStateAction> queryState(Run& run) {
    const std::string& vm = run.vm();
    Result<std::string> state =
        runScriptStep(run, {.script = scripts::stateQuery(vm),
                            .announce = fmt::format("Retrieving original state of VM: {}", vm),
                            .failed = "Failed to get VM state"});
    if (!state) return fail(state.error());
    run.originalState = trimSpace(*state);
    // Get-VM -Name answers one line per VM of that name. The shutdown would
    // stop all of them and no single state says which to start again.
    if (run.originalState.find_first_of("\r\n") != std::string::npos) {
        Error ambiguous(fmt::format("more than one VM is named '{}'", vm));
        TOLM_LOG("{}\n", ambiguous.message);
        return fail(ambiguous);
    }
    TOLM_LOG("Original state of VM '{}': {}\n", vm, run.originalState);
    // A state the table does not know is refused before the VM is touched.
    const VMStateAction action = vmStateAction(run.originalState);
    if (action == VMStateAction::Refused) {
        Error refused(ErrorKind::InvalidInput, refusedStateText(vm, run.originalState));
        TOLM_LOG("{}\n", refused.message);
        return fail(refused);
    }
    run.wasRunning = action == VMStateAction::Running;
    return action;
}

// LastBackup stamped and saved, then the export marked complete and older
// backups pruned.
Status stampAndPrune(Run& run) {
    const BackupEngine& engine = run.engine;
    const std::string& vm = run.vm();
    const std::string& jobID = run.job.JobID;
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
    completeAndPrune(engine, run.job, run.exportFolder, run.report.exported.size, stamped);
    return ok();
}

Status runBackup(const BackupEngine& engine, const std::string& jobID, RunReport& report) {
    const std::optional<Job> found = engine.store.findJob(jobID);
    if (!found) {
        Error notFound(ErrorKind::NotFound, fmt::format("job not found with JobID: {}", jobID));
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

    // Stopped before the run prints its result; on a failure the destructor
    // stops it before the caller prints the failure.
    ProgressTicker progress(engine.observer, vm, engine.timings.exportTick);
    // From the save or the shutdown until the export is complete, a failure
    // leaves a VM that was running saved or off: the guard starts it again
    // as the failure is returned unchanged, after the failure's own log line.
    VMGiveBack giveBack(engine, vm, progress);
    Run run{engine, job, report, progress, giveBack};
    RunOutcome outcome(job, run.exportFolder, report.cancelled);

    const Result<VMStateAction> state = queryState(run);
    if (!state) return fail(state.error());
    if (*mode != BackupMode::Offline)
        TOLM_LOG("Backup mode of job {}: {}{}\n", job.JobID, backupModeName(*mode),
                 run.wasRunning                    ? ""
                 : *state == VMStateAction::AsItIs ? " (the VM is not running: exported as it is)"
                                                   : " (the VM is not running: backed up offline)");
    // A backup that cannot fit fails here, before the VM is touched.
    if (Status room = checkSpaceBeforeShutdown(engine, job); !room) return fail(room.error());

    for (Step step : planFor(*mode, *state)) {
        if (Status done = runStep(run, step); !done) {
            removeRunCheckpoint(run);  // after a failed export, all the same
            return done;
        }
    }
    if (Status stamped = stampAndPrune(run); !stamped) return stamped;
    outcome.succeeded();

    progress.stop();
    engine.out << fmt::format("Backup completed successfully for VM: {} (JobID: {})\n", vm,
                              job.JobID)
               << fmt::format("Backup size: {:.2f} MB, Duration: {}\n",
                              static_cast<double>(report.exported.size) / 1048576.0,
                              durationText(report.exported.duration));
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

Status refuseSecondRun(const std::string& jobID) {
    TOLM_LOG("Backup of job {} not started: a backup of it is already running\n", jobID);
    return fail("a backup of this job is already running");
}

Status startBackup(const BackupEngine& engine, const std::string& jobID) {
    const ActiveRun run(engine.active, jobID, engine.now());
    if (!run.admitted()) return refuseSecondRun(jobID);
    return startAdmittedBackup(engine, jobID);
}

Status startAdmittedBackup(const BackupEngine& engine, const std::string& jobID) {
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
        if (!result.error().reason.empty())
            what += fmt::format("\nCause: {}", result.error().reason);
        engine.event(EventType::Error, event_id::kBackupFailed,
                     fmt::format("{}\nDetails are in the log file {}", what, engine.logFile));
    }
    return result;
}

Status startBackup(const std::string& jobID) {
    return startBackup(defaultBackupEngine(), jobID);
}

}  // namespace tolm
