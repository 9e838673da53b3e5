// The service's start and stop as an administrator meets them: a start whose
// checks fail is reported as failed (with the exit code and the log file),
// and a stop in the middle of a backup ends the export, starts the VM again
// and records the cancellation.
#include <gtest/gtest.h>

#include <signal.h>

#include <cerrno>
#include <ctime>
#include <regex>
#include <sstream>
#include <string>

#include "harness.h"

using namespace tolm::test;

namespace {

// "HH:MM" of the whole minute that starts between `minSecs` and
// `minSecs + 60` seconds from now, local time.
std::string minuteFromNow(int minSecs) {
    std::time_t t = std::time(nullptr) + minSecs + 60;
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[8];
    std::strftime(buf, sizeof buf, "%H:%M", &tm);
    return buf;
}

nlohmann::json oneJob(const std::string& backupFolder, const std::string& time) {
    return {{"config", {{"backupFolder", backupFolder}}},
            {"jobs",
             {{{"job_id", "1"},
               {"vm_name", "Web01"},
               {"schedule", "daily"},
               {"time", time},
               {"day", ""},
               {"date", ""},
               {"last_backup", "Never"},
               {"enabled", true}}}}};
}

std::string lastBackupOf(const fs::path& jobsFile) {
    auto j = nlohmann::json::parse(readFile(jobsFile), nullptr, false);
    if (j.is_discarded() || !j.contains("jobs")) return "";
    return j["jobs"][0].value("last_backup", "");
}

// The pid of the simulator run that received the export script, or -1.
pid_t exportPid(const SimHost& host) {
    std::stringstream ss(readFile(host.stateDir() / "scripts.log"));
    std::string line;
    while (std::getline(ss, line)) {
        auto j = nlohmann::json::parse(line, nullptr, false);
        if (j.is_discarded() || !j["script"].is_string()) continue;
        if (j["script"].get<std::string>().starts_with("Export-VM")) return j.value("pid", -1);
    }
    return -1;
}

bool alive(pid_t pid) {
    return ::kill(pid, 0) == 0 || errno != ESRCH;
}

class ServiceLifecycle : public ::testing::Test {
  protected:
    void TearDown() override { sb.run({"-s", "uninstall"}); }
    bool logHas(const std::string& text) const {
        return readFile(sb.logFile()).find(text) != std::string::npos;
    }
    Sandbox sb;
};

}  // namespace

