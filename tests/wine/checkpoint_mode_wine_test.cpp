// The checkpoint backup mode of tolm.exe under Wine: a running VM is running
// again before its checkpoint's export and keeps no checkpoint; a VM whose
// checkpoints are disabled is left running with the fallback named; a
// leftover of an earlier run is removed, a checkpoint of another name kept.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "checkpoint_cases.h"
#include "harness.h"

using namespace tolm::test;
using nlohmann::json;

namespace {

class WineCheckpointMode : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!WineSandbox::available()) GTEST_SKIP() << "Windows build or Wine prefix missing";
    }
    void setUp(json vm) {
        json job = {{"job_id", "1"},          {"vm_name", "VM1"}, {"schedule", "daily"},
                    {"time", "02:00"},        {"day", ""},        {"date", ""},
                    {"last_backup", "Never"}, {"enabled", true},  {"backup_mode", "checkpoint"}};
        writeFile(win.jobsFile(),
                  json{{"config", {{"backupFolder", win.winPath(win.dir() / "bk")}}},
                       {"jobs", json::array({job})}}
                      .dump(2));
        json entry = {{"name", "VM1"}, {"state", "Running"}, {"export_mib", 2}};
        entry.update(vm);
        win.host().write({{"vms", json::array({entry})}});
    }
    json checkpoints() {
        json vm = win.host().read()["vms"][0];
        return vm.contains("checkpoints") ? vm["checkpoints"] : json::array();
    }
    std::string lastBackup() {
        return json::parse(readFile(win.jobsFile()))["jobs"][0]["last_backup"].get<std::string>();
    }

    WineSandbox win;
};

}  // namespace

TEST_F(WineCheckpointMode, RunningVMIsBackedUpFromItsCheckpoint) {
    setUp({{"checkpoints", {"tolm-backup-1-20240101_020000", "tolm-backup-12-20240101_020000"}},
           {"export_mib", 8},
           {"export_mib_per_second", 4}});  // a 2 s export
    // Whenever the export's disk exists, the VM must be Running.
    ExportStateWatch watch(win.dir() / "bk", win.host(), "VM1");
    RunResult w = win.run({"-start", "1"});
    watch.stop();
    ASSERT_EQ(w.status, 0) << w.out << w.err;
    EXPECT_GT(watch.duringExport(), 0);
    EXPECT_TRUE(watch.notRunning().empty()) << watch.notRunning().front();
    EXPECT_TRUE(std::regex_match(
        unixLines(w.out), std::regex("Backup completed successfully for VM: VM1 \\(JobID: 1\\)\n"
                                     "Backup size: 8\\.00 MB, Duration: \\S+\n")))
        << w.out;
    EXPECT_EQ(win.host().vmState("VM1"), "Running");
    // This job's leftover went, another job's stays, the run's own went.
    EXPECT_EQ(checkpoints(), json::array({"tolm-backup-12-20240101_020000"}));
    // The outage script was the only one to stop and start the VM, and the
    // checkpoint's export came after it.
    const auto scripts = win.host().scripts();
    size_t outage = scripts.size(), exported = scripts.size();
    for (size_t i = 0; i < scripts.size(); ++i) {
        if (scripts[i].find("Stop-VM") != std::string::npos) {
            EXPECT_EQ(outage, scripts.size()) << scripts[i];
            outage = i;
        }
        if (scripts[i].starts_with("Export-VMSnapshot ")) exported = i;
        EXPECT_FALSE(scripts[i].starts_with("Start-VM")) << scripts[i];
    }
    EXPECT_LT(outage, exported);
    EXPECT_NE(scripts.back().find("Remove-VMSnapshot"), std::string::npos) << scripts.back();
    EXPECT_TRUE(std::regex_match(lastBackup(), std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")))
        << lastBackup();
    const std::string log = readFile(win.logFile());
    EXPECT_NE(log.find("Removing checkpoint 'tolm-backup-1-20240101_020000' of VM 'VM1', left "
                       "behind by an earlier run of job 1"),
              std::string::npos)
        << log;
}

TEST_F(WineCheckpointMode, DisabledCheckpointsLeaveTheVMRunning) {
    setUp({{"checkpoints_disabled", true}});
    RunResult w = win.run({"-start", "1"});
    EXPECT_EQ(w.status, 1) << w.out << w.err;
    const std::string out = unixLines(w.out);
    EXPECT_TRUE(
        out.starts_with("Backup failed: the checkpoint of VM 'VM1' could not be taken: "
                        "Checkpoint operation failed. Checkpoints have been disabled."))
        << out;
    EXPECT_NE(out.find("VM 'VM1' is running again. The offline backup mode is the fallback: it "
                       "keeps the VM off for the whole export (tolm -mode offline -job 1)"),
              std::string::npos)
        << out;
    for (const auto& s : win.host().scripts()) EXPECT_FALSE(s.starts_with("Export-VM")) << s;
    EXPECT_EQ(win.host().vmState("VM1"), "Running");
    EXPECT_EQ(lastBackup(), "Never");
}
