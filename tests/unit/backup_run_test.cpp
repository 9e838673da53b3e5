#include "backup/backup_run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>

#include "backup/scripts.h"
#include "backup/vm_export.h"
#include "backup_fakes.h"
#include "base/text.h"
#include "test_engine.h"

namespace tolm {
namespace {

namespace fs = std::filesystem;
using testing::FakePowerShell;
using testing::LogCapture;
using testing::RecordingEvents;
using testing::ScriptKind;
using testing::TempDir;
using testing::testEngine;
using K = ScriptKind;

SystemTime gNow;
SystemTime fakeNow() {
    return gNow;
}

const char kStamp[] = "2025-08-02 14:05:09";

Job makeJob(std::string id, std::string vm) {
    Job j;
    j.JobID = std::move(id);
    j.VMName = std::move(vm);
    j.Schedule = "daily";
    j.Time = "02:00";
    j.LastBackup = "Never";
    j.Enabled = true;
    return j;
}

class BackupRunTest : public ::testing::Test {
  protected:
    void SetUp() override {
        gNow = testing::localTime(2025, 8, 2, 14, 5, 9);
        fs::create_directories(tmp.path() / "cfg");
        store.setPaths(tmp.str("cfg/jobs.cfg"), tmp.str("backup"));
        store.addJob(makeJob("1", "Web01"));
        store.addJob(makeJob("2", "DB01"));
        ASSERT_TRUE(store.saveJobs());
        ps.exportFiles = {{"vm/Virtual Hard Disks/d.vhdx", 1572864}};
    }
    BackupEngine engine() {
        return testEngine(
            {.powerShell = ps, .store = store, .active = active, .out = out, .now = &fakeNow});
    }
    // The jobs as the file holds them now.
    std::vector<Job> jobsInFile() {
        JobStore fresh;
        fresh.setPaths(tmp.str("cfg/jobs.cfg"), tmp.str("backup"));
        EXPECT_TRUE(fresh.loadJobs());
        return fresh.jobs();
    }
    std::string lastBackupInFile(const std::string& id) {
        for (const auto& j : jobsInFile())
            if (j.JobID == id) return j.LastBackup;
        return "<missing>";
    }

