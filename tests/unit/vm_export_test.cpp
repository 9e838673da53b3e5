#include "backup/vm_export.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "backup/scripts.h"
#include "backup_fakes.h"
#include "base/text.h"
#include "test_engine.h"

namespace tolm {
namespace {

namespace fs = std::filesystem;
using testing::FakePowerShell;
using testing::LogCapture;
using testing::ScriptKind;
using testing::TempDir;
using testing::testEngine;

SystemTime gNow;
SystemTime fakeNow() {
    return gNow;
}

const BackupTimings kShort{.exportTick = std::chrono::milliseconds(10),
                           .exportDeadline = std::chrono::milliseconds(200),
                           .startPause = std::chrono::milliseconds(0),
                           .offWaitBound = std::chrono::seconds(60)};

void writeFile(const fs::path& p, uintmax_t size) {
    fs::create_directories(p.parent_path());
    std::ofstream f(p, std::ios::binary);
    std::string block(static_cast<size_t>(size), 'x');
    f.write(block.data(), static_cast<std::streamsize>(block.size()));
}

TEST(CleanFolderName, RemovesCharactersNotAllowedInOneFolderName) {
    const std::pair<std::string, std::string> cases[] = {
        {"Lab:Web/01", "LabWeb01"},
        {"a\\b/c:d*e?f\"g<h>i|j", "abcdefghij"},
        {"\\/:*?\"<>|", ""},
        {"..", ".."},
        {"Web 01 (prod) \xC3\xA9t\xC3\xA9", "Web 01 (prod) \xC3\xA9t\xC3\xA9"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(cleanFolderName(in), out) << in;
}

TEST(ExportFolderPath, NameAndTimeStampBelowTheBackupFolder) {
    const SystemTime t = testing::localTime(2025, 8, 2, 14, 5, 9);
    const fs::path root = fs::path("backup") / "hyperv";
    EXPECT_EQ(exportFolderPath(pathString(root), "Web01", t),
              pathString(root / "Web01_20250802_140509"));
    EXPECT_EQ(exportFolderPath(pathString(root), "Lab:Web/01", t),
              pathString(root / "LabWeb01_20250802_140509"));
    // Doubled separators and "." elements are cleaned out of the result.
    EXPECT_EQ(exportFolderPath("backup//./hyperv/", "Web01", t),
              pathString(root / "Web01_20250802_140509"));
}

TEST(ExportFolderPath, AnyNameGivesOneFolderDirectlyBelowTheBackupFolder) {
    const SystemTime t = testing::localTime(2025, 1, 1, 0, 0, 0);
    const std::string root = pathString(fs::path("/srv") / "backup");
    const std::string names[] = {
        "..",     ".",     "",          "\\/:*?\"<>|", "../..", "..\\..\\Windows",
        "/etc/x", "C:\\x", "a/../../b", " ..",         "..."};
    for (const auto& name : names) {
        const fs::path p = u8path(exportFolderPath(root, name, t));
        EXPECT_EQ(pathString(p.parent_path()), root) << name;
        EXPECT_EQ(pathString(p.filename()), cleanFolderName(name) + "_20250101_000000") << name;
    }
}

class ExportTest : public ::testing::Test {
  protected:
    void SetUp() override {
        gNow = testing::localTime(2025, 8, 2, 14, 5, 9);
        store.setPaths(tmp.str("jobs.cfg"), tmp.str("backup"));
    }
    BackupEngine engine(BackupTimings t = kShort) {
        return testEngine({.powerShell = ps,
                           .store = store,
                           .active = active,
                           .out = out,
                           .now = &fakeNow,
                           .timings = t});
    }
    std::string folder(const std::string& name) const {
        return pathString(tmp.path() / "backup" / name);
    }

    TempDir tmp;
    FakePowerShell ps;
    JobStore store;
    ActiveJobs active;
    std::ostringstream out;
    LogCapture log;
};

TEST_F(ExportTest, ExportsIntoNewFolderAndAddsUpSizes) {
    ps.exportFiles = {{"Web01/Virtual Machines/a.vmcx", 512 * 1024},
                      {"Web01/Virtual Hard Disks/d.vhdx", 1024 * 1024}};
    auto r = copyVMFilesToBackup(engine(), "Web01");
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->size, 1572864);
    const std::string path = folder("Web01_20250802_140509");
    EXPECT_EQ(ps.scripts(), std::vector<std::string>{scripts::exportVM("Web01", path)});
    EXPECT_TRUE(log.has("Starting export for VM: Web01\n"));
    EXPECT_TRUE(log.has("VM is offline: Web01\n"));
    EXPECT_TRUE(log.has("Export started for VM: Web01. Waiting for completion...\n"));
    EXPECT_TRUE(log.has("Export appears to be complete for path: " + path + "\n"));
    EXPECT_TRUE(log.has("Export completed successfully for VM: Web01\n"));
    EXPECT_TRUE(log.hasPrefix("Backup size for VM 'Web01': 1.50 MB, Duration: ")) << log.text();
    EXPECT_EQ(out.str(), "");
}

TEST_F(ExportTest, EmptyFilesReportZero) {
    ps.exportFiles = {{"Web01/a", 0}, {"Web01/b/c", 0}};
    auto r = copyVMFilesToBackup(engine(), "Web01");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->size, 0);
    EXPECT_TRUE(log.hasPrefix("Backup size for VM 'Web01': 0.00 MB, Duration: "));
}

// A second export in the same second never goes into the first one's
// folder: it takes the name with the next free suffix.
TEST_F(ExportTest, SameSecondTwiceGetsAFolderEach) {
    std::string first, second, third;
    ASSERT_TRUE(copyVMFilesToBackup(engine(), "Web01", nullptr, &first));
    ASSERT_TRUE(copyVMFilesToBackup(engine(), "Web:01", nullptr, &second));
    // A file someone else put where the third name would be.
    const std::string taken = exportFolderPath(tmp.str("backup"), "Web01", gNow, 3);
    testing::writeFile(taken, "not a folder");
    ASSERT_TRUE(copyVMFilesToBackup(engine(), "Web01", nullptr, &third));
    EXPECT_EQ(first, exportFolderPath(tmp.str("backup"), "Web01", gNow));
    EXPECT_EQ(second, first + "_2");
    EXPECT_EQ(third, first + "_4");
    const auto s = ps.scripts();
    ASSERT_EQ(s.size(), 3u);
    EXPECT_NE(s[1].find(second), std::string::npos) << s[1];
    EXPECT_TRUE(log.has("The export folder " + first +
                        " exists already: VM 'Web:01' is exported into " + second + "\n"))
        << log.text();
}

TEST_F(ExportTest, ExportScriptFailureKeepsTheFolder) {
    ps.answers[ScriptKind::Export] = testing::failedRun("Export-VM : disk full\n");
    auto r = copyVMFilesToBackup(engine(), "Web01");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "failed to export VM: Web01");
    EXPECT_TRUE(
        log.has("Error exporting VM: Web01 - powershell exited with status 1\nOutput: Export-VM : "
                "disk full\n\n"));
    EXPECT_TRUE(fs::is_directory(u8path(folder("Web01_20250802_140509"))));
}

TEST_F(ExportTest, ExportThatWritesNothingTimesOut) {
    ps.exportFiles.clear();
    auto r = copyVMFilesToBackup(engine(), "Web01");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "export did not complete for VM: Web01");
    const std::string path = folder("Web01_20250802_140509");
    EXPECT_TRUE(log.has(
        "Error waiting for export completion: Web01 - export timed out for path: " + path + "\n"));
}

