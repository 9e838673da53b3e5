// The installed service started after a job's scheduled time passed while it
// was down: the missed run is logged as a warning, and backed up once when
// catching up is switched on in the jobs file.
#include <gtest/gtest.h>

#include <ctime>
#include <regex>

#include "harness.h"

using namespace tolm::test;

namespace {

std::string strftimeLocal(std::time_t t, const char* format) {
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, format, &tm);
    return buf;
}

std::string lastBackupOf(const fs::path& jobsFile, const std::string& id) {
    auto j = nlohmann::json::parse(readFile(jobsFile), nullptr, false);
    if (j.is_discarded() || !j.contains("jobs") || !j["jobs"].is_array()) return "";
    for (const auto& job : j["jobs"])
        if (job.value("job_id", "") == id) return job.value("last_backup", "");
    return "";
}

struct MissedJob {
    std::string lastBackup;  // three days ago
    std::string slot;        // today's (or yesterday's) run, two hours ago
};

// A daily job whose run was two hours ago and whose last backup is three
// days old, with "catchUpMissed" as given (absent when empty).
MissedJob writeMissedJob(Sandbox& sb, const std::string& backup, const char* catchUp) {
    const std::time_t now = std::time(nullptr);
    const std::time_t slot = (now - 2 * 3600) / 60 * 60;
    MissedJob m{strftimeLocal(now - 3 * 86400, "%Y-%m-%d %H:%M:%S"),
                strftimeLocal(slot, "%Y-%m-%d %H:%M:00")};
    nlohmann::json config = {{"backupFolder", backup}};
    if (*catchUp != '\0') config["catchUpMissed"] = std::string(catchUp) == "true";
    nlohmann::json jobs = {{"config", config},
                           {"jobs",
                            {{{"job_id", "1"},
                              {"vm_name", "Web01"},
                              {"schedule", "daily"},
                              {"time", strftimeLocal(slot, "%H:%M")},
                              {"day", ""},
                              {"date", ""},
                              {"last_backup", m.lastBackup},
                              {"enabled", true}}}}};
    writeFile(sb.jobsFile(), jobs.dump(2));
    return m;
}

void stopAndUninstall(Sandbox& sb) {
    RunResult stop = sb.run({"-s", "stop"});
    EXPECT_EQ(stop.status, 0) << stop.out << stop.err;
    RunResult un = sb.run({"-s", "uninstall"});
    EXPECT_EQ(un.status, 0) << un.out << un.err;
}

}  // namespace

TEST(ServiceMissedRuns, MissedRunIsLoggedAndNotRunByDefault) {
    Sandbox sb;
    sb.host().write({{"vms", {{{"name", "Web01"}, {"state", "Running"}, {"export_mib", 1}}}}});
    const MissedJob m = writeMissedJob(sb, (sb.dir() / "bk").string(), "");

    ASSERT_EQ(sb.run({"-s", "install"}).status, 0);
    RunResult started = sb.run({"-s", "start"});
    ASSERT_EQ(started.status, 0) << started.out << started.err;
    ASSERT_TRUE(waitFor(
        [&] {
            return readFile(sb.logFile()).find("=== SERVICE FULLY OPERATIONAL ===") !=
                   std::string::npos;
        },
        std::chrono::seconds(30)));
    stopAndUninstall(sb);

    const std::string log = readFile(sb.logFile());
    EXPECT_NE(log.find("WARNING: Backup of VM 'Web01' (JobID: 1) missed its run at " + m.slot +
                       "; last backup " + m.lastBackup + "\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("Missed runs are not caught up (\"catchUpMissed\" is off)"),
              std::string::npos);
    EXPECT_EQ(log.find("Catch-up run for job"), std::string::npos);
    EXPECT_EQ(lastBackupOf(sb.jobsFile(), "1"), m.lastBackup);
    EXPECT_EQ(sb.host().vmState("Web01"), "Running");
}

TEST(ServiceMissedRuns, CatchUpOnBacksTheMissedRunUpOnce) {
    Sandbox sb;
    sb.host().write({{"vms", {{{"name", "Web01"}, {"state", "Running"}, {"export_mib", 1}}}}});
    const fs::path backup = sb.dir() / "bk";
    const MissedJob m = writeMissedJob(sb, backup.string(), "");
    RunResult set = sb.run({"-catchup", "on"});
    EXPECT_EQ(set.status, 0) << set.err;
    EXPECT_EQ(set.out,
              "Catching up missed runs is on: when the service starts, it runs each backup it "
              "missed once, one at a time.\nThe setting takes effect the next time the service "
              "starts.\n");
    EXPECT_EQ(nlohmann::json::parse(readFile(sb.jobsFile()))["config"]["catchUpMissed"], true);

    ASSERT_EQ(sb.run({"-s", "install"}).status, 0);
    RunResult started = sb.run({"-s", "start"});
    ASSERT_EQ(started.status, 0) << started.out << started.err;
    // The first catch-up run begins a minute after the start; then the 10 s
    // export tick and the 5 s pause after the VM's start.
    const bool stamped = waitFor([&] { return lastBackupOf(sb.jobsFile(), "1") != m.lastBackup; },
                                 std::chrono::seconds(180));
    const std::string log = readFile(sb.logFile());
    EXPECT_TRUE(stamped) << log;
    EXPECT_NE(log.find("Catch-up run for job 1 (VM: Web01): the run at " + m.slot + " was missed"),
              std::string::npos)
        << log;
    EXPECT_TRUE(waitFor(
        [&] {
            return readFile(sb.logFile()).find("Catch-up runs finished: 1 of 1 started") !=
                   std::string::npos;
        },
        std::chrono::seconds(30)));
    EXPECT_TRUE(
        waitFor([&] { return sb.host().vmState("Web01") == "Running"; }, std::chrono::seconds(20)));
    stopAndUninstall(sb);

    int exports = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(backup, ec))
        exports +=
            std::regex_match(e.path().filename().string(), std::regex("Web01_[0-9]{8}_[0-9]{6}"))
                ? 1
                : 0;
    EXPECT_EQ(exports, 1);
}
