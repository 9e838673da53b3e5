// The console dialogues of the real tolm binary: -lb, -add, -edit, -rm and
// the -bf folder browser, fed through standard input.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "harness.h"

using namespace tolm::test;

namespace {

const std::string kSep(121, '=');

std::string jobsFileWith(const std::string& backupFolder) {
    nlohmann::json j = {{"config", {{"backupFolder", backupFolder}}},
                        {"jobs",
                         {{{"job_id", "1"},
                           {"vm_name", "Web01"},
                           {"schedule", "daily"},
                           {"time", "02:00"},
                           {"day", ""},
                           {"date", ""},
                           {"last_backup", "Never"},
                           {"enabled", true}},
                          {{"job_id", "2"},
                           {"vm_name", "Datenbank-Größe-Prüfung"},
                           {"schedule", "monthly"},
                           {"time", "3:30"},
                           {"day", ""},
                           {"date", "15"},
                           {"last_backup", "2025-08-01 03:31:12"},
                           {"enabled", false}}}}};
    return j.dump(2);
}

const std::string kTable = "Backup Jobs:\n" + kSep + "\n" +
                           "| JobID | VM Name              | Schedule | Time  | Day/Date | Last "
                           "Backup         | Enabled | Status        "
                           "            |\n" +
                           kSep + "\n" +
                           "| 1     | Web01                | daily    | 02:00 | -        | Never   "
                           "            | Yes     | Scheduled     "
                           "            |\n"
                           "| 2     | Datenbank-Größe...   | monthly  | 3:30  | Day 15   | "
                           "2025-08-01 03:31:12 | No      | Inactive      "
                           "            |\n" +
                           kSep + "\nTotal jobs: 2 | Enabled: 1 | Active: 0\n";

class ConsoleDialogues : public ::testing::Test {
  protected:
    void SetUp() override {
        sb.host().write({{"vms", {{{"name", "Web01"}, {"state", "Running"}}}}});
    }
    Sandbox sb;
};

}  // namespace

TEST_F(ConsoleDialogues, ListingTable) {
    writeFile(sb.jobsFile(), jobsFileWith("B"));
    RunResult r = sb.run({"-lb"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, kTable);

    writeFile(sb.jobsFile(), "{ broken");
    r = sb.run({"-lb"});
    EXPECT_EQ(r.out.rfind("Failed to parse backup jobs. Please check the jobs.cfg file "
                          "format.\njobs file ",
                          0),
              0u)
        << r.out;
    EXPECT_NE(r.out.find("jobs.cfg: "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("parse error"), std::string::npos) << r.out;
    fs::remove(sb.jobsFile());
    r = sb.run({"-lb"});
    EXPECT_EQ(r.out, "Failed to load backup jobs. Please check the jobs.cfg file.\n");
}

TEST_F(ConsoleDialogues, AddEditRemoveDialogues) {
    RunResult r = sb.run({"-add", "Web01"}, "y\n2\n7\n6:30\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(
        r.out.rfind(
            "Enable backup for VM 'Web01'? [Y/N]: Choose backup schedule type:\n1. Daily backup\n"
            "2. Weekly backup\n3. Monthly backup\nEnter choice (1-3): Enter day (1=Monday, "
            "7=Sunday): "
            "Enter time (HH:MM, 24-hour format): Weekly backup scheduled on Sunday at 6:30\n"
            "VM added to backup list with JobID: 1\nNew backup job added. ",
            0),
        0u)
        << r.out;
    auto jobs = nlohmann::json::parse(readFile(sb.jobsFile()))["jobs"];
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0]["day"], "Sunday");
    EXPECT_EQ(jobs[0]["time"], "6:30");
    EXPECT_EQ(jobs[0]["last_backup"], "Never");

    r = sb.run({"-edit", "01"}, "y\n1\n1:00\n");
    EXPECT_NE(r.out.find("Job not found with JobID: 01\n"), std::string::npos) << r.out;
    r = sb.run({"-edit", "1"}, "n\n3\n31\n23:00\n");
    EXPECT_NE(r.out.find("Editing schedule for VM 'Web01' (JobID: 1)\n"), std::string::npos)
        << r.out;
    EXPECT_NE(
        r.out.find(
            "Monthly backup scheduled on day 31 at 23:00\n"
            "Note: If date exceeds days in month, backup will run on the last day of that month.\n"
            "Job schedule updated. "),
        std::string::npos)
        << r.out;
    jobs = nlohmann::json::parse(readFile(sb.jobsFile()))["jobs"];
    EXPECT_EQ(jobs[0]["schedule"], "monthly");
    EXPECT_EQ(jobs[0]["enabled"], false);

    r = sb.run({"-rm", "1"}, "Yes\n");
    EXPECT_EQ(r.out,
              "Are you sure you want to remove the job for VM: Web01 (JobID: 1)? [Y/N]: Job "
              "removal canceled.\n");
    r = sb.run({"-rm", "1"}, "y\nn\n");
    EXPECT_NE(r.out.find("Job removed with JobID: 1\nBackup job removed. "), std::string::npos)
        << r.out;
    EXPECT_TRUE(nlohmann::json::parse(readFile(sb.jobsFile()))["jobs"].empty());
}

