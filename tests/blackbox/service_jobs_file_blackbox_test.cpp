// A hand edit that leaves the jobs file unreadable: every reader names the
// key and its wrong value, the service comes up without jobs and says so,
// `-s status` says so, and the corrected file is loaded without a restart.
#include <gtest/gtest.h>

#include "harness.h"

using namespace tolm::test;

namespace {

std::string jobsWithKeep(const fs::path& backup, const nlohmann::json& keep) {
    nlohmann::json jobs = {{"config", {{"backupFolder", backup.string()}, {"keepBackups", keep}}},
                           {"jobs",
                            {{{"job_id", "1"},
                              {"vm_name", "Web01"},
                              {"schedule", "daily"},
                              {"time", "02:00"},
                              {"day", ""},
                              {"date", ""},
                              {"last_backup", "Never"},
                              {"enabled", true}}}}};
    return jobs.dump(2);
}

}  // namespace

TEST(ServiceJobsFile, AWrongSettingIsNamedAndItsCorrectionIsPickedUp) {
    Sandbox sb;
    sb.host().write({{"vms", {{{"name", "Web01"}, {"state", "Running"}}}}});
    const fs::path backup = sb.dir() / "bk";
    writeFile(sb.jobsFile(), jobsWithKeep(backup, "3"));
    const std::string why =
        ": \"config\": \"keepBackups\" must be a whole number from 0 to 2147483647, not \"3\"";

    RunResult lb = sb.run({"-lb"});
    EXPECT_EQ(lb.status, 0);
    EXPECT_NE(lb.out.find("Failed to parse backup jobs. Please check the jobs.cfg file format.\n"
                          "jobs file "),
              std::string::npos)
        << lb.out;
    EXPECT_NE(lb.out.find("jobs.cfg" + why + "\n"), std::string::npos) << lb.out;

    ASSERT_EQ(sb.run({"-s", "install"}).status, 0);
    RunResult started = sb.run({"-s", "start"});
    ASSERT_EQ(started.status, 0) << started.out << started.err;
    ASSERT_TRUE(waitFor(
        [&] {
            return readFile(sb.logFile()).find("=== SERVICE FULLY OPERATIONAL ===") !=
                   std::string::npos;
        },
        std::chrono::seconds(30)));
    std::string log = readFile(sb.logFile());
    EXPECT_NE(log.find("ERROR: The jobs file cannot be read; no backups run until it is "
                       "corrected. The service keeps watching it and loads it once it reads: "
                       "jobs file "),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("jobs.cfg" + why), std::string::npos) << log;

    RunResult status = sb.run({"-s", "status"});
    EXPECT_EQ(status.status, 0);
    EXPECT_EQ(status.out.rfind("Service status: 1 (", 0), 0u) << status.out;
    EXPECT_NE(status.out.find("\nWarning: the jobs file could not be read, so the service runs "
                              "no backups from it until it is corrected: jobs file "),
              std::string::npos)
        << status.out;
    EXPECT_NE(status.out.find("jobs.cfg" + why + "\n"), std::string::npos) << status.out;

    // Corrected by hand: the service's watch loads it (it looks every 30 s).
    writeFile(sb.jobsFile(), jobsWithKeep(backup, 3));
    EXPECT_TRUE(waitFor(
        [&] {
            return readFile(sb.logFile()).find("  - Total jobs: 0 -> 1 (change: +1)") !=
                   std::string::npos;
        },
        std::chrono::seconds(120)))
        << readFile(sb.logFile());
    status = sb.run({"-s", "status"});
    EXPECT_EQ(status.out.find("Warning"), std::string::npos) << status.out;

    EXPECT_EQ(sb.run({"-s", "stop"}).status, 0);
    EXPECT_EQ(sb.run({"-s", "uninstall"}).status, 0);
}