    TempDir tmp;
    FakePowerShell ps;
    JobStore store;
    ActiveJobs active;
    std::ostringstream out;
    LogCapture log;
};

// The state word chooses the way (the README's state table): a running VM
// is shut down and started again, an off one left off, a saved, paused or
// changing one exported as it is without a Stop-VM, and a word Hyper-V does
// not print (other case, empty) is refused before any script but the query.
TEST_F(BackupRunTest, StateWordChoosesWhatIsDoneWithTheVM) {
    const std::vector<K> restarted = {K::State, K::Shutdown, K::WaitOff, K::Export, K::Start};
    const std::vector<K> leftOff = {K::State, K::Shutdown, K::WaitOff, K::Export};
    const std::vector<K> asItIs = {K::State, K::Export};
    const std::string offLine = "VM 'Web01' was originally offline. Keeping it offline.\n";
    struct Case {
        std::string stateOutput;
        std::vector<K> kinds;  // only the state query: refused
        std::string logLine;   // the run's own line about the VM's end
    };
    const Case cases[] = {
        {"Running", restarted, "VM started successfully: Web01\n"},
        {"Running\r\n", restarted, "VM started successfully: Web01\n"},
        {"  Running\n", restarted, "VM started successfully: Web01\n"},
        {"RunningCritical\r\n", restarted, "VM started successfully: Web01\n"},
        {"Off\r\n", leftOff, offLine},
        {"OffCritical\r\n", leftOff, offLine},
        {"Saved", asItIs,
         "VM 'Web01' was Saved before the backup and was neither stopped nor started\n"},
        {"Paused\r\n", asItIs,
         "VM 'Web01' was Paused before the backup and was neither stopped nor started\n"},
        {"Stopping", asItIs,
         "VM 'Web01' was Stopping before the backup and was neither stopped nor started\n"},
        {"SavedCritical", asItIs,
         "VM 'Web01' was SavedCritical before the backup and was neither stopped nor started\n"},
        {"running",
         {K::State},
         "unknown state 'running' of VM 'Web01': the backup was not started and the VM was not "
         "touched\n"},
        {"RUNNING",
         {K::State},
         "unknown state 'RUNNING' of VM 'Web01': the backup was not started and the VM was not "
         "touched\n"},
        {"",
         {K::State},
         "unknown state '' of VM 'Web01': the backup was not started and the VM was not "
         "touched\n"},
        {"Other\r\n",
         {K::State},
         "VM 'Web01' is in the state 'Other' (Hyper-V cannot tell what it is doing): the backup "
         "was not started and the VM was not touched\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stateOutput);
        ps.reset();
        ps.answers[K::State] = testing::okRun(c.stateOutput);
        ps.onRun = [&](K, const std::string&) {
            EXPECT_TRUE(active.contains("1"));
            EXPECT_EQ(active.startTime("1"), gNow);
        };
        out.str("");
        testing::LogCapture runLog;
        store.stampLastBackup("1", "Never");
        ASSERT_TRUE(store.saveJobs());

        auto r = startBackup(engine(), "1");
        ASSERT_EQ(ps.kinds(), c.kinds);
        const auto scripts = ps.scripts();
        EXPECT_EQ(scripts[0], "(Get-VM -Name ([WildcardPattern]::Escape('Web01'))).State");
        EXPECT_TRUE(runLog.has("Original state of VM 'Web01': " + trimSpace(c.stateOutput) + "\n"));
        EXPECT_TRUE(runLog.has(c.logLine)) << runLog.text();
        EXPECT_TRUE(active.empty());
        if (c.kinds.size() == 1) {
            ASSERT_FALSE(r);
            EXPECT_TRUE(r.error().isInvalidInput());
            EXPECT_EQ(r.error().message + "\n", c.logLine);
            EXPECT_EQ(out.str(), "");
            EXPECT_EQ(lastBackupInFile("1"), "Never");
            continue;
        }
        ASSERT_TRUE(r) << r.error().message;
        if (c.kinds == asItIs) {
            EXPECT_TRUE(runLog.has("VM 'Web01' is " + trimSpace(c.stateOutput) +
                                   ": no shutdown is sent; it is exported as it is and keeps its "
                                   "state\n"))
                << runLog.text();
        } else {
            EXPECT_EQ(scripts[1],
                      "Stop-VM -Name ([WildcardPattern]::Escape('Web01')) -Force -Confirm:$false");
            EXPECT_EQ(scripts[2],
                      "$deadline = (Get-Date).AddSeconds(7200); while ((Get-VM -Name "
                      "([WildcardPattern]::Escape('Web01'))).State -notin 'Off','OffCritical') { "
                      "if ((Get-Date) -ge $deadline) { throw 'VM did not turn off within 7200 "
                      "seconds' }; Start-Sleep -Seconds 5 }");
        }
        if (c.kinds == restarted) {
            EXPECT_EQ(scripts[4], "Start-VM -Name ([WildcardPattern]::Escape('Web01'))");
        }
        EXPECT_TRUE(runLog.has("Backup completed successfully for VM: Web01 (JobID: 1)\n"));
        EXPECT_TRUE(
            out.str().starts_with("Backup completed successfully for VM: Web01 (JobID: 1)\nBackup "
                                  "size: 1.50 MB, Duration: "))
            << out.str();
        EXPECT_TRUE(out.str().ends_with("s\n")) << out.str();
        EXPECT_EQ(store.findJob("1")->LastBackup, kStamp);
        EXPECT_EQ(lastBackupInFile("1"), kStamp);
        EXPECT_EQ(lastBackupInFile("2"), "Never");
    }
}

// Stop-VM -Force turns the VM off when the guest's shutdown fails and still
// fails: after a failed shutdown the VM's state decides whether the run
// starts it again. A state that cannot be read counts as off.
TEST_F(BackupRunTest, FailedShutdownStartsTheVMAgainWhenItNoLongerRuns) {
    struct Case {
        const char* name;
        PowerShellRun stateAfter;
        bool startedAgain;
        std::string logLine;
    };
    const Case cases[] = {
        {"turned off", testing::okRun("Off\r\n"), true,
         "VM 'Web01' is Off after the failed shutdown: it is started again\n"},
        {"still running", testing::okRun("Running\r\n"), false,
         "VM 'Web01' is still running after the failed shutdown\n"},
        {"still running, critical", testing::okRun("RunningCritical\r\n"), false,
         "VM 'Web01' is still running after the failed shutdown\n"},
        {"unreadable", testing::failedRun("gone"), true,
         "The state of VM 'Web01' after the failed shutdown could not be read (powershell exited "
         "with status 1: gone): it is started again\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ps.reset();
        ps.answers[K::State] = testing::okRun("Running\r\n");
        ps.answers[K::Shutdown] = testing::failedRun("Stop-VM : 'Web01' failed to shut down.");
        ps.onRun = [&](K kind, const std::string&) {
            if (kind == K::Shutdown) ps.answers[K::State] = c.stateAfter;
        };
        LogCapture runLog;
        auto r = startBackup(engine(), "1");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, "failed to shut down VM: Web01");
        std::vector<K> want = {K::State, K::Shutdown, K::State};
        if (c.startedAgain) want.push_back(K::Start);
        EXPECT_EQ(ps.kinds(), want);
        EXPECT_TRUE(runLog.has(c.logLine)) << runLog.text();
        EXPECT_EQ(runLog.has("VM 'Web01' was started again after the failed backup\n"),
                  c.startedAgain);
        EXPECT_EQ(lastBackupInFile("1"), "Never");
        EXPECT_TRUE(active.empty());
    }
}

TEST_F(BackupRunTest, LogsTheRunInOrder) {
    ps.answers[K::State] = testing::okRun("Running\r\n");
    ASSERT_TRUE(startBackup(engine(), "1"));
    const std::vector<std::string> order = {
        "Retrieving original state of VM: Web01\n",
        "Original state of VM 'Web01': Running\n",
        "Shutting down VM: Web01\n",
        "Waiting for VM to be offline: Web01\n",
        "Giving VM 'Web01' up to 2h0m0s to turn off\n",
        "VM is now offline: Web01\n",
        "Starting backup for VM: Web01 (JobID: 1)\n",
        "Starting export for VM: Web01\n",
        "Starting VM: Web01\n",
        "VM started successfully: Web01\n",
        "Backup completed successfully for VM: Web01 (JobID: 1)\n",
    };
    const auto lines = log.messages();
    size_t at = 0;
    for (const auto& want : order) {
        while (at < lines.size() && lines[at] != want) ++at;
        ASSERT_LT(at, lines.size()) << "missing or out of order: " << want << log.text();
    }
}

TEST_F(BackupRunTest, JobIDMustMatchExactly) {
    EXPECT_TRUE(active.admit("2", gNow));  // another job's run is left alone
    for (const std::string id : {"01", " 1", "1 ", "3", ""}) {
        auto r = startBackup(engine(), id);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, "job not found with JobID: " + id);
        EXPECT_TRUE(r.error().isNotFound());
        EXPECT_TRUE(log.has("job not found with JobID: " + id + "\n"));
    }
    EXPECT_TRUE(ps.scripts().empty());
    EXPECT_EQ(active.snapshot(), (std::map<std::string, SystemTime>{{"2", gNow}}));
    EXPECT_EQ(out.str(), "");
}

TEST_F(BackupRunTest, EachFailingStepEndsTheRun) {
    struct Case {
        const char* name;
        K failing;
        std::string logLine;   // exact line
        std::string returned;  // error text
        std::string cause;     // wrapped cause, empty when none
        std::vector<K> ran;    // for a VM that was off
        bool startedAgain;     // a VM that was running gets one more Start
    };
    const std::string failure = "powershell exited with status 1";
    const Case cases[] = {
        {"state",
         K::State,
         "Failed to get VM state: Web01 - " + failure + "\nOutput: oops\n",
         "failed to get VM state: Web01",
         "",
         {K::State},
         false},
        {"shutdown",
         K::Shutdown,
         "Failed to shut down VM: Web01 - " + failure + "\nOutput: oops\n",
         "failed to shut down VM: Web01",
         "",
         {K::State, K::Shutdown},
         false},
        {"wait",
         K::WaitOff,
         "Error while waiting for VM to be offline: Web01 - " + failure + "\nOutput: oops\n",
         "error while waiting for VM to be offline: Web01",
         "",
         {K::State, K::Shutdown, K::WaitOff},
         true},
        {"export",
         K::Export,
         "Error copying files for VM: Web01 - failed to export VM: Web01\n",
         "failed to copy files for VM: Web01: failed to export VM: Web01",
         "failed to export VM: Web01",
         {K::State, K::Shutdown, K::WaitOff, K::Export},
         true},
        {"restart",
         K::Start,
         "Failed to start VM: Web01 - error starting VM: Web01\n",
         "failed to start VM: Web01",
         "",
         {K::State, K::Shutdown, K::WaitOff, K::Export},
         false},
    };
    for (const auto& c : cases) {
        for (const std::string state : {"Running", "Off"}) {
            SCOPED_TRACE(std::string(c.name) + " / " + state);
            const bool running = state == "Running";
            if (c.failing == K::Start && !running) continue;  // a VM that was off is not started
            ps.reset();
            ps.answers[K::State] = testing::okRun(state);
            ps.answers[c.failing] = testing::failedRun("oops");
            out.str("");
            LogCapture runLog;

            auto r = startBackup(engine(), "1");
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message, c.returned);
            if (c.cause.empty()) {
                EXPECT_EQ(r.error().cause, nullptr);
            } else {
                ASSERT_NE(r.error().cause, nullptr);
                EXPECT_EQ(r.error().cause->message, c.cause);
            }
            EXPECT_TRUE(runLog.has(c.logLine)) << runLog.text();
            EXPECT_FALSE(runLog.hasPrefix("Backup completed"));
            std::vector<K> ran = c.ran;
            // The failing start itself is the only one sent.
            if (c.failing == K::Start) ran.push_back(K::Start);
            // A failed shutdown of a running VM asks for its state (still
            // Running here, so it is not started).
            if (c.failing == K::Shutdown && running) ran.push_back(K::State);
            if (c.startedAgain && running) ran.push_back(K::Start);
            EXPECT_EQ(ps.kinds(), ran);
            const bool again = c.startedAgain && running;
            EXPECT_EQ(runLog.has("VM 'Web01' was started again after the failed backup\n"), again)
                << runLog.text();
            if (again) {
                // The failing step's own line comes before the start.
                const auto lines = runLog.messages();
                auto at = [&](const std::string& l) {
                    return std::find(lines.begin(), lines.end(), l) - lines.begin();
                };
                EXPECT_LT(at(c.logLine), at("Starting VM: Web01\n"));
            }
            EXPECT_EQ(store.findJob("1")->LastBackup, "Never");
            EXPECT_EQ(lastBackupInFile("1"), "Never");
            EXPECT_TRUE(active.empty());
            EXPECT_EQ(out.str(), "");
        }
    }
}

// The start after a failed step fails as well: both are logged, and the
// step's failure is what the run returns.
TEST_F(BackupRunTest, FailedStartAgainKeepsTheStepsFailure) {
    ps.answers[K::State] = testing::okRun("Running");
    ps.answers[K::Export] = testing::failedRun("export broke");
    ps.answers[K::Start] = testing::failedRun("start broke");
    auto r = startBackup(engine(), "1");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "failed to copy files for VM: Web01: failed to export VM: Web01");
    EXPECT_EQ(ps.kinds(), (std::vector<K>{K::State, K::Shutdown, K::WaitOff, K::Export, K::Start}));
    EXPECT_TRUE(
        log.hasPrefix("Failed to start VM: Web01 - powershell exited with status 1\n"
                      "Output: start broke\n"))
        << log.text();
    EXPECT_TRUE(
        log.has("VM 'Web01' could not be started again after the failed backup: error "
                "starting VM: Web01\n"))
        << log.text();
    EXPECT_FALSE(log.hasPrefix("VM 'Web01' was started again"));
    // The export folder made before the failure stays.
    EXPECT_TRUE(fs::exists(tmp.path() / "backup"));
    EXPECT_EQ(lastBackupInFile("1"), "Never");
}

