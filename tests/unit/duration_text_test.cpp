#include "util/duration_text.h"

#include <gtest/gtest.h>

using namespace std::chrono;
using tolm::durationText;

TEST(DurationText, MatchesTheSystemForms) {
    struct Case {
        nanoseconds d;
        const char* want;
    } cases[] = {
        {hours(1) + minutes(2) + milliseconds(3500), "1h2m3.5s"},
        {minutes(4), "4m0s"},
        {hours(23), "23h0m0s"},
        {minutes(45) + milliseconds(500), "45m0.5s"},
        {hours(13) + minutes(46) + seconds(12) + nanoseconds(345678901), "13h46m12.345678901s"},
        {microseconds(1500), "1.5ms"},
        {nanoseconds(1500), "1.5\u00b5s"},
        {nanoseconds(7), "7ns"},
        {nanoseconds(0), "0s"},
        {-seconds(2), "-2s"},
        {seconds(1), "1s"},
        {hours(118), "118h0m0s"},
        {nanoseconds(INT64_MIN), "-2562047h47m16.854775808s"},
    };
    for (const auto& c : cases) EXPECT_EQ(durationText(c.d), c.want);
}
