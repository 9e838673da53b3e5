// The service's start-up in process: load a jobs file of 10,000 enabled
// jobs and arm a timer for each, logging every step to a real log file as
// the service does. (The whole service process, with its PowerShell check,
// is bench/idle_service.sh.)
//
// TOLM_BENCH_JOBS overrides the number of jobs (the CI smoke run uses few).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "bench_jobs.h"
#include "bench_main.h"
#include "schedule/job_timers.h"
#include "schedule/timer_queue.h"
#include "store/job_store.h"
#include "store/jobs_file.h"
#include "util/log.h"

namespace {

namespace fs = std::filesystem;

int jobCount() {
    const char* s = std::getenv("TOLM_BENCH_JOBS");
    return s ? std::atoi(s) : 10000;
}

// Enabled jobs, a third each daily, weekly and monthly, due tomorrow at the
// earliest.
std::string jobsText(int n) {
    tolm::JobsConfig c;
    c.config.BackupFolder = "/srv/backup";
    c.Jobs = tolm::bench::schedulableJobs(n, true);
    return tolm::encodeJobsFile(c);
}

void BM_ServiceStartup(benchmark::State& state) {
    const int n = jobCount();
    const fs::path dir =
        fs::temp_directory_path() / ("tolm-bench-startup-" + std::to_string(getpid()));
    fs::create_directories(dir);
    const std::string jobs = (dir / "jobs.cfg").string();
    const std::string log = (dir / "tolm.log").string();
    { std::ofstream(jobs, std::ios::binary) << jobsText(n); }
    size_t armed = 0;
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove(log);
        tolm::Logger::instance().setFile(std::fopen(log.c_str(), "ab"));
        auto store = std::make_unique<tolm::JobStore>();
        store->setPaths(jobs, (dir / "backup").string());
        auto queue = std::make_unique<tolm::TimerQueue>();
        auto scheduler = std::make_unique<tolm::JobScheduler>(
            *store, [](const std::string&) { return tolm::ok(); }, *queue);
        state.ResumeTiming();

        if (!store->loadJobs()) state.SkipWithError("load failed");
        scheduler->setupJobTimers();

        state.PauseTiming();
        armed = queue->pendingCount();
        scheduler.reset();  // tearing down is not part of the start-up
        queue.reset();
        store.reset();
        state.ResumeTiming();
    }
    tolm::Logger::instance().setStderr();
    state.counters["jobs"] = n;
    state.counters["armed"] = static_cast<double>(armed);
    state.counters["log_bytes"] = static_cast<double>(fs::file_size(log));
    fs::remove_all(dir);
}
BENCHMARK(BM_ServiceStartup)->Unit(benchmark::kMillisecond);

}  // namespace

TOLM_BENCHMARK_MAIN()
