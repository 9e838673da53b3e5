// One backup of one job, from finding the job to stamping LastBackup.
#pragma once

#include <string>

#include "backup/backup_engine.h"
#include "base/error.h"

namespace tolm {

// Backs up the job whose JobID equals `jobID` exactly, on the calling thread,
// for as long as it takes. What it does with a running VM (Running,
// RunningCritical) follows the job's backup mode (backup_mode.h; a mode the
// job names but that does not exist fails the run before the VM is touched):
//   offline  shuts the VM down, waits until it is off (at most
//            engine.timings.offWaitBound), exports it and starts it again;
//   live     exports it from a production checkpoint while it keeps running;
//            it is never shut down or started, and a checkpoint that cannot
//            be made fails the run with the VM left as it was;
//   saved    saves it instead of the shutdown, exports it and starts it
//            again;
//   checkpoint  removes this job's checkpoints that earlier runs left
//            behind, then one script shuts the VM down, waits until it is
//            off, takes a checkpoint and starts the VM again on every way out;
//            the checkpoint is exported while the VM runs and removed
//            afterwards whatever the export's outcome (a failed removal is a
//            warning event, kCheckpointNotRemoved). A checkpoint that cannot
//            be taken fails the run, names the offline mode as the fallback
//            and never falls back by itself. A stop during the export ends
//            it and removes the checkpoint within cancelRestartBound.
// The VM's state word chooses the way (vm_state.h): a running VM as above;
// an off one is exported and left off in every mode; a saved, paused or
// changing one is exported as it is, never stopped or started; any other
// word fails the run before the VM is touched. Then the run stamps
// LastBackup and saves the jobs file.
//
// A failed shutdown of a running VM is followed by a state query: Stop-VM
// -Force may have turned the VM off while failing, and a VM that no longer
// runs is started again as after any other failed step.
//
// A VM that was running is never left off by a failure: when the wait, the
// export or any later step before the VM's own start fails, the VM is
// started again (startVMAgain) and the step's failure is returned unchanged.
// When the state query names more than one VM (Hyper-V allows duplicate
// names), the run fails before the shutdown and touches no VM.
//
// The run is admitted into engine.active (the record of running backups)
// before it looks at anything, and removed from it on every way out. A job
// whose backup is already recorded there is refused at once, with nothing
// else done: refuseSecondRun's log line and failure, no failure event, no
// LastFailure (two runs would shut down and export the same VM at once).
// No lock is held across the run: the job is copied
// from the store at the start, and LastBackup is stamped on the job with this
// JobID in the list current at the end (the monitor may have replaced the
// list meanwhile). When the job is no longer in the list at the end, the
// stamp and the save are skipped with a log line and the run still succeeds,
// since the export itself is done.
//
// Cancellation (engine.cancel, the service's stop): the running script is
// ended and the run fails at once, without stamping LastBackup. A VM that
// was running and has been shut down is started again, within
// engine.timings.cancelRestartBound, unless the token's reason is a system
// shutdown; the log and engine.events (warning) say "Backup of VM '<vm>'
// (JobID: <id>) was cancelled by the service stop", what became of the VM,
// and where the incomplete export folder was left (it stays on disk). Once
// the export is complete the run is no longer cut short: the VM's start and
// the stamp go ahead.
//
// Events (engine.events): a completed run (information: VM, JobID, size,
// duration), a failed run (error: its "Backup failed:" text and the log
// file), a cancelled run (warning, above).
//
// Safe to call from several threads at once for different jobs.
Status startBackup(const BackupEngine& engine, const std::string& jobID);
Status startBackup(const std::string& jobID);  // default engine
// The same for a run its caller has already admitted into the record of
// running backups (the service's program, which admits under its own state
// lock and removes the entry when this returns): engine.active is not used.
Status startAdmittedBackup(const BackupEngine& engine, const std::string& jobID);

// The refusal of a second run of `jobID` while one runs: logs "Backup of job
// <id> not started: a backup of it is already running" and returns the
// failure "a backup of this job is already running".
Status refuseSecondRun(const std::string& jobID);

// Starts `vm` again after a run that had shut it down ended without a backup
// (a failed step, or a run given up). Uses startVM, its pause included, and
// logs "VM '<vm>' was started again after the failed backup" or, after
// startVM's own failure line, that it could not be started again. The
// outcome is only for callers that want it; the run's own failure is what a
// run returns.
Status startVMAgain(const BackupEngine& engine, const std::string& vm);

}  // namespace tolm
