#include "schedule/next_run.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <ctime>
#include <limits>
#include <string>

#include "base/text.h"
#include "platform/local_time.h"
#include "util/duration_text.h"
#include "util/log.h"

namespace tolm {
namespace {

using std::chrono::nanoseconds;

bool isLeapYear(int64_t y) {
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

// The last day of a month (month 1-12) on the proleptic Gregorian calendar,
// which is the day before the first of the following month.
int lastDayOfMonth(int64_t year, int month) {
    static constexpr std::array<int, 12> days = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month == 2 && isLeapYear(year)) return 29;
    return days[static_cast<size_t>(month - 1)];
}

// Local calendar time `tm` at hour:minute:00, letting the zone's rules decide
// whether summer time applies. Out-of-range days are normalised.
std::time_t localInstant(std::tm tm, int hour, int minute) {
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = 0;
    tm.tm_isdst = -1;
    return platform::fromLocalTm(tm);
}

SystemTime fromSeconds(std::time_t t) {
    return SystemTime(std::chrono::seconds(t));
}

// `scheduled` (whole seconds) minus `now`, saturated to the range of
// nanoseconds.
nanoseconds spanFrom(SystemTime now, std::time_t scheduled) {
    const auto nowSecs = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch());
    const int64_t subsec =
        std::chrono::duration_cast<nanoseconds>(now.time_since_epoch() - nowSecs).count();
    int64_t diffSecs = 0;
    int64_t ns = 0;
    if (__builtin_sub_overflow(static_cast<int64_t>(scheduled),
                               static_cast<int64_t>(nowSecs.count()), &diffSecs) ||
        __builtin_mul_overflow(diffSecs, int64_t{1'000'000'000}, &ns) ||
        __builtin_sub_overflow(ns, subsec, &ns)) {
        return static_cast<int64_t>(scheduled) < static_cast<int64_t>(nowSecs.count())
                   ? nanoseconds::min()
                   : nanoseconds::max();
    }
    return nanoseconds(ns);
}

nanoseconds daily(const Job& job, SystemTime now, const std::tm& today, int hour, int minute) {
    std::time_t scheduled = localInstant(today, hour, minute);
    TOLM_LOG("Daily schedule calculation for job {}: now={}, scheduledTime={}\n", job.JobID,
             formatStamp(now), formatStamp(fromSeconds(scheduled)));
    if (fromSeconds(scheduled) <= now) {
        // Elapsed time, not a calendar day. A zone that sets its clocks back
        // by most of a day repeats the date, and one step may not be enough.
        do {
            scheduled += 24 * 60 * 60;
        } while (fromSeconds(scheduled) <= now);
        TOLM_LOG("Time has passed, scheduling for tomorrow: {}\n",
                 formatStamp(fromSeconds(scheduled)));
    } else {
        TOLM_LOG("Time hasn't passed, scheduling for today: {}\n",
                 formatStamp(fromSeconds(scheduled)));
    }
    nanoseconds result = spanFrom(now, scheduled);
    TOLM_LOG("Daily schedule duration for job {}: {}\n", job.JobID, durationText(result));
    return result;
}

nanoseconds weekly(const Job& job, SystemTime now, const std::tm& today, int hour, int minute) {
    const int targetWeekday = parseWeekday(job.Day);
    if (targetWeekday == -1) {
        TOLM_LOG("Invalid weekday for job {}: {}\n", job.VMName, job.Day);
        return nanoseconds(0);
    }
    int daysUntilTarget = targetWeekday - today.tm_wday;
    if (daysUntilTarget < 0) daysUntilTarget += 7;
    std::tm day = today;
    day.tm_mday += daysUntilTarget;  // calendar days: the clock time stays at hour:minute
    std::time_t scheduled = localInstant(day, hour, minute);
    // Today's run has passed; or the target day is one the zone skipped
    // (Samoa had no 2011-12-30), whose clock time the calendar library may
    // place on the day before, before now. Either way the run is a week on.
    // Two steps suffice: no zone skips a day two weeks running.
    for (int i = 0; i < 2 && fromSeconds(scheduled) < now; ++i) {
        day.tm_mday += 7;
        scheduled = localInstant(day, hour, minute);
    }
    return spanFrom(now, scheduled);
}

nanoseconds monthly(const Job& job, SystemTime now, const std::tm& today, int hour, int minute) {
    const std::optional<int64_t> parsed = parseInt64(job.Date);
    if (!parsed) {
        TOLM_LOG("Invalid date for job {}: {}\n", job.VMName, job.Date);
        return nanoseconds(0);
    }
    // A day of -31 or less lies before the current month's start in this
    // month and in the next, so the run is in the past either way. Bounding
    // it keeps every later step within the calendar library's range (Windows'
    // mktime stops at 1970) and the arithmetic far from overflow.
    const int64_t targetDay = std::max<int64_t>(*parsed, -62);

    auto at = [&](int year, int month, int64_t dayOfMonth) {
        std::tm tm{};
        tm.tm_year = year - 1900;
        tm.tm_mon = month - 1;
        tm.tm_mday = static_cast<int>(std::min<int64_t>(dayOfMonth, lastDayOfMonth(year, month)));
        return localInstant(tm, hour, minute);
    };

    const int currentYear = today.tm_year + 1900;
    const int currentMonth = today.tm_mon + 1;
    std::time_t scheduled = at(currentYear, currentMonth, targetDay);
    if (fromSeconds(scheduled) < now) {
        int nextMonth = currentMonth + 1;
        int nextYear = currentYear;
        if (nextMonth > 12) {
            nextMonth = 1;
            nextYear = currentYear + 1;
        }
        scheduled = at(nextYear, nextMonth, targetDay);
    }
    return spanFrom(now, scheduled);
}

}  // namespace

int parseWeekday(std::string_view day) {
    static constexpr std::array<std::string_view, 7> names = {
        "sunday", "monday", "tuesday", "wednesday", "thursday", "friday", "saturday"};
    const std::string lower = toLowerFull(day);
    for (size_t i = 0; i < names.size(); ++i) {
        if (lower == names[i]) return static_cast<int>(i);
    }
    return -1;
}

nanoseconds calculateNextScheduleDuration(const Job& job, SystemTime now) {
    const auto time = parseScheduleTime(job.Time);
    if (!time) {
        TOLM_LOG("Invalid time format for job {}: {}\n", job.VMName, job.Time);
        return nanoseconds(0);
    }
    const auto [hour, minute] = *time;
    const std::time_t nowSecs = static_cast<std::time_t>(
        std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count());
    const std::tm today = platform::toLocalTm(nowSecs);

    nanoseconds span;
    if (job.Schedule == "daily") {
        span = daily(job, now, today, hour, minute);
    } else if (job.Schedule == "weekly") {
        span = weekly(job, now, today, hour, minute);
    } else if (job.Schedule == "monthly") {
        span = monthly(job, now, today, hour, minute);
    } else {
        TOLM_LOG("Unknown schedule type for job {}: {}\n", job.VMName, job.Schedule);
        return nanoseconds(0);
    }
    // Only a monthly Date of 0 or below can still put the run in the past
    // (next month's day 0 is this month's last day). A span is never
    // negative: such a job has no next run, as for any other rejection.
    if (span < nanoseconds(0)) {
        TOLM_LOG("No next run for job {}: the run computed for date {} lies in the past\n",
                 job.VMName, job.Date);
        return nanoseconds(0);
    }
    return span;
}

nanoseconds calculateNextScheduleDuration(const Job& job) {
    return calculateNextScheduleDuration(job, std::chrono::system_clock::now());
}

std::optional<SystemTime> previousScheduledRun(const Job& job, SystemTime now) {
    const auto time = parseScheduleTime(job.Time);
    if (!time) return std::nullopt;
    const auto [hour, minute] = *time;
    const std::time_t nowSecs = static_cast<std::time_t>(
        std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count());
    const std::tm today = platform::toLocalTm(nowSecs);

    // Steps back from the run on `day` by `step` calendar days while the run
    // lies after now. Two steps suffice: a zone that repeats or skips a date
    // does so once.
    auto stepBack = [&](std::tm day, int step) {
        std::time_t scheduled = localInstant(day, hour, minute);
        for (int i = 0; i < 2 && fromSeconds(scheduled) > now; ++i) {
            day.tm_mday -= step;
            scheduled = localInstant(day, hour, minute);
        }
        return scheduled;
    };

    std::time_t scheduled = 0;
    if (job.Schedule == "daily") {
        scheduled = stepBack(today, 1);
    } else if (job.Schedule == "weekly") {
        const int targetWeekday = parseWeekday(job.Day);
        if (targetWeekday == -1) return std::nullopt;
        int daysSinceTarget = today.tm_wday - targetWeekday;
        if (daysSinceTarget < 0) daysSinceTarget += 7;
        std::tm day = today;
        day.tm_mday -= daysSinceTarget;
        scheduled = stepBack(day, 7);
    } else if (job.Schedule == "monthly") {
        const std::optional<int64_t> parsed = parseInt64(job.Date);
        if (!parsed) return std::nullopt;
        const int64_t targetDay = std::max<int64_t>(*parsed, -62);
        auto at = [&](int year, int month) {
            std::tm tm{};
            tm.tm_year = year - 1900;
            tm.tm_mon = month - 1;
            tm.tm_mday =
                static_cast<int>(std::min<int64_t>(targetDay, lastDayOfMonth(year, month)));
            return localInstant(tm, hour, minute);
        };
        int year = today.tm_year + 1900;
        int month = today.tm_mon + 1;
        scheduled = at(year, month);
        // Day 0 or below lies in a month before; a few months back always
        // reach a run at or before now.
        for (int i = 0; i < 4 && fromSeconds(scheduled) > now; ++i) {
            if (--month < 1) {
                month = 12;
                --year;
            }
            scheduled = at(year, month);
        }
    } else {
        return std::nullopt;
    }
    if (fromSeconds(scheduled) > now) return std::nullopt;
    return fromSeconds(scheduled);
}

}  // namespace tolm
