#include "console/job_listing.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/text.h"
#include "test_util.h"
#include "util/log.h"

namespace tolm {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kSep(121, '=');
const std::string kHeader =
    "| JobID | VM Name              | Schedule | Time  | Day/Date | Last Backup         | Enabled "
    "| Status          "
    "          |\n";

class JobListing : public ::testing::Test {
  protected:
    void SetUp() override {
        jobsFile_ = pathString(dir_ / "jobs.cfg");
        store_.setPaths(jobsFile_, pathString(dir_ / "backup"));
    }
    void writeJobs(const std::string& text) {
        std::ofstream(u8path(jobsFile_), std::ios::binary) << text;
    }
    std::string list() {
        std::ostringstream out;
        std::istringstream in;
        ConsoleContext ctx{
            .store = store_, .in = in, .out = out, .activeJobs = active_, .now = [this] {
                return now_;
            }};
        listBackups(ctx);
        return out.str();
    }

    testing::TempDir tmp_{"tolm-listing"};
    fs::path dir_ = tmp_.path();
    std::string jobsFile_;
    JobStore store_;
    ActiveJobs active_;
    SystemTime now_ = SystemTime{} + 1000000h;
    testing::LogCapture log_;
};

TEST_F(JobListing, TableCoversStatusesDayDateAndCuts) {
    writeJobs(R"({
  "config": {"backupFolder": "D:\\B"},
  "jobs": [
    {"job_id": "1", "vm_name": "Web01", "schedule": "daily", "time": "02:00", "last_backup": "Never", "enabled": true},
    {"job_id": "2", "vm_name": "ABCDEFGHIJKLMNOPQRST", "schedule": "weekly", "time": "3:30", "day": "Monday",
     "last_backup": "2025-08-01 03:31:12", "enabled": true},
    {"job_id": "3", "vm_name": "ABCDEFGHIJKLMNOPQRSTU", "schedule": "monthly", "time": "23:59", "date": "15",
     "last_backup": "2025-08-01 03:31:12", "enabled": false},
    {"job_id": "4", "vm_name": "ÄÄÄÄÄÄÄÄÄÄÄ", "last_backup": "", "enabled": true},
    {"job_id": "123456", "vm_name": "db", "schedule": "daily", "time": "04:00", "day": "Sunday", "date": "9",
     "last_backup": "2025-08-01 03:31:12.123", "enabled": true},
    {"job_id": "5", "vm_name": "三三三三三三三", "schedule": "daily", "time": "1:00", "date": "7", "enabled": true}
  ]
})");
    EXPECT_TRUE(active_.admit("4", now_ - 27h - 3min - 9s));
    EXPECT_TRUE(active_.admit(
        "99", now_ - 1s));  // a backup of a job no longer listed still counts in the footer

    EXPECT_EQ(list(), "Backup Jobs:\n" + kSep + "\n" + kHeader + kSep + "\n" +
                          "| 1     | Web01                | daily    | 02:00 | -        | Never    "
                          "           | Yes     | "
                          "Scheduled                 |\n"
                          "| 2     | ABCDEFGHIJKLMNOPQRST | weekly   | 3:30  | Monday   | "
                          "2025-08-01 03:31:12 | Yes     | "
                          "Completed                 |\n"
                          "| 3     | ABCDEFGHIJKLMNOPQ... | monthly  | 23:59 | Day 15   | "
                          "2025-08-01 03:31:12 | No      | "
                          "Inactive                  |\n"
                          "| 4     | ÄÄÄÄÄÄÄÄ...          | -        | -     | -        | Never    "
                          "           | Yes     | "
                          "Active (27:03:09)         |\n"
                          "| 123456 | db                   | daily    | 04:00 | Sunday   | "
                          "2025-08-01 03:31... | Yes     | "
                          "Completed                 |\n"
                          "| 5     | 三三三三三...             | daily    | 1:00  | Day 7    | "
                          "Never               | Yes     | "
                          "Scheduled                 |\n" +
                          kSep + "\nTotal jobs: 6 | Enabled: 5 | Active: 2\n");
    EXPECT_TRUE(log_.has("Jobs loaded successfully for listing - 6 jobs found\n"));
}

TEST_F(JobListing, ReadsTheFileNotTheStore) {
    writeJobs(
        R"([{"job_id": "7", "vm_name": "Old", "schedule": "daily", "time": "5:00", "enabled": false}])");
    store_.addJob(Job{"1", "InMemoryOnly", "", "", "", "", "Never", true});
    std::string out = list();
    EXPECT_NE(out.find("| 7     | Old "), std::string::npos) << out;
    EXPECT_EQ(out.find("InMemoryOnly"), std::string::npos);
    EXPECT_NE(out.find("Total jobs: 1 | Enabled: 0 | Active: 0\n"), std::string::npos);
    EXPECT_EQ(log_.messages(),
              (std::vector<std::string>{"Attempting to load jobs in legacy format for listing...\n",
                                        "Jobs loaded successfully from jobs.cfg (legacy format) "
                                        "for listing - 1 jobs found\n"}));
}

TEST_F(JobListing, FailuresAndEmptyList) {
    EXPECT_EQ(list(), "Failed to load backup jobs. Please check the jobs.cfg file.\n");
    auto log = log_.messages();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].rfind("Error reading jobs file: ", 0), 0u) << log[0];

    log_.clear();
    writeJobs(R"({"jobs": [{"job_id": 5}]})");
    // The second line says what is wrong, and where.
    EXPECT_EQ(list(),
              "Failed to parse backup jobs. Please check the jobs.cfg file format.\njobs file " +
                  store_.jobsFile() + ": \"jobs\" entry 1: \"job_id\" must be a string, not 5\n");
    log = log_.messages();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0], "Attempting to load jobs in legacy format for listing...\n");
    EXPECT_EQ(log[1].rfind("Error parsing jobs file in both formats: ", 0), 0u) << log[1];

    for (const char* empty : {"{}", R"({"config": {}, "jobs": null})", "[]"}) {
        writeJobs(empty);
        EXPECT_EQ(list(), "No backup jobs configured.\n") << empty;
    }
}

TEST(JobListingCells, ShortenByBytesOnCharacterBoundaries) {
    struct Case {
        std::string text;
        size_t maxBytes;
        std::string want;
    };
    for (const Case& c : std::vector<Case>{
             {"12345678901234567890", 20, "12345678901234567890"},
             {"123456789012345678901", 20, "12345678901234567..."},
             {"1234567890123456é", 20, "1234567890123456é"},        // 18 bytes: fits
             {"1234567890123456789é", 20, "12345678901234567..."},  // 21 bytes
             {"1234567890123456éxyz", 20, "1234567890123456..."},   // the cut at 17 would split é
             {"€€€€€€€€", 20, "€€€€€..."},
         }) {
        EXPECT_EQ(shortenCell(c.text, c.maxBytes), c.want) << c.text;
    }
    EXPECT_EQ(padCell("é", 3), "é  ");
    EXPECT_EQ(padCell("toolong", 3), "toolong");
}

}  // namespace
}  // namespace tolm
