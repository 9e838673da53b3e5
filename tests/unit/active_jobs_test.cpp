#include "backup/active_jobs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tolm {
namespace {

using namespace std::chrono_literals;

const SystemTime kNine = SystemTime{} + 9h;

// Of many runs of one job admitted at once, exactly one gets in; the record
// keeps the first one's start, and another job is admitted beside it.
TEST(ActiveJobsTest, OnlyOneRunOfAJobIsAdmitted) {
    ActiveJobs active;
    std::atomic<int> admitted{0};
    std::vector<std::thread> runs;
    for (int i = 0; i < 8; ++i)
        runs.emplace_back([&, i] {
            if (active.admit("1", kNine + std::chrono::seconds(i))) ++admitted;
        });
    for (auto& t : runs) t.join();
    EXPECT_EQ(admitted.load(), 1);
    const auto first = active.startTime("1");
    ASSERT_TRUE(first);
    EXPECT_FALSE(active.admit("1", kNine + 1h));
    EXPECT_EQ(active.startTime("1"), first);
    EXPECT_TRUE(active.admit("2", kNine));
    EXPECT_EQ(active.size(), 2u);
    active.remove("1");
    EXPECT_TRUE(active.admit("1", kNine + 1h));  // free again once removed
    EXPECT_EQ(active.startTime("1"), kNine + 1h);
}

// The admission ends with its run: on every way out, and never takes away an
// entry it did not make.
TEST(ActiveJobsTest, AnActiveRunRemovesOnlyItsOwnEntry) {
    ActiveJobs active;
    try {
        ActiveRun run(active, "1", kNine);
        ASSERT_TRUE(run.admitted());
        {
            ActiveRun second(active, "1", kNine + 1h);
            EXPECT_FALSE(second.admitted());
        }
        EXPECT_EQ(active.startTime("1"), kNine);
        throw std::runtime_error("the run failed");
    } catch (const std::runtime_error&) {
    }
    EXPECT_TRUE(active.empty());
}

// The stop's wait: it ends once the last run is removed, and at its deadline
// when one is still recorded.
TEST(ActiveJobsTest, WaitUntilEmptyEndsAtTheLastRemovalOrTheDeadline) {
    ActiveJobs active;
    EXPECT_TRUE(active.waitUntilEmpty(std::chrono::steady_clock::now()));
    ASSERT_TRUE(active.admit("1", kNine));
    ASSERT_TRUE(active.admit("2", kNine));
    std::thread ends([&] {
        active.remove("1");
        active.remove("2");
    });
    EXPECT_TRUE(active.waitUntilEmpty(std::chrono::steady_clock::time_point::max()));
    ends.join();

    ASSERT_TRUE(active.admit("3", kNine));
    EXPECT_FALSE(active.waitUntilEmpty(std::chrono::steady_clock::now() + 20ms));
    EXPECT_TRUE(active.contains("3"));
}

}  // namespace
}  // namespace tolm