// Get-VM -Name answers one line per VM of that name: the run stops before
// the shutdown, whatever the states are.
TEST_F(BackupRunTest, MoreThanOneVMWithTheNameTouchesNothing) {
    for (const std::string output : {"Running\r\nRunning\r\n", "Running\nOff", "Off\r\n\r\nOff"}) {
        SCOPED_TRACE(output);
        ps.reset();
        ps.answers[K::State] = testing::okRun(output);
        LogCapture runLog;
        auto r = startBackup(engine(), "1");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, "more than one VM is named 'Web01'");
        EXPECT_TRUE(runLog.has("more than one VM is named 'Web01'\n")) << runLog.text();
        EXPECT_EQ(ps.kinds(), std::vector<K>{K::State});
        EXPECT_EQ(lastBackupInFile("1"), "Never");
        EXPECT_TRUE(active.empty());
        EXPECT_EQ(out.str(), "");
    }
}

TEST_F(BackupRunTest, SaveFailureKeepsTheStampInMemory) {
    ps.answers[K::State] = testing::okRun("Running");
    // The jobs file's folder disappears while the backup runs.
    ps.onRun = [&](K kind, const std::string&) {
        if (kind == K::Export) fs::remove_all(tmp.path() / "cfg");
    };
    auto r = startBackup(engine(), "1");
    ASSERT_FALSE(r);
    ASSERT_NE(r.error().cause, nullptr);
    EXPECT_EQ(r.error().message,
              "failed to save jobs after backup for VM: Web01: " + r.error().cause->message);
    EXPECT_TRUE(log.hasPrefix("Error saving jobs after backup for VM: Web01 - " +
                              r.error().cause->message));
    EXPECT_EQ(ps.kinds(), (std::vector<K>{K::State, K::Shutdown, K::WaitOff, K::Export, K::Start}));
    EXPECT_EQ(store.findJob("1")->LastBackup, kStamp);
    EXPECT_TRUE(active.empty());
    EXPECT_EQ(out.str(), "");
}

TEST_F(BackupRunTest, StampLandsInTheListCurrentAtTheEnd) {
    // The monitor replaces the list while the export runs: job 1 was edited
    // by another process and a job 3 was added.
    ps.onRun = [&](K kind, const std::string&) {
        if (kind != K::Export) return;
        store.update([](JobsState& s) {
            Job edited = makeJob("1", "Web01");
            edited.Time = "03:30";
            s.jobList = {makeJob("3", "Files01"), edited, makeJob("2", "DB01")};
            return 0;
        });
    };
    ASSERT_TRUE(startBackup(engine(), "1"));
    const auto now = store.jobs();
    ASSERT_EQ(now.size(), 3u);
    EXPECT_EQ(now[1].JobID, "1");
    EXPECT_EQ(now[1].Time, "03:30");
    EXPECT_EQ(now[1].LastBackup, kStamp);
    EXPECT_EQ(now[0].LastBackup, "Never");
    EXPECT_EQ(lastBackupInFile("1"), kStamp);
    EXPECT_EQ(lastBackupInFile("3"), "Never");
}

TEST_F(BackupRunTest, JobRemovedDuringTheRunIsNotStamped) {
    ps.onRun = [&](K kind, const std::string&) {
        if (kind == K::Export) store.removeJob("1");
    };
    ASSERT_TRUE(startBackup(engine(), "1"));
    EXPECT_FALSE(store.findJob("1"));
    EXPECT_TRUE(log.hasPrefix(
        "Job with JobID 1 was removed from the job list during the backup of VM: Web01"))
        << log.text();
    EXPECT_TRUE(out.str().starts_with("Backup completed successfully for VM: Web01 (JobID: 1)\n"));
    EXPECT_TRUE(active.empty());
}

