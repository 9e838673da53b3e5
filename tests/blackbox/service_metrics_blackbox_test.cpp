// The installed service and monitoring: at its start it writes the metrics
// file that the jobs file names and reports a job whose backup is too old
// once (log and event), never a disabled one.
#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "harness.h"
#include "metrics_cases.h"

using namespace tolm::test;

namespace {

std::string stampDaysAgo(int days) {
    const std::time_t t = std::time(nullptr) - days * 86400;
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return buf;
}

}  // namespace

TEST(ServiceMetrics, StartWritesTheFileAndReportsABackupTooOld) {
    Sandbox sb;
    sb.host().write({{"vms", {{{"name", "Web01"}, {"state", "Running"}, {"export_mib", 1}}}}});
    const fs::path metrics = sb.dir() / "tolm.prom";
    const std::string old = stampDaysAgo(3);
    auto job = [&](const char* id, const char* vm, bool enabled) {
        return nlohmann::json{{"job_id", id},       {"vm_name", vm},     {"schedule", "daily"},
                              {"time", "02:00"},    {"day", ""},         {"date", ""},
                              {"last_backup", old}, {"enabled", enabled}};
    };
    writeFile(sb.jobsFile(),
              nlohmann::json{
                  {"config",
                   {{"backupFolder", (sb.dir() / "bk").string()}, {"metricsFile", "tolm.prom"}}},
                  {"jobs", {job("1", "Web01", true), job("2", "Db01", false)}}}
                  .dump(2));
    ASSERT_EQ(sb.run({"-s", "install"}).status, 0);
    RunResult started = sb.run({"-s", "start"});
    ASSERT_EQ(started.status, 0) << started.out << started.err;
    const bool written = waitFor([&] { return fs::exists(metrics); }, std::chrono::seconds(30));
    const std::string tooOld = "WARNING: Backup of VM 'Web01' (JobID: 1) is too old: last backup " +
                               old + "; a daily job allows 1 day plus 12 hours\n";
    const bool reported =
        waitFor([&] { return readFile(sb.logFile()).find(tooOld) != std::string::npos; },
                std::chrono::seconds(30));
    EXPECT_EQ(sb.run({"-s", "stop"}).status, 0);
    EXPECT_EQ(sb.run({"-s", "uninstall"}).status, 0);

    const std::string log = readFile(sb.logFile());
    ASSERT_TRUE(written) << log;
    EXPECT_TRUE(reported) << log;
    EXPECT_EQ(log.find("(JobID: 2) is too old"), std::string::npos) << log;
    const std::string text = readFile(metrics);
    expectTextFileForm(text);
    EXPECT_EQ(sampleOf(text, "tolm_job_stale", R"(job_id="1",vm="Web01")"), "1") << text;
    EXPECT_EQ(sampleOf(text, "tolm_job_stale", R"(job_id="2",vm="Db01")"), "0") << text;
    EXPECT_EQ(sampleOf(text, "tolm_job_last_success_timestamp_seconds", R"(job_id="1",vm="Web01")"),
              unixSecondsOf(old));
    expectPromtoolAccepts(metrics);
}