TEST_F(ExportTest, FolderThatCannotBeCreated) {
    writeFile(tmp.path() / "backup", 1);  // a file where the backup folder should be
    auto r = copyVMFilesToBackup(engine(), "Web01");
    ASSERT_FALSE(r);
    const std::string path = folder("Web01_20250802_140509");
    EXPECT_EQ(r.error().message, "failed to create backup directory: " + path);
    EXPECT_TRUE(log.hasPrefix("Error creating backup directory: " + path + " - "));
    EXPECT_TRUE(ps.scripts().empty());
}

TEST_F(ExportTest, BackupFolderIsReadWhenTheExportStarts) {
    store.setBackupFolder(tmp.str("other"));
    ASSERT_TRUE(copyVMFilesToBackup(engine(), "Web01"));
    EXPECT_TRUE(fs::is_directory(tmp.path() / "other" / "Web01_20250802_140509"));
}

TEST(WaitForExportCompletion, UnreadableFolderIsLoggedAtEveryTickUntilTheDeadline) {
    TempDir tmp;
    LogCapture log;
    const std::string path = tmp.str("missing");
    auto r = waitForExportCompletion(path, kShort);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "export timed out for path: " + path);
    const std::string prefix = "Error reading backup directory: " + path + " - ";
    EXPECT_GE(log.countPrefix(prefix), 2) << log.text();
    EXPECT_EQ(log.countPrefix(prefix), static_cast<int>(log.messages().size()));
}

