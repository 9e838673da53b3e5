#include "service/program.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "backup/backup_run.h"
#include "platform/memory.h"
#include "schedule/metrics_file.h"
#include "schedule/missed_runs.h"
#include "schedule/stale_check.h"
#include "service/jobs_monitor.h"
#include "util/log.h"

namespace tolm {

// Lock order, across the objects of the service (a lock may be taken while
// the ones before it are held, never the other way round):
//
//   JobScheduler's timerMutex  >  Program::State::mu  >  TimerQueue's lock
//   Program::State::mu  >  ActiveJobs' lock
//   JobStore's saveMu_  >  the jobs file's lock  >  JobStore's mu_
//   the logger's lock: last (nothing is taken while it is held)
//
// The scheduler's arming gate reads the program's state (mu) with timerMutex
// held; Stop takes mu and then, with mu released, timerMutex (stopAll). A
// backup is admitted into the record of running backups (ActiveJobs) with
// mu held, so that the admission and Stop's leaving Running are one order;
// Stop waits on the record with mu released, and the record's lock is taken
// alone everywhere else (the backup's end, catch-up, the listings). The
// store's locks and the program's are never held together: mu is released
// before a backup runs and before the store is read.
struct Program::State {
    explicit State(ProgramOptions o)
        : options(std::move(o)),
          store(options.store ? *options.store : jobStore()),
          active(options.active ? *options.active : activeJobs()),
          scheduler(
              store, [this](const std::string& jobID) { return runBackup(jobID); },
              options.timers ? *options.timers : timerQueue(), options.now,
              [this] { return state() == ServiceState::Running; }) {}

    ProgramOptions options;
    JobStore& store;
    // The one record of the service's running backups: the JobIDs of the
    // backups admitted and not yet ended (timers and catch-up alike). Its
    // size is what Stop waits for.
    ActiveJobs& active;

    // The service's state and what hangs on it, all under `mu`; `changed` is
    // notified at every change.
    mutable Mutex mu;
    mutable std::condition_variable_any changed;
    ServiceState current TOLM_GUARDED_BY(mu) = ServiceState::Stopped;
    std::chrono::steady_clock::time_point startupDeadline TOLM_GUARDED_BY(mu);
    std::optional<int> startupOutcome TOLM_GUARDED_BY(mu);  // 0: ready (or given up for a stop)
    // The start-up waits between two tries of a check Hyper-V did not
    // answer; `checkTries` tries so far.
    bool retryWaiting TOLM_GUARDED_BY(mu) = false;
    int checkTries TOLM_GUARDED_BY(mu) = 0;
    // The start-up said it was ready (startupOutcome 0) while it goes on
    // waiting for Hyper-V; its own outcome, once it has one, is lateOutcome.
    bool readyEarly TOLM_GUARDED_BY(mu) = false;
    std::optional<int> lateOutcome TOLM_GUARDED_BY(mu);
    bool stopCalled TOLM_GUARDED_BY(mu) = false;

    // The program's own tasks. Each is started under `mu` (only while the
    // state allows it), says under `mu` when its body ended, and is joined
    // by Stop once it ended within the stop's bound, or by the destructor.
    struct Task {
        std::jthread thread;
        bool active = false;  // started and its body not yet ended
    };
    Task startupTask TOLM_GUARDED_BY(mu);
    Task monitorTask TOLM_GUARDED_BY(mu);
    Task catchUpTask TOLM_GUARDED_BY(mu);
    Task healthTask TOLM_GUARDED_BY(mu);

    // Cancels the backups in progress at the stop; ends the monitor and the
    // health task.
    CancelToken stopping;
    std::stop_source monitorStop;

    // The metrics file (written from any thread) and the too-old reports
    // (the health task's alone); the process's start, set by Start.
    MetricsWriter metrics{options.version};
    StaleAlarm staleAlarm{options.events};
    SystemTime startedAt;

