// The running service: the start and stop hooks the service framework
// calls, the start-up task and the main loop.
//
// Start hands all work to a start-up task and returns at once. That task
// prepares the process (paths and log, PowerShell check, jobs file), tells
// the framework through waitStartup that the service is ready (or why it
// failed), and then becomes the main loop `run`: it arms the job timers,
// starts the jobs-file monitor on a task of its own and blocks for the rest
// of the process's life.
//
// Once the timers are armed, runs missed while the service was not running
// are reported, and caught up one at a time when the jobs file's
// "catchUpMissed" is on (see schedule/missed_runs.h).
//
// Stop stops and forgets every job timer, then cancels the backups in
// progress and waits (up to backupStopWait) until they have ended: their
// running script is ended, a VM that was running is started again (not at a
// system shutdown), and LastBackup is not stamped (see the backup run).
//
// A failed start-up (the log cannot be opened, the PowerShell check fails)
// is written to the log when it can be, and to the system's event log; the
// service then stops with a service-specific exit code of its own kind.
//
// Lifetime: the tasks share the program's state, which stays alive as long
// as any of them runs (for the service: until the process ends), so
// destroying the Program value itself is harmless. The store and timer queue
// passed in must live as long.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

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
inline constexpr int kExitLogUnavailable = 3;    // the log file cannot be opened
inline constexpr int kExitPowerShellFailed = 4;  // the PowerShell check failed

struct ProgramOptions {
    // Computes the paths quietly and opens the log file; an error when the
    // log cannot be opened.
    std::function<Status()> prepare;
    // The PowerShell check (which logs what failed); false fails the
    // start-up.
    std::function<bool()> probe;
    // One whole backup of the job with this JobID (the backup run), which
    // ends early when `cancel` is cancelled.
    std::function<Status(const std::string& jobID, const CancelToken& cancel)> startBackup;
    // The service's events (started, stopped, start-up failed). Null: none.
    EventSink* events = nullptr;
    // The log file's full path, named in the start-up failure event.
    std::function<std::string()> logFile;
    // How long Stop waits for cancelled backups to end. A cancelled backup
    // starts a VM that was running again (at most 60 s plus its 5-second
    // pause), so this stays below the framework's bound on the whole stop.
    std::chrono::milliseconds backupStopWait{std::chrono::seconds(80)};
    JobStore* store = nullptr;     // null: jobStore()
    TimerQueue* timers = nullptr;  // null: timerQueue()
    Clock now = nullptr;           // null: the system clock
    std::chrono::nanoseconds monitorPeriod = std::chrono::seconds(30);
    // How long after the start the first catch-up run of a missed backup
    // begins (catchUpMissed on); within two minutes.
    std::chrono::nanoseconds catchUpDelay = std::chrono::seconds(60);
    // The body of the monitor's task. Empty: monitorJobsFile over this
    // program's store and job timers, every monitorPeriod.
    std::function<void()> monitor;
};

class Program final : public platform::ServiceProgram {
  public:
    explicit Program(ProgramOptions options);

    // Starts the start-up task and returns before any of its steps ran. Fails
    // only when the task cannot be started at all.
    Status Start() override;
    // nullopt while the start-up task runs; 0 once it has loaded the jobs
    // file; kExitLogUnavailable or kExitPowerShellFailed when it failed.
    std::optional<int> waitStartup(std::chrono::milliseconds limit) override;
    // Stops every job timer and empties jobTimers, logging each; cancels the
    // backups in progress (for `reason`) and waits for them within
    // backupStopWait; always succeeds.
    Status Stop(platform::StopReason reason) override;

    // The main loop (the start-up task's last step): arms the job timers,
    // starts the monitor's task, and never returns.
    [[noreturn]] void run();
    // The jobs-file monitor as configured; loops for the life of the process.
    void monitorJobsFile();

    // The service's job timers (jobTimers and timerMutex live here).
    JobScheduler& scheduler();

  private:
    struct State;
    explicit Program(std::shared_ptr<State> state) : state_(std::move(state)) {}
    void startup();  // the start-up task; ends in run()
    std::shared_ptr<State> state_;
};

}  // namespace tolm
