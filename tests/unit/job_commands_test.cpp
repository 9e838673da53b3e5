#include "console/job_commands.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/text.h"
#include "store/jobs_file.h"
#include "test_util.h"
#include "util/log.h"

namespace tolm {
namespace {

namespace fs = std::filesystem;

const std::string kDailyDialogue =
    "Choose backup schedule type:\n1. Daily backup\n2. Weekly backup\n3. Monthly backup\nEnter "
    "choice (1-3): "
    "Enter time (HH:MM, 24-hour format): ";

std::string readBytes(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

void writeBytes(const fs::path& p, const std::string& bytes) {
    std::ofstream(p, std::ios::binary) << bytes;
}

class JobCommands : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(dir_ / "backup");
        jobsFile_ = dir_ / "jobs.cfg";
        store_.setPaths(pathString(jobsFile_), pathString(dir_ / "backup"));
    }

    // Writes the jobs file and loads it, as the console tool does at start.
    void startWith(const std::vector<Job>& jobs) {
        JobsConfig c;
        c.config.BackupFolder = pathString(dir_ / "backup");
        c.Jobs = jobs;
        writeBytes(jobsFile_, encodeJobsFile(c));
        ASSERT_TRUE(store_.loadJobs());
    }

    template <class F>
    std::string run(F&& op, const std::string& input) {
        std::istringstream in(input);
        std::ostringstream out;
        ConsoleContext ctx{
            .store = store_,
            .in = in,
            .out = out,
            .notifyServiceUpdate = [this](const std::string& a) { notices_.push_back(a); },
            .now = [] { return kNow; }};
        op(ctx);
        return out.str();
    }

    // The dialogues' clock: -add records it as the job's "added" time.
    static inline const SystemTime kNow = testing::localTime(2026, 1, 2, 3, 4, 5);
    static Job added(Job job) {
        job.Added = "2026-01-02 03:04:05";
        return job;
    }

    std::vector<Job> fileJobs() {
        auto c = decodeJobsFull(readBytes(jobsFile_));
        EXPECT_TRUE(c.has_value());
        return c && c->Jobs ? *c->Jobs : std::vector<Job>{};
    }

    bool logged(const std::string& line) const { return log_.has(line); }

