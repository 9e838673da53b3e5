#include "service/program.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "platform/memory.h"
#include "schedule/missed_runs.h"
#include "service/jobs_monitor.h"
#include "util/log.h"

namespace tolm {

struct Program::State {
    explicit State(ProgramOptions o)
        : options(std::move(o)),
          store(options.store ? *options.store : jobStore()),
          scheduler(
              store, [this](const std::string& jobID) { return runBackup(jobID); },
              options.timers ? *options.timers : timerQueue(), options.now,
              [this] { return state() == ServiceState::Running; }) {}

    ProgramOptions options;
    JobStore& store;
    JobScheduler scheduler;

    // The service's state and what hangs on it, all under `mu`; `changed` is
    // notified at every change.
    mutable std::mutex mu;
    std::condition_variable changed;
    ServiceState current = ServiceState::Stopped;
    std::chrono::steady_clock::time_point startupDeadline;
    std::optional<int> startupOutcome;  // 0: ready (or given up for a stop)
    int runningBackups = 0;
    std::set<std::string> runningJobs;  // the JobIDs of the backups admitted
    bool monitorActive = false;
    bool stopCalled = false;

    // Cancels the backups in progress at the stop; ends the monitor.
    CancelToken stopping;
    std::stop_source monitorStop;

    SystemTime now() const {
        return options.now ? options.now() : std::chrono::system_clock::now();
    }
    std::string stamp() const { return formatStamp(now()); }
    std::string logFile() const { return options.logFile ? options.logFile() : std::string(); }

    ServiceState state() const {
        std::lock_guard lock(mu);
        return current;
    }

    void event(EventType type, int id, const std::string& text) const {
        if (options.events != nullptr) options.events->report(type, id, text);
    }

    void monitor(std::stop_token stop) {
        if (options.monitor) {
            options.monitor(stop);
        } else {
            tolm::monitorJobsFile(store, scheduler, options.monitorPeriod, stop);
        }
    }

    // Whether the start-up may go on: false once it failed, timed out or a
    // stop came.
    bool stillStarting() const { return state() == ServiceState::Starting; }

    // Fails the start-up with `code`, unless it already ended (a bound that
    // passed, a stop): then a late failure changes nothing.
    void failStartup(int code, const std::string& reason) {
        {
            std::lock_guard lock(mu);
            if (current != ServiceState::Starting) return;
            current = ServiceState::Stopped;
            startupOutcome = code;
        }
        reportStartupFailure(code, reason);
        changed.notify_all();
    }

    void reportStartupFailure(int code, const std::string& reason) const {
        TOLM_LOG("=== SERVICE START-UP FAILED ===");
        TOLM_LOG("Service start-up failed: {} (exit code {})\n", reason, code);
        std::string log = logFile();
        event(EventType::Error, event_id::kStartupFailed,
              fmt::format("The Tolmarin service could not start: {} (exit code {}).{}", reason,
                          code, log.empty() ? "" : fmt::format(" See the log file {}", log)));
    }

    Status runBackup(const std::string& jobID) {
        {
            std::lock_guard lock(mu);
            if (current != ServiceState::Running) {
                TOLM_LOG("Backup of job {} not started: the service is stopping\n", jobID);
                return fail("the service is stopping");
            }
            // Two runs of one job would shut down and export the same VM at
            // once (a catch-up run meeting the job's timer, say).
            if (runningJobs.count(jobID) != 0) {
                TOLM_LOG("Backup of job {} not started: a backup of it is already running\n",
                         jobID);
                return fail("a backup of this job is already running");
            }
            ++runningBackups;
            runningJobs.insert(jobID);
        }
        Status result = options.startBackup ? options.startBackup(jobID, stopping) : ok();
        {
            std::lock_guard lock(mu);
            --runningBackups;
            runningJobs.erase(jobID);
        }
        changed.notify_all();
        return result;
    }

    // Cancels the backups in progress (`running` of them when the state left
    // Running) and waits for them within the bound.
    void cancelBackups(platform::StopReason reason, int running) {
        if (running > 0)
            TOLM_LOG("Cancelling {} running backup(s) for the {}...\n", running,
                     reason == platform::StopReason::Shutdown ? "system shutdown" : "service stop");
        stopping.cancel(reason == platform::StopReason::Shutdown ? CancelReason::SystemShutdown
                                                                 : CancelReason::ServiceStop);
        if (running == 0) return;
        std::unique_lock lock(mu);
        if (!changed.wait_for(lock, options.backupStopWait, [&] { return runningBackups == 0; }))
            TOLM_LOG(
                "{} backup(s) did not end within {}s of the stop; they end with the process\n",
                runningBackups,
                std::chrono::duration_cast<std::chrono::seconds>(options.backupStopWait).count());
    }

