// The checkpoint backup mode against the simulated host: a running VM is off
// only for its shutdown, checkpoint and start, is running again before the
// export begins, and keeps no checkpoint; a VM whose checkpoints are disabled
// is left running and the backup fails with the fallback named; a leftover of
// a killed run is removed by the next run, a checkpoint of another name kept.
#include <gtest/gtest.h>

#include <signal.h>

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
using namespace std::chrono_literals;

namespace {

class CheckpointMode : public ::testing::Test {
  protected:
    // Job "1" for VM1 in the checkpoint mode; VM1 as `vm` says beside its
    // name, exporting 8 MiB at `rate` MiB/s.
    void setUp(json vm, double rate, json failures = json::array()) {
        json job = {{"job_id", "1"},          {"vm_name", "VM1"}, {"schedule", "daily"},
                    {"time", "02:00"},        {"day", ""},        {"date", ""},
                    {"last_backup", "Never"}, {"enabled", true},  {"backup_mode", "checkpoint"}};
        writeFile(sb.jobsFile(),
                  json{{"config", {{"backupFolder", (sb.dir() / "backups").string()}}},
                       {"jobs", json::array({job})}}
                      .dump(2));
        json entry = {{"name", "VM1"},
                      {"state", "Running"},
                      {"export_mib", 8},
                      {"export_mib_per_second", rate}};
        entry.update(vm);
        sb.host().write({{"vms", json::array({entry})}, {"failures", failures}});
    }
    std::string lastBackup() {
        return json::parse(readFile(sb.jobsFile()))["jobs"][0]["last_backup"].get<std::string>();
    }
    json checkpoints() {
        json vm = sb.host().read()["vms"][0];
        return vm.contains("checkpoints") ? vm["checkpoints"] : json::array();
    }
    // The export folders below the backup folder.
    std::vector<fs::path> exportFolders() {
        std::vector<fs::path> found;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(sb.dir() / "backups", ec))
            if (e.is_directory()) found.push_back(e.path());
        return found;
    }

    Sandbox sb;
};

}  // namespace