    // Last, so that it is destroyed first: its destructor waits for timer
    // callbacks in progress, which use the members above.
    JobScheduler scheduler;

    SystemTime now() const {
        return options.now ? options.now() : std::chrono::system_clock::now();
    }
    std::string stamp() const { return formatStamp(now()); }
    std::string logFile() const { return options.logFile ? options.logFile() : std::string(); }

    ServiceState state() const TOLM_EXCLUDES(mu) {
        MutexLock lock(mu);
        return current;
    }

    void event(EventType type, int id, const std::string& text) const {
        if (options.events != nullptr) options.events->report(type, id, text);
    }

    void monitor(std::stop_token stop) {
        if (options.monitor) {
            options.monitor(stop);
        } else {
            tolm::monitorJobsFile(store, scheduler, options.monitorPeriod, stop, options.events);
        }
    }

    // Starts `body` as `task` unless the state is past Running. False when
    // it was not started (then nothing runs it).
    bool startTask(Task& task, const char* what, std::function<void()> body) TOLM_REQUIRES(mu) {
        if (current == ServiceState::Stopping || current == ServiceState::Stopped) return false;
        try {
            task.thread = std::jthread([this, &task, body = std::move(body)] {
                body();
                {
                    MutexLock ended(mu);
                    task.active = false;
                }
                changed.notify_all();
            });
            task.active = true;
            return true;
        } catch (const std::system_error& e) {
            TOLM_LOG("ERROR: Could not start {}: {}\n", what, e.what());
            return false;
        }
    }

    // Waits until `task` ended, at the latest until `deadline`, and joins
    // it when it did. False when it is still running (then it is left to
    // the destructor, or to the process's end).
    bool joinTask(Task State::*which, std::chrono::steady_clock::time_point deadline)
        TOLM_EXCLUDES(mu) {
        std::jthread ended;
        {
            MutexLock lock(mu);
            Task& task = this->*which;
            if (task.thread.get_id() == std::this_thread::get_id()) return true;
            while (task.active) {
                if (changed.wait_until(lock, deadline) == std::cv_status::timeout) break;
            }
            if (task.active) return false;
            ended = std::move(task.thread);
        }
        if (ended.joinable()) ended.join();
        return true;
    }

    // Whether the start-up may go on: false once it failed, timed out or a
    // stop came.
    bool stillStarting() const { return state() == ServiceState::Starting; }

    // Fails the start-up with `code`, unless it already ended (a bound that
    // passed, a stop): then a late failure changes nothing.
    void failStartup(int code, const std::string& reason) TOLM_EXCLUDES(mu) {
        {
            MutexLock lock(mu);
            if (current != ServiceState::Starting) return;
            current = ServiceState::Stopped;
            (readyEarly ? lateOutcome : startupOutcome) = code;
        }
        reportStartupFailure(code, reason);
        changed.notify_all();
    }

    // The failure of a check that Hyper-V did not answer in `tries` tries.
    std::string noAnswerReason(int tries) const {
        return fmt::format(
            "the PowerShell check failed: Hyper-V did not answer in {} tries within {:g} seconds",
            tries, std::chrono::duration<double>(options.startupBound).count());
    }

