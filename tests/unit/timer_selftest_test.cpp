#include "schedule/timer_selftest.h"

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "schedule_fakes.h"

namespace tolm {
namespace {

using namespace std::chrono_literals;

std::vector<std::string> splitLines(const std::string& s) {
    std::vector<std::string> out;
    std::istringstream in(s);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

TEST(TimerSelfTest, TicksSixTimesOnTheSteadyClockAndReportsEachTwice) {
    testing::LogCapture log;
    std::ostringstream out;
    const auto start = std::chrono::steady_clock::now();
    testTimerSystem(out, 20ms, 6);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 120ms);  // never before the sixth tick

    const auto lines = splitLines(out.str());
    ASSERT_EQ(lines.size(), 9u) << out.str();
    EXPECT_EQ(lines[0], "Testing timer system with 30-second intervals...");
    EXPECT_EQ(lines[1], "Test timer will fire 6 times with 30-second intervals");
    for (int i = 1; i <= 6; ++i) {
        EXPECT_TRUE(
            std::regex_match(lines[static_cast<size_t>(i + 1)],
                             std::regex("==== TEST TIMER FIRED " + std::to_string(i) +
                                        "/6 ==== at \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d")))
            << lines[static_cast<size_t>(i + 1)];
    }
    EXPECT_EQ(lines[8], "Timer test completed successfully!");

    // The log gets its own first line, then the same texts as the console.
    std::vector<std::string> want = {"Starting timer system test..."};
    want.insert(want.end(), lines.begin() + 1, lines.end());
    EXPECT_EQ(log.lines(), want);
}

}  // namespace
}  // namespace tolm