TEST_F(BackupRunTest, HostileVMNameReachesScriptsOnlyAsVerbatimString) {
    const std::string vm = "it's \xE2\x80\x98x\xE2\x80\x99 $(Stop-Computer); Remove-Item C:\\ *";
    store.addJob(makeJob("9", vm));
    ps.answers[K::State] = testing::okRun("Running");
    ASSERT_TRUE(startBackup(engine(), "9"));
    const auto scripts = ps.scripts();
    ASSERT_EQ(scripts.size(), 5u);
    const std::string folder =
        pathString(tmp.path() / "backup" / (cleanFolderName(vm) + "_20250802_140509"));
    const std::string expected[] = {
        scripts::stateQuery("X"),
        scripts::shutdown("X"),
        scripts::waitUntilOff("X", std::chrono::seconds(7200)),
        scripts::exportVM("X", "P"),
        scripts::startVM("X"),
    };
    for (size_t i = 0; i < scripts.size(); ++i) {
        const auto got = testing::splitVerbatim(scripts[i]);
        const auto want = testing::splitVerbatim(expected[i]);
        EXPECT_EQ(got.skeleton, want.skeleton) << scripts[i];
        ASSERT_EQ(got.literals.size(), want.literals.size()) << scripts[i];
        for (size_t k = 0; k < got.literals.size(); ++k) {
            const std::string& w = want.literals[k];
            EXPECT_EQ(got.literals[k], w == "X" ? vm : w == "P" ? folder : w) << scripts[i];
        }
    }
    EXPECT_TRUE(fs::is_directory(u8path(folder)));
    EXPECT_EQ(fs::path(u8path(folder)).parent_path(), tmp.path() / "backup");
}

// The service's stop arrives while one step of the run is in progress: that
// step's script is ended, LastBackup is not stamped, a VM that was running
// is started again (not at a system shutdown), and the log and the event
// log say what became of the VM and where the incomplete export lies.
TEST_F(BackupRunTest, CancelledRunRestoresTheVMAndStampsNothing) {
    struct Case {
        const char* name;
        K during;
        CancelReason reason;
        const char* state;
        std::vector<K> scripts;
        std::string fate;
        bool namesFolder;
    };
    const std::vector<Case> cases = {
        {"state",
         K::State,
         CancelReason::ServiceStop,
         "Running",
         {K::State},
         "VM 'Web01' was not touched",
         false},
        {"shutdown",
         K::Shutdown,
         CancelReason::ServiceStop,
         "Running",
         {K::State, K::Shutdown, K::Start},
         "VM 'Web01' was started again",
         false},
        {"wait",
         K::WaitOff,
         CancelReason::ServiceStop,
         "Running",
         {K::State, K::Shutdown, K::WaitOff, K::Start},
         "VM 'Web01' was started again",
         false},
        {"export",
         K::Export,
         CancelReason::ServiceStop,
         "Running",
         {K::State, K::Shutdown, K::WaitOff, K::Export, K::Start},
         "VM 'Web01' was started again",
         true},
        {"export_off",
         K::Export,
         CancelReason::ServiceStop,
         "Off",
         {K::State, K::Shutdown, K::WaitOff, K::Export},
         "VM 'Web01' was not running before the backup and stays off",
         true},
        {"export_shutdown",
         K::Export,
         CancelReason::SystemShutdown,
         "Running",
         {K::State, K::Shutdown, K::WaitOff, K::Export},
         "VM 'Web01' stays off: the system is shutting down",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ps.reset();
        testing::LogCapture runLog;
        RecordingEvents events;
        CancelToken stop;
        ps.answers[K::State] = testing::okRun(c.state);
        ps.answers[c.during] = testing::failedRun("", kPowerShellCancelled);
        std::string exportFolder;
        ps.onRun = [&](K kind, const std::string& script) {
            if (kind == K::Export) {
                exportFolder = FakePowerShell::exportPathOf(script);
                fs::create_directories(u8path(exportFolder) / "Web01");  // half written
            }
            if (kind == c.during) stop.cancel(c.reason);
        };
        BackupEngine e = engine();
        e.cancel = &stop;
        e.events = &events;
        e.logFile = "/x/logs/tolm.log";

        Status r = startBackup(e, "1");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message,
                  "backup of VM 'Web01' (JobID: 1) was cancelled by the service stop");
        EXPECT_TRUE(r.error().isCancelled());
        EXPECT_EQ(ps.kinds(), c.scripts);
        EXPECT_TRUE(
            runLog.has("Backup of VM 'Web01' (JobID: 1) was cancelled by the service stop\n"));
        EXPECT_TRUE(runLog.has(c.fate + "\n"));
        std::string text =
            "Backup of VM 'Web01' (JobID: 1) was cancelled by the service stop. " + c.fate + ".";
        if (c.namesFolder) {
            EXPECT_TRUE(runLog.has("The incomplete export was left in: " + exportFolder + "\n"));
            EXPECT_TRUE(fs::exists(u8path(exportFolder)));
            text += " The incomplete export was left in: " + exportFolder;
        }
        const auto got = events.all();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].type, EventType::Warning);
        EXPECT_EQ(got[0].id, event_id::kBackupCancelled);
        EXPECT_EQ(got[0].text, text);
        EXPECT_EQ(store.findJob("1")->LastBackup, "Never");
        EXPECT_EQ(lastBackupInFile("1"), "Never");
        EXPECT_TRUE(active.empty());
        EXPECT_EQ(out.str(), "");
    }
}

// Once the export is complete, a stop no longer cuts the run short: the VM
// is started and the backup stamped.
TEST_F(BackupRunTest, StopAfterTheExportLetsTheRunFinish) {
    CancelToken stop;
    ps.answers[K::State] = testing::okRun("Running");
    ps.onRun = [&](K kind, const std::string&) {
        if (kind == K::Start) stop.cancel();
    };
    RecordingEvents events;
    BackupEngine e = engine();
    e.cancel = &stop;
    e.events = &events;
    ASSERT_TRUE(startBackup(e, "1"));
    EXPECT_EQ(ps.kinds(), (std::vector<K>{K::State, K::Shutdown, K::WaitOff, K::Export, K::Start}));
    EXPECT_EQ(lastBackupInFile("1"), kStamp);
    const auto got = events.all();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].type, EventType::Information);
    EXPECT_EQ(got[0].id, event_id::kBackupCompleted);
    EXPECT_TRUE(got[0].text.starts_with("Backup of VM 'Web01' (JobID: 1) completed: 1.50 MB in "))
        << got[0].text;
}

