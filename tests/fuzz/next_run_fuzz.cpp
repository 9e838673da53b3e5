// The next-run calculation over any schedule fields, any moment and any time
// zone: every zone of the system's time zone database, and made-up zones
// with summer-time rules at odd hours, odd offsets and large shifts.
//
// Properties:
//  - fields that do not read (time, kind, weekday of a weekly job, date of a
//    monthly job) give exactly 0;
//  - a span is never negative;
//  - a span never exceeds the schedule's period (24 hours, 7 days, 31 days)
//    plus the zone's slack: the difference between the largest and the
//    smallest UTC offset in force around the calculation. The run is at most
//    one period of local clock time ahead of now's local clock time, and
//    turning local clock time into elapsed time can add at most that
//    difference (a clock set back, or a day the zone repeats);
//  - undefined behaviour (overflow in the calendar or nanosecond arithmetic)
//    ends the run through UndefinedBehaviorSanitizer.
#include <fuzzer/FuzzedDataProvider.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "base/text.h"
#include "fuzz_check.h"
#include "jobs_text.h"
#include "schedule/next_run.h"
#include "util/log.h"

namespace tolm::fuzz {
namespace {

namespace fs = std::filesystem;
using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

constexpr std::string_view kZoneRoot = "/usr/share/zoneinfo";

// Every zone file of the database, in a fixed order.
std::vector<std::string> findZones() {
    std::vector<std::string> zones;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(kZoneRoot, ec), end; !ec && it != end;
         it.increment(ec)) {
        const std::string rel = it->path().lexically_relative(kZoneRoot).string();
        if (it->is_directory()) {
            if (rel == "posix" || rel == "right") it.disable_recursion_pending();
            continue;
        }
        if (rel == "localtime" || rel == "posixrules" || rel == "Factory") continue;
        std::ifstream f(it->path(), std::ios::binary);
        char magic[4] = {};
        if (f.read(magic, 4) && std::string_view(magic, 4) == "TZif") zones.push_back(rel);
    }
    std::sort(zones.begin(), zones.end());
    return zones;
}

const std::vector<std::string>& zones() {
    static const std::vector<std::string> all = findZones();
    return all;
}

// A POSIX TZ offset ("west of UTC" sign) of `quarters` quarter hours east.
std::string posixOffset(int quarters) {
    const int west = -quarters * 15;
    const int a = std::abs(west);
    return fmt::format("{}{}:{:02}", west < 0 ? "-" : "", a / 60, a % 60);
}

// A made-up zone: a standard offset; a summer offset up to 3 hours away in
// either direction (negative summer time exists), or up to a day and more
// away, as when a zone moves across the date line and skips or repeats a
// day; and two rules of the form "the w-th weekday d of month m at hour h"
// with h from -167 to 167.
std::string madeUpZone(FuzzedDataProvider& in) {
    const int stdQ = in.ConsumeIntegralInRange(-12 * 4, 14 * 4);
    const int shiftQ = in.ConsumeBool() ? in.ConsumeIntegralInRange(-3 * 4, 3 * 4)
                                        : in.ConsumeIntegralInRange(-26 * 4, 26 * 4);
    const int dstQ = std::clamp(stdQ + shiftQ, -24 * 4, 24 * 4);  // POSIX TZ's limit
    auto rule = [&] {
        const int m = in.ConsumeIntegralInRange(1, 12);
        const int w = in.ConsumeIntegralInRange(1, 5);
        const int d = in.ConsumeIntegralInRange(0, 6);
        const int h = in.ConsumeBool() ? in.ConsumeIntegralInRange(-167, 167)
                                       : in.ConsumeIntegralInRange(0, 24);
        return fmt::format("M{}.{}.{}/{}", m, w, d, h);
    };
    std::string start = rule();
    std::string end = rule();
    return fmt::format("STD{}DST{},{},{}", posixOffset(stdQ), posixOffset(dstQ), start, end);
}

void useZone(const std::string& tz) {
    ::setenv("TZ", tz.c_str(), 1);
    ::tzset();
}

long utcOffset(std::time_t t) {
    std::tm tm{};
    localtime_r(&t, &tm);
    return tm.tm_gmtoff;
}

// Largest minus smallest UTC offset at `step` intervals over [from, to].
seconds offsetRange(std::time_t from, std::time_t to, std::time_t step) {
    long lo = utcOffset(from), hi = lo;
    for (std::time_t t = from; t <= to; t += step) {
        const long o = utcOffset(t);
        lo = std::min(lo, o);
        hi = std::max(hi, o);
    }
    const long last = utcOffset(to);
    return seconds(std::max(hi, last) - std::min(lo, last));
}

constexpr std::array<std::string_view, 7> kWeekdays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};

