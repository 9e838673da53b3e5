// `tolm -start <jobID>` against the simulated host: the VM's state around
// the backup, the export folder, LastBackup, duplicate VM names and hostile
// names. Each step's failure is in fault_table_blackbox_test.cpp.
//
// A successful backup waits about 10 s for the export folder (and 5 s more
// after restarting a running VM), so the full runs are few and each is a
// test of its own, for ctest to run side by side.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "harness.h"

using namespace tolm::test;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

const std::regex kStamp(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}$)");

// The PowerShell verbatim-string form of `text`: in single quotes, every
// single-quote character (' and the typographic ones) doubled.
std::string verbatim(const std::string& text) {
    std::string out = "'";
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\'') {
            out += "''";
            continue;
        }
        // U+2018..U+201B are E2 80 98..9B in UTF-8.
        if (i + 2 < text.size() && static_cast<unsigned char>(text[i]) == 0xE2 &&
            static_cast<unsigned char>(text[i + 1]) == 0x80 &&
            static_cast<unsigned char>(text[i + 2]) >= 0x98 &&
            static_cast<unsigned char>(text[i + 2]) <= 0x9B) {
            out += text.substr(i, 3) + text.substr(i, 3);
            i += 2;
            continue;
        }
        out += text[i];
    }
    return out + "'";
}

// Which kind of script the simulator received.
std::string kindOf(const std::string& script) {
    if (script == "Get-VM | Select-Object -ExpandProperty Name") return "list";
    if (script.find("Export-VM") != std::string::npos) return "export";
    if (script.find("Start-VM") != std::string::npos) return "start";
    if (script.find("Stop-VM") != std::string::npos) return "shutdown";
    if (script.find("Start-Sleep") != std::string::npos) return "wait";
    if (script.find(").State") != std::string::npos || script.find(".State") != std::string::npos)
        return "state";
    return "other: " + script;
}

class Backup : public ::testing::Test {
  protected:
    void SetUp() override { backups = sb.dir() / "backups"; }

    // One job per VM name, JobIDs "1", "2", ..., and the host with these VMs.
    void setUp(const std::vector<std::pair<std::string, std::string>>& vms,
               json failures = json::array()) {
        json jobs = json::array();
        json hostVMs = json::array();
        int id = 1;
        for (const auto& [name, state] : vms) {
            jobs.push_back({{"job_id", std::to_string(id++)},
                            {"vm_name", name},
                            {"schedule", "daily"},
                            {"time", "02:00"},
                            {"day", ""},
                            {"date", ""},
                            {"last_backup", "Never"},
                            {"enabled", true}});
            hostVMs.push_back({{"name", name}, {"state", state}, {"export_mib", 1}});
        }
        writeFile(sb.jobsFile(),
                  json{{"config", {{"backupFolder", backups.string()}}}, {"jobs", jobs}}.dump(2));
        sb.host().write({{"vms", hostVMs}, {"failures", failures}});
        jobsBefore = readFile(sb.jobsFile());
    }

    std::string lastBackup(const std::string& jobID) {
        json j = json::parse(readFile(sb.jobsFile()));
        for (const auto& job : j["jobs"])
            if (job["job_id"] == jobID) return job["last_backup"].get<std::string>();
        return "(no job)";
    }

    std::vector<std::string> scriptKinds() {
        std::vector<std::string> out;
        for (const auto& s : sb.host().scripts()) out.push_back(kindOf(s));
        return out;
    }

    // The folders below the backup root.
    std::vector<std::string> exportFolders() {
        std::vector<std::string> out;
        if (!fs::exists(backups)) return out;
        for (const auto& e : fs::directory_iterator(backups))
            out.push_back(e.path().filename().string());
        return out;
    }

    Sandbox sb;
    fs::path backups;
    std::string jobsBefore;
};

using Kinds = std::vector<std::string>;

}  // namespace

