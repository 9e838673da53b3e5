/*
 * Checks how JobScheduler turns the jobs in a JobStore into timers, runs a backup when one fires
 * and arms the next. Delays are worked out from FakeClock, which stands still until a test sets
 * it, but the resulting waits pass in real time, so a test puts the clock a few milliseconds
 * before a due time and then blocks until the timer has fired. Results are read from the captured
 * log, the scheduler's timer entries, the queue's pending count and the calls FakeBackup recorded.
 * A fired timer runs beside the test, so a test waits for a recorded call or a log line before it
 * checks the outcome.
 */
#include "schedule/job_timers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "schedule_fakes.h"

namespace tolm {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;
using testing::localTime;
using testing::LogCapture;
using testing::makeJob;

// A backup run that records the JobIDs it was called with and does what the
// test tells it to.
class FakeBackup {
  public:
    // Called without mu_ held, so replace it only while no backup is running. The default succeeds
    // at once.
    std::function<Status(const std::string&)> behaviour = [](const std::string&) { return ok(); };

    // The returned function keeps a pointer to this object, so the FakeBackup must outlive the
    // scheduler that holds it.
    JobScheduler::BackupFn fn() {
        return [this](const std::string& id) {
            // Runs before the call is recorded and outside mu_, so backups can be inside it
            // together and a blocked one doesn't hold up calls(). A recorded call therefore means
            // the behaviour has returned, not merely started.
            Status r = behaviour(id);
            {
                std::lock_guard lock(mu_);
                calls_.push_back(id);
            }
            cv_.notify_all();
            return r;
        };
    }
    std::vector<std::string> calls() {
        std::lock_guard lock(mu_);
        return calls_;
    }
    // Waits up to 10 seconds for at least n recorded calls and returns false if they don't come.
    // The list is never cleared, so n counts from the start of the test: a second round has to ask
    // for 2, not 1.
    bool waitCalls(size_t n) {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, 10s, [&] { return calls_.size() >= n; });
    }

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::string> calls_;
};

// True when `want` appears in `lines` in this order (other lines between).
::testing::AssertionResult inOrder(const std::vector<std::string>& lines,
                                   const std::vector<std::string>& want) {
    // Index of the next wanted line. With lines a, x, b and want a, b it goes 1, 1, 2 and ends
    // equal to want.size(). Lines must match in full, and one log line can satisfy only one wanted
    // entry, so a text wanted twice must be logged twice.
    size_t i = 0;
    for (const auto& l : lines) {
        if (i < want.size() && l == want[i]) ++i;
    }
    if (i == want.size()) return ::testing::AssertionSuccess();
    // Reached only with i below want.size(), so want[i] in the message is a valid element: the
    // first one not found.
    std::string all;
    for (const auto& l : lines) all += "  " + l + "\n";
    return ::testing::AssertionFailure()
           << "missing, in order, from \"" << want[i] << "\" on; log:\n"
           << all;
}

// Members are built in the order declared and destroyed in reverse. The scheduler comes last
// because it works on the store, the queue and the backup function above it, and so it goes first
// at teardown.
class JobTimersTest : public ::testing::Test {
  protected:
    JobTimersTest() {
        store.setPaths(dir.file("jobs.cfg"), dir.file("backup"));
        // 2025-08-06 is a Wednesday. Tests that don't move the clock measure their delays from
        // this 10:00.
        FakeClock::set(localTime(2025, 8, 6, 10, 0));
    }

    // Sets the clock so a daily 11:00 job fires `ahead` from now.
    void dueIn(std::chrono::milliseconds ahead) {
        // For example, 30ms gives 10:59:59.970. Call it before setupJobTimers(), since the delay
        // is worked out when the timer is armed.
        FakeClock::set(localTime(2025, 8, 6, 11, 0) - ahead);
    }

    // Fixes the time zone so that the local times and the durations in the expected log are the
    // same on every machine. UTC has no daylight-saving change that could stretch a day.
    testing::ZoneGuard tz{"UTC"};
    testing::TempDir dir;
    JobStore store;
    TimerQueue queue;
    LogCapture log;
    FakeBackup backup;
    JobScheduler sched{store, backup.fn(), queue, &FakeClock::now};
};

