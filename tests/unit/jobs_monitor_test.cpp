#include "service/jobs_monitor.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "schedule_fakes.h"

namespace tolm {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::FakeClock;
using testing::localTime;
using testing::LogCapture;

std::string jobJson(const std::string& id, bool enabled) {
    return "{\"job_id\": \"" + id + "\", \"vm_name\": \"vm" + id +
           "\", \"schedule\": \"daily\", \"time\": \"11:00\", \"day\": \"\", \"date\": \"\", "
           "\"last_backup\": \"Never\", \"enabled\": " +
           (enabled ? "true" : "false") + "}";
}

std::string jobsFileText(const std::vector<std::pair<std::string, bool>>& jobs) {
    std::string list;
    for (const auto& [id, enabled] : jobs)
        list += (list.empty() ? "" : ", ") + jobJson(id, enabled);
    return "{\"config\": {\"backupFolder\": \"/b\"}, \"jobs\": [" + list + "]}";
}

class JobsMonitorTest : public ::testing::Test {
  protected:
    JobsMonitorTest() {
        store.setPaths(file, dir.file("backup"));
        FakeClock::set(localTime(2025, 8, 6, 10, 0));
    }

    // Writes the jobs file and gives it a modification time `age` ago.
    void write(const std::string& text, std::chrono::seconds age) {
        testing::writeFile(file, text);
        fs::last_write_time(u8path(file), fs::file_time_type::clock::now() - age);
    }
    std::string mtimeStamp() {
        return formatStamp(std::chrono::time_point_cast<SystemTime::duration>(
            std::chrono::file_clock::to_sys(fs::last_write_time(u8path(file)))));
    }