TEST_F(Backup, RunningVMIsExportedAndRestarted) {
    setUp({{"VM1", "Running"}});
    RunResult r = sb.run({"-start", "1"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(std::regex_match(
        r.out, std::regex("Backup completed successfully for VM: VM1 \\(JobID: 1\\)\n"
                          "Backup size: \\d+\\.\\d\\d MB, Duration: \\S+\n")))
        << r.out;
    EXPECT_EQ(scriptKinds(), (Kinds{"list", "state", "shutdown", "wait", "export", "start"}));
    EXPECT_EQ(sb.host().vmState("VM1"), "Running");

    auto folders = exportFolders();
    ASSERT_EQ(folders.size(), 1u);
    EXPECT_TRUE(std::regex_match(folders[0], std::regex(R"(VM1_\d{8}_\d{6})"))) << folders[0];
    EXPECT_FALSE(fs::is_empty(backups / folders[0]));

    const std::string stamp = lastBackup("1");
    EXPECT_TRUE(std::regex_match(stamp, kStamp)) << stamp;
    // The folder's time stamp and LastBackup name the same day.
    EXPECT_EQ(folders[0].substr(4, 8),
              stamp.substr(0, 4) + stamp.substr(5, 2) + stamp.substr(8, 2));

    const std::string log = readFile(sb.logFile());
    EXPECT_NE(log.find("Original state of VM 'VM1': Running"), std::string::npos);
    EXPECT_NE(log.find("VM started successfully: VM1"), std::string::npos);
}

TEST_F(Backup, OffVMIsShutDownExportedAndLeftOff) {
    setUp({{"VM1", "Running"}, {"VM2", "Off"}});
    RunResult r = sb.run({"-start", "2"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out.rfind("Backup completed successfully for VM: VM2 (JobID: 2)\n", 0), 0u)
        << r.out;
    EXPECT_EQ(scriptKinds(), (Kinds{"list", "state", "shutdown", "wait", "export"}));
    EXPECT_EQ(sb.host().vmState("VM2"), "Off");
    EXPECT_EQ(sb.host().vmState("VM1"), "Running");
    EXPECT_TRUE(std::regex_match(lastBackup("2"), kStamp));
    EXPECT_EQ(lastBackup("1"), "Never");
    EXPECT_NE(readFile(sb.logFile()).find("VM 'VM2' was originally offline. Keeping it offline."),
              std::string::npos);
}

// A relative backup folder in jobs.cfg lies below the program's folder,
// whatever the working folder (the service's is another than a console's).
TEST_F(Backup, RelativeBackupFolderIsBelowTheProgramsFolder) {
    setUp({{"VM1", "Off"}});
    nlohmann::json j = nlohmann::json::parse(readFile(sb.jobsFile()));
    j["config"]["backupFolder"] = "rel-bk";
    writeFile(sb.jobsFile(), j.dump(2));
    TempDir elsewhere;
    RunOptions o = sb.options();
    o.cwd = elsewhere.path();
    RunResult r = runCommand({sb.exe().string(), "-start", "1"}, o);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    backups = sb.dir() / "rel-bk";
    ASSERT_EQ(exportFolders().size(), 1u);
    EXPECT_TRUE(fs::is_empty(elsewhere.path()));
    EXPECT_NE(readFile(sb.logFile())
                  .find("Backup folder rel-bk is relative: backups go to " + backups.string() +
                        ", below the program's folder\n"),
              std::string::npos);
}

TEST_F(Backup, JobThatDoesNotExist) {
    setUp({{"VM1", "Running"}});
    for (const char* id : {"7", "01", " 1"}) {
        RunResult r = sb.run({"-start", id});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, std::string("Backup failed: job not found with JobID: ") + id + "\n");
    }
    EXPECT_EQ(scriptKinds(), (Kinds{"list", "list", "list"}));
    EXPECT_EQ(readFile(sb.jobsFile()), jobsBefore);
    EXPECT_EQ(sb.host().vmState("VM1"), "Running");
}

// Each step failing in turn, for a VM that was running, off and saved: see
// fault_table_blackbox_test.cpp.

// Two VMs share the name: the run stops before the shutdown.
TEST_F(Backup, TwoVMsWithTheSameNameAreNotTouched) {
    setUp({{"VM1", "Running"}});
    json host = sb.host().read();
    host["vms"].push_back({{"name", "vm1"}, {"state", "Off"}});
    sb.host().write(host);
    RunResult r = sb.run({"-start", "1"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Backup failed: more than one VM is named 'VM1'\n");
    EXPECT_EQ(scriptKinds(), (Kinds{"list", "state"}));
    EXPECT_EQ(sb.host().read()["vms"][0]["state"], "Running");
    EXPECT_EQ(sb.host().read()["vms"][1]["state"], "Off");
    EXPECT_TRUE(onlyFailureRecorded(jobsBefore, readFile(sb.jobsFile()), "1"))
        << readFile(sb.jobsFile());
    EXPECT_NE(readFile(sb.logFile()).find("more than one VM is named 'VM1'\n"), std::string::npos);
}

// A VM name full of PowerShell syntax reaches every script as one verbatim
// string, and the simulated host finds the VM by exactly that name.
TEST_F(Backup, VMNameIsInertInEveryScript) {
    const std::string name = "O'Brien \xE2\x80\x98lab\xE2\x80\x99 $(Stop-Computer -Force); echo x";
    setUp({{name, "Running"}});
    RunResult r = sb.run({"-start", "1"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out.rfind("Backup completed successfully for VM: " + name + " (JobID: 1)\n", 0), 0u)
        << r.out;
    EXPECT_EQ(sb.host().vmState(name), "Running");
    EXPECT_TRUE(std::regex_match(lastBackup("1"), kStamp));

    auto scripts = sb.host().scripts();
    ASSERT_EQ(scripts.size(), 6u);
    for (size_t i = 1; i < scripts.size(); ++i)
        EXPECT_NE(scripts[i].find(verbatim(name)), std::string::npos) << scripts[i];
    auto folders = exportFolders();
    ASSERT_EQ(folders.size(), 1u);
    EXPECT_EQ(folders[0].rfind(name + "_", 0), 0u) << folders[0];
}
