// The installed service backs jobs up on schedule: a job due in the coming
// minutes is backed up by the service process, and a job added with the
// console while the service runs is picked up by the jobs-file monitor and
// backed up too.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <ctime>
#include <regex>

#include "harness.h"

using namespace tolm::test;

namespace {

// The first whole minute that starts at or after `t`.
std::time_t minuteStartingFrom(std::time_t t) {
    return (t + 59) / 60 * 60;
}

// "HH:MM" of `t`, local time.
std::string hhmm(std::time_t t) {
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[8];
    std::strftime(buf, sizeof buf, "%H:%M", &tm);
    return buf;
}

std::string lastBackupOf(const fs::path& jobsFile, const std::string& id) {
    auto j = nlohmann::json::parse(readFile(jobsFile), nullptr, false);
    if (j.is_discarded() || !j.contains("jobs") || !j["jobs"].is_array()) return "";
    for (const auto& job : j["jobs"])
        if (job.value("job_id", "") == id) return job.value("last_backup", "");
    return "";
}

int exportFolders(const fs::path& root, const std::string& vm) {
    int n = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(root, ec))
        if (std::regex_match(e.path().filename().string(), std::regex(vm + "_[0-9]{8}_[0-9]{6}")))
            ++n;
    return n;
}

}  // namespace

TEST(ServiceSchedule, ServiceBacksUpDueJobsAndPicksUpNewOnes) {
    Sandbox sb;
    sb.host().write({{"vms",
                      {{{"name", "Web01"}, {"state", "Running"}, {"export_mib", 1}},
                       {{"name", "Web02"}, {"state", "Off"}, {"export_mib", 1}}}}});
    std::string backup = (sb.dir() / "bk").string();
    // Due 15..75 s from now: the service is up and has armed it well before.
    const std::time_t due1 = minuteStartingFrom(std::time(nullptr) + 15);
    nlohmann::json jobs = {{"config", {{"backupFolder", backup}}},
                           {"jobs",
                            {{{"job_id", "1"},
                              {"vm_name", "Web01"},
                              {"schedule", "daily"},
                              {"time", hhmm(due1)},
                              {"day", ""},
                              {"date", ""},
                              {"last_backup", "Never"},
                              {"enabled", true}}}}};
    writeFile(sb.jobsFile(), jobs.dump(2));

    ASSERT_EQ(sb.run({"-s", "install"}).status, 0);
    RunResult started = sb.run({"-s", "start"});
    ASSERT_EQ(started.status, 0) << started.out << started.err;
    EXPECT_EQ(started.out, "Service started successfully.\n");

    // Added through the console as soon as the service runs, due the minute
    // after job 1 (and at least 45 s after the change, so the 30-second
    // monitor has reloaded the file before it is due): the two waits overlap.
    const std::time_t due2 = minuteStartingFrom(std::max(due1 + 60, std::time(nullptr) + 45));
    RunResult add = sb.run({"-add", "Web02"}, "y\n1\n" + hhmm(due2) + "\n");
    ASSERT_EQ(add.status, 0) << add.out << add.err;
    EXPECT_NE(add.out.find("VM added to backup list with JobID: 2"), std::string::npos) << add.out;
    EXPECT_NE(
        add.out.find(
            "New backup job added. Service is running - changes will be applied automatically."),
        std::string::npos)
        << add.out;

    // Job 1: due within 75 s, then 10 s export tick and 5 s pause after the
    // start.
    bool stamped = waitFor([&] { return lastBackupOf(sb.jobsFile(), "1") != "Never"; },
                           std::chrono::seconds(150));
    EXPECT_TRUE(stamped) << readFile(sb.logFile());
    EXPECT_EQ(exportFolders(backup, "Web01"), 1);
    EXPECT_TRUE(
        waitFor([&] { return sb.host().vmState("Web01") == "Running"; }, std::chrono::seconds(20)));

    stamped = waitFor([&] { return lastBackupOf(sb.jobsFile(), "2") != "Never"; },
                      std::chrono::seconds(180));
    EXPECT_TRUE(stamped) << readFile(sb.logFile());
    EXPECT_EQ(exportFolders(backup, "Web02"), 1);
    EXPECT_EQ(exportFolders(backup, "Web01"), 1);
    EXPECT_EQ(sb.host().vmState("Web02"), "Off");
    std::string log = readFile(sb.logFile());
    EXPECT_NE(log.find("=== JOBS.CFG FILE CHANGE DETECTED ==="), std::string::npos);
    EXPECT_NE(log.find("==== TIMER FIRED ==== Timer triggered for job 2 (VM: Web02)"),
              std::string::npos);
    // Job 1 was armed again after it fired: by its own re-arm after the run,
    // or by the monitor's timer set-up when that came while job 1 ran (the
    // re-arm then keeps that timer).
    const size_t fired1 = log.find("==== TIMER FIRED ==== Timer triggered for job 1 (VM: Web01)");
    ASSERT_NE(fired1, std::string::npos) << log;
    EXPECT_NE(log.find("Timer created successfully for job 1 (VM: Web01)", fired1),
              std::string::npos)
        << log;
    const size_t rearm = log.find("Recreating timer for next scheduled backup of job 1", fired1);
    ASSERT_NE(rearm, std::string::npos) << log;
    EXPECT_TRUE(log.find("Next timer created successfully for job 1", rearm) != std::string::npos ||
                log.find("Job 1 already has a timer from a timer setup made during the backup - "
                         "keeping it",
                         rearm) != std::string::npos)
        << log;

    RunResult stop = sb.run({"-s", "stop"});
    EXPECT_EQ(stop.status, 0) << stop.out << stop.err;
    EXPECT_EQ(stop.out, "Service stopped successfully.\n");
    EXPECT_NE(readFile(sb.logFile()).find("=== SERVICE STOPPED ==="), std::string::npos);
    RunResult un = sb.run({"-s", "uninstall"});
    EXPECT_EQ(un.status, 0) << un.out << un.err;
    EXPECT_EQ(un.out, "Service uninstalled successfully.\n");
}
