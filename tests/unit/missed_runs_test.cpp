#include "schedule/missed_runs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "schedule/next_run.h"
#include "schedule_fakes.h"

namespace tolm {
namespace {

using namespace std::chrono_literals;
using testing::localTime;
using testing::LogCapture;
using testing::makeJob;
using testing::RecordingEvents;
using testing::ZoneGuard;

Job withLast(Job job, std::string last, bool enabled = true) {
    job.LastBackup = std::move(last);
    job.Enabled = enabled;
    return job;
}

Job withFailure(Job job, std::string failed) {
    job.LastFailure = std::move(failed);
    return job;
}

TEST(MissedRuns, ParseStampReadsOnlyTheStampForm) {
    ZoneGuard tz("UTC");
    EXPECT_EQ(parseStamp("2025-08-06 02:00:07"), localTime(2025, 8, 6, 2, 0, 7));
    for (const char* bad : {"Never", "", "2025-08-06", "2025-08-06 02:00", "2025-13-06 02:00:07",
                            "2025-08-06 24:00:00", "2025/08/06 02:00:07", "2025-08-06T02:00:07",
                            " 2025-08-06 02:00:07", "2025-08-0x 02:00:07"}) {
        EXPECT_FALSE(parseStamp(bad)) << bad;
    }
}

// The service was stopped before a scheduled time and started after it: the
// job's most recent slot is compared with its last backup.
TEST(MissedRuns, AcrossARebootEachScheduleKind) {
    ZoneGuard tz("UTC");
    LogCapture quiet;
    struct Case {
        const char* name;
        SystemTime now;  // the service's start
        Job job;
        std::optional<SystemTime> missed;  // the slot reported, if any
    };
    // 2025-08-06 is a Wednesday.
    const SystemTime wed0900 = localTime(2025, 8, 6, 9, 0);
    const std::vector<Case> cases = {
        {"daily, slot passed while stopped", wed0900,
         withLast(makeJob("1", "daily", "02:00"), "2025-08-05 02:00:07"),
         localTime(2025, 8, 6, 2, 0)},
        {"daily, backed up at the slot", wed0900,
         withLast(makeJob("1", "daily", "02:00"), "2025-08-06 02:00:00"), std::nullopt},
        {"daily, backed up after the slot", wed0900,
         withLast(makeJob("1", "daily", "2:00"), "2025-08-06 07:12:40"), std::nullopt},
        {"daily, started before today's slot", localTime(2025, 8, 6, 1, 30),
         withLast(makeJob("1", "daily", "02:00"), "2025-08-05 02:01:00"), std::nullopt},
        {"daily, several days down: the latest slot", wed0900,
         withLast(makeJob("1", "daily", "23:30"), "2025-08-01 23:30:02"),
         localTime(2025, 8, 5, 23, 30)},
        {"weekly, Monday passed", wed0900,
         withLast(makeJob("2", "weekly", "03:00", "Monday"), "2025-07-28 03:00:10"),
         localTime(2025, 8, 4, 3, 0)},
        {"weekly, Monday's backup done", wed0900,
         withLast(makeJob("2", "weekly", "03:00", "monday"), "2025-08-04 03:05:00"), std::nullopt},
        {"weekly, today's slot still ahead: last week's", wed0900,
         withLast(makeJob("2", "weekly", "11:00", "Wednesday"), "2025-07-23 11:00:04"),
         localTime(2025, 7, 30, 11, 0)},
        {"weekly, today's slot ahead, last week's done", wed0900,
         withLast(makeJob("2", "weekly", "11:00", "Wednesday"), "2025-07-30 11:00:04"),
         std::nullopt},
        {"monthly 31 in February", localTime(2025, 3, 5, 9, 0),
         withLast(makeJob("3", "monthly", "04:00", "", "31"), "2025-01-31 04:00:09"),
         localTime(2025, 2, 28, 4, 0)},
        {"monthly 31 in a leap February", localTime(2024, 3, 1, 9, 0),
         withLast(makeJob("3", "monthly", "04:00", "", "31"), "2024-01-31 04:00:09"),
         localTime(2024, 2, 29, 4, 0)},
        {"monthly 31 in April, started on May 1", localTime(2025, 5, 1, 0, 10),
         withLast(makeJob("3", "monthly", "04:00", "", "31"), "2025-03-31 04:00:09"),
         localTime(2025, 4, 30, 4, 0)},
        {"monthly, slot of this month ahead, last month's done", localTime(2025, 2, 28, 3, 0),
         withLast(makeJob("3", "monthly", "04:00", "", "31"), "2025-01-31 04:02:00"), std::nullopt},
        {"monthly across the year", localTime(2025, 1, 3, 9, 0),
         withLast(makeJob("3", "monthly", "04:00", "", "15"), "2024-11-15 04:00:00"),
         localTime(2024, 12, 15, 4, 0)},
        {"disabled job", wed0900,
         withLast(makeJob("4", "daily", "02:00"), "2025-07-01 02:00:00", false), std::nullopt},
        {"never backed up", wed0900, withLast(makeJob("5", "daily", "02:00"), "Never"),
         std::nullopt},
        {"empty last backup", wed0900, withLast(makeJob("5", "daily", "02:00"), ""), std::nullopt},
        {"unreadable last backup", wed0900, withLast(makeJob("5", "daily", "02:00"), "yesterday"),
         std::nullopt},
        {"unreadable time", wed0900,
         withLast(makeJob("6", "daily", "25:00"), "2025-07-01 02:00:00"), std::nullopt},
        {"unreadable weekday", wed0900,
         withLast(makeJob("6", "weekly", "02:00", "Mon"), "2025-07-01 02:00:00"), std::nullopt},
        {"no schedule", wed0900, withLast(makeJob("6", "", "02:00"), "2025-07-01 02:00:00"),
         std::nullopt},
        // A run that took place and failed is no missed run.
        {"daily, the slot's run failed", wed0900,
         withFailure(withLast(makeJob("7", "daily", "02:00"), "2025-08-05 02:00:07"),
                     "2025-08-06 02:00:41"),
         std::nullopt},
        {"daily, an earlier run failed, the slot's was missed", wed0900,
         withFailure(withLast(makeJob("7", "daily", "02:00"), "2025-08-04 02:00:07"),
                     "2025-08-05 02:00:41"),
         localTime(2025, 8, 6, 2, 0)},
        {"weekly, Monday's run failed", wed0900,
         withFailure(withLast(makeJob("7", "weekly", "03:00", "Monday"), "2025-07-28 03:00:10"),
                     "2025-08-04 03:20:00"),
         std::nullopt},
        {"unreadable failure time", wed0900,
         withFailure(withLast(makeJob("7", "daily", "02:00"), "2025-08-05 02:00:07"), "soon"),
         localTime(2025, 8, 6, 2, 0)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto found = findMissedRuns({c.job}, c.now);
        if (!c.missed) {
            EXPECT_TRUE(found.empty()) << formatStamp(found.front().scheduled);
            continue;
        }
        ASSERT_EQ(found.size(), 1u);
        EXPECT_EQ(formatStamp(found[0].scheduled), formatStamp(*c.missed));
        EXPECT_EQ(found[0].jobID, c.job.JobID);
        EXPECT_EQ(found[0].vmName, c.job.VMName);
        EXPECT_EQ(found[0].lastBackup, c.job.LastBackup);
    }
}

// The slot found is the run a timer armed just before it would fire at, and
// the timers' next run after it lies beyond now: no run between.
TEST(MissedRuns, PreviousRunAgreesWithTheTimersAcrossClockChanges) {
    LogCapture quiet;
    for (const char* zone : {"UTC", "Europe/Berlin", "America/New_York"}) {
        ZoneGuard tz(zone);
        for (const Job& job :
             {makeJob("1", "daily", "02:30"), makeJob("2", "weekly", "09:00", "Sunday"),
              makeJob("3", "monthly", "02:30", "", "30"),
              makeJob("4", "monthly", "09:00", "", "31")}) {
            SCOPED_TRACE(std::string(zone) + " " + job.Schedule);
            // Every 5 hours over the spring and autumn changes of these zones.
            for (SystemTime at = localTime(2025, 3, 1, 0, 0); at < localTime(2025, 11, 10, 0, 0);
                 at += 5h) {
                const auto prev = previousScheduledRun(job, at);
                ASSERT_TRUE(prev) << formatStamp(at);
                ASSERT_LE(*prev, at);
                EXPECT_EQ(*prev - 1s + calculateNextScheduleDuration(job, *prev - 1s), *prev)
                    << formatStamp(at);
                EXPECT_GT(*prev + 1s + calculateNextScheduleDuration(job, *prev + 1s), at)
                    << formatStamp(at) << " previous " << formatStamp(*prev);
            }
        }
    }
}

TEST(MissedRuns, ReportWritesAWarningLineAndEventPerRun) {
    ZoneGuard tz("UTC");
    LogCapture log;
    RecordingEvents events;
    const std::vector<Job> jobs = {
        withLast(makeJob("1", "daily", "02:00"), "2025-08-05 02:00:07"),
        withLast(makeJob("2", "daily", "02:00"), "Never"),
        withLast(makeJob("3", "weekly", "03:00", "Monday"), "2025-07-28 03:00:10"),
    };
    reportMissedRuns(findMissedRuns(jobs, localTime(2025, 8, 6, 9, 0)), &events);
    const std::string first =
        "Backup of VM 'vm1' (JobID: 1) missed its run at 2025-08-06 02:00:00; last backup "
        "2025-08-05 02:00:07";
    const std::string second =
        "Backup of VM 'vm3' (JobID: 3) missed its run at 2025-08-04 03:00:00; last backup "
        "2025-07-28 03:00:10";
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"WARNING: " + first, "WARNING: " + second}));
    const auto all = events.all();
    ASSERT_EQ(all.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(all[i].type, EventType::Warning);
        EXPECT_EQ(all[i].id, 205);
    }
    EXPECT_EQ(all[0].text, first);
    EXPECT_EQ(all[1].text, second);

