// The backup modes against the simulated host: a live backup of a running VM
// (never stopped or started, Running throughout), a live backup whose
// checkpoint fails, an offline backup whose export check comes at once, and
// the -mode and -job commands.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

using namespace tolm::test;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

const std::regex kStamp(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}$)");

// Seconds of the day in the time stamp ("YYYY/MM/DD HH:MM:SS ") of the log
// line that holds `at`.
int secondsOfLogLine(const std::string& log, size_t at) {
    const size_t begin = log.rfind('\n', at);
    const std::string stamp = log.substr(begin == std::string::npos ? 0 : begin + 1, 19);
    return std::stoi(stamp.substr(11, 2)) * 3600 + std::stoi(stamp.substr(14, 2)) * 60 +
           std::stoi(stamp.substr(17, 2));
}

class BackupMode : public ::testing::Test {
  protected:
    // Job "1" for VM1 with `mode` (absent when empty), and VM1 in `state`
    // exporting 8 MiB at `rate` MiB/s.
    void setUp(const std::string& mode, const std::string& state, double rate,
               json failures = json::array()) {
        json job = {{"job_id", "1"},          {"vm_name", "VM1"}, {"schedule", "daily"},
                    {"time", "02:00"},        {"day", ""},        {"date", ""},
                    {"last_backup", "Never"}, {"enabled", true}};
        if (!mode.empty()) job["backup_mode"] = mode;
        writeFile(sb.jobsFile(),
                  json{{"config", {{"backupFolder", (sb.dir() / "backups").string()}}},
                       {"jobs", json::array({job})}}
                      .dump(2));
        sb.host().write({{"vms", json::array({{{"name", "VM1"},
                                               {"state", state},
                                               {"export_mib", 8},
                                               {"export_mib_per_second", rate}}})},
                         {"failures", failures}});
    }

    std::string lastBackup() {
        return json::parse(readFile(sb.jobsFile()))["jobs"][0]["last_backup"].get<std::string>();
    }

    // Runs tolm -start 1 and gives every state VM1 was seen in meanwhile.
    RunResult startWatching(std::set<std::string>& seen) {
        std::atomic<bool> done{false};
        std::thread watch([&] {
            while (!done) {
                seen.insert(sb.host().vmState("VM1"));
                std::this_thread::sleep_for(20ms);
            }
        });
        RunResult r = sb.run({"-start", "1"});
        done = true;
        watch.join();
        return r;
    }

    Sandbox sb;
};

}  // namespace

TEST_F(BackupMode, LiveBackupKeepsTheVMRunningAndSendsNoStopOrStart) {
    setUp("live", "Running", 4);  // a 2 s export
    std::set<std::string> seen;
    RunResult r = startWatching(seen);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(std::regex_match(
        r.out, std::regex("Backup completed successfully for VM: VM1 \\(JobID: 1\\)\n"
                          "Backup size: 8\\.00 MB, Duration: \\S+\n")))
        << r.out;
    EXPECT_EQ(seen, std::set<std::string>{"Running"});
    const auto scripts = sb.host().scripts();
    ASSERT_EQ(scripts.size(), 3u);  // the PowerShell check, the state, the export
    EXPECT_EQ(scripts[1], "(Get-VM -Name ([WildcardPattern]::Escape('VM1'))).State");
    EXPECT_TRUE(std::regex_match(
        scripts[2],
        std::regex("Export-VM -Name \\(\\[WildcardPattern\\]::Escape\\('VM1'\\)\\) -Path '.*"
                   "VM1_\\d{8}_\\d{6}' -CaptureLiveState CaptureDataConsistentState")))
        << scripts[2];
    EXPECT_TRUE(std::regex_match(lastBackup(), kStamp)) << lastBackup();
    const std::string log = readFile(sb.logFile());
    EXPECT_NE(log.find("VM 'VM1' kept running during the live backup"), std::string::npos);
}

TEST_F(BackupMode, FailedLiveBackupLeavesTheVMAloneAndSaysWhy) {
    setUp("live", "Running", 0, json::array({{{"command", "checkpoint"}, {"vm", "VM1"}}}));
    const std::string before = readFile(sb.jobsFile());
    RunResult r = sb.run({"-start", "1"});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_EQ(r.out,
              "Backup failed: the live export of VM 'VM1' failed: Export-VM : 'VM1' could not "
              "initiate a checkpoint operation. Production checkpoints cannot be created for "
              "'VM1'. (Virtual machine ID " +
                  r.out.substr(r.out.find("(Virtual machine ID ") + 20, 36) +
                  ") The guest's Volume Shadow Copy Service or its integration services did not "
                  "answer. VM 'VM1' was left running and untouched. The offline backup mode is "
                  "the fallback: it shuts the VM down for the export (tolm -mode offline -job "
                  "1)\n");
    for (const auto& s : sb.host().scripts()) {
        EXPECT_EQ(s.find("Stop-VM"), std::string::npos) << s;
        EXPECT_EQ(s.find("Start-VM"), std::string::npos) << s;
    }
    EXPECT_EQ(sb.host().vmState("VM1"), "Running");
    EXPECT_TRUE(onlyFailureRecorded(before, readFile(sb.jobsFile()), "1"))
        << readFile(sb.jobsFile());
}

// The export script returns once the export is written: the folder is looked
// at once, not after the first 10 s tick.
TEST_F(BackupMode, OfflineBackupChecksTheExportAtOnce) {
    setUp("", "Off", 0);
    RunResult r = sb.run({"-start", "1"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const std::string log = readFile(sb.logFile());
    const size_t started = log.find("Export started for VM: VM1. Waiting for completion...");
    const size_t complete = log.find("Export appears to be complete for path: ");
    ASSERT_NE(started, std::string::npos) << log;
    ASSERT_NE(complete, std::string::npos) << log;
    EXPECT_LT(started, complete);
    // The first look at the export folder waited for no 10 s tick.
    EXPECT_LT((secondsOfLogLine(log, complete) - secondsOfLogLine(log, started) + 86400) % 86400, 5)
        << log;
}

TEST_F(BackupMode, ModeIsSetPerJobAndShownWithTheJob) {
    setUp("", "Off", 0);
    RunResult r = sb.run({"-job", "1"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Backup mode: offline (default): "), std::string::npos) << r.out;

    r = sb.run({"-mode", "live", "-job", "1"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out.rfind("Backup mode of job 1 (VM: VM1) set to live: ", 0), 0u) << r.out;
    EXPECT_EQ(json::parse(readFile(sb.jobsFile()))["jobs"][0]["backup_mode"], "live");
    r = sb.run({"-job", "1"});
    EXPECT_NE(r.out.find("Backup mode: live: "), std::string::npos) << r.out;

    const std::string before = readFile(sb.jobsFile());
    struct Case {
        std::vector<std::string> args;
        int status;
    };
    const Case refused[] = {
        {{"-mode", "Live", "-job", "1"}, 1},
        {{"-mode", "live"}, 2},
        {{"-mode", "saved", "-job", "9"}, 1},
        {{"-job", "9"}, 1},
    };
    for (const auto& c : refused) {
        r = sb.run(c.args);
        EXPECT_EQ(r.status, c.status) << c.args[0] << " " << c.args[1] << r.out << r.err;
        EXPECT_EQ(readFile(sb.jobsFile()), before);
    }
}
