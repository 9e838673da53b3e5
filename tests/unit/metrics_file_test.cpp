#include "schedule/metrics_file.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "backup/retention.h"
#include "platform/file.h"
#include "schedule_fakes.h"

namespace tolm {
namespace {

using namespace std::chrono_literals;
using testing::localTime;

std::string readAll(const std::string& path) {
    std::ifstream in(u8path(path), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

class MetricsFile : public ::testing::Test {
  protected:
    testing::ZoneGuard tz{"UTC"};
    testing::LogCapture log;
    testing::TempDir dir{"metrics-file"};
};

// Label values: a VM name is outside input. Backslash, double quote and line
// feed are escaped as the format says; a carriage return and bytes that are
// not UTF-8 become U+FFFD; everything else (other UTF-8, braces, commas,
// '=') stands as it is between the quotes.
TEST_F(MetricsFile, LabelValuesAreEscaped) {
    const std::pair<std::string, std::string> cases[] = {
        {"VM1", "VM1"},
        {"", ""},
        {R"(C:\VMs\web)", R"(C:\\VMs\\web)"},
        {R"(say "hi")", R"(say \"hi\")"},
        {"two\nlines", R"(two\nlines)"},
        {"cr\r\nlf", "cr\xEF\xBF\xBD\\nlf"},
        {"\\n", R"(\\n)"},
        {R"(a"},evil{x=")", R"(a\"},evil{x=\")"},
        {"B\xC3\xBCro-Server", "B\xC3\xBCro-Server"},
        {"bad\xFF\xC3", "bad\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"tab\there # no comment", "tab\there # no comment"},
    };
    for (const auto& [value, written] : cases)
        EXPECT_EQ(metricsLabelValue(value), written) << value;
}

Job job(std::string id, std::string vm, std::string lastBackup, bool enabled = true) {
    Job j = testing::makeJob(std::move(id), "daily", "02:00", "", "", enabled);
    j.VMName = std::move(vm);
    j.LastBackup = std::move(lastBackup);
    return j;
}

// The whole text: every family with HELP and TYPE, a sample per job where
// the figure is known, times as Unix seconds.
TEST_F(MetricsFile, TextHoldsEachJobsFigures) {
    Job ok = job("1", "web", "2025-08-10 02:30:00");
    ok.LastFailure = "2025-08-09 02:10:00";
    Job failed = job("2", "db \"main\"", "2025-08-08 02:30:00");
    failed.LastFailure = "2025-08-10 02:05:00";
    Job never = job("3", "new", "Never", false);
    MetricsInput in;
    in.version = "1.2.3";
    in.now = localTime(2025, 8, 10, 12, 0);
    in.started = localTime(2025, 8, 10, 0, 0);
    in.graceHours = 12;
    in.lastBackup = [](const Job& j) -> std::optional<BackupFigures> {
        if (j.JobID == "1") return BackupFigures{1048576, 95};
        return std::nullopt;
    };
    const std::string text = metricsText({ok, failed, never}, in);
    const std::string l1 = R"({job_id="1",vm="web"})";
    const std::string l2 = R"({job_id="2",vm="db \"main\""})";
    const std::string l3 = R"({job_id="3",vm="new"})";
    // 2025-08-10 02:30:00 UTC and the others.
    const std::string want =
        "# HELP tolm_info Version of the Tolmarin backup agent that wrote this file.\n"
        "# TYPE tolm_info gauge\n"
        "tolm_info{version=\"1.2.3\"} 1\n"
        "# HELP tolm_job_enabled Whether the backup job is enabled (1) or not (0).\n"
        "# TYPE tolm_job_enabled gauge\n"
        "tolm_job_enabled" +
        l1 + " 1\ntolm_job_enabled" + l2 + " 1\ntolm_job_enabled" + l3 +
        " 0\n"
        "# HELP tolm_job_last_success_timestamp_seconds Time of the job's last successful backup, "
        "in Unix seconds.\n"
        "# TYPE tolm_job_last_success_timestamp_seconds gauge\n"
        "tolm_job_last_success_timestamp_seconds" +
        l1 +
        " 1754793000\n"
        "tolm_job_last_success_timestamp_seconds" +
        l2 +
        " 1754620200\n"
        "# HELP tolm_job_last_run_timestamp_seconds Time of the job's last run, successful or "
        "failed, in Unix seconds.\n"
        "# TYPE tolm_job_last_run_timestamp_seconds gauge\n"
        "tolm_job_last_run_timestamp_seconds" +
        l1 +
        " 1754793000\n"
        "tolm_job_last_run_timestamp_seconds" +
        l2 +
        " 1754791500\n"
        "# HELP tolm_job_last_run_success Whether the job's last run succeeded (1) or failed (0).\n"
        "# TYPE tolm_job_last_run_success gauge\n"
        "tolm_job_last_run_success" +
        l1 +
        " 1\n"
        "tolm_job_last_run_success" +
        l2 +
        " 0\n"
        "# HELP tolm_job_last_success_duration_seconds Duration of the job's newest complete "
        "backup, in seconds.\n"
        "# TYPE tolm_job_last_success_duration_seconds gauge\n"
        "tolm_job_last_success_duration_seconds" +
        l1 +
        " 95\n"
        "# HELP tolm_job_last_success_size_bytes Size of the job's newest complete backup, in "
        "bytes.\n"
        "# TYPE tolm_job_last_success_size_bytes gauge\n"
        "tolm_job_last_success_size_bytes" +
        l1 +
        " 1048576\n"
        "# HELP tolm_job_next_run_timestamp_seconds Time of the job's next scheduled run, in Unix "
        "seconds.\n"
        "# TYPE tolm_job_next_run_timestamp_seconds gauge\n"
        "tolm_job_next_run_timestamp_seconds" +
        l1 +
        " 1754877600\n"
        "tolm_job_next_run_timestamp_seconds" +
        l2 +
        " 1754877600\n"
        "# HELP tolm_job_stale Whether the job's last successful backup is older than its schedule "
        "allows (1) or not (0).\n"
        "# TYPE tolm_job_stale gauge\n"
        "tolm_job_stale" +
        l1 + " 0\ntolm_job_stale" + l2 + " 1\ntolm_job_stale" + l3 + " 0\n";
    EXPECT_EQ(text, want);
}

// The writer: nothing without "metricsFile"; with it, the file replaced
// whole, with the newest complete backup's size and duration from its
// manifest; a file that cannot be written is logged and returned.
TEST_F(MetricsFile, WriterWritesTheFileTheConfigNames) {
    const std::string root = dir.file("backup");
    testing::writeFile(dir.file("jobs.cfg"), R"({"config": {"backupFolder": ")" + root +
                                                 R"(", "metricsFile": "m/tolm.prom"},
 "jobs": [{"job_id": "1", "vm_name": "web", "schedule": "daily", "time": "02:00",
           "last_backup": "2025-08-10 02:30:00", "enabled": true}]})");
    JobStore store;
    store.setPaths(dir.file("jobs.cfg"), root);
    ASSERT_TRUE(store.loadJobs());
    const std::string folder = root + "/web_20250810_020000";
    std::filesystem::create_directories(u8path(folder + "/web"));
    testing::writeFile(folder + "/web/disk.vhdx", std::string(4096, 'x'));
    ASSERT_TRUE(markExportStarted(folder, "web", "1", localTime(2025, 8, 10, 2, 0)));
    ASSERT_TRUE(markExportComplete(folder, "web", "1", localTime(2025, 8, 10, 2, 25), 4096));