    testing::ZoneGuard tz{"UTC"};
    testing::TempDir dir;
    std::string file = dir.file("jobs.cfg");
    JobStore store;
    TimerQueue queue;
    LogCapture log;
    JobScheduler sched{store, [](const std::string&) { return ok(); }, queue, &FakeClock::now};
    JobsFileMonitor monitor{store, sched};
};

TEST_F(JobsMonitorTest, ChangeReloadsOnceAndRecreatesTimers) {
    write(jobsFileText({{"1", true}}), 100s);
    ASSERT_TRUE(store.loadJobs());
    monitor.firstLook();
    EXPECT_TRUE(log.has("=== FILE MONITORING STARTED ==="));
    EXPECT_TRUE(log.has("Initial jobs.cfg modification time: " + mtimeStamp()));
    EXPECT_TRUE(log.has("File monitoring active - checking every 30 seconds for changes"));
    const std::string before = mtimeStamp();

    monitor.tick();  // nothing moved
    EXPECT_EQ(log.countPrefix("=== JOBS.CFG"), 0);

    // Several writes between two ticks: one reload.
    write(jobsFileText({{"1", true}, {"2", true}}), 60s);
    write(jobsFileText({{"1", true}, {"2", true}, {"3", false}}), 50s);
    log.clear();
    monitor.tick();
    monitor.tick();
    EXPECT_EQ(log.lines().front(), "=== JOBS.CFG FILE CHANGE DETECTED ===");
    EXPECT_EQ(log.count("=== JOBS.CFG FILE CHANGE DETECTED ==="), 1);
    EXPECT_TRUE(log.has("File change detected - Last: " + before + ", Current: " + mtimeStamp()));
    EXPECT_TRUE(log.has("Jobs reloaded successfully:"));
    EXPECT_TRUE(log.has("  - Total jobs: 1 -> 3 (change: +2)"));
    EXPECT_TRUE(log.has("  - Enabled jobs: 1 -> 2 (change: +1)"));
    EXPECT_TRUE(log.has("Recreating timers after job configuration change..."));
    EXPECT_TRUE(log.has("=== TIMER SETUP COMPLETE ==="));
    EXPECT_EQ(log.lines().back(), "=== TIMER RECREATION COMPLETE ===");
    EXPECT_EQ(sched.timerJobIDs(), (std::vector<std::string>{"1", "2"}));

    // A file put back with an older time is a change too.
    write(jobsFileText({}), 200s);
    log.clear();
    monitor.tick();
    EXPECT_TRUE(log.has("  - Total jobs: 3 -> 0 (change: -3)"));

    // A touch that leaves the bytes as they are is none.
    fs::last_write_time(u8path(file), fs::file_time_type::clock::now() - 20s);
    log.clear();
    monitor.tick();
    EXPECT_TRUE(log.lines().empty());
}

// A second write within one time-stamp tick keeps the modification time (and
// here the size): the bytes still tell it.
TEST_F(JobsMonitorTest, SecondWriteWithinOneTimestampTickIsSeen) {
    const std::string first = jobsFileText({{"1", true}}) + " ";
    const std::string second = jobsFileText({{"1", false}});  // as long: "false" for "true "
    ASSERT_EQ(first.size(), second.size());
    write(first, 0s);
    ASSERT_TRUE(store.loadJobs());
    const auto time = fs::last_write_time(u8path(file));
    monitor.firstLook();

    testing::writeFile(file, second);
    fs::last_write_time(u8path(file), time);
    log.clear();
    monitor.tick();
    EXPECT_TRUE(log.has("  - Enabled jobs: 1 -> 0 (change: -1)"));
}

TEST_F(JobsMonitorTest, InvalidFileIsReportedOnceAndKeepsTheTimers) {
    write(jobsFileText({{"1", true}, {"2", false}}), 100s);
    ASSERT_TRUE(store.loadJobs());
    sched.setupJobTimers();
    monitor.firstLook();

    write("{ not json", 60s);
    log.clear();
    monitor.tick();
    monitor.tick();
    EXPECT_EQ(log.countPrefix("ERROR: Failed to reload jobs after file change: "), 1);
    EXPECT_FALSE(log.has("Jobs reloaded successfully:"));
    EXPECT_EQ(log.countPrefix("=== TIMER SETUP"), 0);
    EXPECT_EQ(sched.timerJobIDs(), std::vector<std::string>{"1"});

    // The next valid save is picked up; adding a disabled job changes the
    // enabled count by +0.
    write(jobsFileText({{"1", true}, {"2", false}, {"3", false}}), 30s);
    log.clear();
    monitor.tick();
    EXPECT_TRUE(log.has("  - Total jobs: 2 -> 3 (change: +1)"));
    EXPECT_TRUE(log.has("  - Enabled jobs: 1 -> 1 (change: +0)"));
    EXPECT_TRUE(log.has("  - Active timers: 1 -> 1 (change: +0)"));
}

TEST_F(JobsMonitorTest, MissingFileAtFirstLookCountsFromTheZeroTime) {
    monitor.firstLook();
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_TRUE(
        log.lines()[0].starts_with("Warning: Could not get initial file stats for " + file + ": "));

    log.clear();
    monitor.tick();
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_TRUE(
        log.lines()[0].starts_with("Warning: Could not check file stats during monitoring: "));

    write(jobsFileText({{"1", true}}), 10s);
    log.clear();
    monitor.tick();
    EXPECT_TRUE(
        log.has("File change detected - Last: 0001-01-01 00:00:00, Current: " + mtimeStamp()));
    EXPECT_TRUE(log.has("  - Total jobs: 0 -> 1 (change: +1)"));
    EXPECT_EQ(sched.timerJobIDs(), std::vector<std::string>{"1"});
}

TEST_F(JobsMonitorTest, TheLoopTicksEveryPeriodUntilStopped) {
    write(jobsFileText({}), 100s);
    ASSERT_TRUE(store.loadJobs());
    std::stop_source stop;
    std::thread t([&] { monitorJobsFile(store, sched, 20ms, stop.get_token()); });
    ASSERT_TRUE(log.waitFor("File monitoring active - checking every 30 seconds for changes"));
    write(jobsFileText({{"1", true}}), 10s);
    EXPECT_TRUE(
        testing::waitUntil([&] { return sched.timerJobIDs() == std::vector<std::string>{"1"}; }));
    stop.request_stop();
    t.join();
    EXPECT_EQ(sched.timerJobIDs(), std::vector<std::string>{"1"});
}

}  // namespace
}  // namespace tolm
