#include "schedule/status_report.h"

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "schedule_fakes.h"

namespace tolm {
namespace {

using namespace std::chrono_literals;
using testing::localTime;
using testing::makeJob;

class StatusReportTest : public ::testing::Test {
  protected:
    std::string report() {
        std::ostringstream out;
        statusopt(out, active, store, now);
        return out.str();
    }
    std::vector<std::string> ids(const std::vector<Job>& jobs) {
        std::vector<std::string> out;
        for (const auto& j : jobs) out.push_back(j.JobID);
        return out;
    }

    testing::ZoneGuard tz{"Europe/Berlin"};
    ActiveJobs active;
    JobStore store;
    SystemTime now = localTime(2025, 8, 6, 10, 0);
};

TEST_F(StatusReportTest, NothingRunningIsOneLineWhateverTheList) {
    EXPECT_EQ(report(), "Service is not active.\n");
    store.addJob(makeJob("1", "daily", "11:00"));
    EXPECT_EQ(report(), "Service is not active.\n");
}

TEST_F(StatusReportTest, RunningBackupsLastJobsAndJobsStillDueToday) {
    for (int i = 1; i <= 7; ++i) store.addJob(makeJob(std::to_string(i), "daily", "12:00"));
    store.update([](JobsState& s) {
        s.jobList[6].LastBackup = "2025-08-05 02:00:00";
        s.jobList[5].LastBackup = "";
        s.jobList[4].Enabled = false;
        s.jobList[4].LastBackup = "2025-08-01 02:00:00";  // disabled, but backed up: Completed
        s.jobList[0].Time = "09:59";
        s.jobList[1].Time = "25:00";
    });
    EXPECT_TRUE(active.admit("4", now - (1h + 2min + 3900ms)));
    EXPECT_TRUE(
        active.admit("99", now - (100h + 5min)));  // no longer in the list: named by its JobID
    EXPECT_EQ(report(),
              "Service is active.\n"
              "VM: vm4 has been active for 01:02:03\n"
              "VM: 99 has been active for 100:05:00\n"
              "Total jobs: 7\n"
              "Last 5 jobs:\n"
              "JobID: 7, VM: vm7, Last Backup: 2025-08-05 02:00:00, Status: Completed\n"
              "JobID: 6, VM: vm6, Last Backup: , Status: Inactive\n"
              "JobID: 5, VM: vm5, Last Backup: 2025-08-01 02:00:00, Status: Completed\n"
              "JobID: 4, VM: vm4, Last Backup: Never, Status: Active for 01:02:03\n"
              "JobID: 3, VM: vm3, Last Backup: Never, Status: Inactive\n"
              "Next 5 scheduled jobs:\n"
              "JobID: 3, VM: vm3, Scheduled Time: 12:00\n"
              "JobID: 4, VM: vm4, Scheduled Time: 12:00\n"
              "JobID: 6, VM: vm6, Scheduled Time: 12:00\n"
              "JobID: 7, VM: vm7, Scheduled Time: 12:00\n");
}

TEST_F(StatusReportTest, ShortListIsPrintedBackwards) {
    for (int i = 1; i <= 3; ++i) store.addJob(makeJob(std::to_string(i), "daily", "08:00"));
    EXPECT_TRUE(active.admit("2", now));
    const std::string r = report();
    const auto p3 = r.find("JobID: 3,"), p2 = r.find("JobID: 2,"), p1 = r.find("JobID: 1,");
    ASSERT_NE(p1, std::string::npos);
    EXPECT_LT(p3, p2);
    EXPECT_LT(p2, p1);
    EXPECT_NE(r.find("Status: Active for 00:00:00"), std::string::npos);
    EXPECT_TRUE(r.ends_with("Next 5 scheduled jobs:\n"));
}

TEST_F(StatusReportTest, NextScheduledJobsLooksOnlyAtTheTimeOfDay) {
    std::vector<Job> list = {
        makeJob("a", "daily", "09:59"),
        makeJob("b", "daily", "10:00"),
        makeJob("c", "daily", "10:01"),
        makeJob("d", "daily", "11:00", "", "", false),
        makeJob("e", "weekly", "23:59", "Monday"),  // not Wednesday, listed all the same
        makeJob("f", "monthly", "13:00", "", "1"),
        makeJob("g", "daily", "25:00"),
    };
    EXPECT_EQ(ids(getNextScheduledJobs(list, 5, now)), (std::vector<std::string>{"c", "e", "f"}));
    EXPECT_EQ(ids(getNextScheduledJobs(list, 2, now)), (std::vector<std::string>{"c", "e"}));
    EXPECT_TRUE(getNextScheduledJobs(list, 0, now).empty());

    std::vector<Job> seven;
    for (int i = 1; i <= 7; ++i)
        seven.push_back(makeJob(std::to_string(i), "daily", std::to_string(10 + i) + ":00"));
    EXPECT_EQ(ids(getNextScheduledJobs(seven, 5, now)),
              (std::vector<std::string>{"1", "2", "3", "4", "5"}));
}

TEST_F(StatusReportTest, StatusOfOneJob) {
    Job j = makeJob("1", "daily", "08:00");
    EXPECT_EQ(getStatus(j, active, now), "Inactive");
    j.LastBackup = "";
    EXPECT_EQ(getStatus(j, active, now), "Inactive");
    j.LastBackup = "2025-08-05 02:00:00";
    EXPECT_EQ(getStatus(j, active, now), "Completed");
    EXPECT_TRUE(active.admit("1", now - (26h + 59s)));
    EXPECT_EQ(getStatus(j, active, now), "Active for 26:00:59");
}

}  // namespace
}  // namespace tolm
