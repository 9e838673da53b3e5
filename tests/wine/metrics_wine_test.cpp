// The metrics file of tolm.exe under Wine: written with the Windows
// replacement of a file, in the same form as on Linux (no byte order mark, no
// CR), after a successful and then a failed -start.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "harness.h"
#include "metrics_cases.h"

using namespace tolm::test;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

class WineMetrics : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!WineSandbox::available()) GTEST_SKIP() << "Windows build or Wine prefix missing";
        backups = win.dir() / "bk";
        metrics = win.dir() / "textfile" / "tolm.prom";
        fs::create_directories(metrics.parent_path());
        writeFile(win.jobsFile(), metricsJobsFile(win.winPath(backups), win.winPath(metrics)));
    }
    void host(bool exportFails) { win.host().write(metricsHost(exportFails)); }

    WineSandbox win;
    fs::path backups;
    fs::path metrics;
};

}  // namespace

TEST_F(WineMetrics, SuccessThenFailureAreInTheFile) {
    host(false);
    RunResult ok = win.run({"-start", "1"});
    ASSERT_EQ(ok.status, 0) << ok.out << ok.err;
    const std::string manifestText = manifestIn(backups);

    host(true);
    RunResult failed = win.run({"-start", "1"});
    ASSERT_EQ(failed.status, 1) << failed.out << failed.err;
    const std::string text = readFile(metrics);
    expectTextFileForm(text);
    expectMetricsAfterSuccessThenFailure(text, readFile(win.jobsFile()), manifestText);
    expectPromtoolAccepts(metrics);
    EXPECT_EQ(entriesIn(metrics.parent_path()), 1);
}

// -lb -json under Windows: the document parses (no CR inside values, the
// console's line ends aside).
TEST_F(WineMetrics, JobListAsJson) {
    RunResult r = win.run({"-lb", "-json"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const json doc = json::parse(unixLines(r.out));
    ASSERT_EQ(doc["jobs"].size(), 1u);
    EXPECT_EQ(doc["jobs"][0]["job_id"], "1");
    EXPECT_EQ(doc["jobs"][0]["day_date"], "-");
}