// A failed run is an error event with its "Backup failed:" text and the log.
// Each backup mode with a running VM and with one that is off: a VM that is
// not running is backed up the offline way in every mode.
TEST_F(BackupRunTest, BackupModeChoosesTheStepsAroundTheExport) {
    struct Case {
        std::optional<std::string> mode;
        std::string state;
        std::vector<K> kinds;
        bool liveExport;
    };
    const std::vector<K> offlineRunning = {K::State, K::Shutdown, K::WaitOff, K::Export, K::Start};
    const std::vector<K> offlineOff = {K::State, K::Shutdown, K::WaitOff, K::Export};
    const Case cases[] = {
        {std::nullopt, "Running", offlineRunning, false},
        {"offline", "Running", offlineRunning, false},
        {"live", "Running", {K::State, K::Export}, true},
        {"live", "Off", offlineOff, false},
        {"live", "Saved", {K::State, K::Export}, false},
        {"saved", "Running", {K::State, K::Save, K::Export, K::Start}, false},
        {"saved", "Off", offlineOff, false},
        // A saved or paused VM keeps its memory in every mode.
        {"saved", "Saved", {K::State, K::Export}, false},
        {"saved", "Paused", {K::State, K::Export}, false},
        {"offline", "Paused", {K::State, K::Export}, false},
        {"saved", "RunningCritical", {K::State, K::Save, K::Export, K::Start}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode.value_or("(none)") + " " + c.state);
        ps.reset();
        ps.answers[K::State] = testing::okRun(c.state + "\r\n");
        store.update([&](JobsState& st) { st.jobList[0].BackupMode = c.mode; });
        store.stampLastBackup("1", "Never");
        testing::LogCapture runLog;
        out.str("");
        auto r = startBackup(engine(), "1");
        ASSERT_TRUE(r) << r.error().message;
        ASSERT_EQ(ps.kinds(), c.kinds);
        const auto scripts = ps.scripts();
        const auto exp = std::find(c.kinds.begin(), c.kinds.end(), K::Export) - c.kinds.begin();
        const std::string folder = FakePowerShell::exportPathOf(scripts[exp]);
        // A folder of the backup folder, named after the VM and the time, with
        // no quote in it: quoted as it is.
        EXPECT_TRUE(folder.starts_with(tmp.str("backup") + "/Web01_20250802_140509")) << folder;
        ASSERT_EQ(folder.find('\''), std::string::npos) << folder;
        EXPECT_EQ(scripts[exp],
                  "Export-VM -Name ([WildcardPattern]::Escape('Web01')) -Path '" + folder + "'" +
                      (c.liveExport ? " -CaptureLiveState CaptureDataConsistentState" : ""));
        if (c.kinds[1] == K::Save) {
            EXPECT_EQ(scripts[1], "Save-VM -Name ([WildcardPattern]::Escape('Web01'))");
        }
        EXPECT_EQ(runLog.has("VM 'Web01' kept running during the live backup\n"), c.liveExport);
        EXPECT_TRUE(out.str().starts_with(
            "Backup completed successfully for VM: Web01 (JobID: 1)\nBackup size: 1.50 MB"))
            << out.str();
        EXPECT_EQ(store.findJob("1")->LastBackup, kStamp);
    }
}

TEST_F(BackupRunTest, UnknownBackupModeTouchesNothing) {
    store.update([](JobsState& st) { st.jobList[0].BackupMode = "Live"; });
    auto r = startBackup(engine(), "1");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "unknown backup mode 'Live' (offline, live, saved or checkpoint)");
    EXPECT_TRUE(ps.scripts().empty());
    EXPECT_EQ(store.findJob("1")->LastBackup, "Never");
}

// A failed live export never falls back on its own: the VM is left alone and
// the failure says why and names the offline mode.
TEST_F(BackupRunTest, FailedLiveExportLeavesTheVMRunningAndNamesTheFallback) {
    store.update([](JobsState& st) { st.jobList[0].BackupMode = "live"; });
    ps.answers[K::State] = testing::okRun("Running\r\n");
    ps.answers[K::Export] = PowerShellRun{
        "Export-VM : 'Web01' could not initiate a checkpoint operation.\r\nProduction "
        "checkpoints cannot be created for 'Web01'.\r\nAt line:1 char:1\r\n+ Export-VM -Name "
        "...\r\n",
        Error("powershell exited with status 1")};
    RecordingEvents events;
    BackupEngine e = engine();
    e.events = &events;
    auto r = startBackup(e, "1");
    ASSERT_FALSE(r);
    EXPECT_EQ(ps.kinds(), (std::vector<K>{K::State, K::Export}));
    EXPECT_EQ(r.error().message,
              "the live export of VM 'Web01' failed: Export-VM : 'Web01' could not initiate a "
              "checkpoint operation. Production checkpoints cannot be created for 'Web01'. VM "
              "'Web01' was left running and untouched. The offline backup mode is the fallback: it "
              "shuts the VM down for the export (tolm -mode offline -job 1)");
    EXPECT_TRUE(log.has(r.error().message + "\n"));
    ASSERT_EQ(events.all().size(), 1u);
    EXPECT_EQ(events.all()[0].id, event_id::kBackupFailed);
    EXPECT_EQ(store.findJob("1")->LastBackup, "Never");
}

TEST_F(BackupRunTest, SavedModeStartsTheVMAgainOnlyOnceItWasSaved) {
    store.update([](JobsState& st) { st.jobList[0].BackupMode = "saved"; });
    ps.answers[K::State] = testing::okRun("Running\r\n");
    ps.answers[K::Save] = testing::failedRun("boom");
    auto r = startBackup(engine(), "1");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "failed to save VM: Web01");
    EXPECT_EQ(ps.kinds(), (std::vector<K>{K::State, K::Save}));

    ps.reset();
    ps.answers[K::State] = testing::okRun("Running\r\n");
    ps.answers[K::Export] = testing::failedRun("boom");
    ASSERT_FALSE(startBackup(engine(), "1"));
    EXPECT_EQ(ps.kinds(), (std::vector<K>{K::State, K::Save, K::Export, K::Start}));
}

TEST_F(BackupRunTest, FailedRunIsAnErrorEvent) {
    ps.answers[K::Export] = testing::failedRun("boom");
    RecordingEvents events;
    BackupEngine e = engine();
    e.events = &events;
    e.logFile = "/x/logs/tolm.log";
    Status r = startBackup(e, "1");
    ASSERT_FALSE(r);
    const auto got = events.all();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].type, EventType::Error);
    EXPECT_EQ(got[0].id, event_id::kBackupFailed);
    EXPECT_EQ(got[0].text,
              "Backup of VM 'Web01' (JobID: 1) failed.\nBackup failed: " + r.error().message +
                  "\nDetails are in the log file /x/logs/tolm.log");
}

// A run that throws (here: memory runs out in the middle of the export) is a
// failed backup like any other: event 201, the running mark gone, the VM
// given back, the failed run recorded and LastBackup left alone.
TEST_F(BackupRunTest, AnExceptionEndsTheRunAsAFailedBackup) {
    ps.answers[K::State] = testing::okRun("Running");
    ps.onRun = [](K kind, const std::string&) {
        if (kind == K::Export) throw std::bad_alloc();
    };
    RecordingEvents events;
    BackupEngine e = engine();
    e.events = &events;
    e.logFile = "/x/logs/tolm.log";
    Status r = startBackup(e, "1");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "unexpected error: std::bad_alloc");
    EXPECT_TRUE(active.empty());
    EXPECT_EQ(ps.kinds(), (std::vector<K>{K::State, K::Shutdown, K::WaitOff, K::Export, K::Start}));
    const auto got = events.all();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].id, event_id::kBackupFailed);
    EXPECT_EQ(got[0].text,
              "Backup of VM 'Web01' (JobID: 1) failed.\nBackup failed: unexpected error: "
              "std::bad_alloc\nDetails are in the log file /x/logs/tolm.log");
    EXPECT_TRUE(log.has("ERROR: Backup of job 1 ended with an unexpected error: std::bad_alloc\n"));
    EXPECT_EQ(lastBackupInFile("1"), "Never");
}