    testing::TempDir tmp_{"tolm-jobcmd"};
    fs::path dir_ = tmp_.path();
    fs::path jobsFile_;
    JobStore store_;
    testing::LogCapture log_;
    std::vector<std::string> notices_;
};

TEST_F(JobCommands, AddToMissingFileCreatesItWithJobOne) {
    ASSERT_FALSE(store_.loadJobs());  // normal first use: no file yet
    std::string out = run([](ConsoleContext& c) { addVM(c, "Web01"); }, "y\n1\n02:00\n");
    EXPECT_EQ(out, "Enable backup for VM 'Web01'? [Y/N]: " + kDailyDialogue +
                       "Daily backup scheduled at 02:00\n"
                       "VM added to backup list with JobID: 1\n");
    EXPECT_EQ(fileJobs(),
              (std::vector<Job>{added({"1", "Web01", "daily", "02:00", "", "", "Never", true})}));
    EXPECT_EQ(notices_, std::vector<std::string>{"New backup job added"});
    EXPECT_TRUE(logged("=== ADDING NEW VM TO BACKUP ===\n"));
    EXPECT_TRUE(logged("Created new job with ID: 1 for VM: Web01\n"));
    EXPECT_TRUE(logged("  - Enabled: true\n"));
    EXPECT_TRUE(logged("Jobs saved successfully - Total jobs: 0 -> 1\n"));
    EXPECT_TRUE(logged("New job added for VM: Web01 with JobID: 1\n"));
}

TEST_F(JobCommands, AddTakesNextJobIDAndKeepsInvalidScheduleDisabled) {
    startWith({{"1", "A", "daily", "1:00", "", "", "Never", true},
               {"x", "B", "daily", "1:00", "", "", "Never", true},
               {"5", "C", "daily", "1:00", "", "", "Never", true}});
    std::string out = run([](ConsoleContext& c) { addVM(c, "A"); }, "y\n9\n");
    EXPECT_EQ(
        out,
        "Enable backup for VM 'A'? [Y/N]: Choose backup schedule type:\n1. Daily backup\n2. Weekly "
        "backup\n"
        "3. Monthly backup\nEnter choice (1-3): Invalid choice. Backup scheduling cancelled.\n"
        "VM added to backup list with JobID: 6\n");
    auto jobs = fileJobs();
    ASSERT_EQ(jobs.size(), 4u);
    EXPECT_EQ(jobs[3], added(Job{"6", "A", "", "", "", "", "Never", false}));
    EXPECT_TRUE(logged("Jobs saved successfully - Total jobs: 3 -> 4\n"));
}

TEST_F(JobCommands, AddAtEndOfInputSavesDisabledJob) {
    startWith({});
    std::string out = run([](ConsoleContext& c) { addVM(c, "Web01"); }, "");
    EXPECT_NE(out.find("VM added to backup list with JobID: 1\n"), std::string::npos);
    EXPECT_EQ(fileJobs(),
              (std::vector<Job>{added({"1", "Web01", "", "", "", "", "Never", false})}));
}

TEST_F(JobCommands, AddReportsJobIDRenumberedByConcurrentAdd) {
    startWith({{"1", "A", "daily", "1:00", "", "", "Never", true}});
    {
        // Another console process adds job 2 after this one loaded the file.
        JobStore other;
        other.setPaths(pathString(jobsFile_), pathString(dir_ / "backup"));
        ASSERT_TRUE(other.loadJobs());
        other.addJob(Job{"2", "Other", "daily", "3:00", "", "", "Never", true});
        ASSERT_TRUE(other.saveJobs());
    }
    std::string out = run([](ConsoleContext& c) { addVM(c, "Mine"); }, "n\n1\n4:00\n");
    EXPECT_NE(
        out.find("VM added to backup list with JobID: 2\n"
                 "JobID 2 was taken by another job meanwhile; the job was saved with JobID: 3\n"),
        std::string::npos)
        << out;
    auto jobs = fileJobs();
    ASSERT_EQ(jobs.size(), 3u);
    EXPECT_EQ(jobs[1].VMName, "Other");
    EXPECT_EQ(jobs[2], added(Job{"3", "Mine", "daily", "4:00", "", "", "Never", false}));
    EXPECT_TRUE(logged("New job added for VM: Mine with JobID: 3\n"));
}

TEST_F(JobCommands, UnreadableJobsFileIsNeverOverwritten) {
    const std::string corrupt =
        "{\"jobs\": [ {\"job_id\": \"1\", \"vm_name\": \"Keep\" ";  // cut short
    writeBytes(jobsFile_, corrupt);
    ASSERT_FALSE(store_.loadJobs());
    ASSERT_EQ(store_.loadState(), LoadState::Unreadable);
    const std::string refusal = "Not saved: the jobs file " + pathString(jobsFile_) +
                                " cannot be read; fix or remove it first.\n";

    // No question is asked: the refusal is the whole output, and the
    // outcome is a change not saved.
    std::vector<ChangeOutcome> outcomes;
    EXPECT_EQ(
        run([&](ConsoleContext& c) { outcomes.push_back(addVM(c, "Web01")); }, "y\n1\n02:00\n"),
        refusal);
    EXPECT_EQ(run([&](ConsoleContext& c) { outcomes.push_back(editJob(c, "1")); }, "y\n1\n02:00\n"),
              refusal);
    EXPECT_EQ(run([&](ConsoleContext& c) { outcomes.push_back(rmVM(c, "1")); }, "y\ny\n"), refusal);
    EXPECT_EQ(outcomes, std::vector<ChangeOutcome>(3, ChangeOutcome::NotSaved));
    EXPECT_EQ(readBytes(jobsFile_), corrupt);
    EXPECT_TRUE(notices_.empty());
}

TEST_F(JobCommands, FailedSaveIsReportedWithoutSavedNotice) {
    // The jobs file's folder does not exist, so every save fails.
    store_.setPaths(pathString(dir_ / "missing" / "jobs.cfg"), pathString(dir_ / "backup"));
    ASSERT_FALSE(store_.loadJobs());
    ASSERT_EQ(store_.loadState(), LoadState::Missing);

    std::vector<ChangeOutcome> outcomes;
    std::string out =
        run([&](ConsoleContext& c) { outcomes.push_back(addVM(c, "Web01")); }, "y\n1\n02:00\n");
    EXPECT_NE(
        out.find("VM added to backup list with JobID: 1\nFailed to save jobs configuration: "),
        std::string::npos)
        << out;
    const std::string tail = out.substr(out.find("VM added"));
    EXPECT_EQ(std::count(tail.begin(), tail.end(), '\n'), 2)
        << out;  // the failure is one line, the last
    EXPECT_TRUE(notices_.empty());
    EXPECT_TRUE(log_.hasPrefix("ERROR: Failed to save jobs after adding VM: "));

    out = run([&](ConsoleContext& c) { outcomes.push_back(editJob(c, "1")); }, "y\n1\n03:00\n");
    EXPECT_NE(out.find("Daily backup scheduled at 03:00\nFailed to save jobs configuration: "),
              std::string::npos)
        << out;
    out = run([&](ConsoleContext& c) { outcomes.push_back(rmVM(c, "1")); }, "y\nn\n");
    EXPECT_NE(out.find("Failed to save jobs configuration: "), std::string::npos) << out;
    EXPECT_EQ(out.find("Job removed with JobID:"), std::string::npos) << out;
    EXPECT_TRUE(notices_.empty());
    EXPECT_EQ(outcomes, std::vector<ChangeOutcome>(3, ChangeOutcome::NotSaved));
}

TEST_F(JobCommands, EditMatchesJobIDExactly) {
    startWith({{"1", "Web01", "daily", "02:00", "", "", "2025-08-01 02:10:00", true}});
    const std::string before = readBytes(jobsFile_);
    for (const char* id : {"01", "1 ", "+1", ""}) {
        log_.clear();
        ChangeOutcome edited = ChangeOutcome::Saved, removed = ChangeOutcome::Saved;
        EXPECT_EQ(run([&](ConsoleContext& c) { edited = editJob(c, id); }, "y\n1\n05:00\n"),
                  std::string("Job not found with JobID: ") + id + "\n");
        EXPECT_TRUE(logged(std::string("ERROR: Job not found with JobID: ") + id + "\n"));
        EXPECT_EQ(run([&](ConsoleContext& c) { removed = rmVM(c, id); }, "y\ny\n"),
                  std::string("Job not found with JobID: ") + id + "\n");
        EXPECT_EQ(edited, ChangeOutcome::Unchanged);
        EXPECT_EQ(removed, ChangeOutcome::Unchanged);
    }
    EXPECT_EQ(readBytes(jobsFile_), before);
    EXPECT_TRUE(notices_.empty());
}

TEST_F(JobCommands, EditKeepsLastBackupAndLogsEachChange) {
    startWith({{"1", "Web01", "daily", "02:00", "", "", "2025-08-01 02:10:00", true},
               {"2", "Db", "monthly", "3:00", "", "15", "Never", true}});
    std::string out = run([](ConsoleContext& c) { editJob(c, "2"); }, "n\n2\n5\n21:15\n");
    EXPECT_EQ(
        out,
        "Editing schedule for VM 'Db' (JobID: 2)\n"
        "Enable backup for VM 'Db'? [Y/N]: Choose backup schedule type:\n1. Daily backup\n"
        "2. Weekly backup\n3. Monthly backup\nEnter choice (1-3): Enter day (1=Monday, 7=Sunday): "
        "Enter time (HH:MM, 24-hour format): Weekly backup scheduled on Friday at 21:15\n");
    EXPECT_EQ(fileJobs(), (std::vector<Job>{
                              {"1", "Web01", "daily", "02:00", "", "", "2025-08-01 02:10:00", true},
                              {"2", "Db", "weekly", "21:15", "Friday", "", "Never", false}}));
    for (const char* line :
         {"  - Schedule: monthly -> weekly\n", "  - Time: 3:00 -> 21:15\n", "  - Day:  -> Friday\n",
          "  - Date: 15 -> \n", "  - Enabled: true -> false\n",
          "Job 2 updated and saved successfully\n", "=== JOB EDIT COMPLETE ===\n"}) {
        EXPECT_TRUE(logged(line)) << line;
    }
    EXPECT_EQ(notices_, std::vector<std::string>{"Job schedule updated"});

    // The edit of job 1 keeps its last backup stamp.
    run([](ConsoleContext& c) { editJob(c, "1"); }, "y\n1\n04:00\n");
    EXPECT_EQ(fileJobs()[0],
              (Job{"1", "Web01", "daily", "04:00", "", "", "2025-08-01 02:10:00", true}));
}

TEST_F(JobCommands, RemoveCancelledUnlessExactlyY) {
    startWith({{"3", "Web01", "daily", "02:00", "", "", "Never", true}});
    fs::create_directories(dir_ / "backup" / "Web01_20250101_020000");
    const std::string before = readBytes(jobsFile_);
    for (const char* answer : {"yes\n", "Yes\n", "\n", "N\n", ""}) {
        log_.clear();
        EXPECT_EQ(run([](ConsoleContext& c) { rmVM(c, "3"); }, answer),
                  "Are you sure you want to remove the job for VM: Web01 (JobID: 3)? [Y/N]: Job "
                  "removal canceled.\n")
            << answer;
        EXPECT_TRUE(logged("Job removal canceled by user for JobID: 3\n"));
    }
    EXPECT_EQ(readBytes(jobsFile_), before);
    EXPECT_TRUE(fs::exists(dir_ / "backup" / "Web01_20250101_020000"));
    EXPECT_TRUE(notices_.empty());
}

TEST_F(JobCommands, RemoveKeepingData) {
    startWith({{"1", "Web", "daily", "02:00", "", "", "Never", true},
               {"2", "Web01", "daily", "02:00", "", "", "Never", true}});
    fs::create_directories(dir_ / "backup" / "Web_20250101_020000");
    const std::string backup = pathString(dir_ / "backup");
    for (const char* answer : {"n\n", ""}) {  // "no", and the end of input
        startWith({{"1", "Web", "daily", "02:00", "", "", "Never", true},
                   {"2", "Web01", "daily", "02:00", "", "", "Never", true}});
        notices_.clear();
        std::string out = run([](ConsoleContext& c) { rmVM(c, "1"); }, std::string("y\n") + answer);
        EXPECT_EQ(out,
                  "Are you sure you want to remove the job for VM: Web (JobID: 1)? [Y/N]: "
                  "Backup folders of VM: Web (1):\n  " +
                      backup + "/Web_20250101_020000\n" +
                      "Do you want to delete the backup data for VM: Web at " + backup +
                      "/Web_YYYYMMDD_HHMMSS? [Y/N]: Job removed with JobID: 1\n");
        EXPECT_TRUE(logged("Backup data preservation requested for VM: Web\n"));
        EXPECT_TRUE(logged("Job removed from list - Jobs count: 2 -> 1\n"));
        EXPECT_TRUE(fs::exists(dir_ / "backup" / "Web_20250101_020000"));
        EXPECT_EQ(fileJobs(),
                  (std::vector<Job>{{"2", "Web01", "daily", "02:00", "", "", "Never", true}}));
        EXPECT_EQ(notices_, std::vector<std::string>{"Backup job removed"});
    }
}

TEST_F(JobCommands, RemoveDeletingDataTakesOnlyThatVMsFolders) {
    const fs::path b = dir_ / "backup";
    for (const char* d :
         {"Web", "Web_20250101_020000", "Web_20250102_020000", "Web_01", "Web_01_20250101_020000",
          "Web_2025010_020000", "web_20250101_020000", "Web_20250101_020000x"}) {
        fs::create_directories(b / d / "Virtual Machines");
        writeBytes(b / d / "Virtual Machines" / "disk.vhdx", "data");
    }
    startWith({{"1", "Web", "daily", "02:00", "", "", "Never", true}});
    std::string out = run([](ConsoleContext& c) { rmVM(c, "1"); }, "Y\ny\n");
    const std::string bs = pathString(b);
    EXPECT_EQ(out,
              "Are you sure you want to remove the job for VM: Web (JobID: 1)? [Y/N]: "
              "Backup folders of VM: Web (3):\n  " +
                  bs + "/Web\n  " + bs + "/Web_20250101_020000\n  " + bs +
                  "/Web_20250102_020000\n" +
                  "Do you want to delete the backup data for VM: Web at " + bs +
                  "/Web_YYYYMMDD_HHMMSS? [Y/N]: Backup data for VM: Web deleted successfully.\n"
                  "Job removed with JobID: 1\n");
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(b)) left.push_back(pathString(e.path().filename()));
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left,
              (std::vector<std::string>{"Web_01", "Web_01_20250101_020000", "Web_20250101_020000x",
                                        "Web_2025010_020000", "web_20250101_020000"}));
    EXPECT_TRUE(logged("Checking for backup data at: " + bs + "/Web_YYYYMMDD_HHMMSS\n"));
    EXPECT_TRUE(
        logged("Backup data deleted successfully for VM: Web at " + bs + "/Web_YYYYMMDD_HHMMSS\n"));
    EXPECT_TRUE(fileJobs().empty());
}

