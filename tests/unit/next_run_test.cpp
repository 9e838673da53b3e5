/*
 * Feeds fixed instants and made-up jobs to calculateNextScheduleDuration and checks the span until
 * the next run, either directly or by adding it back to `now` and comparing with a local time. The
 * local zone is process-wide, so a ZoneGuard has to be in place before localTime builds an instant
 * and has to stay there during the calculation. A LogCapture holds the lines logged meanwhile,
 * which some tests compare word for word. A rejected job and one whose run lies in the past both
 * give 0, so the log line tells them apart. The time and weekday parsers are tested on their own
 * at the end.
 */
#include "schedule/next_run.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "schedule_fakes.h"
#include "util/duration_text.h"

namespace tolm {
namespace {

using namespace std::chrono_literals;
using testing::localTime;
using testing::LogCapture;
using testing::makeJob;
using testing::ZoneGuard;

// dayOrDate is a weekday name in weekly rows and a day number in monthly ones. The result is
// stated twice, as a calendar time and as a span, so a slip in a row shows as a disagreement:
// Monday the 11th at 08:00 is five days less two hours, 5 * 24 - 2 = 118h.
struct Case {
    const char* schedule;
    const char* time;
    const char* dayOrDate;
    int y, mo, d, h, mi;  // expected run, local time
    std::chrono::nanoseconds span;
};

// now = Wednesday 2025-08-06 10:00:00 local; no clock change until October.
const std::vector<Case> kWednesdayCases = {
    {"daily", "11:30", "", 2025, 8, 6, 11, 30, 1h + 30min},
    {"daily", "09:00", "", 2025, 8, 7, 9, 0, 23h},
    {"daily", "10:00", "", 2025, 8, 7, 10, 0, 24h},
    {"daily", "7:05", "", 2025, 8, 7, 7, 5, 21h + 5min},
    {"weekly", "08:00", "monday", 2025, 8, 11, 8, 0, 118h},
    {"weekly", "12:00", "Wednesday", 2025, 8, 6, 12, 0, 2h},
    {"weekly", "09:00", "WEDNESDAY", 2025, 8, 13, 9, 0, 167h},
    // The very instant: 0, which the timers refuse.
    {"weekly", "10:00", "wednesday", 2025, 8, 6, 10, 0, 0h},
    {"weekly", "23:59", "Tuesday", 2025, 8, 12, 23, 59, 157h + 59min},
    {"monthly", "08:00", "31", 2025, 8, 31, 8, 0, 598h},
    {"monthly", "09:00", "5", 2025, 9, 5, 9, 0, 719h},
    {"monthly", "09:00", "6", 2025, 9, 6, 9, 0, 743h},
    {"monthly", "10:00", "6", 2025, 8, 6, 10, 0, 0h},
    {"monthly", "08:00", "+7", 2025, 8, 7, 8, 0, 22h},
    {"monthly", "08:00", "99", 2025, 8, 31, 8, 0, 598h},
    {"monthly", "08:00", "9223372036854775807", 2025, 8, 31, 8, 0, 598h},
};

// The rows hold in all three zones because no span crosses a clock change. Day numbers beyond the
// month's length are cut to its last day, so 31, 99 and the largest signed 64-bit number all give
// 31 August, 25 * 24 - 2 = 598h. Daily at exactly 10:00 counts as passed and moves on a full 24h,
// while weekly and monthly at that same instant give 0.
TEST(NextRun, WednesdayTableInSeveralZones) {
    LogCapture quiet;
    for (const char* zone : {"UTC", "Europe/Berlin", "America/New_York"}) {
        ZoneGuard tz(zone);
        // Built after the guard, since 10:00 local is a different instant in each zone.
        const SystemTime now = localTime(2025, 8, 6, 10, 0);
        for (const Case& c : kWednesdayCases) {
            // The third column goes into Day for weekly rows and into Date for the others; daily
            // uses neither.
            Job job = makeJob("1", c.schedule, c.time);
            (std::string(c.schedule) == "weekly" ? job.Day : job.Date) = c.dayOrDate;
            const auto got = calculateNextScheduleDuration(job, now);
            SCOPED_TRACE(std::string(zone) + " " + c.schedule + " " + c.time + " " + c.dayOrDate);
            EXPECT_EQ(got, c.span) << durationText(got);
            EXPECT_EQ(now + got, localTime(c.y, c.mo, c.d, c.h, c.mi));
        }
    }
}

TEST(NextRun, KeepsTheClockReadingsFullPrecision) {
    ZoneGuard tz("Europe/Berlin");
    LogCapture log;
    // 00:00 has passed, so the run is the coming midnight: 24:00:00 less 10:13:47.654321099 is
    // 13:46:12.345678901. Rounding `now` to seconds on the way would lose the fraction.
    const SystemTime now = localTime(2025, 8, 6, 10, 13, 47, 654'321'099);
    const auto got = calculateNextScheduleDuration(makeJob("4", "daily", "00:00"), now);
    EXPECT_EQ(durationText(got), "13h46m12.345678901s");
    // The stamps show whole seconds while the duration keeps its fraction. Daily lines name the
    // job by makeJob's first argument, whereas the rejection lines further down use the VM's name.
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "Daily schedule calculation for job 4: now=2025-08-06 10:13:47, "
                               "scheduledTime=2025-08-06 00:00:00",
                               "Time has passed, scheduling for tomorrow: 2025-08-07 00:00:00",
                               "Daily schedule duration for job 4: 13h46m12.345678901s",
                           }));
}

