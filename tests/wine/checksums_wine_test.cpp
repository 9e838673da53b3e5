// Checksums of tolm.exe under Wine: the SHA-256 the system's provider (CNG)
// computes for every exported file, checked against sha256sum's.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "checksum_cases.h"
#include "harness.h"

using namespace tolm::test;
namespace fs = std::filesystem;
using nlohmann::json;

TEST(WineChecksums, RecordedWithTheSettingOnAndCheckedAgainstSha256sum) {
    if (!WineSandbox::available()) GTEST_SKIP() << "Windows build or Wine prefix missing";
    WineSandbox win;
    const fs::path backups = win.dir() / "bk";
    json job = {{"job_id", "1"}, {"vm_name", "VM1"}, {"schedule", "daily"},    {"time", "02:00"},
                {"day", ""},     {"date", ""},       {"last_backup", "Never"}, {"enabled", true}};
    writeFile(win.jobsFile(),
              json{{"config", {{"backupFolder", win.winPath(backups)}, {"verifyBackups", true}}},
                   {"jobs", json::array({job})}}
                  .dump(2));
    win.host().write({{"vms", json::array({{{"name", "VM1"}, {"state", "Running"}}})}});
    RunResult r = win.run({"-start", "1"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    std::vector<fs::path> made;
    for (const auto& e : fs::directory_iterator(backups)) made.push_back(e.path());
    ASSERT_EQ(made.size(), 1u);
    EXPECT_GE(expectManifestChecksums(made[0], true), 2u);
    EXPECT_EQ(win.host().vmState("VM1"), "Running");
}
