#include "backup/backup_verify.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <sstream>

#include "backup/restore_scripts.h"
#include "backup/retention.h"
#include "backup/vm_restore.h"
#include "test_engine.h"
#include "test_util.h"

namespace tolm {
namespace {

namespace fs = std::filesystem;
using testing::LogCapture;
using testing::TempDir;

// Answers each script with `answer` and records it.
class ScriptedPowerShell final : public PowerShell {
  public:
    std::function<PowerShellRun(const std::string&)> answer = [](const std::string&) {
        return PowerShellRun{};
    };
    std::vector<std::string> scripts;
    PowerShellRun run(const std::string& script) override {
        scripts.push_back(script);
        return answer(script);
    }
    bool ran(std::string_view prefix) const {
        for (const auto& s : scripts)
            if (s.find(prefix) != std::string::npos) return true;
        return false;
    }
};

PowerShellRun okRun(std::string out) {
    return PowerShellRun{std::move(out), std::nullopt};
}
PowerShellRun failedRun(std::string out) {
    return PowerShellRun{std::move(out), Error("powershell exited with status 1")};
}

// The file check of a test: the problems it is given.
ExportFileCheck fileCheck(std::vector<ExportFileProblem> problems) {
    return [problems](const platform::OpenFolder&, const Manifest&,
                      const CancelToken*) -> Result<std::vector<ExportFileProblem>> {
        return problems;
    };
}

CheckResult passed() {
    return {CheckStatus::Passed, "", {}};
}
CheckResult failed() {
    return {CheckStatus::Failed, "", {{"x", "broken"}}};
}
CheckResult skipped() {
    return {CheckStatus::Skipped, "skipped", {}};
}

TEST(VerdictTest, FollowsTheChecksAndTheIncompatibilities) {
    const Incompatibility noSwitch{"33012", "Could not find Ethernet switch 'External'."};
    const Incompatibility version{"40010", "configuration version 12.0 is not supported"};
    struct Case {
        CheckResult files, disks, compare;
        std::vector<Incompatibility> incompatibilities;
        Verdict want;
    } cases[] = {
        {passed(), passed(), passed(), {}, Verdict::Restorable},
        {passed(), passed(), passed(), {noSwitch}, Verdict::RestorableAfterChanges},
        {passed(), passed(), passed(), {noSwitch, noSwitch}, Verdict::RestorableAfterChanges},
        {passed(), passed(), passed(), {version}, Verdict::NotRestorable},
        {passed(), passed(), passed(), {noSwitch, version}, Verdict::NotRestorable},
        {failed(), skipped(), skipped(), {}, Verdict::NotRestorable},
        {passed(), failed(), skipped(), {}, Verdict::NotRestorable},
        {passed(), passed(), failed(), {}, Verdict::NotRestorable},
    };
    for (const Case& c : cases)
        EXPECT_EQ(verdictOf(c.files, c.disks, c.compare, c.incompatibilities), c.want)
            << verdictText(c.want);
}

TEST(VerdictTest, ReadsCompareVMsReportLineByLine) {
    EXPECT_EQ(parseIncompatibilities(""), std::vector<Incompatibility>{});
    EXPECT_EQ(parseIncompatibilities("33012 Could not find Ethernet switch 'A b'.\r\n\r\n"
                                     "40010 Too new.\r\n"),
              (std::vector<Incompatibility>{{"33012", "Could not find Ethernet switch 'A b'."},
                                            {"40010", "Too new."}}));
}

// A backup folder with one job and exports laid by hand.
class VerifyTest : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(tmp.path() / "backup");
        store.setPaths(tmp.str("jobs.cfg"), tmp.str("backup"));
        Job j;
        j.JobID = "1";
        j.VMName = "Web01";
        j.LastBackup = "Never";
        store.addJob(j);
        ps.answer = [](const std::string& s) {
            if (s.starts_with("Test-VHD")) return okRun("True\r\n");
            if (s.starts_with("@(Get-VM")) return okRun("0\r\n");
            if (s.starts_with("Get-VMHost")) return okRun("C:\\VMs\r\nC:\\VHDs\r\n");
            return okRun("");
        };
    }

    // An export folder named `name` with a manifest of `vm` and JobID 1,
    // complete or not, started at `started`, holding a configuration and a
    // disk. Gives its path.
    std::string lay(const std::string& name, bool complete = true, std::int64_t started = 100,
                    const std::string& vm = "Web01") {
        const fs::path folder = tmp.path() / "backup" / name;
        Manifest m;
        m.vm = vm;
        m.jobID = "1";
        m.startedUnix = started;
        m.started = "2025-08-02 14:05:09";
        m.complete = complete;
        if (complete) m.completed = "2025-08-02 14:06:09";
        for (const char* file :
             {"Web01/Virtual Machines/A.vmcx", "Web01/Virtual Hard Disks/Web01.vhdx"}) {
            fs::create_directories((folder / file).parent_path());
            testing::writeFile(folder / file, "data");
            if (complete) m.files.push_back({file, 4});
        }
        m.size = complete ? 8 : 0;
        testing::writeFile(folder / kManifestName, manifestText(m));
        return pathString(folder);
    }