TEST(WaitForExportCompletion, EmptyFolderWaitsUntilContentAppears) {
    TempDir tmp;
    LogCapture log;
    const std::string path = tmp.str();
    // Content arriving while the wait runs ends it; an empty folder alone does not.
    std::thread writer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        fs::create_directory(tmp.path() / "Virtual Machines");
    });
    BackupTimings t = kShort;
    t.exportDeadline = std::chrono::seconds(60);
    auto r = waitForExportCompletion(path, t);
    // Read before the writer is joined: a wait that ended on the empty
    // folder returns before the content is there.
    const bool contentThere = fs::exists(tmp.path() / "Virtual Machines");
    writer.join();
    ASSERT_TRUE(r);
    EXPECT_TRUE(contentThere);
    EXPECT_EQ(log.messages(),
              std::vector<std::string>{"Export appears to be complete for path: " + path + "\n"});
}

// The run's own manifest is written into the export folder before the
// export: a folder holding nothing else (or nothing at all) is no export,
// and the wait runs to its deadline.
TEST(WaitForExportCompletion, AManifestAloneIsNoExport) {
    const struct {
        const char* name;
        std::vector<std::string> files;
    } cases[] = {
        {"empty", {}},
        {"manifest only", {"tolm-backup.json"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        LogCapture log;
        for (const auto& f : c.files) writeFile(tmp.path() / f, 10);
        auto r = waitForExportCompletion(tmp.str(), kShort);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, "export timed out for path: " + tmp.str());
        EXPECT_EQ(log.messages(), std::vector<std::string>{}) << log.text();
    }
}

TEST(WaitForExportCompletion, LooksAtOnceBeforeTheFirstTick) {
    TempDir tmp;
    LogCapture log;
    fs::create_directory(tmp.path() / "Virtual Machines");
    // A deadline no later than the first tick: only a look before the first
    // tick can find the content.
    BackupTimings t = kShort;
    t.exportTick = std::chrono::seconds(5);
    t.exportDeadline = std::chrono::seconds(5);
    auto r = waitForExportCompletion(tmp.str(), t);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(log.messages(), std::vector<std::string>{
                                  "Export appears to be complete for path: " + tmp.str() + "\n"});
}

TEST(CalculateDirectorySize, CountsFilesAndLinksNotWhatLinksPointTo) {
    TempDir tmp;
    const fs::path root = tmp.path() / "export";
    writeFile(root / "a", 100);
    writeFile(root / "sub" / "b", 23);
    writeFile(tmp.path() / "outside" / "big", 100000);
    fs::create_directory_symlink(tmp.path() / "outside", root / "dirlink");
    fs::create_symlink("xyz", root / "filelink");  // dangling; counts its 3-byte target text
    auto r = calculateDirectorySize(pathString(root));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(*r, 100 + 23 + static_cast<int64_t>(pathString(tmp.path() / "outside").size()) + 3);

    // A file as the root counts itself.
    EXPECT_EQ(calculateDirectorySize(pathString(root / "a")).value_or(-1), 100);
}

TEST(CalculateDirectorySize, MissingRootFails) {
    TempDir tmp;
    auto r = calculateDirectorySize(tmp.str("missing"));
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message.find(tmp.str("missing")), std::string::npos) << r.error().message;
}

}  // namespace
}  // namespace tolm