TEST_F(ConsoleDialogues, RemoveDeletesOnlyTheVMsExportFolders) {
    const fs::path backup = sb.dir() / "store";
    for (const char* d : {"Web_20250101_020000", "Web_01_20250101_020000", "Web_01"}) {
        fs::create_directories(backup / d);
        writeFile(backup / d / "disk.vhdx", "x");
    }
    fs::create_directories(sb.dir() / "sentinel");
    writeFile(sb.dir() / "sentinel" / "keep", "x");
    nlohmann::json j = {{"config", {{"backupFolder", backup.string()}}},
                        {"jobs",
                         {{{"job_id", "1"}, {"vm_name", "Web"}, {"enabled", true}},
                          {{"job_id", "2"}, {"vm_name", "../sentinel"}, {"enabled", true}}}}};
    writeFile(sb.jobsFile(), j.dump(2));

    RunResult r = sb.run({"-rm", "2"}, "y\ny\n");
    EXPECT_NE(r.out.find("No backup folders found for VM: ../sentinel\n"), std::string::npos)
        << r.out;
    EXPECT_TRUE(fs::exists(sb.dir() / "sentinel" / "keep"));

    r = sb.run({"-rm", "1"}, "y\ny\n");
    EXPECT_NE(r.out.find("Backup folders of VM: Web (1):\n  " +
                         (backup / "Web_20250101_020000").string() +
                         "\nDo you want to delete the backup data for VM: Web at " +
                         (backup / "Web_YYYYMMDD_HHMMSS").string() +
                         "? [Y/N]: Backup data for VM: Web deleted successfully.\n"),
              std::string::npos)
        << r.out;
    EXPECT_FALSE(fs::exists(backup / "Web_20250101_020000"));
    EXPECT_TRUE(fs::exists(backup / "Web_01_20250101_020000"));
    EXPECT_TRUE(fs::exists(backup / "Web_01"));
}

// An empty jobs.cfg (no bytes, or white space alone) holds no jobs: -add
// saves its job into it.
TEST_F(ConsoleDialogues, EmptyJobsFileHoldsNoJobs) {
    for (const std::string bytes : {"", "\r\n  \n"}) {
        writeFile(sb.jobsFile(), bytes);
        RunResult r = sb.run({"-add", "Web01"}, "1\n02:00\n");
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_NE(r.out.find("VM added to backup list with JobID: 1\n"), std::string::npos)
            << r.out;
        nlohmann::json j = nlohmann::json::parse(readFile(sb.jobsFile()));
        ASSERT_EQ(j["jobs"].size(), 1u);
        EXPECT_EQ(j["jobs"][0]["vm_name"], "Web01");
        EXPECT_EQ(j["config"]["backupFolder"], sb.defaultBackupFolder().string());
    }
}

TEST_F(ConsoleDialogues, CorruptJobsFileSurvivesEveryChange) {
    const std::string corrupt = "{\"jobs\": [{\"job_id\": 1}]}";
    writeFile(sb.jobsFile(), corrupt);
    const std::string refusal = "Not saved: the jobs file " + sb.jobsFile().string() +
                                " cannot be read; fix or remove it first.\n";
    for (const auto& args :
         std::vector<std::vector<std::string>>{{"-add", "Web01"}, {"-edit", "1"}, {"-rm", "1"}}) {
        RunResult r = sb.run(args, "y\n1\n02:00\n");
        EXPECT_EQ(r.out, refusal) << args[0];
        EXPECT_EQ(r.status, 1) << args[0];
        EXPECT_EQ(readFile(sb.jobsFile()), corrupt) << args[0];
    }
    RunResult r = sb.run({"-bf"}, "0\n" + sb.dir().string() + "\nA\nY\n");
    EXPECT_EQ(r.out, refusal);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(readFile(sb.jobsFile()), corrupt);
}

