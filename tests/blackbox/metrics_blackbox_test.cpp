// The metrics file of `tolm -start` against the simulated host: written
// after the run when the jobs file names one, holding the last success, the
// last run's outcome and the backup's size; and `tolm -lb -json`.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "harness.h"
#include "metrics_cases.h"

using namespace tolm::test;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

class Metrics : public ::testing::Test {
  protected:
    void SetUp() override {
        backups = sb.dir() / "backups";
        metrics = sb.dir() / "textfile" / "tolm.prom";
        fs::create_directories(metrics.parent_path());
        writeFile(sb.jobsFile(), metricsJobsFile(backups.string(), metrics.string()));
    }
    void host(bool exportFails) { sb.host().write(metricsHost(exportFails)); }
    std::string manifest() { return manifestIn(backups); }

    Sandbox sb;
    fs::path backups;
    fs::path metrics;
};

}  // namespace

TEST_F(Metrics, SuccessThenFailureAreInTheFile) {
    host(false);
    RunResult ok = sb.run({"-start", "1"});
    ASSERT_EQ(ok.status, 0) << ok.out << ok.err;
    const std::string first = readFile(metrics);
    expectTextFileForm(first);
    EXPECT_EQ(sampleOf(first, "tolm_job_last_run_success", R"(job_id="1",vm="VM1")"), "1") << first;
    const std::string manifestText = manifest();

    host(true);
    RunResult failed = sb.run({"-start", "1"});
    ASSERT_EQ(failed.status, 1) << failed.out << failed.err;
    const std::string text = readFile(metrics);
    expectTextFileForm(text);
    expectMetricsAfterSuccessThenFailure(text, readFile(sb.jobsFile()), manifestText);
    expectPromtoolAccepts(metrics);
    // Only the file itself is left in its folder: no temporary file.
    EXPECT_EQ(entriesIn(metrics.parent_path()), 1);
}

// A metrics file that cannot be written (its folder is missing) is logged;
// the backup still succeeds.
TEST_F(Metrics, AFileThatCannotBeWrittenDoesNotFailTheBackup) {
    fs::remove_all(metrics.parent_path());
    host(false);
    RunResult ok = sb.run({"-start", "1"});
    ASSERT_EQ(ok.status, 0) << ok.out << ok.err;
    EXPECT_NE(
        readFile(sb.logFile()).find("ERROR: Could not write the metrics file " + metrics.string()),
        std::string::npos);
}

// -metrics sets the file as a full path and "off" removes it; -staleafter
// sets the grace; a jobs file without them is written as before.
TEST_F(Metrics, SettingsAreSavedInTheConfig) {
    RunResult set = sb.run({"-metrics", "m.prom"});
    ASSERT_EQ(set.status, 0) << set.out << set.err;
    EXPECT_EQ(json::parse(readFile(sb.jobsFile()))["config"]["metricsFile"],
              (sb.dir() / "m.prom").string());
    RunResult grace = sb.run({"-staleafter", "30"});
    ASSERT_EQ(grace.status, 0) << grace.out;
    EXPECT_EQ(json::parse(readFile(sb.jobsFile()))["config"]["staleAfterHours"], 30);
    EXPECT_EQ(sb.run({"-staleafter", "-1"}).status, 1);
    EXPECT_EQ(sb.run({"-staleafter", "x"}).status, 1);
    RunResult off = sb.run({"-metrics", "OFF"});
    ASSERT_EQ(off.status, 0) << off.out;
    EXPECT_FALSE(json::parse(readFile(sb.jobsFile()))["config"].contains("metricsFile"));
}

// -lb -json: one JSON document that agrees with -lb; -json alone is refused.
TEST_F(Metrics, JobListAsJson) {
    RunResult r = sb.run({"-lb", "-json"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const json doc = json::parse(r.out);
    ASSERT_EQ(doc["jobs"].size(), 1u);
    EXPECT_EQ(doc["jobs"][0]["vm_name"], "VM1");
    EXPECT_EQ(doc["jobs"][0]["last_backup"], "Never");
    EXPECT_EQ(doc["jobs"][0]["last_outcome"], nullptr);
    EXPECT_EQ(doc["jobs"][0]["backup_mode"], "offline");
    EXPECT_TRUE(doc["jobs"][0]["next_run"].is_string());
    EXPECT_EQ(doc["total"], 1);
    RunResult alone = sb.run({"-json"});
    EXPECT_EQ(alone.status, 2);
    EXPECT_EQ(alone.err, "-json needs -lb: tolm -lb -json\n");
    writeFile(sb.jobsFile(), "{not json");
    RunResult bad = sb.run({"-lb", "-json"});
    EXPECT_EQ(bad.status, 1);
    EXPECT_TRUE(json::parse(bad.out).contains("error")) << bad.out;
}
