#include "console/job_listing.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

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

// `-lb -json` agrees with `-lb` on every job: the same jobs in the same
// order, and each cell of the table is the JSON's value (cut as the table
// cuts it); it adds the outcome, next run, mode and backups kept.
TEST_F(JobListing, JsonAgreesWithTheTableOnEveryJob) {
    writeJobs(R"({
  "config": {"backupFolder": "D:\\B", "keepBackups": 4},
  "jobs": [
    {"job_id": "1", "vm_name": "Web01", "schedule": "daily", "time": "02:00", "last_backup": "Never", "enabled": true},
    {"job_id": "2", "vm_name": "ABCDEFGHIJKLMNOPQRSTUVWXYZ", "schedule": "weekly", "time": "3:30", "day": "Monday",
     "last_backup": "2025-08-01 03:31:12", "enabled": true, "keep_backups": 2, "backup_mode": "live",
     "last_failure": "2025-08-02 03:31:12"},
    {"job_id": "3", "vm_name": "q\"uote\\back", "schedule": "monthly", "time": "23:59", "date": "15",
     "last_backup": "2025-08-01 03:31:12", "enabled": false, "last_failure": "2025-07-02 03:31:12"},
    {"job_id": "4", "vm_name": "ÄÄÄÄÄÄÄÄÄÄÄ", "last_backup": "", "enabled": true},
    {"job_id": "5", "vm_name": "db", "schedule": "daily", "time": "04:00", "last_backup": "2025-08-01 03:31:12.123",
     "enabled": true}
  ]
})");
    ASSERT_TRUE(store_.loadJobs());
    ASSERT_TRUE(active_.admit("4", now_ - 3min));
    std::ostringstream table, json;
    std::istringstream in;
    ConsoleContext tableCtx{
        .store = store_, .in = in, .out = table, .activeJobs = active_, .now = [this] {
            return now_;
        }};
    listLoadedBackups(tableCtx);
    ConsoleContext jsonCtx{
        .store = store_, .in = in, .out = json, .activeJobs = active_, .now = [this] {
            return now_;
        }};
    const SystemTime next = now_ + 5h;
    ASSERT_TRUE(listLoadedBackupsJson(
        jsonCtx, [&](const Job& j, SystemTime at) -> std::optional<SystemTime> {
            EXPECT_EQ(at, now_);
            if (j.Schedule.empty()) return std::nullopt;
            return next;
        }));
    const auto doc = nlohmann::json::parse(json.str());

    // The table's job rows, cell by cell.
    std::vector<std::vector<std::string>> rows;
    std::istringstream lines(table.str());
    for (std::string line; std::getline(lines, line);) {
        if (!line.starts_with("| ") || line.starts_with("| JobID")) continue;
        std::vector<std::string> cells;
        size_t at = 2;
        for (size_t bar; (bar = line.find(" | ", at)) != std::string::npos; at = bar + 3)
            cells.push_back(trimSpace(line.substr(at, bar - at)));
        cells.push_back(trimSpace(line.substr(at, line.size() - at - 2)));
        rows.push_back(cells);
    }
    const auto& jobs = doc.at("jobs");
    ASSERT_EQ(rows.size(), jobs.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        const auto& j = jobs[i];
        const auto orDash = [](std::string s) { return s.empty() ? std::string("-") : s; };
        const std::vector<std::string> want = {
            j.at("job_id").get<std::string>(),
            shortenCell(j.at("vm_name").get<std::string>(), 20),
            orDash(j.at("schedule").get<std::string>()),
            orDash(j.at("time").get<std::string>()),
            j.at("day_date").get<std::string>(),
            shortenCell(j.at("last_backup").get<std::string>(), 19),
            j.at("enabled").get<bool>() ? "Yes" : "No",
            shortenCell(j.at("status").get<std::string>(), 25)};
        EXPECT_EQ(rows[i], want) << i;
    }
    EXPECT_NE(table.str().find(fmt::format("Total jobs: {} | Enabled: {} | Active: {}\n",
                                           doc.at("total").get<int>(), doc.at("enabled").get<int>(),
                                           doc.at("active").get<int>())),
              std::string::npos);

    // What the table does not show.
    const std::string nextText = formatStamp(next);
    struct Want {
        nlohmann::json lastRun, outcome, nextRun;
        std::string mode;
        int keep;
    };
    const Want want[] = {
        {nullptr, nullptr, nextText, "offline", 4},
        {"2025-08-02 03:31:12", "failure", nextText, "live", 2},
        {"2025-08-01 03:31:12", "success", nullptr, "offline", 4},  // disabled: no next run
        {nullptr, nullptr, nullptr, "offline", 4},                  // no schedule
        {nullptr, nullptr, nextText, "offline", 4},  // a last backup that does not read
    };
    for (size_t i = 0; i < std::size(want); ++i) {
        const auto& j = jobs[i];
        EXPECT_EQ(j.at("last_run"), want[i].lastRun) << i;
        EXPECT_EQ(j.at("last_outcome"), want[i].outcome) << i;
        EXPECT_EQ(j.at("next_run"), want[i].nextRun) << i;
        EXPECT_EQ(j.at("backup_mode"), want[i].mode) << i;
        EXPECT_EQ(j.at("keep_backups"), want[i].keep) << i;
    }
    EXPECT_EQ(jobs[2].at("vm_name"), "q\"uote\\back");
    EXPECT_EQ(jobs[3].at("status"), "Active (00:03:00)");
}

// A jobs file that does not read: the JSON says why, and the status is 1; a
// missing one lists no jobs.
TEST_F(JobListing, JsonOfAnUnreadableOrMissingFile) {
    std::ostringstream out;
    std::istringstream in;
    ConsoleContext ctx{.store = store_, .in = in, .out = out, .activeJobs = active_};
    EXPECT_FALSE(store_.loadJobs());
    EXPECT_TRUE(listLoadedBackupsJson(ctx, {}));
    EXPECT_EQ(nlohmann::json::parse(out.str()),
              nlohmann::json::parse(R"({"jobs": [], "total": 0, "enabled": 0, "active": 0})"));
    writeJobs(R"({"jobs": [{"job_id": "1", "enabled": "yes"}]})");
    out.str("");
    EXPECT_FALSE(store_.loadJobs());
    EXPECT_FALSE(listLoadedBackupsJson(ctx, {}));
    EXPECT_EQ(nlohmann::json::parse(out.str()).at("error"),
              "jobs file " + jobsFile_ +
                  ": \"jobs\" entry 1 (JobID: 1): \"enabled\" must be true or false, not \"yes\"");
}

}  // namespace
}  // namespace tolm