    BackupEngine engine() {
        BackupEngine e =
            testing::testEngine({.powerShell = ps, .store = store, .active = active, .out = out});
        e.events = &events;
        return e;
    }

    TempDir tmp;
    ScriptedPowerShell ps;
    JobStore store;
    ActiveJobs active;
    std::ostringstream out;
    testing::RecordingEvents events;
    LogCapture log;
};

TEST_F(VerifyTest, ChoosesTheNewestCompleteBackupEvenWhenItIsDamaged) {
    lay("Web01_20250801_140509", true, 100);
    const std::string newest = lay("Web01_20250802_140509", true, 200);
    lay("Web01_20250803_140509", false, 300);          // a failed run
    lay("Web01_20250804_140509", true, 400, "Web02");  // another VM's manifest
    // The newest complete one lacks a file: it is reported, not passed over.
    fs::remove(fs::path(newest) / "Web01/Virtual Hard Disks/Web01.vhdx");
    EXPECT_EQ(verifyBackup(engine(), "1", "",
                           fileCheck({{"Web01/Virtual Hard Disks/Web01.vhdx", "missing"}})),
              1);
    const std::string text = out.str();
    EXPECT_NE(text.find("in " + newest + "\n"), std::string::npos) << text;
    EXPECT_NE(
        text.find("Files: FAILED\n  " + newest + "/Web01/Virtual Hard Disks/Web01.vhdx: missing"),
        std::string::npos)
        << text;
    EXPECT_NE(text.find("Test-VHD: skipped"), std::string::npos) << text;
    EXPECT_NE(text.find("Verdict: not restorable"), std::string::npos) << text;
    EXPECT_TRUE(ps.scripts.empty());  // nothing asked of Hyper-V after damage
}

TEST_F(VerifyTest, TheChecksGiveTheVerdict) {
    const std::string folder = lay("Web01_20250802_140509");
    const std::string disk = folder + "/Web01/Virtual Hard Disks/Web01.vhdx";
    struct Case {
        const char* name;
        PowerShellRun testVhd;
        PowerShellRun compare;
        int status;
        std::vector<std::string> lines;
    } cases[] = {
        {"restorable",
         okRun("True\r\n"),
         okRun(""),
         0,
         {"Files: OK (2 files, 8 bytes, as the manifest lists them; no checksums recorded)",
          "Test-VHD: OK (1 virtual hard disk)",
          "Compare-VM: OK (no incompatibilities with this host)", "Verdict: restorable"}},
        {"missing switch",
         okRun("True\r\n"),
         okRun("33012 Could not find Ethernet switch 'External'.\r\n"),
         0,
         {"Compare-VM: OK (1 incompatibility)",
          "  Could not find Ethernet switch 'External'. (MessageId 33012): the restore "
          "disconnects this network adapter from the switch",
          "Verdict: restorable after changes"}},
        {"too new",
         okRun("True\r\n"),
         okRun("40010 Version 12.0 is not supported.\r\n"),
         1,
         {"  Version 12.0 is not supported. (MessageId 40010): a restore cannot resolve this on "
          "this host",
          "Verdict: not restorable"}},
        {"Test-VHD fails",
         failedRun(
             "Test-VHD : The file is corrupted.\r\nAt line:1 char:1\r\n+ Test-VHD -Path x\r\n"),
         okRun(""),
         1,
         {"Test-VHD: FAILED",
          "  " + disk + ": powershell exited with status 1: Test-VHD : The file is corrupted.",
          "Compare-VM: skipped: a virtual hard disk is not usable", "Verdict: not restorable"}},
        {"Test-VHD says False",
         okRun("False\r\n"),
         okRun(""),
         1,
         {"  " + disk + ": Test-VHD answered 'False': the disk is not usable"}},
        {"Compare-VM fails",
         okRun("True\r\n"),
         failedRun("Compare-VM : The file is not valid.\r\n"),
         1,
         {"Compare-VM: FAILED", "Verdict: not restorable"}},
    };
    for (const Case& c : cases) {
        out.str("");
        ps.answer = [&](const std::string& s) {
            return s.starts_with("Test-VHD") ? c.testVhd : c.compare;
        };
        EXPECT_EQ(verifyBackup(engine(), "1", "", fileCheck({})), c.status) << c.name;
        for (const std::string& line : c.lines)
            EXPECT_NE(out.str().find(line + "\n"), std::string::npos)
                << c.name << ": " << line << "\n"
                << out.str();
    }
}

