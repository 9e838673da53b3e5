// Checksums of `tolm -start` against the simulated host: with
// "verifyBackups" on, the manifest records every exported file's SHA-256
// (as sha256sum computes it); the job's "verify_backups" wins; absent, the
// manifest is as before.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "checksum_cases.h"
#include "harness.h"

using namespace tolm::test;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

class Checksums : public ::testing::Test {
  protected:
    void setUp(const json& config, const json& job) {
        backups = sb.dir() / "backups";
        json cfg = config;
        cfg["backupFolder"] = backups.string();
        json j = {{"job_id", "1"}, {"vm_name", "VM1"}, {"schedule", "daily"},    {"time", "02:00"},
                  {"day", ""},     {"date", ""},       {"last_backup", "Never"}, {"enabled", true}};
        j.update(job);
        writeFile(sb.jobsFile(), json{{"config", cfg}, {"jobs", json::array({j})}}.dump(2));
        sb.host().write({{"vms", json::array({{{"name", "VM1"}, {"state", "Running"}}})}});
    }
    // The export folder of the only backup.
    fs::path onlyExport() {
        std::vector<fs::path> all;
        for (const auto& e : fs::directory_iterator(backups)) all.push_back(e.path());
        EXPECT_EQ(all.size(), 1u);
        return all.empty() ? fs::path() : all.front();
    }

    Sandbox sb;
    fs::path backups;
};

}  // namespace

TEST_F(Checksums, RecordedWithTheSettingOnAndCheckedAgainstSha256sum) {
    setUp({{"verifyBackups", true}}, json::object());
    RunResult r = sb.run({"-start", "1"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_GE(expectManifestChecksums(onlyExport(), true), 2u);
    EXPECT_EQ(sb.host().vmState("VM1"), "Running");
    EXPECT_NE(readFile(sb.logFile()).find("are recorded in its manifest"), std::string::npos);
}

TEST_F(Checksums, TheJobsSettingWinsAndAbsentMeansNone) {
    setUp({{"verifyBackups", true}}, {{"verify_backups", false}});
    RunResult r = sb.run({"-start", "1"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_GE(expectManifestChecksums(onlyExport(), false), 2u);
    // The settings stay as they were written.
    json after = json::parse(readFile(sb.jobsFile()));
    EXPECT_EQ(after["config"]["verifyBackups"], true);
    EXPECT_EQ(after["jobs"][0]["verify_backups"], false);

    fs::remove_all(backups);
    setUp(json::object(), json::object());
    RunResult again = sb.run({"-start", "1"});
    ASSERT_EQ(again.status, 0) << again.out << again.err;
    EXPECT_GE(expectManifestChecksums(onlyExport(), false), 2u);
}
