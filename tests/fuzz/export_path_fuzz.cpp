// The folder-name cleaning and the export folder's path, for any VM name,
// backup folder and moment.
//
// Properties:
//  - cleanFolderName removes exactly \ / : * ? " < > | and keeps every other
//    byte in order; cleaning twice changes nothing;
//  - the export folder's parent is always the backup folder (both in normal
//    form), and its name is the cleaned VM name, "_" and the time stamp: no
//    VM name can move the export elsewhere ("..", separators, drive colons).
#include <fuzzer/FuzzedDataProvider.h>
#include <time.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "backup/vm_export.h"
#include "base/text.h"
#include "fuzz_check.h"

namespace tolm::fuzz {
namespace {

namespace fs = std::filesystem;

bool isRemoved(char c) {
    return std::string_view("\\/:*?\"<>|").find(c) != std::string_view::npos;
}

// A folder in normal form without a trailing separator, as Linux reads it:
// "" and "." both mean the current folder, and a run of slashes is one
// (std::filesystem keeps a leading "//", which POSIX leaves to the system).
std::string canonicalFolder(const std::string& path) {
    std::string single;
    for (char c : path)
        if (c != '/' || single.empty() || single.back() != '/') single += c;
    fs::path p = u8path(single).lexically_normal();
    if (!p.has_filename() && p.has_relative_path()) p = p.parent_path();  // "a/" -> "a"
    std::string s = pathString(p);
    return s.empty() ? "." : s;
}

// "YYYYMMDD_HHMMSS" of `t` in UTC (the zone this target runs in), from the
// calendar of <chrono> rather than the program's own formatting: whole
// seconds, floored also before 1970.
std::string utcStamp(SystemTime t) {
    using namespace std::chrono;
    const auto secs = floor<seconds>(t.time_since_epoch());
    const auto day = floor<days>(secs);
    const year_month_day date{sys_days{day}};
    const hh_mm_ss<seconds> clock{secs - day};
    char buf[40];
    std::snprintf(buf, sizeof buf, "%04d%02u%02u_%02d%02d%02d", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  static_cast<int>(clock.hours().count()),
                  static_cast<int>(clock.minutes().count()),
                  static_cast<int>(clock.seconds().count()));
    return buf;
}

std::string consumeName(FuzzedDataProvider& in) {
    // Mostly built from the characters that matter here, so paths such as
    // "../..", "C:\x" and "a//b/." come up often.
    static constexpr std::string_view kPieces[] = {
        "..", ".", "/", "\\", ":", "C:", "a", "*?", "\"<>|", " ", "\xC3\xBC", "_"};
    std::string out;
    const size_t n = in.ConsumeIntegralInRange<size_t>(0, 12);
    for (size_t i = 0; i < n; ++i) {
        if (in.ConsumeBool())
            out += kPieces[in.ConsumeIntegralInRange<size_t>(0, std::size(kPieces) - 1)];
        else
            out += in.ConsumeRandomLengthString(6);
    }
    return out;
}

}  // namespace
}  // namespace tolm::fuzz

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace tolm;
    using namespace tolm::fuzz;
    FuzzedDataProvider in(data, size);
    const std::string backupFolder = consumeName(in);
    const std::string vm = consumeName(in);
    const SystemTime t{std::chrono::nanoseconds(in.ConsumeIntegral<int64_t>())};

    const std::string cleaned = cleanFolderName(vm);
    std::string expected;
    for (char c : vm)
        if (!isRemoved(c)) expected += c;
    FUZZ_CHECK(cleaned == expected, "vm {:?}: cleaned {:?}, expected {:?}", vm, cleaned, expected);
    FUZZ_CHECK(cleanFolderName(cleaned) == cleaned, "cleaning {:?} twice", vm);

    const std::string path = exportFolderPath(backupFolder, vm, t);
    const fs::path p = u8path(path);
    const std::string name = expected + "_" + utcStamp(t);
    FUZZ_CHECK(pathString(p.filename()) == name, "backup folder {:?}, vm {:?}: path {:?}",
               backupFolder, vm, path);
    const std::string parent = canonicalFolder(pathString(p.parent_path()));
    FUZZ_CHECK(parent == canonicalFolder(backupFolder),
               "backup folder {:?} ({:?}), vm {:?}: export folder {:?} has parent {:?}",
               backupFolder, canonicalFolder(backupFolder), vm, path, parent);
    return 0;
}