TEST_F(VerifyTest, AGivenFolderMustBeARealExportOfTheJobsVM) {
    const std::string good = lay("Web01_20250802_140509");
    const std::string other = lay("Web01_20250803_140509", true, 100, "Web02");
    const std::string incomplete = lay("Web01_20250804_140509", false);
    fs::create_directories(tmp.path() / "plain");
    fs::create_directory_symlink(good, tmp.path() / "link");
    struct Case {
        std::string from;
        std::string says;
    } cases[] = {
        {tmp.str("link"), "is a link"},
        {tmp.str("plain"), "is not a backup export of tolm"},
        {tmp.str("missing"), "cannot be used"},
        {other, "is of VM 'Web02', not of VM 'Web01' of job 1"},
        {incomplete, "is not complete"},
    };
    for (const Case& c : cases) {
        out.str("");
        EXPECT_EQ(verifyBackup(engine(), "1", c.from, fileCheck({})), 1) << c.from;
        EXPECT_NE(out.str().find(c.says), std::string::npos) << c.from << "\n" << out.str();
    }
    EXPECT_TRUE(ps.scripts.empty());
    out.str("");
    EXPECT_EQ(verifyBackup(engine(), "1", good + "/", fileCheck({})), 0) << out.str();
}

TEST_F(VerifyTest, TheServiceWritesVerifiedOrFailedNamingTheBackup) {
    const std::string folder = lay("Web01_20250802_140509");
    Job job = *store.findJob("1");
    EXPECT_TRUE(verifyAfterBackup(engine(), job, folder, fileCheck({})));
    EXPECT_FALSE(
        verifyAfterBackup(engine(), job, folder, fileCheck({{"Web01/x", "not in the manifest"}})));
    EXPECT_FALSE(verifyAfterBackup(engine(), job, folder, fileCheck({}),
                                   Error("cannot read Web01/Virtual Hard Disks/Web01.vhdx")));
    auto all = events.all();
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[2].id, event_id::kBackupVerificationFailed);
    EXPECT_NE(all[2].text.find("cannot read Web01/Virtual Hard Disks/Web01.vhdx"),
              std::string::npos);
    EXPECT_EQ(all[0].id, event_id::kBackupVerified);
    EXPECT_EQ(all[0].type, EventType::Information);
    EXPECT_NE(all[0].text.find(folder), std::string::npos);
    EXPECT_EQ(all[1].id, event_id::kBackupVerificationFailed);
    EXPECT_EQ(all[1].type, EventType::Error);
    EXPECT_NE(all[1].text.find(folder + "/Web01/x: not in the manifest"), std::string::npos)
        << all[1].text;
}

TEST_F(VerifyTest, TheServicesVerifierUsesTheRealFileCheckAndTheRunsChecksumFailure) {
    const std::string folder = lay("Web01_20250802_140509");
    MadeBackup made{*store.findJob("1"), folder, std::nullopt};
    EXPECT_TRUE(verifyMadeBackup(engine(), made));
    made.checksumError = Error("Web01/Virtual Hard Disks/Web01.vhdx: a read failed");
    EXPECT_FALSE(verifyMadeBackup(engine(), made));
    made.checksumError.reset();
    fs::remove(fs::path(folder) / "Web01/Virtual Machines/A.vmcx");
    EXPECT_FALSE(verifyMadeBackup(engine(), made));
    auto all = events.all();
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].id, event_id::kBackupVerified);
    EXPECT_EQ(all[1].id, event_id::kBackupVerificationFailed);
    EXPECT_NE(all[1].text.find("a read failed"), std::string::npos) << all[1].text;
    EXPECT_EQ(all[2].id, event_id::kBackupVerificationFailed);
    EXPECT_NE(all[2].text.find("A.vmcx"), std::string::npos) << all[2].text;
}

TEST_F(VerifyTest, RestoreRefusesBeforeAnyChange) {
    lay("Web01_20250802_140509");
    fs::create_directories(tmp.path() / "busy");
    testing::writeFile(tmp.path() / "busy" / "file", "x");
    struct Case {
        const char* name;
        RestoreRequest request;
        std::string count;
        std::string says;
    } cases[] = {
        {"name exists",
         {"1", "", "", tmp.str("new"), false},
         "1\r\n",
         "a VM named 'Web01' already exists on this host"},
        {"destination holds files",
         {"1", "", "Copy", tmp.str("busy"), false},
         "0\r\n",
         "the destination folder " + tmp.str("busy") + " already holds files"},
        {"no such job", {"7", "", "Copy", "", false}, "0\r\n", "Job not found with JobID: 7"},
        {"destination inside the backup",
         {"1", "", "Copy", tmp.str("backup/Web01_20250802_140509/new"), false},
         "0\r\n",
         "lies inside the backup"},
    };
    for (const Case& c : cases) {
        out.str("");
        ps.scripts.clear();
        ps.answer = [&](const std::string& s) {
            return s.starts_with("@(Get-VM") ? okRun(c.count) : okRun("True\r\n");
        };
        EXPECT_EQ(restoreBackup(engine(), c.request, fileCheck({})), 1) << c.name;
        EXPECT_NE(out.str().find(c.says), std::string::npos) << c.name << "\n" << out.str();
        EXPECT_FALSE(ps.ran("Import-VM")) << c.name;
    }
    EXPECT_TRUE(events.all().empty());
}

