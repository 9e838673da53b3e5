#include "service/program.h"

#include <condition_variable>
#include <mutex>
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
              options.timers ? *options.timers : timerQueue(), options.now) {}

    ProgramOptions options;
    JobStore& store;
    JobScheduler scheduler;

    // The start-up's outcome, once known (0: ready).
    std::mutex startupMu;
    std::condition_variable startupCv;
    std::optional<int> startupOutcome;

    // Backups in progress, and the token that cancels them at the stop.
    std::mutex backupsMu;
    std::condition_variable backupsCv;
    int runningBackups = 0;
    CancelToken stopping;

    SystemTime now() const {
        return options.now ? options.now() : std::chrono::system_clock::now();
    }
    std::string stamp() const { return formatStamp(now()); }
    std::string logFile() const { return options.logFile ? options.logFile() : std::string(); }

    void event(EventType type, int id, const std::string& text) const {
        if (options.events != nullptr) options.events->report(type, id, text);
    }

    void monitor() {
        if (options.monitor) {
            options.monitor();
        } else {
            tolm::monitorJobsFile(store, scheduler, options.monitorPeriod);
        }
    }

    void setStartup(int outcome) {
        {
            std::lock_guard lock(startupMu);
            startupOutcome = outcome;
        }
        startupCv.notify_all();
    }

    void failStartup(int code, const std::string& reason) {
        TOLM_LOG("=== SERVICE START-UP FAILED ===");
        TOLM_LOG("Service start-up failed: {} (exit code {})\n", reason, code);
        std::string log = logFile();
        event(EventType::Error, event_id::kStartupFailed,
              fmt::format("The Tolmarin service could not start: {} (exit code {}).{}", reason,
                          code, log.empty() ? "" : fmt::format(" See the log file {}", log)));
        setStartup(code);
    }

    Status runBackup(const std::string& jobID) {
        {
            std::lock_guard lock(backupsMu);
            ++runningBackups;
        }
        Status result = options.startBackup ? options.startBackup(jobID, stopping) : ok();
        {
            std::lock_guard lock(backupsMu);
            --runningBackups;
        }
        backupsCv.notify_all();
        return result;
    }

    // Cancels the backups in progress and waits for them within the bound;
    // the number of backups that were running.
    int cancelBackups(platform::StopReason reason) {
        int running = 0;
        {
            std::lock_guard lock(backupsMu);
            running = runningBackups;
        }
        if (running > 0)
            TOLM_LOG("Cancelling {} running backup(s) for the {}...\n", running,
                     reason == platform::StopReason::Shutdown ? "system shutdown" : "service stop");
        // Cancelled also when nothing runs, so a timer firing from now on
        // does not begin a backup.
        stopping.cancel(reason == platform::StopReason::Shutdown ? CancelReason::SystemShutdown
                                                                 : CancelReason::ServiceStop);
        if (running == 0) return 0;
        std::unique_lock lock(backupsMu);
        if (!backupsCv.wait_for(lock, options.backupStopWait, [&] { return runningBackups == 0; }))
            TOLM_LOG(
                "{} backup(s) did not end within {}s of the stop; they end with the process\n",
                runningBackups,
                std::chrono::duration_cast<std::chrono::seconds>(options.backupStopWait).count());
        return running;
    }

    // Reports the runs missed while the service was not running and, with
    // "catchUpMissed" on, runs them on a task of their own, each through the
    // timers' backup function, so the stop cancels them like any backup.
    static void startCatchUp(const std::shared_ptr<State>& state) {
        std::vector<MissedRun> missed = findMissedRuns(state->store.jobs(), state->now());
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

namespace {

[[noreturn]] void blockForever() {
    // Never destroyed, so no waiter ever meets a destroyed mutex or
    // condition, however the process ends.
    static auto* mu = new std::mutex;
    static auto* never = new std::condition_variable;
    std::unique_lock lock(*mu);
    for (;;) never->wait(lock);
}

}  // namespace

Program::Program(ProgramOptions options) : state_(std::make_shared<State>(std::move(options))) {}

JobScheduler& Program::scheduler() {
    return state_->scheduler;
}

Status Program::Start() {
    std::shared_ptr<State> state = state_;
    try {
        std::thread([state] {
            Program self(state);
            self.startup();
        }).detach();
    } catch (const std::system_error& e) {
        return failf("could not start the service's start-up task: {}", e.what());
    }
    return ok();
}

std::optional<int> Program::waitStartup(std::chrono::milliseconds limit) {
    State& s = *state_;
    std::unique_lock lock(s.startupMu);
    s.startupCv.wait_for(lock, limit, [&] { return s.startupOutcome.has_value(); });
    return s.startupOutcome;
}

Status Program::Stop(platform::StopReason reason) {
    State& s = *state_;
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
    int cancelled = s.cancelBackups(reason);
    TOLM_LOG("=== SERVICE STOPPED ===");
    TOLM_LOG("Service stopped at {}\n", s.stamp());
    s.event(
        EventType::Information, event_id::kServiceStopped,
        cancelled == 0
            ? std::string("The Tolmarin service stopped.")
            : fmt::format("The Tolmarin service stopped; {} backup(s) in progress were cancelled.",
                          cancelled));
    return ok();
}

void Program::startup() {
    State& s = *state_;
    TOLM_LOG("=== SERVICE STARTING ===");
    TOLM_LOG("Service startup initiated at {}\n", s.stamp());
    if (s.options.prepare) {
        if (Status prepared = s.options.prepare(); !prepared) {
            s.failStartup(kExitLogUnavailable,
                          fmt::format("the log file cannot be opened: {}", prepared.error()));
            return;
        }
    }
    TOLM_LOG("Logging system initialized");

    TOLM_LOG("Validating PowerShell commands...");
    if (s.options.probe && !s.options.probe()) {
        s.failStartup(kExitPowerShellFailed, "the PowerShell check failed");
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
    TOLM_LOG("=== SERVICE STARTUP COMPLETE ===");
    s.event(EventType::Information, event_id::kServiceStarted,
            fmt::format("The Tolmarin service started: {} job(s), backup folder {}, log file {}.",
                        count, s.store.backupFolder(), s.logFile()));
    s.setStartup(0);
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
    try {
        std::thread([state] { state->monitor(); }).detach();
    } catch (const std::system_error& e) {
        TOLM_LOG("ERROR: Could not start file monitoring: {}\n", e.what());
    }

    TOLM_LOG("=== SERVICE FULLY OPERATIONAL ===");
    TOLM_LOG("Service is now fully operational at {}\n", s.stamp());
    blockForever();
}

void Program::monitorJobsFile() {
    state_->monitor();
}

}  // namespace tolm
