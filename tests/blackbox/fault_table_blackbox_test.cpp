// `tolm -start` with each step of a backup failing in turn, for a VM that was
// Running, Off and Saved: what the console shows, the log line, the VM's end
// state, LastBackup, the export folder and the exit status.
//
// Every combination is a test of its own, so that ctest runs them side by
// side: the runs that reach the export wait the product's 10 s export tick,
// and a VM started again waits its 5 s pause.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "harness.h"

using namespace tolm::test;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// How a step is made to fail.
enum class Step { State, Shutdown, Wait, Export, Folder, Start, Save };

struct Fault {
    Step step;
    const char* name;
};

const Fault kFaults[] = {
    {Step::State, "state"},   {Step::Shutdown, "shutdown"}, {Step::Wait, "wait"},
    {Step::Export, "export"}, {Step::Folder, "folder"},     {Step::Start, "start"},
    {Step::Save, "save"},
};
const char* const kStates[] = {"Running", "Off", "Saved"};

// What a run should come to.
struct Expected {
    std::string out;      // console text; a trailing "*" allows any text after it, and
                          // "{stamp}" stands for a folder's time stamp
    std::string logLine;  // a line the log must hold (prefix of a line)
    std::string vmAfter;  // the VM's state afterwards
    bool stamped;         // LastBackup set
    int folders;          // export folders below the backup folder
    bool folderFilled;    // the export folder holds the export
    int status;
    std::vector<std::string> scripts;  // kinds of the scripts run, the probe included
};

Expected expectedFor(Step step, const std::string& state, const std::string& folderPath,
                     const std::string& jobsFile) {
    const bool running = state == "Running";
    // A saved VM is exported as it is: no Stop-VM, no wait, no start.
    const bool asItIs = state == "Saved";
    // A VM the run shut down: started again when it was running, else off.
    const std::string shutDown = running ? "Running" : asItIs ? "Saved" : "Off";
    const std::vector<std::string> upToWait =
        asItIs ? std::vector<std::string>{"list", "state"}
               : std::vector<std::string>{"list", "state", "shutdown", "wait"};
    auto plus = [](std::vector<std::string> v, std::vector<std::string> more) {
        v.insert(v.end(), more.begin(), more.end());
        return v;
    };
    const std::vector<std::string> again =
        running ? std::vector<std::string>{"start"} : std::vector<std::string>{};
    switch (step) {
        case Step::State:
            return {"Backup failed: failed to get VM state: VM1\n",
                    "Failed to get VM state: VM1 - ",
                    state,
                    false,
                    0,
                    false,
                    1,
                    {"list", "state"}};
        case Step::Shutdown:
            if (asItIs) break;  // no shutdown is sent: success
            return {"Backup failed: failed to shut down VM: VM1\n",
                    "Failed to shut down VM: VM1 - ", state, false, 0, false, 1,
                    // A running VM is asked for its state after the failure:
                    // still Running, so it is not started.
                    running ? std::vector<std::string>{"list", "state", "shutdown", "state"}
                            : std::vector<std::string>{"list", "state", "shutdown"}};
        case Step::Wait:
            if (asItIs) break;
            return {"Backup failed: error while waiting for VM to be offline: VM1\n",
                    "Error while waiting for VM to be offline: VM1 - ",
                    shutDown,
                    false,
                    0,
                    false,
                    1,
                    plus(upToWait, again)};
        case Step::Export:
            return {"Backup failed: failed to copy files for VM: VM1: failed to export VM: VM1\n",
                    "Error copying files for VM: VM1 - failed to export VM: VM1",
                    shutDown,
                    false,
                    1,
                    false,
                    1,
                    plus(upToWait, plus({"export"}, again))};
        case Step::Folder:
            return {
                "Backup failed: failed to copy files for VM: VM1: failed to create backup "
                "directory: " +
                    folderPath + "/VM1_{stamp}\n",
                "Error copying files for VM: VM1 - failed to create backup directory: ",
                shutDown,
                false,
                0,
                false,
                1,
                plus(upToWait, again)};
        case Step::Start:
            if (!running) break;  // a VM that was not running is not started: success
            return {"Backup failed: failed to start VM: VM1\n",
                    "Failed to start VM: VM1 - error starting VM: VM1",
                    "Off",
                    false,
                    1,
                    true,
                    1,
                    plus(upToWait, {"export", "start"})};
        case Step::Save:
            return {"Backup failed: failed to save jobs after backup for VM: VM1: open " +
                        jobsFile + ".lock: Is a directory\n",
                    "Error saving jobs after backup for VM: VM1 - ",
                    shutDown,
                    false,
                    1,
                    true,
                    1,
                    plus(upToWait, plus({"export"}, again))};
    }
    return {"Backup completed successfully for VM: VM1 (JobID: 1)\n*",
            asItIs ? "VM 'VM1' was Saved before the backup and was neither stopped nor started"
                   : "VM 'VM1' was originally offline. Keeping it offline.",
            shutDown,
            true,
            1,
            true,
            0,
            plus(upToWait, {"export"})};
}

// `pattern` as a regular expression: its text literally, "{stamp}" as a
// folder's time stamp.
std::regex stampPattern(const std::string& pattern) {
    static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
    const size_t at = pattern.find("{stamp}");
    auto literal = [](const std::string& t) { return std::regex_replace(t, special, R"(\$&)"); };
    if (at == std::string::npos) return std::regex(literal(pattern));
    return std::regex(literal(pattern.substr(0, at)) + "[0-9]{8}_[0-9]{6}" +
                      literal(pattern.substr(at + 7)));
}