// The record of a failed run: LastFailure, saved, only for the job whose run
// failed; a successful run writes no such record, and one cancelled by the
// service's stop is no failure of the job.
TEST_F(BackupRunTest, AFailedRunIsRecordedAndASuccessIsNot) {
    auto failureInFile = [&](const std::string& id) {
        for (const auto& j : jobsInFile())
            if (j.JobID == id) return j.LastFailure;
        return std::optional<std::string>("<missing>");
    };
    ps.answers[K::Export] = testing::failedRun("boom");
    ASSERT_FALSE(startBackup(engine(), "1"));
    EXPECT_EQ(failureInFile("1"), kStamp);
    EXPECT_EQ(failureInFile("2"), std::nullopt);
    EXPECT_EQ(lastBackupInFile("1"), "Never");

    ps.reset();
    ASSERT_TRUE(startBackup(engine(), "2"));
    EXPECT_EQ(failureInFile("2"), std::nullopt);
    EXPECT_EQ(lastBackupInFile("2"), kStamp);

    CancelToken stop;
    stop.cancel(CancelReason::ServiceStop);
    BackupEngine cancelled = engine();
    cancelled.cancel = &stop;
    ps.answers[K::State] = testing::failedRun("", kPowerShellCancelled);
    ASSERT_FALSE(startBackup(cancelled, "2"));
    EXPECT_EQ(failureInFile("2"), std::nullopt);
}

// A failed PowerShell step's reason (the failure and what the script
// printed) is in the event; the returned text names the step only.
TEST_F(BackupRunTest, FailedStepsEventCarriesTheCause) {
    struct Case {
        K failing;
        std::string returned;
    };
    const Case cases[] = {
        {K::State, "failed to get VM state: Web01"},
        {K::Shutdown, "failed to shut down VM: Web01"},
        {K::WaitOff, "error while waiting for VM to be offline: Web01"},
        {K::Start, "failed to start VM: Web01"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.returned);
        ps.reset();
        ps.answers[K::State] = testing::okRun("Running");
        ps.answers[c.failing] = testing::failedRun("  Access denied.\r\n");
        RecordingEvents events;
        BackupEngine e = engine();
        e.events = &events;
        e.logFile = "/x/logs/tolm.log";
        Status r = startBackup(e, "1");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, c.returned);
        // The step's error says what kind it is and carries the script's reason.
        EXPECT_TRUE(r.error().isUnavailable());
        EXPECT_EQ(r.error().reason, "powershell exited with status 1: Access denied.");
        const auto got = events.all();
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(got[0].id, event_id::kBackupFailed);
        EXPECT_EQ(got[0].text,
                  "Backup of VM 'Web01' (JobID: 1) failed.\nBackup failed: " + c.returned +
                      "\nCause: powershell exited with status 1: Access denied."
                      "\nDetails are in the log file /x/logs/tolm.log");
    }
}

// A runner whose Start-VM hangs until its run is cancelled; every other
// script goes to the fake.
class HangingStart final : public PowerShell {
  public:
    explicit HangingStart(FakePowerShell& fake) : fake_(fake) {}
    PowerShellRun run(const std::string& script) override { return fake_.run(script); }
    PowerShellRun runCancellable(const std::string& script, const CancelToken& cancel) override {
        if (testing::kindOf(script) != K::Start) return fake_.runCancellable(script, cancel);
        while (cancel.sleepFor(std::chrono::seconds(10))) {
        }
        return testing::failedRun("", kPowerShellCancelled);
    }

  private:
    FakePowerShell& fake_;
};

// The VM's start after a cancelled run is bounded: a start that hangs is
// ended at the bound, and the log says the VM stays off.
TEST_F(BackupRunTest, RestartAfterACancelIsBounded) {
    CancelToken stop;
    ps.answers[K::State] = testing::okRun("Running");
    ps.answers[K::Export] = testing::failedRun("", kPowerShellCancelled);
    ps.onRun = [&](K kind, const std::string&) {
        if (kind == K::Export) stop.cancel();
    };
    HangingStart hanging(ps);
    BackupEngine e = testEngine(
        {.powerShell = hanging, .store = store, .active = active, .out = out, .now = &fakeNow});
    e.timings.cancelRestartBound = std::chrono::milliseconds(200);
    e.cancel = &stop;
    auto begin = std::chrono::steady_clock::now();
    ASSERT_FALSE(startBackup(e, "1"));
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(5));
    EXPECT_TRUE(log.has("VM 'Web01' could not be started again within 200ms; it stays off\n"))
        << log.text();
    EXPECT_EQ(lastBackupInFile("1"), "Never");
}

// A German host's error record: the event's cause is the message, without
// the position line ("In Zeile:1 Zeichen:1") and what follows it.
TEST_F(BackupRunTest, LocalizedErrorRecordIsCutToItsMessageInTheEvent) {
    ps.answers[K::State] = testing::okRun("Running\r\n");
    ps.answers[K::Shutdown] = testing::failedRun(
        "Stop-VM : Der Vorgang kann im aktuellen Zustand des Objekts nicht ausgef\xC3\xBChrt "
        "werden.\r\nIn Zeile:1 Zeichen:1\r\n+ Stop-VM -Name "
        "([WildcardPattern]::Escape('Web01')) -Force -Confirm:$false\r\n+ "
        "~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~\r\n    + "
        "CategoryInfo          : InvalidOperation: (:) [Stop-VM], VirtualizationException\r\n "
        "\r\n");
    RecordingEvents events;
    BackupEngine e = engine();
    e.events = &events;
    e.logFile = "/x/logs/tolm.log";
    ASSERT_FALSE(startBackup(e, "1"));
    ASSERT_EQ(events.all().size(), 1u);
    EXPECT_EQ(events.all()[0].text,
              "Backup of VM 'Web01' (JobID: 1) failed.\nBackup failed: failed to shut down VM: "
              "Web01\nCause: powershell exited with status 1: Stop-VM : Der Vorgang kann im "
              "aktuellen Zustand des Objekts nicht ausgef\xC3\xBChrt werden.\nDetails are in the "
              "log file /x/logs/tolm.log");
}

