// What retention and -rm of tolm.exe delete when the backup folder holds
// links (Unix symbolic links, which Wine shows to a Windows program as
// reparse points or as what they lead to): what a link points to stays
// intact.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "harness.h"
#include "manifest_cases.h"

using namespace tolm::test;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

class WineDeletionSafety : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!WineSandbox::available()) GTEST_SKIP() << "Windows build or Wine prefix missing";
        backups = win.dir() / "bk";
        outside = win.dir() / "outside";
        writeFile(outside / "keep.txt", "keep");
        writeFile(outside / "data" / "important.vhdx", "important");
        writeFile(outside / "archive" / "VM1" / "disk.vhdx", "archived");
        // A manifest that matches the archived copy: only the link in front
        // of it keeps it from being a backup of the job.
        writeFile(outside / "archive" / "tolm-backup.json",
                  json{{"format", 1},
                       {"vm_name", "VM1"},
                       {"job_id", "1"},
                       {"started", "2020-01-02 02:00:00"},
                       {"started_unix", 1577930400},
                       {"complete", true},
                       {"completed", "2020-01-02 02:10:00"},
                       {"size", 8},
                       {"files", json::array({{{"path", "VM1/disk.vhdx"}, {"size", 8}}})}}
                      .dump(2));
    }
    void setUp(const json& config) {
        json job = {{"job_id", "1"},          {"vm_name", "VM1"}, {"schedule", "daily"},
                    {"time", "02:00"},        {"day", ""},        {"date", ""},
                    {"last_backup", "Never"}, {"enabled", true}};
        json cfg = config;
        cfg["backupFolder"] = win.winPath(backups);
        writeFile(win.jobsFile(), json{{"config", cfg}, {"jobs", json::array({job})}}.dump(2));
        win.host().write({{"vms", json::array({{{"name", "VM1"}}})}});
    }
    // An old export of VM1 with links to the outside folder inside it, and
    // an export folder that is itself a link to the archived copy.
    fs::path seed(bool withFailedManifest) {
        const fs::path old = backups / "VM1_20200101_020000";
        writeFile(old / "VM1" / "disk.vhdx", "data");
        fs::create_directory_symlink(outside / "data", old / "VM1" / "linked-folder");
        fs::create_symlink(outside / "keep.txt", old / "linked-file");
        if (withFailedManifest) writeFile(old / "tolm-backup.json", failedManifest());
        fs::create_directory_symlink(outside / "archive", backups / "VM1_20200102_020000");
        return old;
    }
    void expectOutsideIntact() {
        EXPECT_EQ(readFile(outside / "keep.txt"), "keep");
        EXPECT_EQ(readFile(outside / "data" / "important.vhdx"), "important");
        EXPECT_EQ(readFile(outside / "archive" / "VM1" / "disk.vhdx"), "archived");
        EXPECT_TRUE(fs::is_regular_file(outside / "archive" / "tolm-backup.json"));
        EXPECT_TRUE(fs::is_symlink(backups / "VM1_20200102_020000"));
    }
    // Windows removes a link inside an export as itself. Wine opens a Unix
    // symbolic link through to what it leads to, so no program can remove
    // it as itself there: the deletion stops at the link, leaves it, and
    // says so in `text`.
    void expectRemovedOrStoppedAtALink(const fs::path& old, const std::string& text) {
        if (!fs::exists(fs::symlink_status(old))) return;
        EXPECT_NE(text.find("it is a link that cannot be opened as itself"), std::string::npos)
            << text;
        EXPECT_TRUE(fs::is_symlink(old / "linked-file") ||
                    fs::is_symlink(old / "VM1" / "linked-folder"));
    }

    WineSandbox win;
    fs::path backups, outside;
};

}  // namespace

TEST_F(WineDeletionSafety, RetentionNeverFollowsALink) {
    setUp({{"keepBackups", 1}});
    const fs::path old = seed(true);
    RunResult r = win.run({"-start", "1"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    expectRemovedOrStoppedAtALink(old, readFile(win.logFile()));
    expectOutsideIntact();
}

TEST_F(WineDeletionSafety, RemovingAJobsDataNeverFollowsALink) {
    setUp({});
    const fs::path old = seed(false);
    RunResult r = win.run({"-rm", "1"}, "Y\nY\n");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(unixLines(r.out).find("Job removed with JobID: 1"), std::string::npos) << r.out;
    expectRemovedOrStoppedAtALink(old, unixLines(r.out));
    expectOutsideIntact();
}
