// The VM-state cases shared by the black-box tests on Linux and under Wine:
// one job for VM1 in a given state and mode, what `tolm -start 1` must do
// with it, and the check of a finished run.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <ostream>
#include <string>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

namespace tolm::test {

// The export folders below `backups` that hold VM1's disk.
inline int exportsWithDisk(const std::filesystem::path& backups) {
    namespace fs = std::filesystem;
    int n = 0;
    std::error_code ec;
    for (fs::directory_iterator it(backups, ec), end; !ec && it != end; it.increment(ec))
        if (fs::exists(it->path() / "VM1" / "Virtual Hard Disks" / "VM1.vhdx")) ++n;
    return n;
}

struct VMStateCase {
    const char* name;
    const char* mode;   // backup_mode; "" leaves it out (offline)
    const char* state;  // VM1's state in host.json
    nlohmann::json failures;
    int status;
    const char* outStart;  // what the console output starts with
    const char* vmAfter;
    bool stopSent;
    bool startSent;
    bool exported;  // an export folder holding VM1's disk
};

inline std::vector<VMStateCase> vmStateCases() {
    const char* done = "Backup completed successfully for VM: VM1 (JobID: 1)\n";
    return {
        // Saved and paused VMs keep their memory: exported as they are.
        {"SavedOffline", "", "Saved", nlohmann::json::array(), 0, done, "Saved", false, false,
         true},
        {"PausedOffline", "", "Paused", nlohmann::json::array(), 0, done, "Paused", false, false,
         true},
        {"SavedSavedMode", "saved", "Saved", nlohmann::json::array(), 0, done, "Saved", false,
         false, true},
        {"PausedSavedMode", "saved", "Paused", nlohmann::json::array(), 0, done, "Paused", false,
         false, true},
        // RunningCritical is running: shut down, exported, started again;
        // the wait sees OffCritical as off.
        {"RunningCritical", "", "RunningCritical", nlohmann::json::array(), 0, done,
         "RunningCritical", true, true, true},
        // OffCritical is off: the shutdown is answered with Hyper-V's
        // warning and the VM stays off.
        {"OffCritical", "", "OffCritical", nlohmann::json::array(), 0, done, "OffCritical", true,
         false, true},
        // A Stop-VM that fails after turning the VM off: started again, and
        // the backup failed.
        {"StopFailsAndTurnsOff", "", "Running",
         nlohmann::json::array({{{"command", "shutdown"},
                                 {"vm", "VM1"},
                                 {"turns_off", true},
                                 {"message", "'VM1' failed to shut down the guest."}}}),
         1, "Backup failed: failed to shut down VM: VM1\n", "Running", true, true, false},
        // A word Hyper-V does not print is refused before any change.
        {"UnknownState", "", "Running",
         nlohmann::json::array(
             {{{"command", "state"}, {"exit", 0}, {"output", "Frozen\r\n"}, {"times", 1}}}),
         1,
         "Backup failed: unknown state 'Frozen' of VM 'VM1': the backup was not started and the "
         "VM was not touched\n",
         "Running", false, false, false},
    };
}

// Test names and failure messages show the case's name.
inline void PrintTo(const VMStateCase& c, std::ostream* os) {
    *os << c.name;
}

// The jobs file of the case: job 1 for VM1, backups into `backupFolder`.
inline nlohmann::json vmStateJobs(const VMStateCase& c, const std::string& backupFolder) {
    nlohmann::json job = {{"job_id", "1"},          {"vm_name", "VM1"}, {"schedule", "daily"},
                          {"time", "02:00"},        {"day", ""},        {"date", ""},
                          {"last_backup", "Never"}, {"enabled", true}};
    if (*c.mode != '\0') job["backup_mode"] = c.mode;
    return {{"config", {{"backupFolder", backupFolder}}}, {"jobs", nlohmann::json::array({job})}};
}

inline nlohmann::json vmStateHost(const VMStateCase& c) {
    return {
        {"sleep_scale", 0},
        {"vms", nlohmann::json::array({{{"name", "VM1"}, {"state", c.state}, {"export_mib", 1}}})},
        {"failures", c.failures}};
}

// What a finished run shows: `out` with Unix line ends, the VM's state, the
// scripts the host received, how many export folders hold VM1's disk, and
// the job's last_backup.
inline void checkVMStateRun(const VMStateCase& c, int status, const std::string& out,
                            const std::string& vmAfter, const std::vector<std::string>& scripts,
                            int exportsWithDisk, const std::string& lastBackup) {
    EXPECT_EQ(status, c.status) << out;
    EXPECT_EQ(out.substr(0, std::string(c.outStart).size()), c.outStart) << out;
    EXPECT_EQ(vmAfter, c.vmAfter);
    bool stop = false, start = false;
    for (const auto& s : scripts) {
        stop = stop || s.starts_with("Stop-VM");
        start = start || s.starts_with("Start-VM");
    }
    EXPECT_EQ(stop, c.stopSent);
    EXPECT_EQ(start, c.startSent);
    EXPECT_EQ(exportsWithDisk, c.exported ? 1 : 0);
    EXPECT_EQ(lastBackup == "Never", c.status != 0) << lastBackup;
}

}  // namespace tolm::test