// Web01 and Web:01 clean to the same folder name: removing either job lists
// the folders but deletes none, and says which VM shares them. A second job
// for the very same VM does not protect them.
TEST_F(JobCommands, RemoveKeepsFoldersSharedWithAnotherVM) {
    const fs::path b = dir_ / "backup";
    const std::string bs = pathString(b);
    fs::create_directories(b / "Web01_20250101_020000");
    startWith({{"1", "Web:01", "daily", "02:00", "", "", "Never", true},
               {"2", "Web01", "daily", "03:00", "", "", "Never", true},
               {"3", "Web|01", "daily", "04:00", "", "", "Never", true}});
    std::string out = run([](ConsoleContext& c) { rmVM(c, "1"); }, "y\ny\n");
    EXPECT_EQ(out,
              "Are you sure you want to remove the job for VM: Web:01 (JobID: 1)? [Y/N]: "
              "Backup folders of VM: Web:01 (1):\n  " +
                  bs +
                  "/Web01_20250101_020000\n"
                  "Backup data kept: the backup folders of VM: Web:01 are named like those of VM: "
                  "Web01 (JobID: 2), VM: Web|01 (JobID: 3).\n"
                  "Job removed with JobID: 1\n");
    EXPECT_TRUE(
        logged("Backup data kept for VM: Web:01 - its folder names are shared with VM: "
               "Web01 (JobID: 2), VM: Web|01 (JobID: 3)\n"));
    EXPECT_TRUE(fs::exists(b / "Web01_20250101_020000"));
    EXPECT_EQ(fileJobs().size(), 2u);

    // Two jobs of one VM: the data is that VM's, and deleting it is offered.
    startWith({{"1", "Web01", "daily", "02:00", "", "", "Never", true},
               {"2", "Web01", "daily", "03:00", "", "", "Never", true}});
    out = run([](ConsoleContext& c) { rmVM(c, "1"); }, "y\ny\n");
    EXPECT_NE(out.find("Backup data for VM: Web01 deleted successfully.\n"), std::string::npos)
        << out;
    EXPECT_FALSE(fs::exists(b / "Web01_20250101_020000"));
}