    MetricsWriter writer("9.9.9");
    const SystemTime now = localTime(2025, 8, 10, 12, 0);
    // A relative path counts from the jobs file's folder, whose folder "m"
    // does not exist yet: logged and returned, nothing else.
    EXPECT_FALSE(writer.write(store, now, now));
    EXPECT_TRUE(
        log.hasPrefix("ERROR: Could not write the metrics file " + dir.file("m/tolm.prom")));
    std::filesystem::create_directories(u8path(dir.file("m")));
    ASSERT_TRUE(writer.write(store, now, now));
    const std::string text = readAll(dir.file("m/tolm.prom"));
    EXPECT_NE(text.find("tolm_job_last_success_size_bytes{job_id=\"1\",vm=\"web\"} 4096\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("tolm_job_last_success_duration_seconds{job_id=\"1\",vm=\"web\"} 1500\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("tolm_info{version=\"9.9.9\"} 1\n"), std::string::npos);

    // Without the setting, no file.
    store.update([](JobsState& s) { s.metricsFile.reset(); });
    std::filesystem::remove(u8path(dir.file("m/tolm.prom")));
    EXPECT_TRUE(writer.write(store, now, now));
    EXPECT_FALSE(std::filesystem::exists(u8path(dir.file("m/tolm.prom"))));
}

// The format as Prometheus's own checker reads it, hostile names included.
// promtool comes with Debian's "prometheus" package (scripts/setup.sh); CI
// (CI=true) has it, so there its absence fails the test.
TEST_F(MetricsFile, PromtoolAcceptsTheFile) {
    if (std::system("command -v promtool >/dev/null 2>&1") != 0) {
        const char* ci = std::getenv("CI");
        if (ci != nullptr && std::string(ci) == "true")
            FAIL() << "promtool is missing (Debian package prometheus; scripts/setup.sh)";
        GTEST_SKIP() << "promtool is not installed";
    }
    std::vector<Job> jobs;
    const std::string names[] = {"web",      R"(C:\odd "name")", "two\nlines",
                                 "cr\rhere", "B\xC3\xBCro\xFF",  "{}=,#"};
    int id = 0;
    for (const std::string& vm : names) {
        ++id;
        Job j = job(std::to_string(id), vm, id % 2 ? "2025-08-10 02:30:00" : "Never", id % 3 != 0);
        if (id % 2 == 0) j.LastFailure = "2025-08-10 02:00:00";
        jobs.push_back(j);
    }
    MetricsInput in;
    in.version = "1.0.0\"\\";
    in.now = localTime(2025, 8, 10, 12, 0);
    in.started = in.now - 72h;
    in.lastBackup = [](const Job&) { return BackupFigures{123, 4}; };
    const std::string path = dir.file("tolm.prom");
    ASSERT_TRUE(platform::writeFileAtomically(path, metricsText(jobs, in)));
    const std::string out = dir.file("promtool.out");
    const int status =
        std::system(("promtool check metrics < '" + path + "' > '" + out + "' 2>&1").c_str());
    EXPECT_EQ(status, 0) << readAll(out) << "\n" << readAll(path);
    EXPECT_EQ(readAll(out), "") << readAll(path);
}

}  // namespace
}  // namespace tolm