// A check that waiting cannot mend (here: a host without Hyper-V's
// PowerShell module) fails the start at once.
TEST_F(ServiceLifecycle, FailedPowerShellCheckFailsTheStart) {
    sb.host().write(
        {{"vms", {{{"name", "Web01"}, {"state", "Running"}}}}, {"hyperv_module", false}});
    ASSERT_EQ(sb.run({"-s", "install"}).status, 0);

    const std::string stopped = "the service stopped during start-up (exit code 4); see " +
                                (sb.dir() / "logs" / "tolm.log").string() + "\n";
    RunResult r = sb.run({"-s", "start"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.ends_with(" Failed to start service: " + stopped)) << r.err;
    EXPECT_TRUE(logHas("Service start-up failed: the PowerShell check failed (exit code 4)"))
        << readFile(sb.logFile());
    EXPECT_FALSE(logHas("=== SERVICE STARTUP COMPLETE ==="));
    EXPECT_EQ(sb.run({"-s", "status"}).out,
              "Service status: 2 (Stopped - Service is installed but not running)\n");

    r = sb.run({"-s", "restart"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.ends_with(" Failed to start service during restart: " + stopped)) << r.err;
}

// At boot Hyper-V's management service may not answer yet: the service is
// reported running while the start-up tries the check again 10 seconds
// later, and then it starts.
TEST_F(ServiceLifecycle, HyperVNotAnsweringAtFirstIsWaitedFor) {
    sb.host().write(
        {{"vms", {{{"name", "Web01"}, {"state", "Running"}}}}, {"vmms_not_ready", {{"runs", 1}}}});
    ASSERT_EQ(sb.run({"-s", "install"}).status, 0);
    RunResult r = sb.run({"-s", "start"});
    ASSERT_EQ(r.status, 0) << r.out << r.err << readFile(sb.logFile());
    EXPECT_EQ(r.out, "Service started successfully.\n");
    EXPECT_TRUE(
        logHas("Hyper-V did not answer the PowerShell check (try 1): powershell exited "
               "with status 1: Get-VM : Hyper-V encountered an error trying to access an "
               "object on computer 'localhost' because the object was not found. The "
               "object might have been deleted. Verify that the Virtual Machine "
               "Management service on the computer is running.; trying again in 10 "
               "seconds (its management service may still be starting)\n"))
        << readFile(sb.logFile());
    EXPECT_TRUE(waitFor([&] { return logHas("=== SERVICE STARTUP COMPLETE ==="); },
                        std::chrono::seconds(60)))
        << readFile(sb.logFile());
    EXPECT_TRUE(logHas("Hyper-V answered on try 2\n")) << readFile(sb.logFile());
    EXPECT_EQ(sb.run({"-s", "stop"}).status, 0);
}

// A service registered without recovery actions (as an installer package
// registers it) gets them when it starts; recovery actions already there are
// kept.
TEST_F(ServiceLifecycle, StartRegistersMissingRecoveryActions) {
    sb.host().write({{"vms", {{{"name", "Web01"}, {"state", "Running"}}}}});
    ASSERT_EQ(sb.run({"-s", "install"}).status, 0);
    const fs::path registration = sb.dir() / "TOLMService.service";
    auto reg = nlohmann::json::parse(readFile(registration));
    const nlohmann::json recovery = reg["recovery"];
    EXPECT_EQ(recovery, nlohmann::json::parse(R"({"restart_delay_seconds": 60, "restarts": 2,
                                                   "reset_period_seconds": 86400})"));
    reg.erase("recovery");
    writeFile(registration, reg.dump(2));

    RunResult r = sb.run({"-s", "start"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(nlohmann::json::parse(readFile(registration))["recovery"], recovery);
    EXPECT_TRUE(
        logHas("Registered the service's recovery actions: the service manager restarts "
               "the service after a failure\n"));
    ASSERT_EQ(sb.run({"-s", "stop"}).status, 0);

    // An administrator's own are not replaced.
    reg["recovery"] = {
        {"restart_delay_seconds", 300}, {"restarts", 5}, {"reset_period_seconds", 0}};
    writeFile(registration, reg.dump(2));
    const std::string own = readFile(registration);
    ASSERT_EQ(sb.run({"-s", "start"}).status, 0);
    EXPECT_EQ(readFile(registration), own);
    ASSERT_EQ(sb.run({"-s", "stop"}).status, 0);
}

TEST_F(ServiceLifecycle, StopDuringABackupEndsTheExportAndStartsTheVMAgain) {
    // A 60 MiB export written at 1 MiB/s: still running when the stop comes.
    sb.host().write({{"vms",
                      {{{"name", "Web01"},
                        {"state", "Running"},
                        {"export_mib", 60},
                        {"export_mib_per_second", 1}}}}});
    const fs::path backup = sb.dir() / "bk";
    // Half a minute at least for the install, the start and the arming on a
    // loaded machine: a job armed after its minute would wait until tomorrow.
    writeFile(sb.jobsFile(), oneJob(backup.string(), minuteFromNow(30)).dump(2));
    ASSERT_EQ(sb.run({"-s", "install"}).status, 0);
    RunResult r = sb.run({"-s", "start"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "Service started successfully.\n");

    ASSERT_TRUE(waitFor([&] { return exportPid(sb.host()) > 0; }, std::chrono::seconds(180)))
        << readFile(sb.logFile());
    pid_t exporter = exportPid(sb.host());
    EXPECT_TRUE(alive(exporter));
    EXPECT_EQ(sb.host().vmState("Web01"), "Off");

    r = sb.run({"-s", "stop"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Service stopped successfully.\n");
    EXPECT_FALSE(alive(exporter));
    EXPECT_EQ(sb.host().vmState("Web01"), "Running");
    EXPECT_EQ(lastBackupOf(sb.jobsFile()), "Never");

    std::string log = readFile(sb.logFile());
    EXPECT_NE(log.find("Backup of VM 'Web01' (JobID: 1) was cancelled by the service stop\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("VM 'Web01' was started again\n"), std::string::npos) << log;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(log, m,
                                  std::regex("The incomplete export was left in: (.*Web01_[0-9]{8}_"
                                             "[0-9]{6})\n")))
        << log;
    EXPECT_TRUE(fs::is_directory(fs::path(m[1].str())));
    EXPECT_EQ(fs::path(m[1].str()).parent_path(), backup);
    EXPECT_LT(log.find("was cancelled by the service stop"), log.find("=== SERVICE STOPPED ==="));
}