TEST(NextRun, DailyAheadLogsToday) {
    ZoneGuard tz("UTC");
    LogCapture log;
    // 11:30 is still ahead at 10:00, so the middle line takes its other wording and the day stays
    // the 6th. The span itself is checked in the Wednesday table.
    calculateNextScheduleDuration(makeJob("2", "daily", "11:30"), localTime(2025, 8, 6, 10, 0));
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "Daily schedule calculation for job 2: now=2025-08-06 10:00:00, "
                               "scheduledTime=2025-08-06 11:30:00",
                               "Time hasn't passed, scheduling for today: 2025-08-06 11:30:00",
                               "Daily schedule duration for job 2: 1h30m0s",
                           }));
}

TEST(NextRun, WeeklyAndMonthlySuccessLogNothing) {
    ZoneGuard tz("UTC");
    LogCapture log;
    const SystemTime now = localTime(2025, 8, 6, 10, 0);
    // Friday is two days ahead, while the 3rd has passed and rolls over to September; neither path
    // may log.
    calculateNextScheduleDuration(makeJob("1", "weekly", "08:00", "Friday"), now);
    calculateNextScheduleDuration(makeJob("1", "monthly", "08:00", "", "3"), now);
    EXPECT_TRUE(log.lines().empty());
}

TEST(NextRun, MonthEndsAndYearEnd) {
    ZoneGuard tz("Europe/Berlin");
    LogCapture quiet;
    struct MonthCase {
        SystemTime now;
        const char* date;
        SystemTime want;
    };
    // The cut to the month's end starts again from the configured number when the month rolls
    // over: at noon on 30 September, date 31 has already run as the 30th, and the next run is 31
    // October, not the 30th. From January, date 30 becomes 28 February, or the 29th in the leap
    // year 2024.
    const std::vector<MonthCase> cases = {
        {localTime(2025, 9, 10, 12, 0), "31", localTime(2025, 9, 30, 8, 0)},
        {localTime(2025, 9, 30, 12, 0), "31", localTime(2025, 10, 31, 8, 0)},
        {localTime(2025, 1, 31, 12, 0), "30", localTime(2025, 2, 28, 8, 0)},
        {localTime(2024, 1, 31, 12, 0), "30", localTime(2024, 2, 29, 8, 0)},
        {localTime(2025, 12, 20, 12, 0), "15", localTime(2026, 1, 15, 8, 0)},
        {localTime(2025, 12, 31, 9, 0), "31", localTime(2026, 1, 31, 8, 0)},
        {localTime(2025, 11, 30, 9, 0), "31", localTime(2025, 12, 31, 8, 0)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(formatStamp(c.now) + " date " + c.date);
        // Compared as instants, since the step from 30 September to 31 October crosses the Berlin
        // clock change and is an hour longer than the calendar suggests.
        EXPECT_EQ(c.now + calculateNextScheduleDuration(
                              makeJob("1", "monthly", "08:00", "", c.date), c.now),
                  c.want);
    }
}

TEST(NextRun, DatesOfZeroAndBelowCountBackFromTheFirst) {
    ZoneGuard tz("UTC");
    LogCapture log;
    // 0 is the last day of the month before, -1 the day before that; both
    // lie before `now` in this month and in the next.
    const SystemTime now = localTime(2025, 8, 6, 10, 0);
    // August's day 0 is 31 July, already gone, so the run comes from September's day 0, which is
    // 31 August.
    EXPECT_EQ(now + calculateNextScheduleDuration(makeJob("1", "monthly", "08:00", "", "0"), now),
              localTime(2025, 8, 31, 8, 0));
    EXPECT_EQ(now + calculateNextScheduleDuration(makeJob("1", "monthly", "08:00", "", "-1"), now),
              localTime(2025, 8, 30, 8, 0));
    // Zero and negative dates are valid input, so a run that is found leaves no line.
    EXPECT_TRUE(log.lines().empty());
    // On the last day of a month, next month's day 0 is today: passed. The
    // span is never negative: the job has no next run, 0, and a log line.
    const SystemTime lastDay = localTime(2025, 8, 31, 10, 0);
    struct Back {
        const char* date;
        SystemTime now;
    };
    // Here next month's day is past as well: September's day -5 is 26 August, and its day -31 is
    // 31 July. 127000 days are some 347 years, more than the roughly 292 that a signed 64-bit
    // nanosecond count can hold, and the last entry is the lowest signed 64-bit number. Neither
    // may wrap round into a positive span.
    for (const Back& c : {Back{"0", lastDay}, Back{"-5", lastDay}, Back{"-31", now},
                          Back{"-127000", now}, Back{"-9223372036854775808", now}}) {
        SCOPED_TRACE(c.date);
        // A fresh capture for each case, so that the single expected line can only come from this
        // call.
        LogCapture lines;
        EXPECT_EQ(
            calculateNextScheduleDuration(makeJob("1", "monthly", "08:00", "", c.date), c.now),
            0ns);
        EXPECT_EQ(lines.lines(),
                  std::vector<std::string>{std::string("No next run for job vm1: the run computed "
                                                       "for date ") +
                                           c.date + " lies in the past"});
    }
}

// The time is checked first, then the kind with the field it uses. The first failure ends the
// calculation with 0 and exactly one line.
TEST(NextRun, RejectedJobsGiveZeroAndOneLineNamingTheVM) {
    ZoneGuard tz("UTC");
    const SystemTime now = localTime(2025, 8, 6, 10, 0);
    struct Bad {
        Job job;
        const char* line;
    };
    std::vector<Bad> cases;
    // 24:00 is not read as midnight, and spaces are not trimmed. The last entry ends in a
    // full-width 5, a digit to the eye but several bytes in UTF-8.
    for (const char* t : {"07:5", "24:00", "23:60", "07:05:00", " 07:05", "07:05 ", "", "123:00",
                          ":05", "0a:00", "+7:05", "7:0５"}) {
        // A bad time wins over a bad kind.
        cases.push_back({makeJob("1", "hourly", t), nullptr});
        // A name unlike the one makeJob gives, to show that the line takes it from the job.
        cases.back().job.VMName = "web";
    }
    for (const char* d : {"Mon", "1", "monday ", "", "sundays"}) {
        cases.push_back({makeJob("1", "weekly", "08:00", d), nullptr});
    }
    // The whole text must be a number that fits. The twenty-digit one exceeds 64 bits and is
    // rejected, while the largest that fits is accepted in the Wednesday table and cut to the
    // month's end.
    for (const char* d : {"7 ", "seven", "", "99999999999999999999", "3.5"}) {
        cases.push_back({makeJob("1", "monthly", "08:00", "", d), nullptr});
    }
    // Kinds match in lower case only, unlike weekday names.
    for (const char* s : {"Daily", "DAILY", "", "hourly"}) {
        cases.push_back({makeJob("1", s, "08:00"), nullptr});
    }
    for (const auto& c : cases) {
        LogCapture log;
        const Job& j = c.job;
        std::string want;
        // Follows the order of the checks, so the hourly jobs with a bad time expect the time
        // message and not the one for an unknown kind.
        if (!parseScheduleTime(j.Time)) {
            want = "Invalid time format for job " + j.VMName + ": " + j.Time;
        } else if (j.Schedule == "weekly") {
            want = "Invalid weekday for job " + j.VMName + ": " + j.Day;
        } else if (j.Schedule == "monthly") {
            want = "Invalid date for job " + j.VMName + ": " + j.Date;
        } else {
            want = "Unknown schedule type for job " + j.VMName + ": " + j.Schedule;
        }
        SCOPED_TRACE(want);
        EXPECT_EQ(calculateNextScheduleDuration(j, now), 0ns);
        EXPECT_EQ(log.lines(), std::vector<std::string>{want});
    }
}

TEST(NextRun, FieldsTheKindDoesNotUseAreIgnored) {
    ZoneGuard tz("UTC");
    LogCapture quiet;
    const SystemTime now = localTime(2025, 8, 6, 10, 0);
    // On Wednesday the 6th at 10:00, 11:00 is one hour off for all three kinds. If a leftover
    // weekday or date were parsed, the job would be rejected and 1h would become 0.
    EXPECT_EQ(calculateNextScheduleDuration(makeJob("1", "daily", "11:00", "nonsense", "x"), now),
              1h);
    EXPECT_EQ(calculateNextScheduleDuration(makeJob("1", "weekly", "11:00", "wednesday", "x"), now),
              1h);
    EXPECT_EQ(calculateNextScheduleDuration(makeJob("1", "monthly", "11:00", "nonsense", "6"), now),
              1h);
}

TEST(NextRun, ClockChanges) {
    ZoneGuard tz("Europe/Berlin");  // 2025-03-30 02:00 -> 03:00, 2025-10-26 03:00 -> 02:00
    LogCapture quiet;
    struct DstCase {
        SystemTime now;
        Job job;
        SystemTime want;
    };
    const std::vector<DstCase> cases = {
        // Daily: 24 elapsed hours after today's 09:00, an hour off the clock.
        {localTime(2025, 3, 29, 10, 0), makeJob("1", "daily", "09:00"),
         localTime(2025, 3, 30, 10, 0)},
        {localTime(2025, 10, 25, 10, 0), makeJob("1", "daily", "09:00"),
         localTime(2025, 10, 26, 8, 0)},
        // The run after that one is back on 09:00.
        {localTime(2025, 3, 30, 10, 0), makeJob("1", "daily", "09:00"),
         localTime(2025, 3, 31, 9, 0)},
        // Weekly and monthly stay on the wall clock.
        {localTime(2025, 3, 29, 10, 0), makeJob("1", "weekly", "09:00", "Sunday"),
         localTime(2025, 3, 30, 9, 0)},
        {localTime(2025, 10, 25, 10, 0), makeJob("1", "weekly", "09:00", "sunday"),
         localTime(2025, 10, 26, 9, 0)},
        {localTime(2025, 3, 29, 10, 0), makeJob("1", "monthly", "09:00", "", "30"),
         localTime(2025, 3, 30, 9, 0)},
        {localTime(2025, 10, 25, 10, 0), makeJob("1", "monthly", "09:00", "", "26"),
         localTime(2025, 10, 26, 9, 0)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(formatStamp(c.now) + " " + c.job.Schedule);
        EXPECT_EQ(c.now + calculateNextScheduleDuration(c.job, c.now), c.want);
    }
    // Today's 09:00 plus 24 elapsed hours, seen from 10:00, leaves 23h. The weekly run is also 23
    // hours away by the clock face, but the hour from 02:00 to 03:00 is skipped that night, which
    // leaves 22h.
    EXPECT_EQ(calculateNextScheduleDuration(makeJob("1", "daily", "09:00"),
                                            localTime(2025, 3, 29, 10, 0)),
              23h);
    EXPECT_EQ(calculateNextScheduleDuration(makeJob("1", "weekly", "09:00", "Sunday"),
                                            localTime(2025, 3, 29, 10, 0)),
              22h);
}

// Zones that skipped a whole calendar day: Samoa went from UTC-10 to UTC+14
// after 2011-12-29 (no Friday 30th), Kiritimati after 1994-12-30 (no
// Saturday 31st). A weekly run on the skipped weekday, computed from the days
// around the gap, lands on a day that exists, never in the past, and within
// one week and one day.
TEST(NextRun, WeeklyOnASkippedDayIsNeverInThePast) {
    LogCapture quiet;
    // The names have to fit the zone's own calendar: `skipped` is the weekday that had no date
    // there, `after` the first one that did.
    struct Gap {
        const char* zone;
        int y, mo, d;  // the day before the skipped one
        const char* skipped;
        const char* after;
    };
    for (const Gap& g : {Gap{"Pacific/Apia", 2011, 12, 29, "Friday", "Saturday"},
                         Gap{"Pacific/Kiritimati", 1994, 12, 30, "Saturday", "Sunday"}}) {
        ZoneGuard tz(g.zone);
        // The walk starts a day before the last date ahead of the gap. Its 192 half-hour steps are
        // elapsed time, so for Apia they cover 28, 29 and 31 December and 1 January, both sides of
        // the gap.
        const SystemTime first = localTime(g.y, g.mo, g.d - 1, 0, 0);
        for (int step = 0; step < 4 * 24 * 2; ++step) {  // every 30 min for 4 days
            // The 7 seconds keep `now` off every whole minute. Without them a run could fall on
            // `now` itself and rightly give 0, and the strict check below would fail.
            const SystemTime now = first + step * 30min + 7s;
            for (const char* time : {"0:00", "00:30", "9:00", "23:59"}) {
                for (const char* day : {g.skipped, g.after}) {
                    SCOPED_TRACE(std::string(g.zone) + " now " + formatStamp(now) + " " + day +
                                 " " + time);
                    const auto got =
                        calculateNextScheduleDuration(makeJob("1", "weekly", time, day), now);
                    EXPECT_GT(got, 0ns) << durationText(got);
                    EXPECT_LE(got, 8 * 24h) << durationText(got);
                }
            }
        }
    }
}

TEST(NextRun, DailyOnADayTheZoneRepeatsIsStillAhead) {
    // Kwajalein set its clocks back 23 hours on 1969-09-30 (+11 to -12), so
    // that day's 01:00 to 23:59 came twice. At 16:00 of the second pass,
    // today's 02:00 of the first pass lies 37 hours back.
    ZoneGuard tz("Pacific/Kwajalein");
    LogCapture quiet;
    using namespace std::chrono;
    // Given in UTC because 16:00 local is ambiguous that day. The first pass's 02:00 is 29
    // September 15:00 UTC, 37 hours back, so one added day still leaves it 13 hours in the past.
    // The second pass's 02:00 is 14 hours back, and one day puts it 10 hours ahead.
    const SystemTime now = sys_days{1969y / October / 1} + 4h;  // 16:00, second pass (-12)
    // Which pass mktime picks for the ambiguous 02:00 depends on its previous
    // call, so try it after a conversion on either side.
    for (int day : {29, 31}) {
        SCOPED_TRACE(day);
        (void)localTime(1969, 9, day, 12, 0);
        const auto span = calculateNextScheduleDuration(makeJob("1", "daily", "02:00"), now);
        // Bounds instead of an exact span, since the outcome may differ with the pass that was
        // picked.
        EXPECT_GT(span, 0h);
        EXPECT_LE(span, 24h);
    }
}

// The hour may have one or two digits, the minute needs exactly two. Signs, spaces and a trailing
// newline are refused, not skipped.
TEST(ParseScheduleTime, AcceptsOnlyHourColonTwoDigitMinute) {
    EXPECT_EQ(parseScheduleTime("7:05"), (std::pair{7, 5}));
    EXPECT_EQ(parseScheduleTime("07:05"), (std::pair{7, 5}));
    EXPECT_EQ(parseScheduleTime("0:00"), (std::pair{0, 0}));
    EXPECT_EQ(parseScheduleTime("23:59"), (std::pair{23, 59}));
    for (const char* bad : {"07:5", "24:00", "23:60", "07:05:00", " 07:05", "07:05 ", "", ":",
                            "7:", ":05", "007:05", "-1:00", "+7:05", "07-05", "0x:05", "07:0\n"}) {
        // Failure is an empty optional, which keeps it apart from midnight, a valid pair of zeros.
        EXPECT_FALSE(parseScheduleTime(bad)) << '"' << bad << '"';
    }
}

// Numbered from Sunday as 0, like tm_wday. Because 0 is a valid day, failure is -1, and a caller
// must not test the result for truth.
TEST(ParseWeekday, FullNamesInAnyCase) {
    EXPECT_EQ(parseWeekday("sunday"), 0);
    EXPECT_EQ(parseWeekday("Monday"), 1);
    EXPECT_EQ(parseWeekday("TUESDAY"), 2);
    EXPECT_EQ(parseWeekday("wEdNeSdAy"), 3);
    EXPECT_EQ(parseWeekday("thursday"), 4);
    EXPECT_EQ(parseWeekday("Friday"), 5);
    EXPECT_EQ(parseWeekday("saturday"), 6);
    for (const char* bad : {"Mon", "1", "monday ", " monday", "", "fri day"})
        EXPECT_EQ(parseWeekday(bad), -1) << bad;
}

}  // namespace
}  // namespace tolm
