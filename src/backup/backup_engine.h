// What a backup run works with: the PowerShell runner, the job store, the map
// of running backups, the console, the clock and the waits. The shipped
// program uses defaultBackupEngine(); tests build their own with fakes and
// short waits.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <thread>

#include "backup/active_jobs.h"
#include "backup/powershell.h"
#include "base/cancel.h"
#include "base/events.h"
#include "store/job_store.h"
#include "util/time_format.h"

namespace tolm {

class BackupObserver;
struct BackupEngine;

// A backup just made by a job that verifies its backups, as the
// verification after the backup is given it.
struct MadeBackup {
    Job job;                   // as the run found it at its start
    std::string exportFolder;  // full path; its manifest is complete
    // Set when the checksums could not all be recorded (the files that were
    // hashed have theirs in the manifest); the run has logged it and written
    // event kChecksumsFailed already.
    std::optional<Error> checksumError;
};

// The verification of a backup after it was made, its checksums recorded
// and its manifest completed, before retention runs. A failure means the
// backup failed its verification: the verifier reports it itself (log,
// events); the run then skips retention, so that no older backup is
// deleted beside one that may be damaged. The backup still counts as made.
using BackupVerifier = std::function<Status(const BackupEngine&, const MadeBackup&)>;

// The bound of the wait until a VM is off after its shutdown was sent.
//
// A guest's shutdown has no natural limit. A Windows guest that installs
// updates while shutting down commonly takes 10 to 30 minutes, and large
// updates on slow storage have taken well over an hour. Giving up on such a
// guest is the worse mistake: it turns off later on its own, the run has
// already ended, so a VM that was running stays off and the job records no
// backup. A guest that hangs in its shutdown, on the other hand, never turns
// off; without a bound the run would hold its timer task for good, the job's
// next run would never be armed and nobody would be told. Two hours covers
// the slow update case with room to spare and still leaves the job well
// inside its shortest period (one day) to report the failure and be armed for
// its next run.
inline constexpr std::chrono::seconds kVMOffWaitBound{2 * 60 * 60};

struct BackupTimings {
    std::chrono::milliseconds exportTick{std::chrono::seconds(10)};  // listing of the export folder
    std::chrono::milliseconds exportDeadline{
        std::chrono::seconds(300)};  // until the export folder has content
    std::chrono::milliseconds startPause{std::chrono::seconds(5)};  // after a successful Start-VM
    std::chrono::seconds offWaitBound = kVMOffWaitBound;  // passed into the wait-until-off script
    // How long a VM's start may take after the service's stop cancelled its
    // backup; the service's stop waits for it.
    std::chrono::milliseconds cancelRestartBound{std::chrono::seconds(60)};
};

// References only: the objects must outlive every call that uses the engine.
// Calls on one engine may run on several threads at once as long as `out` is
// safe to share (std::cout is).
struct BackupEngine {
    PowerShell& powerShell;
    JobStore& store;
    ActiveJobs& active;
    std::ostream& out;  // the console lines ("print")
    Clock now;          // local wall-clock time for stamps and folder names
    BackupTimings timings;
    // Shown the progress of each run (backup_progress.h); null shows none.
    // Only for an engine that runs one backup at a time, as the console does.
    BackupObserver* observer = nullptr;
    // The service's stop: a cancelled token ends the running script and every
    // wait early. Null: the run is never cancelled (the console's -start).
    const CancelToken* cancel = nullptr;
    // The service's event log (backup completed, failed, cancelled). Null:
    // no events.
    EventSink* events = nullptr;
    // The log file, named in the failure event.
    std::string logFile;
    // Runs after each successful backup of a job that verifies its backups
    // ("verify_backups", "verifyBackups"); null: the checksums alone are
    // recorded.
    BackupVerifier verifyBackup;

    bool cancelled() const { return cancel != nullptr && cancel->cancelled(); }
    // Runs `script`, ended early when `cancel` is cancelled.
    PowerShellRun runScript(const std::string& script) const {
        return cancel != nullptr ? powerShell.runCancellable(script, *cancel)
                                 : powerShell.run(script);
    }
    // Sleeps for `d`, or less when `cancel` is cancelled; false then.
    bool sleepFor(std::chrono::nanoseconds d) const {
        if (cancel != nullptr) return cancel->sleepFor(d);
        std::this_thread::sleep_for(d);
        return true;
    }
    void event(EventType type, int id, const std::string& text) const {
        if (events != nullptr) events->report(type, id, text);
    }
};

// systemPowerShell(), jobStore(), activeJobs(), std::cout, the system clock
// and the default timings.
BackupEngine defaultBackupEngine();
// The same over `store`.
BackupEngine defaultBackupEngine(JobStore& store);

}  // namespace tolm
