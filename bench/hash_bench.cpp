// The SHA-256 of a file as a backup's checksums compute it
// (OpenFolder::hashFile), beside `openssl dgst -sha256` over the same file in
// the same run, both warm (the file in the page cache). The CPU column is
// tolm's time per file; the counters give openssl's (user + system of the
// openssl process, median of five runs, before and after tolm's runs
// averaged), both throughputs and the ratio tolm / openssl. The digests
// must agree, or the run fails.
//
// TOLM_BENCH_HASH_MIB sets the file's size in MiB (default 1024; the CI
// smoke run uses few).
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench_main.h"
#include "platform/folder_tree.h"
#include "platform/sha256.h"

namespace {

namespace fs = std::filesystem;

long fileMiB() {
    const char* s = std::getenv("TOLM_BENCH_HASH_MIB");
    return s ? std::max(1L, std::atol(s)) : 1024;
}

double childrenCpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_CHILDREN, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Random bytes, so that nothing about the content helps either side.
void makeFile(const fs::path& p, long mib) {
    std::ofstream out(p, std::ios::binary);
    std::mt19937_64 random(42);
    std::vector<std::uint64_t> chunk((1 << 20) / sizeof(std::uint64_t));
    for (long i = 0; i < mib; ++i) {
        for (auto& w : chunk) w = random();
        out.write(reinterpret_cast<const char*>(chunk.data()),
                  static_cast<std::streamsize>(chunk.size() * sizeof(std::uint64_t)));
    }
}

// openssl's digest of `p` in upper case, and the median CPU time of five
// runs in `cpuMs`; empty when openssl failed.
std::string opensslDigest(const fs::path& p, double& cpuMs) {
    const std::string cmd = "openssl dgst -sha256 -r '" + p.string() + "'";
    std::vector<double> runs;
    std::string digest;
    for (int i = 0; i < 5; ++i) {
        const double before = childrenCpuSeconds();
        FILE* f = ::popen(cmd.c_str(), "r");
        if (!f) return {};
        char line[256] = {};
        const bool read = std::fgets(line, sizeof line, f) != nullptr;
        if (::pclose(f) != 0 || !read) return {};
        runs.push_back((childrenCpuSeconds() - before) * 1000);
        digest.assign(line, std::min<size_t>(64, std::strlen(line)));
    }
    for (char& c : digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::sort(runs.begin(), runs.end());
    cpuMs = runs[runs.size() / 2];
    return digest;
}

void BM_HashFile(benchmark::State& state) {
    const fs::path root =
        fs::temp_directory_path() / ("tolm-bench-hash-" + std::to_string(getpid()));
    fs::remove_all(root);
    fs::create_directories(root);
    const long mib = fileMiB();
    makeFile(root / "disk.vhdx", mib);
    auto folder = tolm::platform::OpenFolder::open(root.string());
    if (!folder) {
        state.SkipWithError("cannot open the folder");
        return;
    }
    auto warm = folder->hashFile("disk.vhdx");
    double opensslBefore = 0;
    const std::string expected = opensslDigest(root / "disk.vhdx", opensslBefore);
    if (!warm || expected.empty() || tolm::platform::sha256Hex(warm->sha256) != expected)
        state.SkipWithError("the digest differs from openssl's, or a hash failed");

    for (auto _ : state) {
        auto r = folder->hashFile("disk.vhdx");
        if (!r || r->sha256 != warm->sha256) state.SkipWithError("hash failed");
        benchmark::DoNotOptimize(r);
    }
    double opensslAfter = 0;
    opensslDigest(root / "disk.vhdx", opensslAfter);
    const double opensslMs = (opensslBefore + opensslAfter) / 2;
    const double bytes = static_cast<double>(mib) * (1 << 20);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
    state.counters["file_MiB"] = static_cast<double>(mib);
    state.counters["openssl_cpu_ms"] = opensslMs;
    state.counters["openssl_MiBps"] = opensslMs > 0 ? mib / (opensslMs / 1000) : 0;
    state.counters["tolm_MiBps"] =
        benchmark::Counter(static_cast<double>(mib), benchmark::Counter::kIsIterationInvariantRate);
    state.counters["tolm_vs_openssl"] =
        benchmark::Counter(opensslMs / 1000, benchmark::Counter::kIsIterationInvariantRate);
    fs::remove_all(root);
}
BENCHMARK(BM_HashFile)->Unit(benchmark::kMillisecond);

}  // namespace

TOLM_BENCHMARK_MAIN()