    // Runs the PowerShell check, and again every probeRetryInterval while
    // Hyper-V does not answer and another try fits within the start-up's
    // bound (a try is expected to take as long as the last one). True when
    // it passed; false when the start-up failed or ended meanwhile.
    bool checkPowerShell() TOLM_EXCLUDES(mu) {
        const auto interval = options.probeRetryInterval;
        const double intervalSeconds = std::chrono::duration<double>(interval).count();
        for (int attempt = 1;; ++attempt) {
            const auto began = std::chrono::steady_clock::now();
            const CheckOutcome outcome = options.probe();
            const auto ended = std::chrono::steady_clock::now();
            if (!stillStarting()) {
                TOLM_LOG("PowerShell command validation ended after the start-up was given up");
                return false;
            }
            if (outcome.kind == CheckOutcome::Kind::Passed) {
                if (attempt > 1) TOLM_LOG("Hyper-V answered on try {}\n", attempt);
                return true;
            }
            if (outcome.kind == CheckOutcome::Kind::Failed) {
                failStartup(kExitPowerShellFailed, "the PowerShell check failed");
                return false;
            }
            const auto next = ended + interval;
            bool lastTry = false;
            {
                MutexLock lock(mu);
                checkTries = attempt;
                lastTry = next + (ended - began) >= startupDeadline;
            }
            if (lastTry) {
                TOLM_LOG(
                    "Hyper-V did not answer the PowerShell check (try {}): {}; no time is left "
                    "for another try within the start-up's {:g} seconds\n",
                    attempt, outcome.reason,
                    std::chrono::duration<double>(options.startupBound).count());
                failStartup(kExitPowerShellFailed, noAnswerReason(attempt));
                return false;
            }
            TOLM_LOG(
                "Hyper-V did not answer the PowerShell check (try {}): {}; trying again in {:g} "
                "seconds (its management service may still be starting)\n",
                attempt, outcome.reason, intervalSeconds);
            MutexLock lock(mu);
            // The service manager starts no other service while this one is
            // still starting, Hyper-V's own among them: the service is
            // reported running while it waits (no job runs until the
            // start-up is done).
            if (!startupOutcome) {
                startupOutcome = 0;
                readyEarly = true;
                changed.notify_all();
            }
            retryWaiting = true;
            while (current == ServiceState::Starting) {
                if (changed.wait_until(lock, next) == std::cv_status::timeout) break;
            }
            retryWaiting = false;
            if (current != ServiceState::Starting) {
                TOLM_LOG("PowerShell command validation ended after the start-up was given up");
                return false;
            }
        }
    }

    void reportStartupFailure(int code, const std::string& reason) const {
        TOLM_LOG("=== SERVICE START-UP FAILED ===");
        TOLM_LOG("Service start-up failed: {} (exit code {})\n", reason, code);
        std::string log = logFile();
        event(EventType::Error, event_id::kStartupFailed,
              fmt::format("The Tolmarin service could not start: {} (exit code {}).{}", reason,
                          code, log.empty() ? "" : fmt::format(" See the log file {}", log)));
    }

    Status runBackup(const std::string& jobID) TOLM_EXCLUDES(mu) {
        // Admitted under mu, so Stop, which leaves Running under mu, waits
        // for every backup it let in. The entry goes on every way out, an
        // exception's included.
        std::optional<ActiveRun> run;
        {
            MutexLock lock(mu);
            if (current != ServiceState::Running) {
                TOLM_LOG("Backup of job {} not started: the service is stopping\n", jobID);
                return fail("the service is stopping");
            }
            // Two runs of one job would shut down and export the same VM at
            // once (a catch-up run meeting the job's timer, say).
            run.emplace(active, jobID, now());
            if (!run->admitted()) return refuseSecondRun(jobID);
        }
        if (!options.startBackup) return ok();
        Status result;
        try {
            result = options.startBackup(store, jobID, stopping);
        } catch (const std::exception& e) {
            TOLM_LOG("ERROR: Backup of job {} ended with an unexpected error: {}\n", jobID,
                     e.what());
            result = failf("unexpected error: {}", e.what());
        } catch (...) {
            TOLM_LOG("ERROR: Backup of job {} ended with an unexpected error\n", jobID);
            result = fail("unexpected error");
        }
        writeMetrics();
        return result;
    }

    void writeMetrics() {
        try {
            (void)metrics.write(store, now(), startedAt);
        } catch (const std::exception& e) {
            TOLM_LOG("ERROR: Could not write the metrics file: {}\n", e.what());
        }
    }