    reportMissedRuns({}, nullptr);  // nothing missed, no event log: nothing to do
}

class CatchUpTest : public ::testing::Test {
  protected:
    void SetUp() override {
        store.setPaths(dir.file("jobs.cfg"), dir.file("backup"));
        testing::writeFile(dir.file("jobs.cfg"),
                           R"({"config": {"backupFolder": "/srv/backup"}, "jobs": [
  {"job_id": "1", "vm_name": "a", "schedule": "daily", "time": "02:00", "last_backup": "2025-08-05 02:00:07", "enabled": true},
  {"job_id": "2", "vm_name": "b", "schedule": "daily", "time": "02:00", "last_backup": "2025-08-05 02:00:07", "enabled": false},
  {"job_id": "3", "vm_name": "c", "schedule": "daily", "time": "02:00", "last_backup": "2025-08-05 02:00:07", "enabled": true},
  {"job_id": "4", "vm_name": "d", "schedule": "daily", "time": "02:00", "last_backup": "2025-08-05 02:00:07", "enabled": true}]})");
        ASSERT_TRUE(store.loadJobs());
    }
    static MissedRun missed(std::string id) {
        return {id, "vm", localTime(2025, 8, 6, 2, 0), "2025-08-05 02:00:07"};
    }
    // A backup that records its JobID and how many backups ran at once.
    Status backup(const std::string& jobID) {
        const int now = ++running;
        int seen = maxRunning.load();
        while (now > seen && !maxRunning.compare_exchange_weak(seen, now)) {
        }
        {
            std::lock_guard lock(mu);
            started.push_back(jobID);
            if (started.size() == 1) firstAt = std::chrono::steady_clock::now();
        }
        std::this_thread::sleep_for(20ms);
        --running;
        return jobID == "3" ? fail("export failed") : ok();
    }
    std::function<Status(const std::string&)> backupFn() {
        return [this](const std::string& id) { return backup(id); };
    }

    ZoneGuard tz{"UTC"};
    testing::TempDir dir{"catch-up"};
    JobStore store;
    LogCapture log;
    std::mutex mu;
    std::vector<std::string> started;
    std::chrono::steady_clock::time_point firstAt;
    std::atomic<int> running{0};
    std::atomic<int> maxRunning{0};
    ActiveJobs noneRunning;  // the record of running backups, empty
};