    // Ends the monitor's task and waits for it (it wakes at once; a reload
    // in progress finishes first, within the same bound as the backups).
    void stopMonitor() {
        monitorStop.request_stop();
        std::unique_lock lock(mu);
        if (!changed.wait_for(lock, options.backupStopWait, [&] { return !monitorActive; }))
            TOLM_LOG(
                "The jobs-file monitor did not end within {}s of the stop\n",
                std::chrono::duration_cast<std::chrono::seconds>(options.backupStopWait).count());
    }

    // Reports the runs missed while the service was not running and, with
    // "catchUpMissed" on, runs them on a task of their own, each through the
    // timers' backup function, so the stop cancels them like any backup.
    static void startCatchUp(const std::shared_ptr<State>& state) {
        // Looked at in place: no copy of the whole list at start-up.
        const SystemTime now = state->now();
        std::vector<MissedRun> missed = state->store.withJobs(
            [now](const std::vector<Job>& jobs) { return findMissedRuns(jobs, now); });
        reportMissedRuns(missed, state->options.events);
        if (missed.empty()) return;
        if (!state->store.state().catchUpMissed.value_or(false)) {
            TOLM_LOG("Missed runs are not caught up (\"catchUpMissed\" is off)");
            return;
        }
        try {
            std::thread([state, missed = std::move(missed)] {
                CatchUpOptions options;
                options.firstDelay = state->options.catchUpDelay;
                runCatchUp(
                    missed, state->store,
                    [&state](const std::string& jobID) { return state->runBackup(jobID); },
                    state->stopping, options);
            }).detach();
        } catch (const std::system_error& e) {
            TOLM_LOG("ERROR: Could not start the catch-up runs: {}\n", e.what());
        }
    }
};

Program::Program(ProgramOptions options) : state_(std::make_shared<State>(std::move(options))) {}

JobScheduler& Program::scheduler() {
    return state_->scheduler;
}

ServiceState Program::state() const {
    return state_->state();
}

bool Program::monitorRunning() const {
    std::lock_guard lock(state_->mu);
    return state_->monitorActive;
}

Status Program::Start() {
    State& s = *state_;
    {
        std::lock_guard lock(s.mu);
        if (s.current != ServiceState::Stopped || s.stopCalled)
            return fail("the service has already been started");
        s.current = ServiceState::Starting;
        s.startupDeadline = std::chrono::steady_clock::now() + s.options.startupBound;
    }
    std::shared_ptr<State> state = state_;
    try {
        std::thread([state] {
            Program self(state);
            self.startup();
        }).detach();
    } catch (const std::system_error& e) {
        std::lock_guard lock(s.mu);
        s.current = ServiceState::Stopped;
        return failf("could not start the service's start-up task: {}", e.what());
    }
    return ok();
}

std::optional<int> Program::waitStartup(std::chrono::milliseconds limit) {
    State& s = *state_;
    std::unique_lock lock(s.mu);
    const auto until = std::min(std::chrono::steady_clock::now() + limit, s.startupDeadline);
    s.changed.wait_until(lock, until, [&] { return s.startupOutcome.has_value(); });
    if (s.startupOutcome || s.current != ServiceState::Starting) return s.startupOutcome;
    if (std::chrono::steady_clock::now() < s.startupDeadline) return std::nullopt;
    // Over the bound: the start-up fails here; its task, busy in a step,
    // gives up when the step returns.
    s.current = ServiceState::Stopped;
    s.startupOutcome = kExitStartupTimedOut;
    lock.unlock();
    s.changed.notify_all();
    s.reportStartupFailure(
        kExitStartupTimedOut,
        fmt::format("the start-up did not finish within {:g} seconds",
                    std::chrono::duration<double>(s.options.startupBound).count()));
    return kExitStartupTimedOut;
}

Status Program::Stop(platform::StopReason reason) {
    State& s = *state_;
    int running = 0;
    {
        std::lock_guard lock(s.mu);
        if (s.stopCalled) return ok();
        s.stopCalled = true;
        // A start-up still running is given up; it counts as no failure.
        if (s.current == ServiceState::Starting && !s.startupOutcome) s.startupOutcome = 0;
        s.current = ServiceState::Stopping;
        running = s.runningBackups;
    }
    s.changed.notify_all();
    {
        LogBatch batch;  // a line per job: written together, before the backups' lines
        TOLM_LOG("=== SERVICE STOPPING ===");
        TOLM_LOG("Service stop initiated at {}\n", s.stamp());
        s.scheduler.stopAll(
            [](const std::string& jobID, int stopped, int total) {
                TOLM_LOG("Stopped timer for job {} ({}/{})\n", jobID, stopped, total);
            },
            [](int stopped) { TOLM_LOG("All {} timers stopped and cleared\n", stopped); });
    }
    s.cancelBackups(reason, running);
    s.stopMonitor();
    {
        std::lock_guard lock(s.mu);
        s.current = ServiceState::Stopped;
    }
    s.changed.notify_all();
    TOLM_LOG("=== SERVICE STOPPED ===");
    TOLM_LOG("Service stopped at {}\n", s.stamp());
    s.event(
        EventType::Information, event_id::kServiceStopped,
        running == 0
            ? std::string("The Tolmarin service stopped.")
            : fmt::format("The Tolmarin service stopped; {} backup(s) in progress were cancelled.",
                          running));
    return ok();
}

void Program::startup() {
    State& s = *state_;
    TOLM_LOG("=== SERVICE STARTING ===");
    TOLM_LOG("Service startup initiated at {}\n", s.stamp());
    // The system log first, so that a log file that cannot be opened is
    // still reported there; its own failure is written to the log file.
    const Status systemLog = s.options.openSystemLog ? s.options.openSystemLog() : ok();
    if (s.options.prepare) {
        if (Status prepared = s.options.prepare(); !prepared) {
            s.failStartup(kExitLogUnavailable,
                          fmt::format("the log file cannot be opened: {}", prepared.error()));
            return;
        }
    }
    TOLM_LOG("Logging system initialized");
    if (!systemLog) {
        s.failStartup(kExitSystemLogUnavailable,
                      fmt::format("the system log cannot be opened: {}", systemLog.error()));
        return;
    }
    if (!s.stillStarting()) return;

    TOLM_LOG("Validating PowerShell commands...");
    if (s.options.probe && !s.options.probe()) {
        s.failStartup(kExitPowerShellFailed, "the PowerShell check failed");
        return;
    }
    if (!s.stillStarting()) {
        TOLM_LOG("PowerShell command validation ended after the start-up was given up");
        return;
    }
    TOLM_LOG("PowerShell command validation completed");

    TOLM_LOG("Loading job configurations and settings...");
    const auto loaded = s.store.loadJobs();
    const size_t count = s.store.withJobs([](const std::vector<Job>& jobs) { return jobs.size(); });
    if (!loaded) {
        TOLM_LOG("Failed to load jobs: {}\n", loaded.error());
    } else {
        TOLM_LOG("Jobs loaded successfully - {} jobs found\n", count);
        TOLM_LOG("Configuration loaded successfully - Backup folder: {}\n", s.store.backupFolder());
    }
    {
        std::lock_guard lock(s.mu);
        if (s.current != ServiceState::Starting) return;
        s.current = ServiceState::Running;
    }
    TOLM_LOG("=== SERVICE STARTUP COMPLETE ===");
    s.event(EventType::Information, event_id::kServiceStarted,
            fmt::format("The Tolmarin service started: {} job(s), backup folder {}, log file {}.",
                        count, s.store.backupFolder(), s.logFile()));
    {
        std::lock_guard lock(s.mu);
        if (!s.startupOutcome) s.startupOutcome = 0;
    }
    s.changed.notify_all();
    run();
}

void Program::run() {
    State& s = *state_;
    TOLM_LOG("=== SERVICE MAIN LOOP STARTING ===");
    TOLM_LOG("Service main loop initiated at {}\n", s.stamp());

    TOLM_LOG("Setting up initial job timers...");
    s.scheduler.setupJobTimers();
    platform::releaseFreeMemory();  // the file's text and the set-up's copies

    // Runs missed while the service was down: reported, perhaps caught up.
    State::startCatchUp(state_);

    TOLM_LOG("Starting file monitoring for jobs.cfg...");
    std::shared_ptr<State> state = state_;
    {
        // Not started once the service is stopping: Stop may already have
        // waited for the monitor.
        std::lock_guard lock(s.mu);
        if (s.current == ServiceState::Running) {
            try {
                std::thread([state, stop = s.monitorStop.get_token()] {
                    state->monitor(stop);
                    {
                        std::lock_guard ended(state->mu);
                        state->monitorActive = false;
                    }
                    state->changed.notify_all();
                }).detach();
                s.monitorActive = true;
            } catch (const std::system_error& e) {
                TOLM_LOG("ERROR: Could not start file monitoring: {}\n", e.what());
            }
        }
    }

    TOLM_LOG("=== SERVICE FULLY OPERATIONAL ===");
    TOLM_LOG("Service is now fully operational at {}\n", s.stamp());
    std::unique_lock lock(s.mu);
    s.changed.wait(lock, [&] { return s.current != ServiceState::Running; });
}

}  // namespace tolm
