#include "schedule/stale_check.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "schedule_fakes.h"

namespace tolm {
namespace {

using namespace std::chrono_literals;
using testing::localTime;
using testing::RecordingEvents;

Job jobOf(std::string id, std::string schedule, std::string lastBackup, bool enabled = true) {
    Job j = testing::makeJob(std::move(id), std::move(schedule), "02:00", "Monday", "1", enabled);
    j.LastBackup = std::move(lastBackup);
    return j;
}

class StaleCheck : public ::testing::Test {
  protected:
    testing::ZoneGuard tz{"UTC"};
    testing::LogCapture log;
    const SystemTime started = localTime(2025, 8, 1, 0, 0);
};

// When a job counts as too old: after its interval plus the grace, measured
// from its last backup, else from when it was added, else from the start.
TEST_F(StaleCheck, IntervalPlusGraceFromTheReferenceTime) {
    Job added = jobOf("4", "daily", "Never");
    added.Added = "2025-08-02 00:00:00";
    Job neverOld = jobOf("5", "daily", "Never");
    struct Case {
        Job job;
        SystemTime now;
        int grace;
        bool stale;
        StaleSince from;
    };
    const Case cases[] = {
        {jobOf("1", "daily", "2025-08-10 02:00:00"), localTime(2025, 8, 11, 14, 0), 12, false,
         StaleSince::LastBackup},
        {jobOf("1", "daily", "2025-08-10 02:00:00"), localTime(2025, 8, 11, 14, 0, 1), 12, true,
         StaleSince::LastBackup},
        {jobOf("1", "daily", "2025-08-10 02:00:00"), localTime(2025, 8, 11, 2, 0, 1), 0, true,
         StaleSince::LastBackup},
        {jobOf("2", "weekly", "2025-08-01 02:00:00"), localTime(2025, 8, 8, 13, 0), 12, false,
         StaleSince::LastBackup},
        {jobOf("2", "weekly", "2025-08-01 02:00:00"), localTime(2025, 8, 8, 15, 0), 12, true,
         StaleSince::LastBackup},
        // A month is 31 days: a run on the 31st after one clamped to the 28th.
        {jobOf("3", "monthly", "2025-02-28 02:00:00"), localTime(2025, 3, 31, 2, 30), 1, false,
         StaleSince::LastBackup},
        {jobOf("3", "monthly", "2025-02-28 02:00:00"), localTime(2025, 4, 1, 4, 0), 1, true,
         StaleSince::LastBackup},
        {added, localTime(2025, 8, 3, 12, 0), 12, false, StaleSince::Added},
        {added, localTime(2025, 8, 3, 12, 0, 1), 12, true, StaleSince::Added},
        {neverOld, localTime(2025, 8, 2, 12, 0), 12, false, StaleSince::Start},
        {neverOld, localTime(2025, 8, 2, 12, 0, 1), 12, true, StaleSince::Start},
        // A last backup that does not read counts like none.
        {jobOf("6", "daily", "yesterday"), localTime(2025, 8, 2, 12, 0, 1), 12, true,
         StaleSince::Start},
        // A negative grace counts as none.
        {jobOf("7", "daily", "2025-08-10 02:00:00"), localTime(2025, 8, 11, 2, 0, 1), -5, true,
         StaleSince::LastBackup},
    };
    for (const Case& c : cases) {
        const std::optional<Staleness> s = checkStaleness(c.job, c.now, c.grace, started);
        ASSERT_TRUE(s) << c.job.JobID;
        EXPECT_EQ(s->stale, c.stale) << c.job.JobID << " at " << formatStamp(c.now);
        EXPECT_EQ(s->from, c.from) << c.job.JobID;
    }
    // Not checked: a disabled job, a job without a schedule interval.
    const SystemTime late = localTime(2030, 1, 1, 0, 0);
    EXPECT_FALSE(
        checkStaleness(jobOf("8", "daily", "2025-08-10 02:00:00", false), late, 0, started));
    EXPECT_FALSE(checkStaleness(jobOf("9", "", "2025-08-10 02:00:00"), late, 0, started));
    EXPECT_FALSE(checkStaleness(jobOf("10", "Daily", "2025-08-10 02:00:00"), late, 0, started));
}

// Checked hourly on an injected clock: a stale job is reported once per stale
// period (a log line and warning 206), again only after a backup ended the
// period and it became stale anew; a disabled job never.
TEST_F(StaleCheck, ReportsEachStalePeriodOnceAndNeverADisabledJob) {
    RecordingEvents events;
    StaleAlarm alarm(&events);
    std::vector<Job> jobs = {jobOf("1", "daily", "2025-08-10 02:00:00"),
                             jobOf("2", "daily", "2025-08-01 02:00:00", false)};
    std::vector<int> reported;
    SystemTime now = localTime(2025, 8, 11, 10, 0);
    for (int hour = 0; hour < 48; ++hour, now += 1h)
        reported.push_back(alarm.check(jobs, now, 12, started));
    // Stale from 2025-08-11 14:00:00 on: reported at the check after it.
    std::vector<int> want(48, 0);
    want[5] = 1;
    EXPECT_EQ(reported, want);
    auto all = events.all();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].type, EventType::Warning);
    EXPECT_EQ(all[0].id, event_id::kBackupTooOld);
    EXPECT_EQ(all[0].text,
              "Backup of VM 'vm1' (JobID: 1) is too old: last backup 2025-08-10 02:00:00; a daily "
              "job allows 1 day plus 12 hours");
    EXPECT_EQ(log.count("WARNING: " + all[0].text), 1);

    // A backup ends the period; when it is too old again, a new report.
    jobs[0].LastBackup = "2025-08-12 02:00:00";
    EXPECT_EQ(alarm.check(jobs, localTime(2025, 8, 13, 12, 0), 12, started), 0);
    EXPECT_EQ(alarm.check(jobs, localTime(2025, 8, 13, 15, 0), 12, started), 1);
    EXPECT_EQ(alarm.check(jobs, localTime(2025, 8, 13, 16, 0), 12, started), 0);
    // Disabled meanwhile: no report, and a new period once enabled again.
    jobs[0].Enabled = false;
    EXPECT_EQ(alarm.check(jobs, localTime(2025, 8, 13, 17, 0), 12, started), 0);
    jobs[0].Enabled = true;
    EXPECT_EQ(alarm.check(jobs, localTime(2025, 8, 13, 18, 0), 12, started), 1);
    for (const auto& e : events.all()) EXPECT_EQ(e.text.find("JobID: 2"), std::string::npos);
}

TEST_F(StaleCheck, TheMessageSaysWhatTheAgeCountsFrom) {
    Job added = jobOf("3", "weekly", "Never");
    added.Added = "2025-07-01 09:30:00";
    const SystemTime late = localTime(2026, 1, 1, 0, 0);
    auto text = [&](const Job& j, int grace) {
        return staleText(j, *checkStaleness(j, late, grace, started), grace);
    };
    EXPECT_EQ(text(added, 1),
              "Backup of VM 'vm3' (JobID: 3) is too old: no backup since the job was added at "
              "2025-07-01 09:30:00; a weekly job allows 7 days plus 1 hour");
    EXPECT_EQ(text(jobOf("4", "monthly", "Never"), 0),
              "Backup of VM 'vm4' (JobID: 4) is too old: no backup since the service started at "
              "2025-08-01 00:00:00; a monthly job allows 31 days plus 0 hours");
}

}  // namespace
}  // namespace tolm