TEST_F(CheckpointMode, RunningVMIsBackInRunningBeforeTheExport) {
    setUp({{"shutdown_seconds", 0.5}, {"start_seconds", 0.5}}, 4);  // a 2 s export
    // Whenever the export's disk exists, the VM must be Running.
    ExportStateWatch watch(sb.dir() / "backups", sb.host(), "VM1");
    RunResult r = sb.run({"-start", "1"});
    watch.stop();
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(std::regex_match(
        r.out, std::regex("Backup completed successfully for VM: VM1 \\(JobID: 1\\)\n"
                          "Backup size: 8\\.00 MB, Duration: \\S+\n")))
        << r.out;
    EXPECT_GT(watch.duringExport(), 0);
    EXPECT_TRUE(watch.notRunning().empty()) << watch.notRunning().front();
    EXPECT_EQ(sb.host().vmState("VM1"), "Running");

    // The checkpoint's export in Export-VM's layout, with its sizes in the
    // manifest; no checkpoint is left.
    const auto folders = exportFolders();
    ASSERT_EQ(folders.size(), 1u);
    EXPECT_EQ(fs::file_size(folders[0] / "VM1" / "Virtual Hard Disks" / "VM1.vhdx"), 8u << 20);
    const json manifest = json::parse(readFile(folders[0] / "tolm-backup.json"));
    EXPECT_EQ(manifest["size"], (8 << 20) + 4096) << manifest.dump();
    EXPECT_EQ(checkpoints(), json::array());
    EXPECT_TRUE(std::regex_match(lastBackup(), std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")))
        << lastBackup();

    // Scripts: the check, the state, the listing, the outage, the export of
    // the checkpoint and its removal; no Start-VM after the outage.
    const auto scripts = sb.host().scripts();
    ASSERT_EQ(scripts.size(), 6u);
    EXPECT_TRUE(scripts[3].starts_with("$ErrorActionPreference = 'Stop'; $step = 'shutdown';"))
        << scripts[3];
    const std::regex named("tolm-backup-1-\\d{8}_\\d{6}");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(scripts[3], m, named)) << scripts[3];
    EXPECT_TRUE(
        scripts[4].starts_with("Export-VMSnapshot -VMName ([WildcardPattern]::Escape('VM1')) "
                               "-Name ([WildcardPattern]::Escape('" +
                               m.str() + "')) -Path '"))
        << scripts[4];
    EXPECT_EQ(scripts[5],
              "Remove-VMSnapshot -VMName ([WildcardPattern]::Escape('VM1')) -Name "
              "([WildcardPattern]::Escape('" +
                  m.str() + "')) -Confirm:$false");
}

TEST_F(CheckpointMode, DisabledCheckpointsLeaveTheVMRunningAndNameTheFallback) {
    setUp({{"checkpoints_disabled", true}}, 0);
    const std::string before = readFile(sb.jobsFile());
    RunResult r = sb.run({"-start", "1"});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_TRUE(
        r.out.starts_with("Backup failed: the checkpoint of VM 'VM1' could not be taken: "
                          "Checkpoint operation failed. Checkpoints have been disabled."))
        << r.out;
    EXPECT_TRUE(
        r.out.ends_with("VM 'VM1' is running again. The offline backup mode is the "
                        "fallback: it keeps the VM off for the whole export (tolm -mode "
                        "offline -job 1)\n"))
        << r.out;
    EXPECT_EQ(sb.host().vmState("VM1"), "Running");
    // No export and no full outage: nothing after the outage script but the
    // state query, no export folder.
    for (const auto& s : sb.host().scripts()) {
        EXPECT_FALSE(s.starts_with("Export-VM")) << s;
        EXPECT_FALSE(s.starts_with("Stop-VM")) << s;
    }
    EXPECT_TRUE(exportFolders().empty());
    EXPECT_EQ(checkpoints(), json::array());
    EXPECT_TRUE(onlyFailureRecorded(before, readFile(sb.jobsFile()), "1"))
        << readFile(sb.jobsFile());
    const std::string log = readFile(sb.logFile());
    EXPECT_NE(log.find("Failed to take checkpoint of VM: VM1 - powershell exited with status 1"),
              std::string::npos)
        << log;
}

// A run killed during its export leaves its checkpoint; the next run removes
// it (and logs it) before it takes its own, and keeps a checkpoint of
// another name.
TEST_F(CheckpointMode, LeftoverOfAKilledRunIsRemovedByTheNextRun) {
    setUp({{"checkpoints", {"before updates"}}}, 2);  // a 4 s export
    Child run = sb.start({"-start", "1"});
    // Killed once its export has begun: the outage script is over by then.
    ASSERT_TRUE(waitFor(
        [&] {
            const auto scripts = sb.host().scripts();
            return !scripts.empty() && scripts.back().starts_with("Export-VMSnapshot ");
        },
        60s));
    run.signal(SIGKILL);
    run.wait();
    const json left = checkpoints();
    ASSERT_EQ(left.size(), 2u) << left.dump();
    const std::string leftover = left[1].get<std::string>();
    EXPECT_TRUE(std::regex_match(leftover, std::regex("tolm-backup-1-\\d{8}_\\d{6}"))) << leftover;
    EXPECT_EQ(sb.host().vmState("VM1"), "Running");

    // The killed run's stamp and the next run's may be the same second: the
    // next run's own checkpoint is removed after its export all the same.
    sb.host().write([&] {
        json h = sb.host().read();
        h["vms"][0]["export_mib_per_second"] = 0;
        return h;
    }());
    RunResult r = sb.run({"-start", "1"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(checkpoints(), json::array({"before updates"}));
    const std::string log = readFile(sb.logFile());
    EXPECT_NE(log.find("Removing checkpoint '" + leftover +
                       "' of VM 'VM1', left behind by an earlier run of job 1"),
              std::string::npos)
        << log;
}
