// When a job runs next.
//
// The schedule fields of a Job get their meaning here: the schedule prompt
// only fills them in (checking the time with parseScheduleTime of
// store/job.h, as the status report does), and the job timers arm what this
// computes. All calendar arithmetic is in the local time zone in force at the
// call.
//
// Thread safety: the functions keep no state and may be called from any
// number of threads at once.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>
#include <utility>

#include "store/job.h"
#include "util/time_format.h"

namespace tolm {

// Weekday number of a full English weekday name in any letter case: Sunday 0
// ... Saturday 6; -1 for anything else (abbreviations and blanks included).
int parseWeekday(std::string_view day);

// The span from `now` to the job's next run, with `now`'s full precision.
// Runs fall on whole minutes of local time. A job whose schedule fields do
// not read yields exactly 0 and a log line naming its VM; so does a monthly
// Date of 0 or below whose run lies in the past even next month. A weekly or
// monthly run exactly at `now` gives 0 as well, which callers treat as
// failure. The span is never negative, and no field value overflows.
std::chrono::nanoseconds calculateNextScheduleDuration(const Job& job, SystemTime now);

// The same, reading the system clock once.
std::chrono::nanoseconds calculateNextScheduleDuration(const Job& job);

// The job's most recent scheduled run at or before `now`, by the same rules:
// the local wall-clock time on the day (daily), the weekday (weekly) or the
// Date clamped to the month's last day (monthly). nullopt when the schedule
// fields do not read.
std::optional<SystemTime> previousScheduledRun(const Job& job, SystemTime now);

}  // namespace tolm
