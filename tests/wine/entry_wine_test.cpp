// tolm.exe under Wine prints what the Linux build prints, and backs up a VM
// with a non-ASCII name through the simulator's powershell.exe.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

#include "harness.h"

using namespace tolm::test;

namespace {

const char* kJobsFile = R"({
  "config": {
    "backupFolder": "BACKUP"
  },
  "jobs": [
    {
      "job_id": "1",
      "vm_name": "Сервер-Ü",
      "schedule": "daily",
      "time": "03:00",
      "day": "",
      "date": "",
      "last_backup": "Never",
      "enabled": true
    }
  ]
})";

nlohmann::json hostWith(const std::string& state) {
    return {{"vms",
             {{{"name", "Сервер-Ü"}, {"state", state}, {"export_mib", 1}},
              {{"name", "Web01"}, {"state", "Off"}}}}};
}

// Durations differ from run to run.
std::string withoutDurations(const std::string& s) {
    return std::regex_replace(s, std::regex("Duration: [^\\n]*"), "Duration: X");
}

class WineEntry : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!WineSandbox::available()) GTEST_SKIP() << "Windows build or Wine prefix missing";
    }
};

}  // namespace

TEST_F(WineEntry, VersionHelpAndVmListMatchTheLinuxBuild) {
    Sandbox linux;
    WineSandbox win;
    linux.host().write(hostWith("Running"));
    win.host().write(hostWith("Running"));
    for (const auto& args :
         std::vector<std::vector<std::string>>{{"-version"}, {"-help"}, {"-lvm"}}) {
        RunResult l = linux.run(args);
        RunResult w = win.run(args);
        EXPECT_EQ(w.status, l.status) << args[0];
        EXPECT_EQ(unixLines(w.out), unixLines(l.out)) << args[0] << "\n" << w.err;
    }
    // The four path lines of -help name the folder of tolm.exe.
    RunResult w = win.run({"-help"});
    EXPECT_NE(w.err.find("Jobs file: " + win.winPath(win.dir() / "jobs.cfg")), std::string::npos)
        << w.err;
}

TEST_F(WineEntry, BacksUpAVmWithANonAsciiNameLikeLinux) {
    Sandbox linux;
    WineSandbox win;
    linux.host().write(hostWith("Running"));
    win.host().write(hostWith("Running"));
    writeFile(linux.jobsFile(), replaceAll(kJobsFile, "BACKUP", (linux.dir() / "bk").string()));
    writeFile(win.jobsFile(), replaceAll(kJobsFile, "BACKUP",
                                         replaceAll(win.winPath(win.dir() / "bk"), "\\", "\\\\")));

    RunResult l = linux.run({"-start", "1"});
    RunResult w = win.run({"-start", "1"});
    ASSERT_EQ(l.status, 0) << l.out << l.err;
    ASSERT_EQ(w.status, 0) << w.out << w.err;
    EXPECT_EQ(withoutDurations(unixLines(w.out)), withoutDurations(unixLines(l.out)));
    EXPECT_NE(w.out.find("Backup completed successfully for VM: Сервер-Ü (JobID: 1)"),
              std::string::npos)
        << w.out;

    int folders = 0;
    for (const auto& e : fs::directory_iterator(win.dir() / "bk")) {
        std::string name = e.path().filename().string();
        if (std::regex_match(name, std::regex("Сервер-Ü_[0-9]{8}_[0-9]{6}"))) {
            ++folders;
            EXPECT_TRUE(fs::exists(e.path() / "Сервер-Ü" / "Virtual Hard Disks")) << e.path();
        }
    }
    EXPECT_EQ(folders, 1);
    EXPECT_EQ(win.host().vmState("Сервер-Ü"), "Running");
    std::string jobs = readFile(win.jobsFile());
    EXPECT_EQ(jobs.find("\"last_backup\": \"Never\""), std::string::npos) << jobs;
    EXPECT_NE(jobs.find("\"vm_name\": \"Сервер-Ü\""), std::string::npos) << jobs;
}

TEST_F(WineEntry, MissingPowerShellEndsWithStatusOne) {
    WineSandbox win;
    RunResult w = win.run({"-lvm"}, "", /*withSim=*/false);
    EXPECT_EQ(w.status, 1) << w.out << w.err;
    EXPECT_NE(
        w.out.find(
            "PowerShell command validation failed: Get-VM | Select-Object -ExpandProperty Name"),
        std::string::npos)
        << w.out;
    EXPECT_NE(w.out.find(
                  "Please ensure PowerShell is installed and the required commands are available."),
              std::string::npos);
}

// Windows cannot rename a file that is open without delete sharing: the
// running process closes the log, moves it aside and opens a new one.
TEST_F(WineEntry, ARunningProcessRotatesItsLog) {
    WineSandbox win;
    const std::string atLimit(10485760, 'a');
    writeFile(win.logFile(), atLimit);
    RunResult w = win.run({"-start", "7"});
    ASSERT_EQ(w.status, 1) << w.out << w.err;
    const fs::path old = win.logFile().string() + ".old";
    ASSERT_TRUE(fs::exists(old));
    std::string rotated = readFile(old);
    ASSERT_GT(rotated.size(), atLimit.size());
    EXPECT_EQ(rotated.compare(0, atLimit.size(), atLimit), 0);
    std::string tail = rotated.substr(atLimit.size());
    EXPECT_EQ(std::count(tail.begin(), tail.end(), '\n'), 1) << tail;
    std::string log = readFile(win.logFile());
    EXPECT_NE(log.find("Error during backup: job not found with JobID: 7"), std::string::npos)
        << log;
    EXPECT_EQ(log.find('a' + std::string("aaa")), std::string::npos);
}