TEST_F(JobTimersTest, FirstSetupWithNoJobs) {
    sched.setupJobTimers();
    // Compares the whole log, so an extra, missing or reordered line fails here. The other tests
    // look only for chosen lines.
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "=== TIMER SETUP STARTING ===",
                               "Timer setup initiated at 2025-08-06 10:00:00",
                               "No existing timers to stop",
                               "--- Creating new timers ---",
                               "=== TIMER SETUP COMPLETE ===",
                               "Timer setup summary:",
                               "  - Total jobs processed: 0",
                               "  - Enabled jobs: 0",
                               "  - Disabled jobs: 0",
                               "  - Old timers removed: 0",
                               "  - New timers created: 0",
                               "  - Timer creation failures: 0",
                               "  - Active timers: 0 -> 0 (change: +0)",
                               "Timer setup completed at 2025-08-06 10:00:00",
                           }));
}

// One job for each outcome: 1 and 3 get timers, 2 is enabled but its schedule type is unknown, and
// 4 is disabled. The summary must add up: 4 processed is 3 enabled plus 1 disabled, and 3 enabled
// is 2 created plus 1 failed.
TEST_F(JobTimersTest, OneTimerPerEnabledComputableJob) {
    store.addJob(makeJob("1", "daily", "11:30"));
    store.addJob(makeJob("2", "hourly", "08:00"));
    store.addJob(makeJob("3", "weekly", "08:00", "Friday"));
    store.addJob(makeJob("4", "daily", "12:00", "", "", false));
    sched.setupJobTimers();

    // Job 2 must leave no entry behind when its calculation fails. The entries and the queue are
    // checked separately, because a timer could be pending without an entry or the reverse.
    EXPECT_EQ(sched.timerJobIDs(), (std::vector<std::string>{"1", "3"}));
    EXPECT_EQ(queue.pendingCount(), 2u);
    const auto lines = log.lines();
    EXPECT_TRUE(inOrder(
        lines,
        {
            "Processing enabled job 1 (VM: vm1, Schedule: daily 11:30)",
            "Daily schedule duration for job 1: 1h30m0s",
            "Calculating timer for job 1 (VM: vm1) - schedule: daily, time: 11:30, day: , date: ",
            "Timer created successfully for job 1 (VM: vm1) - next run in 1h30m0s (at "
            "2025-08-06 11:30:00)",
            "✓ Timer created successfully for job 1",
            "Processing enabled job 2 (VM: vm2, Schedule: hourly 08:00)",
            "Unknown schedule type for job vm2: hourly",
            "Calculating timer for job 2 (VM: vm2) - schedule: hourly, time: 08:00, day: , date: ",
            "Failed to calculate schedule for job 2 (VM: vm2) - duration: 0s",
            "✗ Failed to create timer for job 2",
            "Processing enabled job 3 (VM: vm3, Schedule: weekly 08:00)",
            "✓ Timer created successfully for job 3",
            "Skipping disabled job 4 (VM: vm4)",
            "  - Total jobs processed: 4",
            "  - Enabled jobs: 3",
            "  - Disabled jobs: 1",
            "  - Old timers removed: 0",
            "  - New timers created: 2",
            "  - Timer creation failures: 1",
            "  - Active timers: 0 -> 2 (change: +2)",
        }));
    EXPECT_EQ(log.countPrefix("Calculating timer for job 4"),
              0);  // a disabled job is not calculated

    // Without clearing, lines from the first set-up could satisfy the checks on the second.
    log.clear();
    // Removing the job leaves its timer in place until the next set-up. That one stops both old
    // timers, job 3's included, then arms only job 1, hence 2 -> 1 and a change of -1.
    store.removeJob("3");
    sched.setupJobTimers();
    EXPECT_TRUE(inOrder(log.lines(), {
                                         "Stopped and removed 2 existing timers",
                                         "  - Old timers removed: 2",
                                         "  - New timers created: 1",
                                         "  - Active timers: 2 -> 1 (change: -1)",
                                     }));
    EXPECT_EQ(log.countPrefix("Stopping existing timer for job "), 2);
    EXPECT_EQ(queue.pendingCount(), 1u);
}