TEST_F(CatchUpTest, RunsEachMissedBackupOnceOneAtATimeAfterTheDelay) {
    EXPECT_GT(CatchUpOptions{}.firstDelay, 0s);
    EXPECT_LE(CatchUpOptions{}.firstDelay, 2min);  // the first within two minutes of the start
    CancelToken cancel;
    CatchUpOptions options;
    options.firstDelay = 200ms;
    options.running = &noneRunning;
    const auto begun = std::chrono::steady_clock::now();
    EXPECT_EQ(
        runCatchUp({missed("1"), missed("3"), missed("4")}, store, backupFn(), cancel, options), 3);
    EXPECT_EQ(started, (std::vector<std::string>{"1", "3", "4"}));
    EXPECT_EQ(maxRunning.load(), 1);
    EXPECT_GE(firstAt - begun, 200ms);
    EXPECT_TRUE(
        log.has("Catch-up run for job 1 (VM: a): the run at 2025-08-06 02:00:00 was missed"));
    EXPECT_TRUE(log.has("Catch-up backup completed successfully for Job: 1 (VM: a)"));
    EXPECT_TRUE(log.has("ERROR: Catch-up backup failed for Job: 3 (VM: c) - export failed"));
    EXPECT_TRUE(log.has("Catch-up runs finished: 3 of 3 started"));
}

