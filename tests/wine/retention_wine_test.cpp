// Retention and the free-space check of tolm.exe under Wine: the manifests,
// the pruning and the Windows free-space call.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "harness.h"

using namespace tolm::test;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

class WineRetention : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!WineSandbox::available()) GTEST_SKIP() << "Windows build or Wine prefix missing";
        backups = win.dir() / "bk";
        json job = {{"job_id", "1"},          {"vm_name", "VM1"}, {"schedule", "daily"},
                    {"time", "02:00"},        {"day", ""},        {"date", ""},
                    {"last_backup", "Never"}, {"enabled", true}};
        writeFile(win.jobsFile(), json{{"config", {{"backupFolder", win.winPath(backups)}}},
                                       {"jobs", json::array({job})}}
                                      .dump(2));
        win.host().write({{"vms", json::array({{{"name", "VM1"}, {"state", "Running"}}})}});
    }

    // A folder below the backup root with a VM folder and, unless empty,
    // this manifest text.
    void seed(const std::string& name, const std::string& vm, long long size) {
        fs::create_directories(backups / name / "VM1");
        writeFile(backups / name / "VM1" / "disk.vhdx", "data");
        if (vm.empty()) return;
        json m = {{"format", 1},
                  {"vm_name", vm},
                  {"job_id", "1"},
                  {"started", "2020-01-01 02:00:00"},
                  {"started_unix", 1577844000},
                  {"complete", true},
                  {"completed", "2020-01-01 02:10:00"},
                  {"size", size},
                  {"files", json::array()}};
        writeFile(backups / name / "tolm-backup.json", m.dump(2));
    }

    std::vector<std::string> folders() {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(backups))
            out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }

    WineSandbox win;
    fs::path backups;
};

}  // namespace

TEST_F(WineRetention, KeepTwoOverThreeBackupsLeavesTwo) {
    seed("VM1_20200101_020000", "", 0);         // from before manifests
    seed("VM1_20200102_020000", "VM:1", 1000);  // a name that cleans alike
    RunResult k = win.run({"-keep", "2"});
    ASSERT_EQ(k.status, 0) << k.out << k.err;

    std::vector<std::string> made;
    for (int i = 0; i < 3; ++i) {
        RunResult r = win.run({"-start", "1"});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        for (const auto& f : folders())
            if (f > "VM1_2021" && std::find(made.begin(), made.end(), f) == made.end())
                made.push_back(f);
    }
    ASSERT_EQ(made.size(), 3u);
    EXPECT_EQ(folders(), (std::vector<std::string>{"VM1_20200101_020000", "VM1_20200102_020000",
                                                   made[1], made[2]}));
    json m = json::parse(readFile(backups / made[2] / "tolm-backup.json"));
    EXPECT_EQ(m["vm_name"], "VM1");
    EXPECT_TRUE(m["complete"].get<bool>());
    EXPECT_GT(m["size"].get<long long>(), 1 << 20);
    EXPECT_EQ(win.host().vmState("VM1"), "Running");
}

TEST_F(WineRetention, NearlyFullVolumeRefusesBeforeTheShutdown) {
    // A previous backup of 15 TiB (a sparse file, listed in its manifest as
    // it is on disk): more than any volume this runs on.
    const long long huge = 15ll << 40;
    seed("VM1_20200101_020000", "VM1", huge);
    fs::resize_file(backups / "VM1_20200101_020000" / "VM1" / "disk.vhdx", huge);
    json m = json::parse(readFile(backups / "VM1_20200101_020000" / "tolm-backup.json"));
    m["files"] = json::array({{{"path", "VM1/disk.vhdx"}, {"size", huge}}});
    writeFile(backups / "VM1_20200101_020000" / "tolm-backup.json", m.dump(2));
    const std::string jobsBefore = readFile(win.jobsFile());
    RunResult r = win.run({"-start", "1"});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(unixLines(r.out).find("Backup failed: not enough free space in the backup folder " +
                                    win.winPath(backups) + ": "),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("(18141941858304 bytes;"), std::string::npos) << r.out;
    EXPECT_EQ(win.host().vmState("VM1"), "Running");
    for (const auto& s : win.host().scripts()) EXPECT_EQ(s.find("Stop-VM"), std::string::npos);
    EXPECT_TRUE(onlyFailureRecorded(jobsBefore, readFile(win.jobsFile()), "1"))
        << readFile(win.jobsFile());
}