// A change whose save fails ends with status 1 (the lock file's place is
// taken by a folder); the jobs file keeps its content. Changes that end
// without saving anything keep status 0.
TEST_F(ConsoleDialogues, FailedSaveEndsWithStatusOne) {
    writeFile(sb.jobsFile(), jobsFileWith((sb.dir() / "bk").string()));
    const std::string before = readFile(sb.jobsFile());
    std::filesystem::create_directories(sb.dir() / "jobs.cfg.lock");
    struct Case {
        std::vector<std::string> args;
        std::string input;
        int status;
    };
    const Case cases[] = {
        {{"-add", "Web01"}, "y\n1\n02:00\n", 1},
        {{"-edit", "1"}, "y\n1\n03:00\n", 1},
        {{"-rm", "1"}, "y\nn\n", 1},
        {{"-bf"}, "0\n" + sb.dir().string() + "\nA\nY\n", 1},
        {{"-rm", "1"}, "n\n", 0},  // cancelled
        {{"-edit", "9"}, "", 0},   // no such job
    };
    for (const Case& c : cases) {
        RunResult r = sb.run(c.args, c.input);
        EXPECT_EQ(r.status, c.status) << c.args[0] << "\n" << r.out;
        if (c.status == 1) {
            EXPECT_TRUE(r.out.find("Failed to save jobs configuration: ") != std::string::npos ||
                        r.out.find("Failed to save backup folder setting: ") != std::string::npos)
                << r.out;
        }
        EXPECT_EQ(readFile(sb.jobsFile()), before) << c.args[0];
    }
}

TEST_F(ConsoleDialogues, FolderBrowserWalk) {
    writeFile(sb.jobsFile(), jobsFileWith("old"));
    fs::create_directories(sb.dir() / "disks" / "b");
    fs::create_directories(sb.dir() / "disks" / "a");
    const std::string disks = (sb.dir() / "disks").string();
    RunResult r = sb.run({"-bf"}, "0\n" + disks + "\n2\nB\nn\nvm:backups\ny\nu\nY\n");
    EXPECT_EQ(r.status, 0);
    const std::string made = disks + "/vmbackups";
    const std::string menu =
        "  A. Use current directory\n  N. Create new folder here\n  B. Go back (parent "
        "directory)\n  C. Cancel\n\n"
        "Select option (number/A/N/B/C): ";
    std::string want =
        "\n=== Interactive Backup Folder Browser ===\nCurrent backup folder: old\n\n📁 Available "
        "drives:\n  1. /\n"
        "  0. Enter custom UNC path\n\nSelect drive (number): \n📂 Enter custom path (e.g., "
        "\\\\Server\\Share):\n"
        "Path: \n📂 Current location: " +
        disks + "\n\n📁 Available folders:\n  1. a\n  2. b\n" + menu +
        "\n📂 Current location: " + disks + "/b\n\n📁 Available folders:\n" + menu +
        "\n📂 Current location: " + disks + "\n\n📁 Available folders:\n  1. a\n  2. b\n" + menu +
        "\n📝 Enter new folder name: ⚠️ Folder name cleaned to: vmbackups\n📁 Will "
        "create: " +
        made + "\n✅ Create this folder? [Y/N/T(ry again)]: ✅ Folder created successfully: " + made +
        "\n📂 Use this folder or create another? [U(se)/C(reate another)]: \n📋 Final verification:\n"
        "  Selected folder: " +
        made +
        "\n  Existing folder: old\n\n✅ Use this backup folder? [Y/N/R(estart)]: \n"
        "🔍 Performing final validation of: " +
        made + "\n✅ Directory exists and is writable\n   Last modified: ";
    EXPECT_EQ(r.out.substr(0, want.size()), want) << r.out;
    EXPECT_NE(r.out.find("✅ All validation checks passed!\n✓ Path validation successful: " + made +
                         "\n✓ Backup folder updated successfully\n  Old: old\n  New: " + made +
                         "\nBackup folder configuration updated. "),
              std::string::npos)
        << r.out;
    EXPECT_EQ(nlohmann::json::parse(readFile(sb.jobsFile()))["config"]["backupFolder"], made);
    EXPECT_TRUE(fs::is_empty(made));
}

// A closed standard input reads as empty answers: every dialogue ends.
TEST_F(ConsoleDialogues, EndOfInputEndsEveryDialogue) {
    writeFile(sb.jobsFile(), jobsFileWith("old"));
    const std::string before = readFile(sb.jobsFile());
    for (const auto& args : std::vector<std::vector<std::string>>{{"-bf"}, {"-rm", "1"}}) {
        RunResult r = sb.run(args, "", true, std::chrono::seconds(60));
        EXPECT_FALSE(r.timedOut) << args[0];
        EXPECT_EQ(r.status, 0) << args[0];
        EXPECT_TRUE(r.out.ends_with("Operation cancelled.\n") ||
                    r.out.ends_with("Job removal canceled.\n"))
            << r.out;
        EXPECT_EQ(readFile(sb.jobsFile()), before);
    }
    RunResult r = sb.run({"-add", "Web01"}, "", true, std::chrono::seconds(60));
    EXPECT_FALSE(r.timedOut);
    EXPECT_NE(r.out.find("Invalid choice. Backup scheduling cancelled.\nVM added to backup list "
                         "with JobID: 3\n"),
              std::string::npos)
        << r.out;
}
