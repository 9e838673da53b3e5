// The running service: the start and stop hooks the service framework
// calls, the start-up task and the main loop.
//
// The service's life is one state machine, owned here under one lock:
//
//     Starting --(start-up done)--> Running --(Stop)--> Stopping --> Stopped
//        |  \--(start-up failed or over its bound)-------------------^
//        \----(Stop during the start-up)--> Stopping
//
// Start hands all work to a start-up task and returns at once. That task
// prepares the process (paths and log, system log, PowerShell check, jobs
// file), tells the framework through waitStartup that the service is ready
// (or why it failed), and then becomes the main loop `run`: it arms the job
// timers, starts the jobs-file monitor on a task of its own and waits until
// the service stops. A start-up that has not finished within startupBound
// fails with kExitStartupTimedOut; a task still busy in a step then (or when
// a stop came meanwhile) gives the start-up up when that step returns.
//
// Everything that acts on its own checks the state: a backup is admitted
// into the record of running backups (ActiveJobs) only while Running and
// only when no backup of its job is recorded (under the same lock Stop takes
// to leave Running, so Stop waits for every backup it let in); a job timer is armed only while
// Running (the scheduler's arming gate); the monitor runs until Stop ends it.
//
// Once the timers are armed, runs missed while the service was not running
// are reported, and caught up one at a time when the jobs file's
// "catchUpMissed" is on (see schedule/missed_runs.h).
//
// A health task of its own checks at once and then every staleCheckPeriod
// whether a job's backup is too old (schedule/stale_check.h; each stale job
// reported once per stale period) and writes the metrics file when the jobs
// file names one (schedule/metrics_file.h); the metrics file is also written
// after every backup run. Its failure is logged and changes nothing else.
//
// Stop stops and forgets every job timer, then cancels the backups in
// progress and waits until they have ended: their
// running script is ended, a VM that was running is started again (not at a
// system shutdown), and LastBackup is not stamped (see the backup run). Then
// it ends the monitor. One bound, backupStopWait, covers all of Stop's waits.
// Once Stop returned no timer is armed, no backup runs
// (or one overran the wait and is left to the process's end) and the monitor
// has ended.
//
// A jobs file that is there but cannot be read does not fail the start-up:
// the service runs with no jobs, says so in the log and as an error event
// (kJobsFileUnreadable, naming the key and value), and its monitor loads the
// corrected file without a restart.
//
// At boot the service may start before Hyper-V's management service
// answers. A PowerShell check that Hyper-V answers with an error (not one
// that cannot run PowerShell at all) is tried again every
// probeRetryInterval, each try logged, as long as another try fits within
// startupBound; a stop ends the wait at once. Only then does the start-up
// fail, with the check's exit code. (A try that hangs past the bound is a
// timed-out start-up, as without retries.) While it waits, the program says
// it is ready (waitStartup gives 0), so that the framework reports the
// service running: the service manager starts no other service while one
// is still starting, and Hyper-V's services may be among those waiting. The
// state stays Starting (no timer, no backup) until the check passed and the
// jobs file is loaded; waitSettled gives the wait's outcome.
//
// A failed start-up (the log or the system log cannot be opened, the
// PowerShell check fails or hangs) is written to the log when it can be, and
// to the system's event log when that is open; the service then stops with a
// service-specific exit code of its own kind.
//
// Threads: the program owns its tasks (the start-up task and main loop, the
// monitor's task, the catch-up task, the health task). Stop joins each that ended within its
// bound; the destructor stops the service when it still runs and joins the
// rest, so once a Program is destroyed none of its tasks runs. The store and
// timer queue passed in must outlive the Program. (The shipped service never
// destroys its Program: a backup that overran the stop's bound ends with the
// process.)
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>

#include "backup/active_jobs.h"
#include "backup/hyperv_check.h"
#include "base/cancel.h"
#include "base/error.h"
#include "base/events.h"
#include "platform/service_host.h"
#include "schedule/job_timers.h"
#include "schedule/timer_queue.h"
#include "store/job_store.h"
#include "util/time_format.h"