// The job leaves the jobs file before its data is deleted: when that save
// fails, the job and its backups both stay.
TEST_F(JobCommands, RemoveWhoseSaveFailsKeepsTheData) {
    const fs::path b = dir_ / "backup";
    fs::create_directories(b / "Web01_20250101_020000");
    startWith({{"1", "Web01", "daily", "02:00", "", "", "Never", true}});
    const std::string before = readBytes(jobsFile_);
    fs::create_directories(dir_ / "jobs.cfg.lock");  // the save cannot take its lock
    ChangeOutcome outcome = ChangeOutcome::Saved;
    std::string out = run([&](ConsoleContext& c) { outcome = rmVM(c, "1"); }, "y\ny\n");
    EXPECT_EQ(outcome, ChangeOutcome::NotSaved);
    EXPECT_NE(out.find("? [Y/N]: Failed to save jobs configuration: "), std::string::npos) << out;
    EXPECT_TRUE(out.ends_with(
        "Backup data of VM: Web01 not deleted, since the job could not be removed.\n"))
        << out;
    EXPECT_EQ(out.find("deleted successfully"), std::string::npos) << out;
    EXPECT_EQ(out.find("Job removed with JobID:"), std::string::npos) << out;
    EXPECT_TRUE(fs::exists(b / "Web01_20250101_020000"));
    EXPECT_EQ(readBytes(jobsFile_), before);
    EXPECT_FALSE(logged("Attempting to delete backup data at: " + pathString(b) +
                        "/Web01_YYYYMMDD_HHMMSS\n"));
    EXPECT_TRUE(notices_.empty());
}