// A run is admitted into the record of running backups before it looks at
// anything: a second run of a job whose backup is recorded is refused with
// nothing done (no script, no failure stamp, no event), and a run its caller
// admitted (the service's) leaves the caller's entry to the caller.
TEST_F(BackupRunTest, ASecondRunOfARecordedJobIsRefusedAndAnAdmittedRunKeepsItsEntry) {
    const SystemTime earlier = gNow - std::chrono::hours(1);
    ASSERT_TRUE(active.admit("1", earlier));
    RecordingEvents events;
    BackupEngine e = engine();
    e.events = &events;
    log.clear();
    auto r = startBackup(e, "1");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "a backup of this job is already running");
    EXPECT_EQ(log.text(), "Backup of job 1 not started: a backup of it is already running\n");
    EXPECT_TRUE(ps.scripts().empty());
    EXPECT_TRUE(events.all().empty());
    EXPECT_EQ(active.startTime("1"), earlier);
    for (const auto& j : jobsInFile())
        if (j.JobID == "1") {
            EXPECT_EQ(j.LastFailure, std::nullopt);
        }

    // The caller's admission: the run goes ahead and the entry stays.
    log.clear();
    ps.onRun = [&](K, const std::string&) { EXPECT_EQ(active.startTime("1"), earlier); };
    ASSERT_TRUE(startAdmittedBackup(e, "1"));
    EXPECT_EQ(lastBackupInFile("1"), kStamp);
    EXPECT_EQ(active.snapshot(), (std::map<std::string, SystemTime>{{"1", earlier}}));
    active.remove("1");
    ps.onRun = [&](K, const std::string&) { EXPECT_EQ(active.startTime("1"), gNow); };
    ASSERT_TRUE(startBackup(e, "1"));  // free again, recorded by the run itself
    EXPECT_TRUE(active.empty());
}

// ---- The checkpoint mode ----

const char kCheckpoint[] = "tolm-backup-1-20250802_140509";

class CheckpointRunTest : public BackupRunTest {
  protected:
    void SetUp() override {
        BackupRunTest::SetUp();
        store.update([](JobsState& st) { st.jobList[0].BackupMode = "checkpoint"; });
        running();
    }
    // The state query answers Running, as for a VM that the outage script
    // started again.
    void running() { ps.answers[K::State] = testing::okRun("Running\r\n"); }
};

// A running VM: this job's leftovers go, then one script takes the VM down
// for the checkpoint and starts it again, the checkpoint is exported while
// it runs and removed. Checkpoints of other names, other jobs among them,
// are never touched. A VM that is off is backed up the offline way.
TEST_F(CheckpointRunTest, TakesTheVMDownOnlyForTheCheckpoint) {
    ps.answers[K::ListCheckpoints] = testing::okRun(
        "before updates\r\ntolm-backup-1-20250801_020000\r\ntolm-backup-12-20250801_020000\r\n"
        "tolm-backup-1-2-20250801_020000\r\ntolm-backup-1-20250801_020000x\r\n"
        "TOLM-BACKUP-1-20250801_020000\r\ntolm-backup-1-20250801_020000\r\n");
    RecordingEvents events;
    BackupEngine e = engine();
    e.events = &events;
    auto r = startBackup(e, "1");
    ASSERT_TRUE(r) << r.error().message;
    ASSERT_EQ(ps.kinds(), (std::vector<K>{K::State, K::ListCheckpoints, K::RemoveCheckpoint,
                                          K::Outage, K::ExportCheckpoint, K::RemoveCheckpoint}));
    const auto scripts = ps.scripts();
    EXPECT_EQ(scripts[1], scripts::listCheckpoints("Web01"));
    EXPECT_EQ(scripts[2], scripts::removeCheckpoint("Web01", "tolm-backup-1-20250801_020000"));
    EXPECT_EQ(scripts[3],
              scripts::checkpointOutage("Web01", kCheckpoint, std::chrono::seconds(7200)));
    const std::string folder = FakePowerShell::exportPathOf(scripts[4]);
    EXPECT_TRUE(folder.starts_with(tmp.str("backup") + "/Web01_20250802_140509")) << folder;
    EXPECT_EQ(scripts[4], scripts::exportCheckpoint("Web01", kCheckpoint, folder));
    EXPECT_EQ(scripts[5], scripts::removeCheckpoint("Web01", kCheckpoint));
    EXPECT_TRUE(
        log.has("Removing checkpoint 'tolm-backup-1-20250801_020000' of VM 'Web01', left "
                "behind by an earlier run of job 1\n"));
    EXPECT_TRUE(log.has("Checkpoint '" + std::string(kCheckpoint) +
                        "' of VM 'Web01' was taken while it was off; the VM is running again\n"));
    EXPECT_EQ(lastBackupInFile("1"), kStamp);
    ASSERT_EQ(events.all().size(), 1u);
    EXPECT_EQ(events.all()[0].id, event_id::kBackupCompleted);

    for (const char* state : {"Off", "Saved"}) {
        ps.reset();
        ps.answers[K::State] = testing::okRun(std::string(state) + "\r\n");
        ASSERT_TRUE(startBackup(engine(), "1"));
        EXPECT_EQ(ps.kinds(), state == std::string("Off")
                                  ? (std::vector<K>{K::State, K::Shutdown, K::WaitOff, K::Export})
                                  : (std::vector<K>{K::State, K::Export}))
            << state;
    }
}

// When the checkpoint cannot be taken, the VM runs again (the script's
// finally block, or the guard when it does not), the run fails with
// PowerShell's reason, names the offline mode, and exports nothing. A step
// before the checkpoint names itself as in the offline mode.
TEST_F(CheckpointRunTest, FailedOutageNamesItsStepAndGivesTheVMBack) {
    const std::string disabled =
        "The checkpoint failed: Checkpoint operation failed.\r\nCheckpoints have been disabled "
        "for 'Web01'.\r\nAt line:1 char:505\r\n+ ... throw ('The ' + $step ...\r\n";
    struct Case {
        const char* name;
        std::string output;
        const char* stateAfter;
        std::string message;
        std::vector<K> kinds;
    };
    const std::vector<K> outage = {K::State, K::ListCheckpoints, K::Outage, K::State};
    std::vector<K> restarted = outage;
    restarted.push_back(K::Start);
    const std::string fallback =
        " The offline backup mode is the fallback: it keeps the VM off for the whole export "
        "(tolm -mode offline -job 1)";
    const std::vector<Case> cases = {
        {"checkpoint", disabled, "Running",
         "the checkpoint of VM 'Web01' could not be taken: Checkpoint operation failed. "
         "Checkpoints have been disabled for 'Web01'. VM 'Web01' is running again." +
             fallback,
         outage},
        {"checkpoint, VM off", disabled, "Off",
         "the checkpoint of VM 'Web01' could not be taken: Checkpoint operation failed. "
         "Checkpoints have been disabled for 'Web01'. VM 'Web01' is started again." +
             fallback,
         restarted},
        {"shutdown", "The shutdown failed: refused\r\nAt line:1 char:9\r\n+ ... throw ...\r\n",
         "Running", "failed to shut down VM: Web01", outage},
        {"wait",
         "The wait until off failed: VM did not turn off\r\nAt line:1 char:9\r\n+ ... throw "
         "...\r\n",
         "Stopping", "error while waiting for VM to be offline: Web01", restarted},
        {"start", "The start failed: no memory\r\nAt line:1 char:9\r\n+ ... throw ...\r\n", "Off",
         "failed to start VM: Web01", restarted},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ps.reset();
        running();
        ps.answers[K::Outage] = testing::failedRun(c.output);
        ps.onRun = [&](K kind, const std::string&) {
            if (kind == K::Outage) ps.answers[K::State] = testing::okRun(c.stateAfter);
        };
        RecordingEvents events;
        BackupEngine e = engine();
        e.events = &events;
        auto r = startBackup(e, "1");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, c.message);
        EXPECT_EQ(ps.kinds(), c.kinds);
        ASSERT_EQ(events.all().size(), 1u);
        EXPECT_EQ(events.all()[0].id, event_id::kBackupFailed);
        EXPECT_NE(events.all()[0].text.find("\nCause: powershell exited with status 1: " +
                                            c.output.substr(0, c.output.find("\r\n"))),
                  std::string::npos)
            << events.all()[0].text;
        EXPECT_EQ(lastBackupInFile("1"), "Never");
    }
}