namespace tolm {

// The exit codes of a failed start-up: the service-specific exit code the
// service manager shows, and the stand-in's process exit status. 1 and 2
// keep their meaning for the console (fatal error, rejected command line).
inline constexpr int kExitLogUnavailable = 3;        // the log file cannot be opened
inline constexpr int kExitPowerShellFailed = 4;      // the PowerShell check failed
inline constexpr int kExitStartupTimedOut = 5;       // the start-up did not finish within its bound
inline constexpr int kExitSystemLogUnavailable = 6;  // the system log cannot be opened

// The service's state; see the state machine above.
enum class ServiceState { Starting, Running, Stopping, Stopped };

struct ProgramOptions {
    // Computes the paths quietly and opens the log file; an error when the
    // log cannot be opened.
    std::function<Status()> prepare;
    // Opens the system log the service's events go to (before `prepare`, so
    // that its failure is reported there); an error fails the start-up once
    // the log file is open. Empty: nothing to open.
    std::function<Status()> openSystemLog;
    // Makes sure the service's recovery actions are registered (the service
    // host's ensureRecoveryActions): true when it registered them now. Run
    // once the log is open, before the PowerShell check, so that a start-up
    // that then fails is restarted; an error is logged and the start goes
    // on. Empty: nothing to do.
    std::function<Result<bool>()> ensureRecovery;
    // The PowerShell check (which logs what failed). Failed fails the
    // start-up at once; NoAnswer (Hyper-V not answering yet, as at boot) is
    // tried again every probeRetryInterval within startupBound, and fails
    // the start-up with the same exit code once no try is left. Empty: no
    // check.
    std::function<CheckOutcome()> probe;
    // The pause between two tries of a check that Hyper-V did not answer.
    std::chrono::milliseconds probeRetryInterval{std::chrono::seconds(10)};
    // One whole backup of the job with this JobID (the backup run) over
    // `store`, the program's own store (so the backups and the program never
    // use two different stores), which ends early when `cancel` is cancelled.
    std::function<Status(JobStore& store, const std::string& jobID, const CancelToken& cancel)>
        startBackup;
    // The service's events (started, stopped, start-up failed). Null: none.
    EventSink* events = nullptr;
    // The log file's full path, named in the start-up failure event.
    std::function<std::string()> logFile;
    // How long Stop waits for cancelled backups to end. A cancelled backup
    // starts a VM that was running again (at most 60 s plus its 5-second
    // pause), so this stays below the framework's bound on the whole stop.
    std::chrono::milliseconds backupStopWait{std::chrono::seconds(80)};
    // How long the start-up may take (a PowerShell check that does not
    // answer, say) before it fails with kExitStartupTimedOut.
    std::chrono::milliseconds startupBound{std::chrono::minutes(2)};
    // The one store of the service: its job timers, monitor, catch-up and
    // (through startBackup) its backups use it. Null: jobStore().
    JobStore* store = nullptr;
    // The record of running backups (active_jobs.h) the program admits its
    // backups into, refusing a second run of a job; its stop waits until the
    // record is empty, and catch-up and the status report read it. The
    // backups are run by startBackup as admitted runs (startAdmittedBackup):
    // the program keeps their entries. Null: activeJobs().
    ActiveJobs* active = nullptr;

    TimerQueue* timers = nullptr;  // null: timerQueue()
    Clock now = nullptr;           // null: the system clock
    std::chrono::nanoseconds monitorPeriod = std::chrono::seconds(30);
    // How long after the start the first catch-up run of a missed backup
    // begins (catchUpMissed on); within two minutes.
    std::chrono::nanoseconds catchUpDelay = std::chrono::seconds(60);
    // The agent's version, named in the metrics file.
    std::string version;
    // How often the health task checks for backups that are too old (and
    // writes the metrics file).
    std::chrono::nanoseconds staleCheckPeriod = std::chrono::hours(1);
    // Called after each check of the health task with the number of jobs it
    // reported as too old (tests). Empty: nothing.
    std::function<void(int reported)> staleChecked;
    // The body of the monitor's task, which returns once its token asks it
    // to. Empty: monitorJobsFile over this program's store and job timers,
    // every monitorPeriod.
    std::function<void(std::stop_token)> monitor;
};

class Program final : public platform::ServiceProgram {
  public:
    explicit Program(ProgramOptions options);
    // Stops the service when it runs (as Stop does) and joins the program's
    // tasks; waits for a backup in progress on the catch-up task to end.
    ~Program() override;
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    // Starts the start-up task and returns before any of its steps ran. Fails
    // only when the task cannot be started at all.
    Status Start() override;
    // nullopt while the start-up task runs; 0 once it has loaded the jobs
    // file (or a Stop gave the start-up up); otherwise the exit code of the
    // failed start-up: kExitStartupTimedOut once startupBound has passed.
    std::optional<int> waitStartup(std::chrono::milliseconds limit) override;
    // Once a start-up waiting for Hyper-V said it was ready (waitStartup 0):
    // nullopt while it still waits; 0 once it is done (or a Stop gave it
    // up); otherwise its exit code (kExitPowerShellFailed when Hyper-V never
    // answered, kExitStartupTimedOut when a try hung past startupBound).
    // 0 at once for a start-up that never said so early.
    std::optional<int> waitSettled(std::chrono::milliseconds limit) override;
    // Leaves Running (or Starting) for Stopping; stops every job timer and
    // empties jobTimers, logging each; cancels the backups in progress (for
    // `reason`) and waits for them within backupStopWait; ends the monitor;
    // then Stopped. Always succeeds; a second call does nothing.
    Status Stop(platform::StopReason reason) override;

    // The main loop (the start-up task's last step): arms the job timers,
    // starts the monitor's task, and returns once the service is stopping.
    void run();

    ServiceState state() const;
    // Whether the monitor's task is running.
    bool monitorRunning() const;
    // Whether the health task is running.
    bool healthRunning() const;

    // The service's job timers (jobTimers and timerMutex live here).
    JobScheduler& scheduler();

  private:
    struct State;
    void startup();  // the start-up task; ends in run()
    std::unique_ptr<State> state_;
};

}  // namespace tolm