TEST_F(JobCommands, RemoveWithNothingToDeleteReportsDeleted) {
    startWith({{"1", "Lab:Web/01", "daily", "02:00", "", "", "Never", true}});
    std::string out = run([](ConsoleContext& c) { rmVM(c, "1"); }, "y\ny\n");
    EXPECT_NE(out.find("No backup folders found for VM: Lab:Web/01\n"
                       "Do you want to delete the backup data for VM: Lab:Web/01 at " +
                       pathString(dir_ / "backup") +
                       "/LabWeb01_YYYYMMDD_HHMMSS? [Y/N]: Backup data for VM: Lab:Web/01 deleted "
                       "successfully.\n"),
              std::string::npos)
        << out;
}

// VM names that would leave the backup folder if they entered a path as they
// are. Whatever they are, only folders directly below the backup folder that
// carry the cleaned name may go.
TEST_F(JobCommands, HostileVMNamesDeleteNothingOutsideTheBackupFolder) {
    const fs::path b = dir_ / "backup";
    const std::vector<std::string> names = {"..",    ".", "../sentinel", "..\\sentinel",
                                            "C:..",  "/", "\\",          ":",
                                            "../..", "",  "..:",         "backup/../sentinel"};
    for (const std::string& vm : names) {
        SCOPED_TRACE(vm);
        fs::create_directories(dir_ / "sentinel" / "inner");
        writeBytes(dir_ / "sentinel" / "keep.txt", "keep");
        fs::create_directories(b / "Other_20250101_020000");
        fs::create_directories(b / "sentinel");
        startWith({{"1", vm, "daily", "02:00", "", "", "Never", true}});
        run([](ConsoleContext& c) { rmVM(c, "1"); }, "y\ny\n");
        EXPECT_TRUE(fs::exists(dir_ / "sentinel" / "keep.txt"));
        EXPECT_TRUE(fs::exists(dir_ / "sentinel" / "inner"));
        EXPECT_TRUE(fs::exists(dir_ / "jobs.cfg"));
        EXPECT_TRUE(fs::exists(b / "Other_20250101_020000"));
        EXPECT_TRUE(fs::exists(b));
        // "../sentinel" cleans to "..sentinel": the folder "sentinel" in the
        // backup folder is not its.
        EXPECT_TRUE(fs::exists(b / "sentinel"));
    }
}