// A removal that fails is a warning and event 210; the backup keeps its
// outcome. After a failed export the checkpoint is removed all the same.
TEST_F(CheckpointRunTest, RemovalFollowsTheExportWhateverItsOutcome) {
    ps.answers[K::RemoveCheckpoint] = testing::failedRun(
        "Remove-VMSnapshot : busy\r\nAt line:1 char:1\r\n+ Remove-VMSnapshot "
        "...\r\n");
    RecordingEvents events;
    BackupEngine e = engine();
    e.events = &events;
    e.logFile = "/x/logs/tolm.log";
    ASSERT_TRUE(startBackup(e, "1"));
    EXPECT_EQ(lastBackupInFile("1"), kStamp);
    auto got = events.all();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].type, EventType::Warning);
    EXPECT_EQ(got[0].id, event_id::kCheckpointNotRemoved);
    EXPECT_EQ(got[0].text,
              "Checkpoint '" + std::string(kCheckpoint) +
                  "' of VM 'Web01' (JobID: 1), taken by this backup, could not be removed: "
                  "powershell exited with status 1: Remove-VMSnapshot : busy\nThe job's next "
                  "backup removes it; until then it holds the VM's disk changes. Details are in "
                  "the log file /x/logs/tolm.log");
    EXPECT_EQ(got[1].id, event_id::kBackupCompleted);
    EXPECT_TRUE(log.hasPrefix("WARNING: Failed to remove checkpoint '" + std::string(kCheckpoint) +
                              "' of VM: Web01 - powershell exited with status 1\nOutput: "));

    ps.reset();
    running();
    ps.answers[K::ExportCheckpoint] = testing::failedRun(
        "Export-VMSnapshot : no room\r\nAt line:1 char:1\r\n+ Export-VMSnapshot "
        "...\r\n");
    RecordingEvents failed;
    e.events = &failed;
    auto r = startBackup(e, "1");
    ASSERT_FALSE(r);
    EXPECT_EQ(ps.kinds(), (std::vector<K>{K::State, K::ListCheckpoints, K::Outage,
                                          K::ExportCheckpoint, K::RemoveCheckpoint}));
    EXPECT_EQ(r.error().message,
              "failed to copy files for VM: Web01: failed to export checkpoint '" +
                  std::string(kCheckpoint) + "' of VM: Web01");
    EXPECT_EQ(r.error().reason, "powershell exited with status 1: Export-VMSnapshot : no room");
    ASSERT_EQ(failed.all().size(), 1u);
    EXPECT_EQ(failed.all()[0].id, event_id::kBackupFailed);
}

// A stop at each step: before the export the VM is given back as in the
// offline mode; during the export the export is ended and the checkpoint
// removed; after it the run finishes.
TEST_F(CheckpointRunTest, StopAtEachStep) {
    struct Case {
        const char* name;
        K during;
        int nth;                 // which script of that kind (1 = the first)
        const char* stateAfter;  // the VM's state once the script was ended
        std::vector<K> kinds;
        std::string fate;  // what the cancel event says beyond the VM
        bool succeeds;
    };
    const std::vector<Case> cases = {
        {"listing",
         K::ListCheckpoints,
         1,
         "Running",
         {K::State, K::ListCheckpoints},
         "VM 'Web01' was not touched.",
         false},
        {"leftover",
         K::RemoveCheckpoint,
         1,
         "Running",
         {K::State, K::ListCheckpoints, K::RemoveCheckpoint},
         "VM 'Web01' was not touched.",
         false},
        {"outage, VM off",
         K::Outage,
         1,
         "Off",
         {K::State, K::ListCheckpoints, K::RemoveCheckpoint, K::Outage, K::State, K::Start},
         "VM 'Web01' was started again.",
         false},
        {"outage, VM running",
         K::Outage,
         1,
         "Running",
         {K::State, K::ListCheckpoints, K::RemoveCheckpoint, K::Outage, K::State},
         "VM 'Web01' is running again.",
         false},
        {"export",
         K::ExportCheckpoint,
         1,
         "Running",
         {K::State, K::ListCheckpoints, K::RemoveCheckpoint, K::Outage, K::ExportCheckpoint,
          K::RemoveCheckpoint},
         "VM 'Web01' is running again. Checkpoint '" + std::string(kCheckpoint) + "' was removed.",
         false},
        {"removal",
         K::RemoveCheckpoint,
         2,
         "Running",
         {K::State, K::ListCheckpoints, K::RemoveCheckpoint, K::Outage, K::ExportCheckpoint,
          K::RemoveCheckpoint},
         "",
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ps.reset();
        running();
        ps.answers[K::ListCheckpoints] = testing::okRun("tolm-backup-1-20250801_020000\r\n");
        CancelToken stop;
        int seen = 0;
        std::string exportFolder;
        ps.onRun = [&](K kind, const std::string& script) {
            if (kind == K::ExportCheckpoint) exportFolder = FakePowerShell::exportPathOf(script);
            if (kind != c.during) return;
            ++seen;
            if (seen == c.nth) {
                stop.cancel();
                ps.answers[K::State] = testing::okRun(c.stateAfter);
                // The stop ends this one script, unless the run does not
                // let it (the removal after a complete export).
                if (!c.succeeds) ps.answers[kind] = testing::failedRun("", kPowerShellCancelled);
            } else {
                ps.answers.erase(kind);
            }
        };
        RecordingEvents events;
        BackupEngine e = engine();
        e.cancel = &stop;
        e.events = &events;
        auto r = startBackup(e, "1");
        EXPECT_EQ(ps.kinds(), c.kinds);
        if (c.succeeds) {
            // The stop came after the export was complete: the run finished.
            EXPECT_TRUE(r);
            EXPECT_EQ(lastBackupInFile("1"), kStamp);
            continue;
        }
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().isCancelled());
        ASSERT_EQ(events.all().size(), 1u);
        EXPECT_EQ(events.all()[0].id, event_id::kBackupCancelled);
        std::string text =
            "Backup of VM 'Web01' (JobID: 1) was cancelled by the service stop. " + c.fate;
        if (!exportFolder.empty()) text += " The incomplete export was left in: " + exportFolder;
        EXPECT_EQ(events.all()[0].text, text);
        EXPECT_EQ(lastBackupInFile("1"), "Never");
    }
}

}  // namespace
}  // namespace tolm