// Entries are kept by JobID, so the second record takes over the first one's entry. The earlier
// timer has to be stopped at that point: otherwise the queue would hold 2 timers against 1 entry,
// and stopAll() would leave one pending.
TEST_F(JobTimersTest, RepeatedJobIDKeepsOneLiveTimer) {
    store.addJob(makeJob("1", "daily", "11:30"));
    store.addJob(makeJob("1", "daily", "12:30"));
    sched.setupJobTimers();
    EXPECT_EQ(sched.timerCount(), 1u);
    EXPECT_EQ(queue.pendingCount(), 1u);
    EXPECT_TRUE(log.has("Stopping earlier timer for job 1: the same JobID was armed again"));
    EXPECT_TRUE(log.has("  - Active timers: 0 -> 1 (change: +1)"));
    sched.stopAll();
    EXPECT_EQ(queue.pendingCount(), 0u);
}

// One outcome of a backup. `succeed` picks the status returned and the duration line expected;
// `lines` are the log lines that differ between outcomes and go in the middle of the expected
// sequence.
struct RunCase {
    const char* name;
    bool succeed;
    std::vector<std::string> lines;
};

TEST_F(JobTimersTest, FiringBacksUpAndRearmsAfterSuccessAndFailure) {
    const std::vector<RunCase> cases = {
        {"success",
         true,
         {"Scheduled backup completed successfully for Job: 1 (VM: vm1)",
          "=== SCHEDULED BACKUP COMPLETED ==="}},
        {"failure",
         false,
         {"ERROR: Scheduled backup failed for Job: 1 (VM: vm1) - failed to shut down VM: vm1",
          "=== SCHEDULED BACKUP FAILED ==="}},
    };
    store.addJob(makeJob("1", "daily", "11:00"));
    size_t runs = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The wait below looks for a line that the previous case also logged, so old lines must go
        // first.
        log.clear();
        backup.behaviour = [&c](const std::string&) -> Status {
            // Moving past 11:00 matters for the re-arm: at 10:59:59.970 the next daily run would
            // still be today's, 30ms away, and the job would fire again at once.
            FakeClock::set(localTime(2025, 8, 6, 11, 0, 30));  // the backup took half a minute
            if (c.succeed) return ok();
            return fail("failed to shut down VM: vm1");
        };
        dueIn(30ms);
        // In the second case this also replaces the timer that the first case left armed for the
        // next day.
        sched.setupJobTimers();
        ASSERT_TRUE(backup.waitCalls(++runs));
        // The recorded call comes before the scheduler's own closing lines and the re-arm, so
        // waiting for the call alone would read the log too early.
        ASSERT_TRUE(log.waitFor("Next timer created successfully for job 1"));
        // The start time reads 10:59:59 because the clock still stands at 10:59:59.970 when the
        // timer fires and the log shows whole seconds.
        std::vector<std::string> want = {
            "=== SCHEDULED BACKUP EXECUTION ===",
            "Executing scheduled backup for job 1 (VM: vm1) at 2025-08-06 10:59:59",
            "Backup triggered by timer - Schedule: daily 11:00",
            "Job validation passed - proceeding with backup execution",
        };
        want.insert(want.end(), c.lines.begin(), c.lines.end());
        want.push_back("Recreating timer for next scheduled backup of job 1");
        // From 11:00:30 to 11:00:00 the next day is 24h less 30s. A failed backup is re-armed just
        // like a successful one.
        want.push_back(
            "Timer created successfully for job 1 (VM: vm1) - next run in 23h59m30s (at 2025-08-07 "
            "11:00:00)");
        want.push_back("Next timer created successfully for job 1");
        EXPECT_TRUE(inOrder(log.lines(), want));
        EXPECT_EQ(log.countPrefix("==== TIMER FIRED ==== Timer triggered for job 1 (VM: vm1) at "),
                  1);
        EXPECT_EQ(log.countPrefix(c.succeed ? "Total backup execution time: "
                                            : "Backup duration before failure: "),
                  1);
        EXPECT_TRUE(sched.hasPendingTimer("1"));
        EXPECT_EQ(queue.pendingCount(), 1u);
    }
    EXPECT_EQ(backup.calls(), (std::vector<std::string>{"1", "1"}));
}