std::string consumeTime(FuzzedDataProvider& in) {
    if (in.ConsumeIntegralInRange(0, 7) == 0) return in.ConsumeRandomLengthString(8);
    const int h = in.ConsumeIntegralInRange(0, 23);
    const int m = in.ConsumeIntegralInRange(0, 59);
    return in.ConsumeBool() ? fmt::format("{}:{:02}", h, m) : fmt::format("{:02}:{:02}", h, m);
}

std::string consumeDay(FuzzedDataProvider& in) {
    if (in.ConsumeIntegralInRange(0, 7) == 0) return in.ConsumeRandomLengthString(12);
    std::string day(kWeekdays[in.ConsumeIntegralInRange<size_t>(0, 6)]);
    for (char& c : day) {
        if (in.ConsumeBool()) c = static_cast<char>(c ^ 0x20);  // flip the letter case
    }
    return day;
}

std::string consumeDate(FuzzedDataProvider& in) {
    switch (in.ConsumeIntegralInRange(0, 4)) {
        case 0:
            return in.ConsumeRandomLengthString(24);
        case 1:
            return std::to_string(in.ConsumeIntegral<int64_t>());
        case 2:
            return "+" + std::to_string(in.ConsumeIntegralInRange(0, 40));
        default:
            return std::to_string(in.ConsumeIntegralInRange(-40, 40));
    }
}

Job consumeJob(FuzzedDataProvider& in) {
    Job j;
    j.JobID = "1";
    j.VMName = "vm";
    static constexpr std::array<std::string_view, 3> kinds = {"daily", "weekly", "monthly"};
    const size_t kind = in.ConsumeIntegralInRange<size_t>(0, kinds.size());
    j.Schedule = kind < kinds.size() ? std::string(kinds[kind]) : in.ConsumeRandomLengthString(10);
    j.Time = consumeTime(in);
    j.Day = consumeDay(in);
    j.Date = consumeDate(in);
    return j;
}

constexpr int64_t kFrom = -2'208'988'800;  // 1900-01-01 UTC
constexpr int64_t kTo = 7'258'118'400;     // 2200-01-01 UTC
constexpr int64_t kDay = 24 * 3600;

// Instants within a week after each change of the zone's UTC offset in
// [from, to).
std::vector<int64_t> findChanges(int64_t from, int64_t to) {
    std::vector<int64_t> changes;
    long before = utcOffset(from);
    for (int64_t t = from + 7 * kDay; t < to; t += 7 * kDay) {
        const long after = utcOffset(t);
        if (after != before) changes.push_back(t);
        before = after;
    }
    return changes;
}

// The changes from 1900 to 2200 of a zone of the database, found once.
const std::vector<int64_t>& changesOf(const std::string& zone) {
    static std::map<std::string, std::vector<int64_t>> known;
    auto it = known.find(zone);
    if (it == known.end()) it = known.emplace(zone, findChanges(kFrom, kTo)).first;
    return it->second;
}

// The moment of the call: any instant from 1900 to 2200 at nanosecond
// precision, often exactly on a minute (where a run can fall), and often
// within a few days of one of the zone's clock changes.
SystemTime consumeNow(FuzzedDataProvider& in, const std::string& zone, bool madeUp) {
    int64_t secs = in.ConsumeIntegralInRange(kFrom, kTo);
    if (in.ConsumeBool()) {
        // A made-up zone changes the same way every year: look at one.
        const std::vector<int64_t> yearly =
            madeUp ? findChanges(secs, secs + 53 * 7 * kDay) : std::vector<int64_t>{};
        const std::vector<int64_t>& changes = madeUp ? yearly : changesOf(zone);
        if (!changes.empty()) {
            secs = changes[in.ConsumeIntegralInRange<size_t>(0, changes.size() - 1)] +
                   in.ConsumeIntegralInRange<int64_t>(-10 * 24 * 60, 3 * 24 * 60) * 60;
        }
    }
    int64_t ns = 0;
    if (in.ConsumeBool()) {
        secs -= secs % 60;
    } else {
        ns = in.ConsumeIntegralInRange<int64_t>(0, 999'999'999);
    }
    return SystemTime(seconds(secs)) + nanoseconds(ns);
}

