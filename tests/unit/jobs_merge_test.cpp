#include "store/jobs_merge.h"

#include <gtest/gtest.h>

namespace tolm {
namespace {

Job J(std::string id, std::string vm, std::string last = "Never", std::string time = "02:00",
      bool enabled = true) {
    Job j;
    j.JobID = std::move(id);
    j.VMName = std::move(vm);
    j.Schedule = "daily";
    j.Time = std::move(time);
    j.LastBackup = std::move(last);
    j.Enabled = enabled;
    return j;
}

JobsState S(std::vector<Job> jobs, std::string folder = "F") {
    return JobsState{std::move(jobs), true, std::move(folder)};
}

std::string ids(const JobsState& s) {
    std::string out;
    for (const auto& j : s.jobList) out += (out.empty() ? "" : ",") + j.JobID + ":" + j.VMName;
    return out;
}

const JobsState kBase = S({J("1", "a"), J("2", "b"), J("3", "c")});

TEST(JobsMerge, ServiceStampMeetsConsoleAddAndRemove) {
    // The service stamped job 3; meanwhile the console added job 4 and removed job 2.
    JobsState service = kBase;
    service.jobList[2].LastBackup = "2024-05-06 07:08:09";
    JobsState disk = S({J("1", "a"), J("3", "c"), J("4", "d")});
    auto r = mergeJobs(kBase, service, disk);
    EXPECT_EQ(ids(r.state), "1:a,3:c,4:d");
    EXPECT_EQ(r.state.jobList[1].LastBackup, "2024-05-06 07:08:09");
    EXPECT_TRUE(r.renumbered.empty());
}

TEST(JobsMerge, Rules) {
    struct Case {
        const char* name;
        JobsState mine, theirs;
        std::string wantIds;
    };
    auto with = [](JobsState s, auto f) {
        f(s);
        return s;
    };
    const Case cases[] = {
        {"nothing changed here: disk wins", kBase, S({J("3", "c"), J("1", "a")}), "3:c,1:a"},
        {"removed here", S({J("1", "a"), J("3", "c")}), kBase, "1:a,3:c"},
        {"removed on disk, changed here: stays removed",
         with(kBase, [](JobsState& s) { s.jobList[1].LastBackup = "x"; }),
         S({J("1", "a"), J("3", "c")}), "1:a,3:c"},
        {"removed on both sides", S({J("1", "a"), J("3", "c")}), S({J("1", "a"), J("3", "c")}),
         "1:a,3:c"},
        {"added here: appended after the disk's jobs",
         S({J("1", "a"), J("2", "b"), J("3", "c"), J("9", "z")}),
         S({J("1", "a"), J("2", "b"), J("3", "c"), J("5", "e")}), "1:a,2:b,3:c,5:e,9:z"},
        {"added on both sides with identical content: one job",
         with(kBase, [](JobsState& s) { s.jobList.push_back(J("4", "d")); }),
         with(kBase, [](JobsState& s) { s.jobList.push_back(J("4", "d")); }), "1:a,2:b,3:c,4:d"},
        {"JobID handed out again on disk for another VM: the old job's change does not land on it",
         with(kBase, [](JobsState& s) { s.jobList[2].LastBackup = "stamp"; }),
         S({J("1", "a"), J("2", "b"), J("3", "new")}), "1:a,2:b,3:new"},
        {"duplicate JobIDs match by occurrence", S({J("1", "a"), J("1", "b"), J("1", "c")}),
         S({J("1", "a"), J("1", "b"), J("2", "x")}), "1:a,1:b,2:x,1:c"},
    };
    for (const auto& c : cases) {
        JobsState base =
            std::string(c.name).rfind("duplicate", 0) == 0 ? S({J("1", "a"), J("1", "b")}) : kBase;
        auto r = mergeJobs(base, c.mine, c.theirs);
        EXPECT_EQ(ids(r.state), c.wantIds) << c.name;
        EXPECT_TRUE(r.renumbered.empty()) << c.name;
    }
}

TEST(JobsMerge, FieldsTakeMineWhereChangedElseDisk) {
    JobsState mine = kBase;
    mine.jobList[0].LastBackup = "mine-stamp";
    mine.jobList[1].Time = "05:00";
    JobsState disk = kBase;
    disk.jobList[0].Time = "06:00";  // other field of the same job
    disk.jobList[0].Enabled = false;
    disk.jobList[1].Time = "07:00";  // same field: mine wins
    disk.jobList[2].LastBackup = "disk-stamp";
    auto r = mergeJobs(kBase, mine, disk);
    ASSERT_EQ(r.state.jobList.size(), 3u);
    EXPECT_EQ(r.state.jobList[0], J("1", "a", "mine-stamp", "06:00", false));
    EXPECT_EQ(r.state.jobList[1].Time, "05:00");
    EXPECT_EQ(r.state.jobList[2].LastBackup, "disk-stamp");
}

TEST(JobsMerge, OptionalSettingsMergeLikeTheOtherFields) {
    JobsState mine = kBase;
    mine.jobList[0].KeepBackups = 3;  // set here
    mine.jobList[1].BackupMode = "live";
    mine.keepBackups = 5;
    JobsState disk = kBase;
    disk.jobList[0].BackupMode = "saved";    // another setting of the same job, on disk
    disk.jobList[1].BackupMode = "offline";  // the same setting: mine wins
    disk.jobList[2].KeepBackups = 1;
    disk.catchUpMissed = true;
    auto r = mergeJobs(kBase, mine, disk);
    ASSERT_EQ(r.state.jobList.size(), 3u);
    EXPECT_EQ(r.state.jobList[0].KeepBackups, 3);
    EXPECT_EQ(r.state.jobList[0].BackupMode, "saved");
    EXPECT_EQ(r.state.jobList[1].BackupMode, "live");
    EXPECT_EQ(r.state.jobList[2].KeepBackups, 1);
    EXPECT_EQ(r.state.keepBackups, 5);
    EXPECT_EQ(r.state.catchUpMissed, true);
    // A setting removed here stays removed; one removed on disk, unchanged here, goes.
    JobsState base2 = disk;
    JobsState mine2 = disk;
    mine2.catchUpMissed.reset();
    JobsState disk2 = disk;
    disk2.jobList[2].KeepBackups.reset();
    auto r2 = mergeJobs(base2, mine2, disk2);
    EXPECT_FALSE(r2.state.catchUpMissed);
    EXPECT_FALSE(r2.state.jobList[2].KeepBackups);
}

TEST(JobsMerge, ConflictingAdditionsRenumberMine) {
    JobsState mine = kBase;
    mine.jobList.push_back(J("4", "mine-1"));
    mine.jobList.push_back(J("5", "mine-2"));
    mine.jobList.push_back(J("6", "same"));
    JobsState disk = kBase;
    disk.jobList.push_back(J("4", "disk-1"));
    disk.jobList.push_back(J("5", "disk-2"));
    disk.jobList.push_back(J("6", "same"));
    disk.jobList.push_back(J("7", "disk-3"));
    auto r = mergeJobs(kBase, mine, disk);
    EXPECT_EQ(ids(r.state), "1:a,2:b,3:c,4:disk-1,5:disk-2,6:same,7:disk-3,8:mine-1,9:mine-2");
    using P = std::pair<std::string, std::string>;
    EXPECT_EQ(r.renumbered, (std::vector<P>{{"4", "8"}, {"5", "9"}}));
}

TEST(JobsMerge, BackupFolderAndListCreated) {
    JobsState base{{}, false, "default"};
    // Folder: mine when changed here, else disk's.
    EXPECT_EQ(mergeJobs(base, JobsState{{}, false, "mine"}, JobsState{{}, false, "disk"})
                  .state.backupFolder,
              "mine");
    JobsState mineJob{{J("1", "a")}, true, "default"};
    auto r = mergeJobs(base, mineJob, JobsState{{}, false, "disk"});
    EXPECT_EQ(r.state.backupFolder, "disk");
    EXPECT_TRUE(r.state.listCreated);
    // A list created on disk stays created though empty.
    auto r2 = mergeJobs(base, JobsState{{}, false, "x"}, JobsState{{}, true, "default"});
    EXPECT_TRUE(r2.state.listCreated);
    // Nothing changed here: exactly the disk's state.
    JobsState disk{{J("2", "b")}, true, "disk"};
    EXPECT_EQ(mergeJobs(base, base, disk).state, disk);
}

}  // namespace
}  // namespace tolm

namespace tolm {
namespace {

TEST(JobsMerge, VerifySettingsMergeLikeTheOthers) {
    JobsState base;
    base.jobList = {Job{.JobID = "1", .VMName = "a"}, Job{.JobID = "2", .VMName = "b"}};
    JobsState mine = base;
    mine.jobList[0].VerifyBackups = true;
    JobsState disk = base;
    disk.jobList[1].VerifyBackups = false;
    disk.verifyBackups = true;
    auto r = mergeJobs(base, mine, disk);
    ASSERT_EQ(r.state.jobList.size(), 2u);
    EXPECT_EQ(r.state.jobList[0].VerifyBackups, true);
    EXPECT_EQ(r.state.jobList[1].VerifyBackups, false);
    EXPECT_EQ(r.state.verifyBackups, true);
}

}  // namespace
}  // namespace tolm