TEST_F(JobTimersTest, MissingOrDisabledJobAtFiringIsSkippedAndNotRearmed) {
    store.addJob(makeJob("1", "daily", "11:00", "", "", false));
    // Called directly, so it runs on the test's thread and needs no waiting. The copy passed in is
    // enabled while the stored record is disabled, which shows that the stored one decides.
    sched.executeScheduledBackup(makeJob("1", "daily", "11:00"));
    EXPECT_TRUE(inOrder(log.lines(), {"WARNING: Job 1 is disabled, skipping scheduled backup",
                                      "=== SCHEDULED BACKUP SKIPPED - JOB DISABLED ==="}));
    sched.executeScheduledBackup(makeJob("7", "daily", "11:00"));
    EXPECT_TRUE(
        inOrder(log.lines(), {"ERROR: Job 7 not found in current job list during scheduled backup",
                              "=== SCHEDULED BACKUP FAILED - JOB NOT FOUND ==="}));
    EXPECT_TRUE(backup.calls().empty());
    EXPECT_EQ(sched.timerCount(), 0u);
    EXPECT_EQ(log.countPrefix("Recreating timer"), 0);
}

TEST_F(JobTimersTest, TheLookupIsExactAndTheRearmUsesTheCurrentRecord) {
    // The timer's copy says 11:00, the list now says 12:15: the backup runs
    // and the next timer follows the list.
    store.addJob(makeJob("1", "daily", "12:15"));
    // Differs from the job above only by a leading space. It must not be taken for job 1, so
    // neither the calls nor the timer entries may show it.
    store.addJob(makeJob(" 1", "daily", "12:15"));
    sched.executeScheduledBackup(makeJob("1", "daily", "11:00"));
    EXPECT_EQ(backup.calls(), std::vector<std::string>{"1"});
    // 12:15 less the fixture's 10:00 is 2h15m. The 11:00 in the timer's copy would have given 1h.
    EXPECT_TRUE(log.has(
        "Timer created successfully for job 1 (VM: vm1) - next run in 2h15m0s (at 2025-08-06 "
        "12:15:00)"));
    EXPECT_EQ(sched.timerJobIDs(), std::vector<std::string>{"1"});
}

// Holds a backup open, changes the list and runs a set-up meanwhile, then lets the backup finish.
// The re-arm must keep a timer the set-up has already made, and must make one if there is none.
TEST_F(JobTimersTest, SetupDuringABackupDecidesTheNextTimer) {
    struct Case {
        const char* name;
        bool removeDuringBackup;
    };
    for (Case c : {Case{"still listed: the set-up's timer stays", false},
                   Case{"removed: the re-arm arms one more", true}}) {
        SCOPED_TRACE(c.name);
        log.clear();
        // Drops the 18:00 record left by the first case, so that the list holds a single job 1.
        store.removeJob("1");
        store.addJob(makeJob("1", "daily", "11:00"));
        // A promise can be set only once, so each case makes its own pair and expects one backup
        // run. `entered` tells the test that the backup has begun; `release` lets it end.
        std::promise<void> entered, release;
        std::shared_future<void> go = release.get_future().share();
        backup.behaviour = [&](const std::string&) {
            entered.set_value();
            go.wait();
            return ok();
        };
        dueIn(20ms);
        sched.setupJobTimers();
        // From here the timer has fired and its backup is blocked, so the set-up below is certain
        // to come before the re-arm.
        entered.get_future().wait();

        // While the backup runs (timerMutex is free), the list changes and a
        // set-up re-creates the timers.
        FakeClock::set(localTime(2025, 8, 6, 11, 0, 30));
        // The edited job gets a timer from the set-up, 6h59m30s ahead of 11:00:30. The removed job
        // gets none, so its entry appears only after the release.
        if (c.removeDuringBackup) {
            store.removeJob("1");
        } else {
            Job edited = makeJob("1", "daily", "18:00");
            store.replaceJob(edited);
        }
        sched.setupJobTimers();
        EXPECT_EQ(sched.hasPendingTimer("1"), !c.removeDuringBackup);
        release.set_value();

        if (c.removeDuringBackup) {
            ASSERT_TRUE(log.waitFor("Next timer created successfully for job 1"));
        } else {
            ASSERT_TRUE(
                log.waitFor("Job 1 already has a timer from a timer setup made during the backup - "
                            "keeping it"));
            EXPECT_FALSE(log.has("Next timer created successfully for job 1"));
            EXPECT_TRUE(
                log.has("Timer created successfully for job 1 (VM: vm1) - next run in 6h59m30s (at "
                        "2025-08-06 18:00:00)"));
        }
        // Either way exactly one live timer, and it has its entry.
        EXPECT_EQ(queue.pendingCount(), 1u);
        EXPECT_TRUE(sched.hasPendingTimer("1"));
        // The old function refers to this round's promises and future, which end with the loop
        // body.
        backup.behaviour = [](const std::string&) { return ok(); };
    }
}

