// The main of every benchmark program. The library's own main returns 0
// even when a benchmark's self-check called SkipWithError, so a wrong result
// would pass CTest's smoke run unseen: this one reports as the library does
// (the format flags still apply) and ends with status 1 after such a check.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <vector>

namespace tolm::bench {

// Passes every report on to the display the flags chose and counts the runs
// whose check failed.
class CheckedReporter final : public benchmark::BenchmarkReporter {
  public:
    CheckedReporter() : display_(benchmark::CreateDefaultDisplayReporter()) {}

    bool ReportContext(const Context& context) override { return display_->ReportContext(context); }
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs)
            if (run.error_occurred) ++failed_;
        display_->ReportRuns(runs);
    }
    void Finalize() override { display_->Finalize(); }

    int failed() const { return failed_; }

  private:
    std::unique_ptr<benchmark::BenchmarkReporter> display_;
    int failed_ = 0;
};

inline int runBenchmarks(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    CheckedReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    if (reporter.failed() > 0) {
        std::fprintf(stderr, "%d benchmark(s) failed their own check\n", reporter.failed());
        return 1;
    }
    return 0;
}

}  // namespace tolm::bench

#define TOLM_BENCHMARK_MAIN()                          \
    int main(int argc, char** argv) {                  \
        return tolm::bench::runBenchmarks(argc, argv); \
    }
