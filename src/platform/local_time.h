// Local-time calendar conversions, in the time zone in force at the call.
#pragma once

#include <ctime>

namespace tolm::platform {

// Broken-down local time of `t`.
std::tm toLocalTm(std::time_t t);

// The instant of a local calendar time. Fields out of their usual range are
// normalised the way mktime does it (day 0 is the last day of the month
// before, month 12 is January of the next year). tm_isdst should be -1 so the
// zone's rules decide.
std::time_t fromLocalTm(std::tm tm);

}  // namespace tolm::platform
