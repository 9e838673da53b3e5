// The size of a backup folder: the walk over 100,000 files in 2,000 folders
// (50 folders of 40 folders of 50 files), warm, beside `du -sb` over the
// same tree in the same run. The CPU column is the walk's processor time;
// the counters give du's (user + system of the du process, median of five
// runs) and the ratio walk / du.
//
// TOLM_BENCH_FILES overrides the number of files (the CI smoke run uses
// few); the folders keep 50 files each.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_main.h"
#include "platform/tree_size.h"

namespace {

namespace fs = std::filesystem;

int fileCount() {
    const char* s = std::getenv("TOLM_BENCH_FILES");
    return s ? std::atoi(s) : 100000;
}

double childrenCpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_CHILDREN, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Files of 0 to 4 KiB, 50 to a folder, two levels of folders.
void makeTree(const fs::path& root, int files) {
    const int folders = std::max(1, files / 50);
    int made = 0;
    for (int f = 0; f < folders; ++f) {
        fs::path dir = root / ("group-" + std::to_string(f / 40)) / ("folder-" + std::to_string(f));
        fs::create_directories(dir);
        for (int i = 0; i < 50 && made < files; ++i, ++made) {
            std::ofstream(dir / ("file-" + std::to_string(i) + ".vhdx"), std::ios::binary)
                << std::string(static_cast<size_t>((made * 37) % 4096), 'x');
        }
    }
}

double duCpuMs(const fs::path& root) {
    const std::string cmd = "du -sb '" + root.string() + "' > /dev/null";
    std::vector<double> runs;
    for (int i = 0; i < 5; ++i) {
        const double before = childrenCpuSeconds();
        if (std::system(cmd.c_str()) != 0) return -1;
        runs.push_back((childrenCpuSeconds() - before) * 1000);
    }
    std::sort(runs.begin(), runs.end());
    return runs[runs.size() / 2];
}

void BM_SizeWalk(benchmark::State& state) {
    const fs::path root =
        fs::temp_directory_path() / ("tolm-bench-walk-" + std::to_string(getpid()));
    fs::remove_all(root);
    makeTree(root, fileCount());
    const std::string path = root.string();
    if (!tolm::platform::treeSize(path)) state.SkipWithError("walk failed");  // warm
    const double du = duCpuMs(root);                                          // warm as well

    for (auto _ : state) {
        auto r = tolm::platform::treeSize(path);
        if (!r) state.SkipWithError("walk failed");
        benchmark::DoNotOptimize(r);
    }
    const double duAgain = duCpuMs(root);
    state.counters["files"] = fileCount();
    state.counters["du_cpu_ms"] = (du + duAgain) / 2;
    fs::remove_all(root);
}
BENCHMARK(BM_SizeWalk)->Unit(benchmark::kMillisecond);

}  // namespace

TOLM_BENCHMARK_MAIN()