    // The health task: at once and then every staleCheckPeriod, reports the
    // jobs whose backup became too old and writes the metrics file, until
    // `stop` asks it to end.
    void health(std::stop_token stop) {
        std::mutex m;
        std::condition_variable_any woken;
        for (;;) {
            int reported = 0;
            try {
                const int grace = store.state().staleAfterHours.value_or(kDefaultStaleAfterHours);
                reported = staleAlarm.check(store.jobs(), now(), grace, startedAt);
            } catch (const std::exception& e) {
                TOLM_LOG("ERROR: The check for backups that are too old failed: {}\n", e.what());
            }
            writeMetrics();
            if (options.staleChecked) options.staleChecked(reported);
            std::unique_lock lock(m);
            woken.wait_for(lock, stop, options.staleCheckPeriod, [] { return false; });
            if (stop.stop_requested()) return;
        }
    }

    // Cancels the backups in progress (`running` of them when the state left
    // Running) and waits for them until `deadline`.
    void cancelBackups(platform::StopReason reason, size_t running,
                       std::chrono::steady_clock::time_point deadline) TOLM_EXCLUDES(mu) {
        if (running > 0)
            TOLM_LOG("Cancelling {} running backup(s) for the {}...\n", running,
                     reason == platform::StopReason::Shutdown ? "system shutdown" : "service stop");
        stopping.cancel(reason == platform::StopReason::Shutdown ? CancelReason::SystemShutdown
                                                                 : CancelReason::ServiceStop);
        if (running == 0) return;
        if (!active.waitUntilEmpty(deadline))
            TOLM_LOG(
                "{} backup(s) did not end within {}s of the stop; they end with the process\n",
                active.size(),
                std::chrono::duration_cast<std::chrono::seconds>(options.backupStopWait).count());
    }

    // Ends the monitor's task and joins it (it wakes at once; a reload in
    // progress finishes first, within the stop's bound).
    void stopMonitor(std::chrono::steady_clock::time_point deadline) TOLM_EXCLUDES(mu) {
        monitorStop.request_stop();
        if (!joinTask(&State::monitorTask, deadline))
            TOLM_LOG(
                "The jobs-file monitor did not end within {}s of the stop\n",
                std::chrono::duration_cast<std::chrono::seconds>(options.backupStopWait).count());
    }