// glibc's mktime starts from the UTC offset of its previous call, and for a
// local time that a zone skips that start decides which side of the gap the
// result lands on. An earlier conversion near `now`, as an earlier
// calculation in the service would make, sets it.
void convertEarlier(FuzzedDataProvider& in, SystemTime now) {
    const auto secs = std::chrono::floor<seconds>(now.time_since_epoch()).count();
    const std::time_t earlier = secs + in.ConsumeIntegralInRange<int64_t>(-60, 60) * 24 * 3600 +
                                in.ConsumeIntegralInRange<int64_t>(-24 * 60, 24 * 60) * 60;
    std::tm tm{};
    localtime_r(&earlier, &tm);
    tm.tm_isdst = -1;
    (void)std::mktime(&tm);
}

}  // namespace
}  // namespace tolm::fuzz

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    tolm::Logger::instance().setFile(nullptr);  // the calculation's log lines are not checked
    FUZZ_CHECK(!tolm::fuzz::zones().empty(), "no time zone database in {}", tolm::fuzz::kZoneRoot);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace tolm;
    using namespace tolm::fuzz;
    FuzzedDataProvider in(data, size);
    const auto& all = zones();
    // Zones that moved across the date line (a whole day skipped or
    // repeated) are rare in the database and get a share of their own.
    static constexpr std::array<const char*, 5> kDateLine = {"Pacific/Apia", "Pacific/Fakaofo",
                                                             "Pacific/Kiritimati", "Pacific/Kanton",
                                                             "Pacific/Kwajalein"};
    std::string zone;
    const int zoneKind = in.ConsumeIntegralInRange(0, 3);
    switch (zoneKind) {
        case 0:
            zone = madeUpZone(in);
            break;
        case 1:
            zone = kDateLine[in.ConsumeIntegralInRange<size_t>(0, kDateLine.size() - 1)];
            break;
        default:
            zone = all[in.ConsumeIntegralInRange<size_t>(0, all.size() - 1)];
    }
    useZone(zone);
    const SystemTime now = consumeNow(in, zone, zoneKind == 0);
    const Job job = consumeJob(in);
    convertEarlier(in, now);

    const nanoseconds span = calculateNextScheduleDuration(job, now);
    const auto describeCall = [&] {
        return fmt::format("zone {}, now {} ({} ns), job {}, span {} ns", zone, formatStamp(now),
                           now.time_since_epoch().count(), describe(job), span.count());
    };

    const bool timeReads = parseScheduleTime(job.Time).has_value();
    const std::optional<int64_t> date = parseInt64(job.Date);
    bool reads = timeReads;
    hours period{0};
    if (job.Schedule == "daily") {
        period = hours(24);
    } else if (job.Schedule == "weekly") {
        period = hours(24 * 7);
        reads = reads && parseWeekday(job.Day) != -1;
    } else if (job.Schedule == "monthly") {
        period = hours(24 * 31);
        reads = reads && date.has_value();
    } else {
        reads = false;
    }
    if (!reads) {
        FUZZ_CHECK(span == nanoseconds(0), "fields that do not read give 0: {}", describeCall());
        return 0;
    }

    FUZZ_CHECK(span >= nanoseconds(0), "negative span: {}", describeCall());

    // The slack: offsets from a period (plus margin) before now, which covers
    // a first candidate earlier this month, to a period plus margin after.
    const std::time_t nowSecs = std::chrono::floor<seconds>(now.time_since_epoch()).count();
    const std::time_t reach = std::chrono::duration_cast<seconds>(period + hours(48)).count();
    const auto bound = [&](std::time_t step) {
        return period + offsetRange(nowSecs - reach, nowSecs + reach, step);
    };
    // Sampled hourly first; only a span beyond that bound pays for sampling
    // every minute (a made-up zone's summer time may last under an hour).
    if (span > bound(3600))
        FUZZ_CHECK(span <= bound(60), "span beyond period + slack {} s: {}",
                   std::chrono::duration_cast<seconds>(bound(60)).count(), describeCall());
    return 0;
}
