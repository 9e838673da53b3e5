// The jobs file in process: decoding 10,000 jobs in both forms, and a save of
// 10,000 jobs that finds the file changed by another process and so reads,
// decodes and merges it before writing. The CPU column is the thread's
// processor time: the wait for the flush to disk does not count.
//
// TOLM_BENCH_JOBS overrides the number of jobs (the CI smoke run uses few).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_main.h"
#include "store/job_store.h"
#include "store/jobs_file.h"
#include "util/log.h"

namespace {

namespace fs = std::filesystem;

int jobCount() {
    const char* s = std::getenv("TOLM_BENCH_JOBS");
    return s ? std::atoi(s) : 10000;
}

// Jobs as the console makes them: a third each daily, weekly and monthly,
// most enabled, half of them backed up once.
std::vector<tolm::Job> makeJobs(int n) {
    const char* days[] = {"Monday", "Tuesday",  "Wednesday", "Thursday",
                          "Friday", "Saturday", "Sunday"};
    std::vector<tolm::Job> jobs;
    jobs.reserve(static_cast<size_t>(n));
    for (int i = 1; i <= n; ++i) {
        tolm::Job j;
        j.JobID = std::to_string(i);
        j.VMName = "vm-" + std::to_string(i) + (i % 4 == 0 ? "-sql-server-prod" : "");
        j.Time = std::to_string(i % 24) + ":" + (i % 60 < 10 ? "0" : "") + std::to_string(i % 60);
        switch (i % 3) {
            case 0:
                j.Schedule = "daily";
                break;
            case 1:
                j.Schedule = "weekly";
                j.Day = days[i % 7];
                break;
            default:
                j.Schedule = "monthly";
                j.Date = std::to_string(1 + i % 28);
                break;
        }
        j.LastBackup = i % 2 ? "Never" : "2026-12-13 02:00:00";
        j.Enabled = i % 10 != 0;
        jobs.push_back(std::move(j));
    }
    return jobs;
}

std::string fullText(int n) {
    tolm::JobsConfig c;
    c.config.BackupFolder = "D:\\Backups\\Hyper-V";
    c.Jobs = makeJobs(n);
    return tolm::encodeJobsFile(c);
}

// The bare array of the legacy form, indented as the full form's list.
std::string legacyText(int n) {
    std::string full = fullText(n);
    size_t open = full.find('[');
    size_t close = full.rfind(']');
    return full.substr(open, close - open + 1);
}

struct Quiet {
    Quiet() {
        tolm::Logger::instance().setSink([](int, std::string_view) {});
    }
    ~Quiet() { tolm::Logger::instance().setSink({}); }
};

void BM_DecodeFull(benchmark::State& state) {
    const std::string text = fullText(jobCount());
    for (auto _ : state) {
        auto r = tolm::decodeJobsFile(text);
        if (!r || r->legacy) state.SkipWithError("did not read in the full form");
        benchmark::DoNotOptimize(r);
    }
    state.counters["jobs"] = jobCount();
    state.counters["file_bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_DecodeFull)->Unit(benchmark::kMillisecond);

void BM_DecodeLegacy(benchmark::State& state) {
    const std::string text = legacyText(jobCount());
    for (auto _ : state) {
        auto r = tolm::decodeJobsFile(text);
        if (!r || !r->legacy) state.SkipWithError("did not read in the legacy form");
        benchmark::DoNotOptimize(r);
    }
    state.counters["jobs"] = jobCount();
    state.counters["file_bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_DecodeLegacy)->Unit(benchmark::kMillisecond);

void BM_Encode(benchmark::State& state) {
    tolm::JobsConfig c;
    c.config.BackupFolder = "D:\\Backups\\Hyper-V";
    c.Jobs = makeJobs(jobCount());
    for (auto _ : state) benchmark::DoNotOptimize(tolm::encodeJobsFile(c));
    state.counters["jobs"] = jobCount();
}
BENCHMARK(BM_Encode)->Unit(benchmark::kMillisecond);

// Each save finds a LastBackup stamp of another process in the file, so it
// reads, decodes and merges before it writes.
void BM_SaveWithMerge(benchmark::State& state) {
    Quiet quiet;
    const int n = jobCount();
    const fs::path dir =
        fs::temp_directory_path() / ("tolm-bench-save-" + std::to_string(getpid()));
    fs::create_directories(dir);
    const std::string path = (dir / "jobs.cfg").string();
    tolm::JobStore store;
    store.setPaths(path, (dir / "backup").string());
    { std::ofstream(path, std::ios::binary) << fullText(n); }
    if (!store.loadJobs()) state.SkipWithError("load failed");

    tolm::JobsConfig other;
    other.config.BackupFolder = "D:\\Backups\\Hyper-V";
    other.Jobs = makeJobs(n);
    int round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        ++round;
        (*other.Jobs)[0].LastBackup = "2026-12-14 01:00:" + std::to_string(10 + round % 50);
        { std::ofstream(path, std::ios::binary | std::ios::trunc) << tolm::encodeJobsFile(other); }
        store.stampLastBackup(std::to_string(n), "2026-12-14 03:00:" + std::to_string(round % 60));
        state.ResumeTiming();
        if (!store.saveJobs()) state.SkipWithError("save failed");
    }
    state.counters["jobs"] = n;
    fs::remove_all(dir);
}
BENCHMARK(BM_SaveWithMerge)->Unit(benchmark::kMillisecond);

}  // namespace

TOLM_BENCHMARK_MAIN()
