// The backup modes of tolm.exe under Wine: a live backup of a running VM, a
// live backup whose checkpoint fails, and an offline backup whose export
// check comes at once.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>

#include "harness.h"

using namespace tolm::test;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// Seconds of the day in the time stamp ("YYYY/MM/DD HH:MM:SS ") of the log
// line that holds `at`.
int secondsOfLogLine(const std::string& log, size_t at) {
    const size_t begin = log.rfind('\n', at);
    const std::string stamp = log.substr(begin == std::string::npos ? 0 : begin + 1, 19);
    return std::stoi(stamp.substr(11, 2)) * 3600 + std::stoi(stamp.substr(14, 2)) * 60 +
           std::stoi(stamp.substr(17, 2));
}

class WineBackupMode : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!WineSandbox::available()) GTEST_SKIP() << "Windows build or Wine prefix missing";
    }
    // Job "1" for VM1 with `mode` (absent when empty); VM1 in `state`.
    void setUp(const std::string& mode, const std::string& state, json failures = json::array()) {
        json job = {{"job_id", "1"},          {"vm_name", "VM1"}, {"schedule", "daily"},
                    {"time", "02:00"},        {"day", ""},        {"date", ""},
                    {"last_backup", "Never"}, {"enabled", true}};
        if (!mode.empty()) job["backup_mode"] = mode;
        writeFile(win.jobsFile(),
                  json{{"config", {{"backupFolder", win.winPath(win.dir() / "bk")}}},
                       {"jobs", json::array({job})}}
                      .dump(2));
        win.host().write(
            {{"vms", json::array({{{"name", "VM1"}, {"state", state}, {"export_mib", 2}}})},
             {"failures", failures}});
    }
    std::string lastBackup() {
        return json::parse(readFile(win.jobsFile()))["jobs"][0]["last_backup"].get<std::string>();
    }

    WineSandbox win;
};

}  // namespace

TEST_F(WineBackupMode, LiveBackupSendsNoStopOrStart) {
    setUp("live", "Running");
    RunResult w = win.run({"-start", "1"});
    ASSERT_EQ(w.status, 0) << w.out << w.err;
    EXPECT_TRUE(std::regex_match(
        unixLines(w.out), std::regex("Backup completed successfully for VM: VM1 \\(JobID: 1\\)\n"
                                     "Backup size: 2\\.00 MB, Duration: \\S+\n")))
        << w.out;
    for (const auto& s : win.host().scripts()) {
        EXPECT_EQ(s.find("Stop-VM"), std::string::npos) << s;
        EXPECT_EQ(s.find("Start-VM"), std::string::npos) << s;
    }
    const auto scripts = win.host().scripts();
    ASSERT_FALSE(scripts.empty());
    EXPECT_TRUE(scripts.back().ends_with("' -CaptureLiveState CaptureDataConsistentState"))
        << scripts.back();
    EXPECT_EQ(win.host().vmState("VM1"), "Running");
    EXPECT_TRUE(std::regex_match(lastBackup(), std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")))
        << lastBackup();
}

TEST_F(WineBackupMode, FailedLiveBackupLeavesTheVMAlone) {
    setUp("live", "Running", json::array({{{"command", "checkpoint"}, {"vm", "VM1"}}}));
    RunResult w = win.run({"-start", "1"});
    EXPECT_EQ(w.status, 1) << w.out << w.err;
    const std::string out = unixLines(w.out);
    EXPECT_EQ(out.rfind("Backup failed: the live export of VM 'VM1' failed: Export-VM : 'VM1' "
                        "could not initiate a checkpoint operation.",
                        0),
              0u)
        << out;
    EXPECT_NE(out.find("The offline backup mode is the fallback"), std::string::npos) << out;
    for (const auto& s : win.host().scripts()) {
        EXPECT_EQ(s.find("Stop-VM"), std::string::npos) << s;
        EXPECT_EQ(s.find("Start-VM"), std::string::npos) << s;
    }
    EXPECT_EQ(win.host().vmState("VM1"), "Running");
    EXPECT_EQ(lastBackup(), "Never");
}

TEST_F(WineBackupMode, OfflineBackupChecksTheExportAtOnce) {
    setUp("", "Off");
    RunResult w = win.run({"-start", "1"});
    ASSERT_EQ(w.status, 0) << w.out << w.err;
    const std::string log = readFile(win.logFile());
    const size_t started = log.find("Export started for VM: VM1. Waiting for completion...");
    ASSERT_NE(started, std::string::npos) << log;
    const size_t complete = log.find("Export appears to be complete for path: ", started);
    ASSERT_NE(complete, std::string::npos) << log;
    // The first look at the export folder waited for no 10 s tick.
    EXPECT_LT((secondsOfLogLine(log, complete) - secondsOfLogLine(log, started) + 86400) % 86400, 5)
        << log;
}
