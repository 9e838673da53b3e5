#include "console/catch_up_setting.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "test_util.h"

namespace tolm {
namespace {

const char* kJobs =
    R"({"config": {"backupFolder": "/srv/backup"}, "jobs": [
  {"job_id": "1", "vm_name": "a", "schedule": "daily", "time": "02:00", "last_backup": "Never", "enabled": true}]})";

class CatchUpSetting : public ::testing::Test {
  protected:
    void SetUp() override { store.setPaths(dir.file("jobs.cfg"), dir.file("backup")); }

    // Loads the jobs file (as the console does at its start) and runs -catchup.
    std::string run(const std::string& value, ChangeOutcome want) {
        (void)store.loadJobs();
        std::istringstream in;
        std::ostringstream out;
        ConsoleContext ctx{.store = store, .in = in, .out = out};
        EXPECT_EQ(setCatchUpMissed(ctx, value), want) << value;
        return out.str();
    }
    std::string file() const {
        std::ifstream in(u8path(dir.file("jobs.cfg")), std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }
    nlohmann::json config() const { return nlohmann::json::parse(file()).at("config"); }

    testing::TempDir dir{"catch-up-setting"};
    JobStore store;
    testing::LogCapture log;
};

TEST_F(CatchUpSetting, OnAndOffAreSavedInTheConfig) {
    testing::writeFile(dir.file("jobs.cfg"), kJobs);
    struct Case {
        const char* value;
        bool stored;
        const char* first;
    };
    const std::vector<Case> cases = {
        {"on", true,
         "Catching up missed runs is on: when the service starts, it runs each backup it missed "
         "once, one at a time.\n"},
        {"OFF", false,
         "Catching up missed runs is off: the service only reports the backups it missed.\n"},
        {"On", true, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        const std::string out = run(c.value, ChangeOutcome::Saved);
        if (c.first) {
            EXPECT_EQ(out, std::string(c.first) +
                               "The setting takes effect the next time the service starts.\n");
        }
        EXPECT_EQ(config().at("catchUpMissed"), c.stored);
        EXPECT_EQ(config().at("backupFolder"), "/srv/backup");
        EXPECT_EQ(nlohmann::json::parse(file()).at("jobs").size(), 1u);
    }
}

TEST_F(CatchUpSetting, NothingChangesOnABadValueOrAnUnreadableFile) {
    testing::writeFile(dir.file("jobs.cfg"), kJobs);
    for (const char* bad : {"yes", "", "1", "onn"}) {
        EXPECT_EQ(run(bad, ChangeOutcome::NotSaved),
                  std::string("Invalid value for -catchup: ") + bad + " (use on or off)\n");
        EXPECT_EQ(file(), kJobs);
    }
    testing::writeFile(dir.file("jobs.cfg"), "{not json");
    EXPECT_EQ(run("on", ChangeOutcome::NotSaved),
              unreadableJobsFileText(dir.file("jobs.cfg")) + "\n");
    EXPECT_EQ(file(), "{not json");
}

}  // namespace
}  // namespace tolm
