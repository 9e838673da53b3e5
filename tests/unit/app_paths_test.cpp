#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/paths.h"
#include "base/text.h"
#include "store/job_store.h"
#include "test_util.h"
#include "util/log.h"

using namespace tolm;
using namespace tolm::app;

namespace {

std::string native(const std::string& slashed) {
    return pathString(u8path(slashed).make_preferred());
}

// Captures log lines and puts the process-wide store's paths back afterwards.
class AppPaths : public ::testing::Test {
  protected:
    void SetUp() override { savedJobsFile_ = jobStore().jobsFile(); }
    void TearDown() override { jobStore().setPaths(savedJobsFile_, ""); }
    tolm::testing::LogCapture log_;

  private:
    std::string savedJobsFile_;
};

}  // namespace

TEST(AppPathsFor, JoinsAndNormalises) {
    struct Case {
        const char* dir;
        const char* jobs;
        const char* log;
        const char* backup;
    };
    const Case cases[] = {
        {"/opt/tolm", "/opt/tolm/jobs.cfg", "/opt/tolm/logs/tolm.log", "/opt/tolm/backup/hyperv"},
        {"/opt//tolm/./", "/opt/tolm/jobs.cfg", "/opt/tolm/logs/tolm.log",
         "/opt/tolm/backup/hyperv"},
        {"/opt/x/../tolm", "/opt/tolm/jobs.cfg", "/opt/tolm/logs/tolm.log",
         "/opt/tolm/backup/hyperv"},
        {"", "jobs.cfg", "logs/tolm.log", "backup/hyperv"},
        {"/srv/Ünïcødé ✓", "/srv/Ünïcødé ✓/jobs.cfg", "/srv/Ünïcødé ✓/logs/tolm.log",
         "/srv/Ünïcødé ✓/backup/hyperv"},
    };
    for (const Case& c : cases) {
        Paths p = pathsForDirectory(c.dir);
        EXPECT_EQ(p.jobsFile, native(c.jobs)) << c.dir;
        EXPECT_EQ(p.logFile, native(c.log)) << c.dir;
        EXPECT_EQ(p.defaultBackupFolder, native(c.backup)) << c.dir;
    }
}

TEST_F(AppPaths, QuietSetUpFromTheExecutableFolderResetsTheBackupFolder) {
    jobStore().setBackupFolder("/elsewhere");
    initializePathsFrom(std::string("/opt/tolm/tolm"), false);
    EXPECT_TRUE(log_.messages().empty());
    EXPECT_EQ(jobsFile(), native("/opt/tolm/jobs.cfg"));
    EXPECT_EQ(logFile(), native("/opt/tolm/logs/tolm.log"));
    EXPECT_EQ(jobStore().jobsFile(), native("/opt/tolm/jobs.cfg"));
    EXPECT_EQ(jobStore().backupFolder(), native("/opt/tolm/backup/hyperv"));
}

TEST_F(AppPaths, VerboseSetUpLogsTheFourPaths) {
    initializePathsFrom(std::string("/opt/tolm/tolm"), true);
    const std::vector<std::string> want = {
        "Initialized paths - Exec dir: " + native("/opt/tolm") + "\n",
        "  - Jobs file: " + native("/opt/tolm/jobs.cfg") + "\n",
        "  - Log file: " + native("/opt/tolm/logs/tolm.log") + "\n",
        "  - Default backup folder: " + native("/opt/tolm/backup/hyperv") + "\n",
    };
    EXPECT_EQ(log_.messages(), want);
}

TEST_F(AppPaths, WithoutTheExecutablePathUsesTheWorkingFolder) {
    const std::string cwd = pathString(std::filesystem::current_path());
    initializePathsFrom(Result<std::string>(fail("no such thing")), false);
    EXPECT_TRUE(log_.messages().empty());
    EXPECT_EQ(jobsFile(), pathsForDirectory(cwd).jobsFile);

    initializePathsFrom(Result<std::string>(fail("no such thing")), true);
    const auto lines = log_.messages();
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0],
              "Warning: Could not get executable path: no such thing - using current directory\n");
    EXPECT_EQ(lines[2], "  - Jobs file: " + pathsForDirectory(cwd).jobsFile + "\n");
}
