// What the scheduler costs at rest: 1,000 enabled jobs with armed timers, no
// timer due, for a while. Reports the processor time the process used
// during the rest, its resident memory and its thread count, and the cost
// of one timer set-up over the 1,000 jobs (what every reload of the jobs
// file does).
//
// The rest lasts TOLM_IDLE_SECONDS seconds (default 10).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "bench_jobs.h"
#include "bench_main.h"
#include "schedule/job_timers.h"
#include "schedule/timer_queue.h"
#include "store/job_store.h"
#include "util/log.h"

namespace {

using namespace std::chrono_literals;

double processCpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// A field of /proc/self/status in kB (VmRSS, VmHWM) or a count (Threads).
double statusField(const std::string& name) {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(name + ":", 0) == 0)
            return std::strtod(line.c_str() + name.size() + 1, nullptr);
    }
    return -1;
}

std::chrono::seconds restTime() {
    const char* s = std::getenv("TOLM_IDLE_SECONDS");
    return std::chrono::seconds(s ? std::atoi(s) : 10);
}

// 1,000 enabled jobs, a third each daily, weekly and monthly, none due in
// the next hours.
void fillStore(tolm::JobStore& store) {
    for (const tolm::Job& j : tolm::bench::schedulableJobs(1000, false)) store.addJob(j);
}

struct Quiet {
    Quiet() {
        tolm::Logger::instance().setSink([](int, std::string_view) {});
    }
    ~Quiet() { tolm::Logger::instance().setSink({}); }
};

void BM_IdleScheduler1000Jobs(benchmark::State& state) {
    Quiet quiet;
    tolm::JobStore store;
    fillStore(store);
    tolm::TimerQueue queue;
    tolm::JobScheduler scheduler(
        store, [](const std::string&) { return tolm::ok(); }, queue);
    scheduler.setupJobTimers();
    if (queue.pendingCount() != 1000) state.SkipWithError("not every job got a timer");

    double cpu = 0;
    for (auto _ : state) {
        const double before = processCpuSeconds();
        std::this_thread::sleep_for(restTime());
        cpu = processCpuSeconds() - before;
    }
    state.counters["rest_s"] = static_cast<double>(restTime().count());
    state.counters["cpu_ms_at_rest"] = cpu * 1000;
    state.counters["rss_kib"] = statusField("VmRSS");
    state.counters["threads"] = statusField("Threads");
    state.counters["armed"] = static_cast<double>(queue.pendingCount());
}
BENCHMARK(BM_IdleScheduler1000Jobs)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

void BM_SetupJobTimers1000Jobs(benchmark::State& state) {
    Quiet quiet;
    tolm::JobStore store;
    fillStore(store);
    tolm::TimerQueue queue;
    tolm::JobScheduler scheduler(
        store, [](const std::string&) { return tolm::ok(); }, queue);
    for (auto _ : state) scheduler.setupJobTimers();
    state.counters["armed"] = static_cast<double>(queue.pendingCount());
}
BENCHMARK(BM_SetupJobTimers1000Jobs)->Unit(benchmark::kMillisecond);

}  // namespace

TOLM_BENCHMARK_MAIN()