TEST_F(JobTimersTest, StopAllEmptiesTheMapAndStoppedTimersNeverFire) {
    store.addJob(makeJob("1", "daily", "11:00"));
    store.addJob(makeJob("2", "daily", "11:00"));
    // Due in two seconds: a loaded machine still stops them before that.
    dueIn(2s);
    sched.setupJobTimers();
    std::vector<std::string> seen;
    // Starts at a value no count can have, so a callback that is never made shows up.
    int cleared = -1;
    // The first callback is called for each stopped timer with its JobID, a position counted from
    // 1 and the total; the second gets the final count. Only the positions are checked below, not
    // which job comes first.
    const int n = sched.stopAll(
        [&](const std::string& id, int k, int total) {
            seen.push_back(id + " " + std::to_string(k) + "/" + std::to_string(total));
        },
        [&](int count) { cleared = count; });
    EXPECT_EQ(n, 2);
    EXPECT_EQ(cleared, 2);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_TRUE(seen[0].ends_with(" 1/2"));
    EXPECT_TRUE(seen[1].ends_with(" 2/2"));
    EXPECT_EQ(sched.timerCount(), 0u);
    EXPECT_EQ(queue.pendingCount(), 0u);
    // The queue waits in real time, so moving FakeClock would prove nothing. 2200ms outlasts the
    // 2s delay.
    std::this_thread::sleep_for(2200ms);  // past the time they were due
    EXPECT_TRUE(backup.calls().empty());
    EXPECT_EQ(log.countPrefix("==== TIMER FIRED"), 0);
}

TEST_F(JobTimersTest, JobsDueTogetherBackUpAtTheSameTime) {
    store.addJob(makeJob("1", "daily", "11:00"));
    store.addJob(makeJob("2", "daily", "11:00"));
    std::mutex mu;
    std::condition_variable cv;
    int inside = 0;
    bool overlapped = false;
    backup.behaviour = [&](const std::string&) {
        // The wait below releases mu, which lets the other backup enter and raise `inside`. The
        // count is never lowered, so the first to wake can't spoil the condition for the other.
        std::unique_lock lock(mu);
        ++inside;
        cv.notify_all();
        overlapped = cv.wait_for(lock, 5s, [&] { return inside == 2; }) || overlapped;
        // Puts the clock past 11:00 before either job is re-armed, so both new timers fall on the
        // next day.
        FakeClock::set(localTime(2025, 8, 6, 11, 0, 30));
        return ok();
    };
    dueIn(20ms);
    sched.setupJobTimers();
    ASSERT_TRUE(backup.waitCalls(2));
    EXPECT_TRUE(overlapped);
    // Re-arming follows the recorded calls, so the entries are polled for instead of being checked
    // at once.
    ASSERT_TRUE(testing::waitUntil(
        [&] { return sched.hasPendingTimer("1") && sched.hasPendingTimer("2"); }));
    EXPECT_EQ(queue.pendingCount(), 2u);
}

}  // namespace
}  // namespace tolm
