// The running service: the start and stop hooks the service framework
// calls, the start-up task and the main loop.
//
// Start hands all work to a start-up task and returns at once. That task
// prepares the process (paths and log, PowerShell check, jobs file) and then
// becomes the main loop `run`: it arms the job timers, starts the jobs-file
// monitor on a task of its own and blocks for the rest of the process's
// life. Stop stops and forgets every job timer; it neither waits for nor
// cancels a backup in progress, which ends with the process.
//
// Lifetime: the tasks share the program's state, which stays alive as long
// as any of them runs (for the service: until the process ends), so
// destroying the Program value itself is harmless. The store and timer queue
// passed in must live as long.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <utility>

#include "base/error.h"
#include "platform/service_host.h"
#include "schedule/job_timers.h"
#include "schedule/timer_queue.h"
#include "store/job_store.h"
#include "util/time_format.h"

namespace tolm {

struct ProgramOptions {
    // Computes the paths quietly and opens the log file; ends the process
    // when the log cannot be opened.
    std::function<void()> prepare;
    // The PowerShell check; false ends the process with status 1.
    std::function<bool()> probe;
    // One whole backup of the job with this JobID (the backup run).
    JobScheduler::BackupFn startBackup;
    JobStore* store = nullptr;     // null: jobStore()
    TimerQueue* timers = nullptr;  // null: timerQueue()
    Clock now = nullptr;           // null: the system clock
    std::chrono::nanoseconds monitorPeriod = std::chrono::seconds(30);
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
    // Stops every job timer and empties jobTimers, logging each; always
    // succeeds.
    Status Stop() override;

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