std::string kindOf(const std::string& script) {
    if (script == "Get-VM | Select-Object -ExpandProperty Name") return "list";
    if (script.starts_with("Export-VM")) return "export";
    if (script.starts_with("Start-VM")) return "start";
    if (script.starts_with("Stop-VM")) return "shutdown";
    if (script.starts_with("$deadline")) return "wait";
    if (script.starts_with("(Get-VM")) return "state";
    return "other: " + script;
}

class FaultTable : public ::testing::TestWithParam<std::tuple<Fault, const char*>> {};

TEST_P(FaultTable, StepFails) {
    const auto [fault, stateText] = GetParam();
    const std::string state = stateText;
    Sandbox sb;
    fs::path backups = sb.dir() / "backups";
    // Folder creation fails when a file stands where the backup folder's
    // parent should be.
    if (fault.step == Step::Folder) {
        writeFile(sb.dir() / "blocked", "a file in the way");
        backups = sb.dir() / "blocked" / "backups";
    }
    json failures = json::array();
    for (const char* command : {"state", "shutdown", "wait", "export", "start"}) {
        if (fault.name == std::string(command))
            failures.push_back({{"command", command}, {"vm", "VM1"}, {"message", "injected"}});
    }
    sb.host().write({{"vms", {{{"name", "VM1"}, {"state", state}, {"export_mib", 1}}}},
                     {"failures", failures}});
    writeFile(sb.jobsFile(), json{{"config", {{"backupFolder", backups.string()}}},
                                  {"jobs",
                                   {{{"job_id", "1"},
                                     {"vm_name", "VM1"},
                                     {"schedule", "daily"},
                                     {"time", "02:00"},
                                     {"day", ""},
                                     {"date", ""},
                                     {"last_backup", "Never"},
                                     {"enabled", true}}}}}
                                 .dump(2));
    // The save cannot take its lock when a folder holds the lock file's place.
    if (fault.step == Step::Save) fs::create_directories(sb.dir() / "jobs.cfg.lock");

    RunResult r = sb.run({"-start", "1"});
    const Expected want = expectedFor(fault.step, state, backups.string(), sb.jobsFile().string());

    EXPECT_EQ(r.status, want.status) << r.out << r.err;
    if (want.out.ends_with("*")) {
        const std::string head = want.out.substr(0, want.out.size() - 1);
        EXPECT_EQ(r.out.substr(0, head.size()), head) << r.out;
    } else if (want.out.find("{stamp}") != std::string::npos) {
        EXPECT_TRUE(std::regex_match(r.out, stampPattern(want.out))) << r.out;
    } else {
        EXPECT_EQ(r.out, want.out);
    }
    const std::string log = readFile(sb.logFile());
    EXPECT_NE(log.find(want.logLine), std::string::npos) << log;
    if (want.status != 0) {
        // The console's failure, as the log's own line.
        const std::string prefix = "Backup failed: ";
        ASSERT_TRUE(want.out.starts_with(prefix)) << want.out;
        const std::string line = "Error during backup: " + want.out.substr(prefix.size());
        EXPECT_TRUE(std::regex_search(log, stampPattern(line))) << line << "\n" << log;
    }
    // A VM that was running and was shut down is started again, after the
    // failing step's own line.
    const bool again =
        state == "Running" &&
        (fault.step == Step::Wait || fault.step == Step::Export || fault.step == Step::Folder);
    const size_t againAt = log.find("VM 'VM1' was started again after the failed backup\n");
    EXPECT_EQ(againAt != std::string::npos, again) << log;
    if (again) {
        EXPECT_LT(log.find(want.logLine), againAt);
    }

    EXPECT_EQ(sb.host().vmState("VM1"), want.vmAfter);
    std::vector<std::string> kinds;
    for (const auto& s : sb.host().scripts()) kinds.push_back(kindOf(s));
    EXPECT_EQ(kinds, want.scripts);

    const std::string lastBackup =
        json::parse(readFile(sb.jobsFile()))["jobs"][0]["last_backup"].get<std::string>();
    if (want.stamped) {
        EXPECT_TRUE(
            std::regex_match(lastBackup, std::regex(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})")))
            << lastBackup;
    } else {
        EXPECT_EQ(lastBackup, "Never");
    }

    std::vector<fs::path> folders;
    std::error_code ec;
    for (fs::directory_iterator it(backups, ec), end; !ec && it != end; it.increment(ec))
        folders.push_back(it->path());
    ASSERT_EQ(static_cast<int>(folders.size()), want.folders);
    if (want.folders == 1) {
        EXPECT_TRUE(
            std::regex_match(folders[0].filename().string(), std::regex(R"(VM1_\d{8}_\d{6})")))
            << folders[0];
        EXPECT_EQ(fs::exists(folders[0] / "VM1" / "Virtual Hard Disks" / "VM1.vhdx"),
                  want.folderFilled);
    }
}

std::string caseName(const ::testing::TestParamInfo<FaultTable::ParamType>& info) {
    return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param);
}

INSTANTIATE_TEST_SUITE_P(Steps, FaultTable,
                         ::testing::Combine(::testing::ValuesIn(kFaults),
                                            ::testing::ValuesIn(kStates)),
                         caseName);

}  // namespace