TEST_F(CatchUpTest, SkipsJobsDisabledRemovedOrAlreadyRunning) {
    CancelToken cancel;
    CatchUpOptions options;
    options.firstDelay = 0s;
    ActiveJobs recorded;  // job 4's backup runs
    ASSERT_TRUE(recorded.admit("4", localTime(2025, 8, 6, 9, 0)));
    options.running = &recorded;
    EXPECT_EQ(runCatchUp({missed("2"), missed("9"), missed("4"), missed("1")}, store, backupFn(),
                         cancel, options),
              1);
    EXPECT_EQ(started, (std::vector<std::string>{"1"}));
    EXPECT_TRUE(log.has("Catch-up run of job 2 skipped: the job is disabled"));
    EXPECT_TRUE(log.has("Catch-up run of job 9 skipped: the job is no longer in the job list"));
    EXPECT_TRUE(log.has("Catch-up run of job 4 skipped: a backup of it is already running"));
}

// Each job is looked at again just before its run: a job that its own timer
// or a console run backed up, or tried to, while the catch-up waited is not
// backed up a second time.
TEST_F(CatchUpTest, ReChecksEachJobJustBeforeItsRun) {
    CancelToken cancel;
    CatchUpOptions options;
    options.firstDelay = 0s;
    // While job 1's catch-up runs, job 3 is backed up by its timer and a
    // run of job 4 fails.
    auto meanwhile = [&](const std::string& id) {
        if (id == "1") {
            EXPECT_TRUE(store.stampLastBackup("3", "2025-08-06 09:01:00"));
            EXPECT_TRUE(store.stampLastFailure("4", "2025-08-06 09:01:30"));
        }
        return backup(id);
    };
    EXPECT_EQ(
        runCatchUp({missed("1"), missed("3"), missed("4")}, store, meanwhile, cancel, options), 1);
    EXPECT_EQ(started, (std::vector<std::string>{"1"}));
    EXPECT_TRUE(
        log.has("Catch-up run of job 3 skipped: the job was backed up or tried since its run at "
                "2025-08-06 02:00:00 was missed (last backup 2025-08-06 09:01:00)"));
    EXPECT_TRUE(
        log.has("Catch-up run of job 4 skipped: the job was backed up or tried since its run at "
                "2025-08-06 02:00:00 was missed (last backup 2025-08-05 02:00:07)"));
}

TEST_F(CatchUpTest, TheServiceStopEndsTheCatchUp) {
    {
        SCOPED_TRACE("stopped during the first delay");
        CancelToken cancel;
        CatchUpOptions options;
        options.firstDelay = 1h;
        options.running = &noneRunning;
        std::thread stopper([&] {
            std::this_thread::sleep_for(50ms);
            cancel.cancel();
        });
        EXPECT_EQ(runCatchUp({missed("1")}, store, backupFn(), cancel, options), 0);
        stopper.join();
        EXPECT_TRUE(started.empty());
    }
    {
        SCOPED_TRACE("stopped during a run");
        CancelToken cancel;
        CatchUpOptions options;
        options.firstDelay = 0s;
        options.running = &noneRunning;
        auto stopInFirst = [&](const std::string& id) {
            cancel.cancel();
            return backup(id);
        };
        EXPECT_EQ(runCatchUp({missed("1"), missed("4")}, store, stopInFirst, cancel, options), 1);
        EXPECT_EQ(started, (std::vector<std::string>{"1"}));
        EXPECT_TRUE(log.has("Catch-up runs cancelled by the service stop"));
    }
    EXPECT_TRUE(runCatchUp({}, store, backupFn(), CancelToken{}, {}) == 0);
}

}  // namespace
}  // namespace tolm