TEST_F(VerifyTest, AFailedRenameRemovesWhatWasImported) {
    lay("Web01_20250802_140509");
    const fs::path to = tmp.path() / "restored";
    ps.answer = [&](const std::string& s) {
        if (s.starts_with("@(Get-VM")) return okRun("0\r\n");
        if (s.starts_with("Test-VHD")) return okRun("True\r\n");
        if (s.starts_with("$ErrorActionPreference")) {
            // The import copies the files and registers the copy.
            fs::create_directories(to / "Virtual Hard Disks");
            testing::writeFile(to / "Virtual Hard Disks" / "Web01.vhdx", "data");
            return okRun("0a1b2c3d-0000-4000-8000-123456789abc\r\n");
        }
        if (s.starts_with("Rename-VM")) return failedRun("Rename-VM : access denied\r\n");
        return okRun("");
    };
    EXPECT_EQ(restoreBackup(engine(), {"1", "", "Copy", pathString(to), false}, fileCheck({})), 1);
    EXPECT_TRUE(ps.ran("Remove-VM -VM (Get-VM -Id '0a1b2c3d-0000-4000-8000-123456789abc') -Force"));
    EXPECT_FALSE(fs::exists(to));
    EXPECT_NE(
        out.str().find("the imported VM (ID 0a1b2c3d-0000-4000-8000-123456789abc) was removed; "
                       "what the import copied into " +
                       pathString(to)),
        std::string::npos)
        << out.str();
    EXPECT_TRUE(events.all().empty());
}

TEST_F(VerifyTest, ARestoreNamesTheVMItsIDAndFolder) {
    const std::string folder = lay("Web01_20250802_140509");
    ps.answer = [&](const std::string& s) {
        if (s.starts_with("@(Get-VM")) return okRun("0\r\n");
        if (s.starts_with("Test-VHD")) return okRun("True\r\n");
        if (s.starts_with("Get-VMHost"))
            return okRun(tmp.str("vms") + "\r\n" + tmp.str("vhds") + "\r\n");
        if (s.starts_with("$report"))
            return okRun("33012 Could not find Ethernet switch 'LAN'.\r\n");
        if (s.starts_with("$ErrorActionPreference"))
            return okRun("0a1b2c3d-0000-4000-8000-123456789abc\r\n");
        return okRun("");
    };
    RestoreRequest dry{"1", "", "Web01 copy", "", true};
    EXPECT_EQ(restoreBackup(engine(), dry, fileCheck({})), 0) << out.str();
    EXPECT_FALSE(ps.ran("Import-VM"));
    EXPECT_NE(out.str().find("Dry run: nothing was changed."), std::string::npos) << out.str();
    EXPECT_NE(
        out.str().find("disconnect its network adapter (Could not find Ethernet switch 'LAN'.)"),
        std::string::npos);

    out.str("");
    RestoreRequest real{"1", "", "Web01 copy", "", false};
    EXPECT_EQ(restoreBackup(engine(), real, fileCheck({})), 0) << out.str();
    EXPECT_TRUE(
        ps.ran(scripts::importVMCopy(folder + "/Web01/Virtual Machines/A.vmcx",
                                     {tmp.str("vms/Web01 copy"), tmp.str("vhds/Web01 copy")})));
    EXPECT_TRUE(
        ps.ran("Rename-VM -VM (Get-VM -Id '0a1b2c3d-0000-4000-8000-123456789abc') -NewName "
               "'Web01 copy'"));
    auto all = events.all();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].id, event_id::kBackupRestored);
    for (const std::string& part :
         {std::string("VM 'Web01 copy'"), std::string("0a1b2c3d-0000-4000-8000-123456789abc"),
          tmp.str("vms/Web01 copy"), std::string("disconnected")}) {
        EXPECT_NE(all[0].text.find(part), std::string::npos) << part << "\n" << all[0].text;
        EXPECT_NE(out.str().find(part), std::string::npos) << part;
        EXPECT_NE(log.text().find(part), std::string::npos) << part;
    }
}

}  // namespace
}  // namespace tolm