TEST(BackupData, MatchesExportFoldersOfTheCleanedName) {
    testing::TempDir tmp("tolm-backupdata");
    const fs::path root = tmp.path();
    const fs::path b = root / "backup";
    for (const char* d : {"Web", "Web_20250101_101010", "Web_01", "Web_01_20250102_101010",
                          "Web_2025010_101010", "Web_20250101_1010100", "Web_20250101-101010",
                          "web_20250101_101010", "LabWeb01_20250101_101010", ".._20250101_101010",
                          "_20250101_101010", "._20250101_101010", "三_20250101_101010"}) {
        fs::create_directories(b / d);
    }
    writeBytes(b / "Web_20250103_101010", "a file, not a backup folder");
    fs::create_directories(root / "elsewhere");
    fs::create_directory_symlink(root / "elsewhere", b / "Web_20250104_101010");

    const std::string bs = pathString(b);
    auto under = [&](std::vector<std::string> names) {
        for (auto& n : names) n = bs + "/" + n;
        return names;
    };
    struct Case {
        std::string vm;
        std::vector<std::string> want;
    };
    for (const Case& c : std::vector<Case>{
             {"Web", under({"Web", "Web_20250101_101010"})},
             {"Web_01", under({"Web_01", "Web_01_20250102_101010"})},
             {"Lab:Web/01", under({"LabWeb01_20250101_101010"})},
             {"..", under({".._20250101_101010"})},
             {"/", under({"_20250101_101010"})},
             {"", under({"_20250101_101010"})},
             {".", under({"._20250101_101010"})},
             {"../..", {}},
             {"三", under({"三_20250101_101010"})},
             {"Nothing", {}},
         }) {
        EXPECT_EQ(findBackupData(bs, c.vm), c.want) << c.vm;
    }
    EXPECT_TRUE(findBackupData("", "Web").empty());
    EXPECT_TRUE(findBackupData(pathString(root / "missing"), "Web").empty());
}

}  // namespace
}  // namespace tolm