    // Reports the runs missed while the service was not running and, with
    // "catchUpMissed" on, runs them on a task of their own, each through the
    // timers' backup function, so the stop cancels them like any backup.
    void startCatchUp() TOLM_EXCLUDES(mu) {
        // Looked at in place: no copy of the whole list at start-up.
        const SystemTime at = now();
        std::vector<MissedRun> missed =
            store.withJobs([at](const std::vector<Job>& jobs) { return findMissedRuns(jobs, at); });
        reportMissedRuns(missed, options.events);
        if (missed.empty()) return;
        if (!store.state().catchUpMissed.value_or(false)) {
            TOLM_LOG("Missed runs are not caught up (\"catchUpMissed\" is off)");
            return;
        }
        MutexLock lock(mu);
        startTask(catchUpTask, "the catch-up runs", [this, missed = std::move(missed)] {
            CatchUpOptions catchUp;
            catchUp.firstDelay = options.catchUpDelay;
            catchUp.running = &active;
            runCatchUp(
                missed, store, [this](const std::string& jobID) { return runBackup(jobID); },
                stopping, catchUp);
        });
    }
};

Program::Program(ProgramOptions options) : state_(std::make_unique<State>(std::move(options))) {}

Program::~Program() {
    State& s = *state_;
    bool started = false;
    {
        MutexLock lock(s.mu);
        started = !s.stopCalled && s.current != ServiceState::Stopped;
    }
    if (started) Stop(platform::StopReason::Stop);
    // Every task ends once the service stopped: the main loop returns, the
    // monitor was told to end, the catch-up runs were cancelled (a backup in
    // progress ends first).
    const auto never = std::chrono::steady_clock::time_point::max();
    s.monitorStop.request_stop();
    s.stopping.cancel(CancelReason::ServiceStop);
    s.joinTask(&State::catchUpTask, never);
    s.joinTask(&State::healthTask, never);
    s.joinTask(&State::monitorTask, never);
    s.joinTask(&State::startupTask, never);
}

JobScheduler& Program::scheduler() {
    return state_->scheduler;
}

ServiceState Program::state() const {
    return state_->state();
}

bool Program::monitorRunning() const {
    MutexLock lock(state_->mu);
    return state_->monitorTask.active;
}

bool Program::healthRunning() const {
    MutexLock lock(state_->mu);
    return state_->healthTask.active;
}

Status Program::Start() {
    State& s = *state_;
    MutexLock lock(s.mu);
    if (s.current != ServiceState::Stopped || s.stopCalled)
        return fail("the service has already been started");
    s.current = ServiceState::Starting;
    s.startedAt = s.now();
    s.startupDeadline = std::chrono::steady_clock::now() + s.options.startupBound;
    if (!s.startTask(s.startupTask, "the service's start-up task", [this] { startup(); })) {
        s.current = ServiceState::Stopped;
        return fail("could not start the service's start-up task");
    }
    return ok();
}

std::optional<int> Program::waitStartup(std::chrono::milliseconds limit) {
    State& s = *state_;
    int code = 0;
    {
        MutexLock lock(s.mu);
        const auto until = std::min(std::chrono::steady_clock::now() + limit, s.startupDeadline);
        while (!s.startupOutcome) {
            if (s.changed.wait_until(lock, until) == std::cv_status::timeout) break;
        }
        if (s.startupOutcome || s.current != ServiceState::Starting) return s.startupOutcome;
        if (std::chrono::steady_clock::now() < s.startupDeadline) return std::nullopt;
        // Over the bound: the start-up fails here; its task, busy in a step,
        // gives up when the step returns. (A task waiting between two tries
        // of the check has said it was ready already: see waitSettled.)
        s.current = ServiceState::Stopped;
        s.startupOutcome = code = kExitStartupTimedOut;
    }
    s.changed.notify_all();
    s.reportStartupFailure(
        code, fmt::format("the start-up did not finish within {:g} seconds",
                          std::chrono::duration<double>(s.options.startupBound).count()));
    return code;
}

std::optional<int> Program::waitSettled(std::chrono::milliseconds limit) {
    State& s = *state_;
    int code = 0;
    std::string reason;
    {
        MutexLock lock(s.mu);
        const auto until = std::min(std::chrono::steady_clock::now() + limit, s.startupDeadline);
        while (s.readyEarly && !s.lateOutcome && s.current == ServiceState::Starting) {
            if (s.changed.wait_until(lock, until) == std::cv_status::timeout) break;
        }
        if (!s.readyEarly || s.lateOutcome) return s.readyEarly ? s.lateOutcome : 0;
        if (s.current != ServiceState::Starting) return 0;  // done, or stopping on request
        if (std::chrono::steady_clock::now() < s.startupDeadline) return std::nullopt;
        // Over the bound while the service was reported running, as in
        // waitStartup.
        s.current = ServiceState::Stopped;
        if (s.retryWaiting) {
            s.lateOutcome = code = kExitPowerShellFailed;
            reason = s.noAnswerReason(s.checkTries);
        } else {
            s.lateOutcome = code = kExitStartupTimedOut;
            reason = fmt::format("the start-up did not finish within {:g} seconds",
                                 std::chrono::duration<double>(s.options.startupBound).count());
        }
    }
    s.changed.notify_all();
    s.reportStartupFailure(code, reason);
    return code;
}

Status Program::Stop(platform::StopReason reason) {
    State& s = *state_;
    size_t running = 0;
    bool wasRunning = false;
    {
        MutexLock lock(s.mu);
        if (s.stopCalled) return ok();
        s.stopCalled = true;
        wasRunning = s.current == ServiceState::Running;
        // A start-up still running is given up; it counts as no failure.
        if (s.current == ServiceState::Starting && !s.startupOutcome) s.startupOutcome = 0;
        s.current = ServiceState::Stopping;
        running = s.active.size();
    }
    s.changed.notify_all();
    // One bound for every wait of the stop: the backups, the monitor and the
    // program's tasks.
    const auto deadline = std::chrono::steady_clock::now() + s.options.backupStopWait;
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
    s.cancelBackups(reason, running, deadline);
    s.stopMonitor(deadline);
    s.joinTask(&State::healthTask, deadline);
    // The catch-up task ends with its backup; the main loop at once. A
    // start-up given up in a step that does not answer is not waited for
    // (the stop is served at once): the destructor joins it.
    s.joinTask(&State::catchUpTask, deadline);
    s.joinTask(&State::startupTask, wasRunning ? deadline : std::chrono::steady_clock::now());
    {
        MutexLock lock(s.mu);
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
    if (s.options.ensureRecovery) {
        // A service registered by an installer has none until this.
        const Result<bool> registered = s.options.ensureRecovery();
        if (!registered)
            TOLM_LOG(
                "Warning: the service's recovery actions could not be registered: {}; the "
                "service starts without them being checked\n",
                registered.error());
        else if (*registered)
            TOLM_LOG(
                "Registered the service's recovery actions: the service manager restarts the "
                "service after a failure");
    }
    if (!s.stillStarting()) return;

    TOLM_LOG("Validating PowerShell commands...");
    if (s.options.probe && !s.checkPowerShell()) return;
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
        // A file that is there but cannot be read stops every backup: said
        // loudly, and the monitor loads the corrected file without a restart.
        // (A missing file is the normal first use.)
        if (s.store.loadState() == LoadState::Unreadable) {
            TOLM_LOG(
                "ERROR: The jobs file cannot be read; no backups run until it is corrected. The "
                "service keeps watching it and loads it once it reads: {}\n",
                loaded.error());
            const std::string log = s.logFile();
            s.event(EventType::Error, event_id::kJobsFileUnreadable,
                    fmt::format("The Tolmarin service could not read its jobs file: {}. No "
                                "backups run until the file is corrected; the service keeps "
                                "watching it and loads it once it reads.{}",
                                loaded.error(),
                                log.empty() ? "" : fmt::format(" See the log file {}", log)));
        }
    } else {
        TOLM_LOG("Jobs loaded successfully - {} jobs found\n", count);
        TOLM_LOG("Configuration loaded successfully - Backup folder: {}\n", s.store.backupFolder());
    }
    {
        MutexLock lock(s.mu);
        if (s.current != ServiceState::Starting) return;
        s.current = ServiceState::Running;
    }
    TOLM_LOG("=== SERVICE STARTUP COMPLETE ===");
    s.event(EventType::Information, event_id::kServiceStarted,
            fmt::format("The Tolmarin service started: {} job(s), backup folder {}, log file {}.",
                        count, s.store.backupFolder(), s.logFile()));
    {
        MutexLock lock(s.mu);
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
    s.startCatchUp();

    TOLM_LOG("Starting file monitoring for jobs.cfg...");
    {
        // Not started once the service is stopping: Stop may already have
        // waited for the monitor.
        MutexLock lock(s.mu);
        if (s.current == ServiceState::Running) {
            s.startTask(s.monitorTask, "file monitoring",
                        [&s, stop = s.monitorStop.get_token()] { s.monitor(stop); });
            // The check for backups that are too old, and the metrics file.
            s.startTask(s.healthTask, "the check for backups that are too old",
                        [&s, stop = s.monitorStop.get_token()] { s.health(stop); });
        }
    }

    TOLM_LOG("=== SERVICE FULLY OPERATIONAL ===");
    TOLM_LOG("Service is now fully operational at {}\n", s.stamp());
    MutexLock lock(s.mu);
    while (s.current == ServiceState::Running) s.changed.wait(lock);
}

}  // namespace tolm
