#include "service/program.h"

#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/memory.h"
#include "service/jobs_monitor.h"
#include "util/exit.h"
#include "util/log.h"

namespace tolm {

struct Program::State {
    explicit State(ProgramOptions o)
        : options(std::move(o)),
          store(options.store ? *options.store : jobStore()),
          scheduler(store, options.startBackup, options.timers ? *options.timers : timerQueue(),
                    options.now) {}

    ProgramOptions options;
    JobStore& store;
    JobScheduler scheduler;

    SystemTime now() const {
        return options.now ? options.now() : std::chrono::system_clock::now();
    }
    std::string stamp() const { return formatStamp(now()); }

    void monitor() {
        if (options.monitor) {
            options.monitor();
        } else {
            tolm::monitorJobsFile(store, scheduler, options.monitorPeriod);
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

Status Program::Stop() {
    State& s = *state_;
    LogBatch batch;  // a line per job: written together
    TOLM_LOG("=== SERVICE STOPPING ===");
    TOLM_LOG("Service stop initiated at {}\n", s.stamp());
    s.scheduler.stopAll(
        [](const std::string& jobID, int stopped, int total) {
            TOLM_LOG("Stopped timer for job {} ({}/{})\n", jobID, stopped, total);
        },
        [&s](int stopped) {
            TOLM_LOG("All {} timers stopped and cleared\n", stopped);
            TOLM_LOG("=== SERVICE STOPPED ===");
            TOLM_LOG("Service stopped at {}\n", s.stamp());
        });
    return ok();
}

void Program::startup() {
    State& s = *state_;
    TOLM_LOG("=== SERVICE STARTING ===");
    TOLM_LOG("Service startup initiated at {}\n", s.stamp());
    if (s.options.prepare) s.options.prepare();
    TOLM_LOG("Logging system initialized");

    TOLM_LOG("Validating PowerShell commands...");
    if (s.options.probe && !s.options.probe()) exitProcess(1);
    TOLM_LOG("PowerShell command validation completed");

    TOLM_LOG("Loading job configurations and settings...");
    if (auto loaded = s.store.loadJobs(); !loaded) {
        TOLM_LOG("Failed to load jobs: {}\n", loaded.error());
    } else {
        TOLM_LOG("Jobs loaded successfully - {} jobs found\n",
                 s.store.withJobs([](const std::vector<Job>& jobs) { return jobs.size(); }));
        TOLM_LOG("Configuration loaded successfully - Backup folder: {}\n", s.store.backupFolder());
    }
    TOLM_LOG("=== SERVICE STARTUP COMPLETE ===");
    run();
}

void Program::run() {
    State& s = *state_;
    TOLM_LOG("=== SERVICE MAIN LOOP STARTING ===");
    TOLM_LOG("Service main loop initiated at {}\n", s.stamp());

    TOLM_LOG("Setting up initial job timers...");
    s.scheduler.setupJobTimers();
    platform::releaseFreeMemory();  // the file's text and the set-up's copies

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
