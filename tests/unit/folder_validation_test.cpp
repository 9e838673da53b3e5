#include "folder/folder_validation.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "base/text.h"
#include "store/jobs_file.h"
#include "test_util.h"
#include "util/log.h"

namespace tolm {
namespace {

namespace fs = std::filesystem;

std::string readBytes(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

class FolderValidation : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = fs::canonical(tmp_.path());
        d_ = pathString(dir_);
    }
    testing::TempDir tmp_{"tolm-folderval"};
    fs::path dir_;
    std::string d_;
    testing::LogCapture log_;
};

TEST_F(FolderValidation, FinalValidationOfWritableFolder) {
    std::ostringstream out;
    EXPECT_TRUE(performFinalValidation(d_, out));
    std::regex want("\n🔍 Performing final validation of: " + d_ +
                    "\n✅ Directory exists and is writable\n   Last modified: "
                    "\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}\n✅ All validation checks passed!\n");
    EXPECT_TRUE(std::regex_match(out.str(), want)) << out.str();
    EXPECT_TRUE(fs::is_empty(dir_));
}

TEST_F(FolderValidation, FinalValidationFailures) {
    std::ostringstream out;
    EXPECT_FALSE(performFinalValidation(d_ + "/missing", out));
    EXPECT_EQ(out.str(), "\n🔍 Performing final validation of: " + d_ +
                             "/missing\n❌ Path does not exist: " + d_ + "/missing\n");
    EXPECT_FALSE(fs::exists(dir_ / "missing"));

    std::ofstream(dir_ / "file") << "x";
    out.str("");
    EXPECT_FALSE(performFinalValidation(d_ + "/file", out));
    EXPECT_EQ(out.str(), "\n🔍 Performing final validation of: " + d_ +
                             "/file\n❌ Cannot write to directory: open " + d_ +
                             "/file/tolm_write_test.tmp: Not a directory\n"
                             "   This directory cannot be used for backups.\n");
}

// Files of the user's that carry the test files' names (or links by those
// names) are neither written nor removed: the checks write files of their
// own and leave the folder as they found it.
TEST_F(FolderValidation, WriteTestsNeverTouchAFileTheyDidNotCreate) {
    fs::create_directories(dir_ / "other");
    std::ofstream(dir_ / "other" / "target") << "elsewhere";
    std::ofstream(dir_ / "tolm_write_test.tmp") << "mine";
    std::ofstream(dir_ / "tolm_write_test-1.tmp") << "mine too";
    fs::create_symlink(dir_ / "other" / "target", dir_ / "test_write_permissions.tmp");
    std::ostringstream out;
    EXPECT_TRUE(performFinalValidation(d_, out)) << out.str();
    EXPECT_TRUE(validateBackupPath(d_, out)) << out.str();
    EXPECT_EQ(readBytes(dir_ / "tolm_write_test.tmp"), "mine");
    EXPECT_EQ(readBytes(dir_ / "tolm_write_test-1.tmp"), "mine too");
    EXPECT_TRUE(fs::is_symlink(dir_ / "test_write_permissions.tmp"));
    EXPECT_EQ(readBytes(dir_ / "other" / "target"), "elsewhere");
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_))
        names.push_back(pathString(e.path().filename()));
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"other", "test_write_permissions.tmp",
                                               "tolm_write_test-1.tmp", "tolm_write_test.tmp"}));
}

TEST_F(FolderValidation, ValidateBackupPathOutcomes) {
    std::ofstream(dir_ / "file") << "x";
    struct Case {
        std::string path;
        bool ok;
        std::string output;
    };
    for (const Case& c : std::vector<Case>{
             {"", false, "❌ Error: Backup path cannot be empty\n"},
             {" \t ", false, "❌ Error: Backup path cannot be empty\n"},
             {d_, true, "✓ Path validation successful: " + d_ + "\n"},
             {d_ + "/new", true,
              "📁 Directory doesn't exist. Creating: " + d_ +
                  "/new\n✓ Directory created successfully\n"
                  "✓ Path validation successful: " +
                  d_ + "/new\n"},
             {d_ + "/trail/", true,
              "📁 Directory doesn't exist. Creating: " + d_ +
                  "/trail/\n✓ Directory created successfully\n"
                  "✓ Path validation successful: " +
                  d_ + "/trail/\n"},
             {d_ + "/no/such", false,
              "❌ Error: Parent directory does not exist: " + d_ +
                  "/no\n"
                  "  Please ensure the drive and parent folders exist\n"},
             {d_ + "/file", false,
              "❌ Error: No write permissions to: " + d_ + "/file\n  Error: open " + d_ +
                  "/file/test_write_permissions.tmp: Not a directory\n"},
         }) {
        SCOPED_TRACE(c.path);
        std::ostringstream out;
        EXPECT_EQ(validateBackupPath(c.path, out).has_value(), c.ok);
        EXPECT_EQ(out.str(), c.output);
        EXPECT_EQ(fs::is_directory(u8path(c.path)),
                  c.ok);  // made when missing, nothing made on failure
    }
    EXPECT_FALSE(fs::exists(dir_ / "no"));
    EXPECT_FALSE(fs::exists(dir_ / "test_write_permissions.tmp"));
    EXPECT_TRUE(log_.messages().empty());  // the checks report on the console only
}

// A relative path would mean another folder to a process with another working
// folder (the service's is System32): the absolute path tested is stored.
TEST_F(FolderValidation, RelativePathIsTestedAndStoredAbsolute) {
    const fs::path cwd = fs::current_path();
    fs::current_path(dir_);
    JobStore store;
    store.setPaths(d_ + "/jobs.cfg", "old\\folder");
    ASSERT_FALSE(store.loadJobs());
    std::istringstream in;
    std::ostringstream out;
    std::vector<std::string> notices;
    ConsoleContext ctx{
        .store = store, .in = in, .out = out, .notifyServiceUpdate = [&](const std::string& a) {
            notices.push_back(a);
        }};
    setBackupFolder(ctx, "rel/backups");
    fs::current_path(cwd);

    EXPECT_EQ(out.str(), "❌ Error: Parent directory does not exist: " + d_ +
                             "/rel\n  Please ensure the drive and parent folders exist\n");
    EXPECT_FALSE(fs::exists(dir_ / "jobs.cfg"));

    fs::create_directories(dir_ / "rel");
    fs::current_path(dir_);
    out.str("");
    setBackupFolder(ctx, "rel/backups");
    fs::current_path(cwd);
    EXPECT_EQ(
        out.str(),
        "📁 Directory doesn't exist. Creating: " + d_ +
            "/rel/backups\n✓ Directory created successfully\n✓ Path validation successful: " + d_ +
            "/rel/backups\n✓ Backup folder updated successfully\n  Old: old\\folder\n"
            "  New: " +
            d_ + "/rel/backups\n");
    EXPECT_EQ(store.backupFolder(), d_ + "/rel/backups");
    auto saved = decodeJobsFull(readBytes(dir_ / "jobs.cfg"));
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->config.BackupFolder, d_ + "/rel/backups");
    EXPECT_EQ(notices, std::vector<std::string>{"Backup folder configuration updated"});
    const std::vector<std::string> lines = {
        "=== SETTING BACKUP FOLDER ===\n", "Attempting to set backup folder to: rel/backups\n",
        "Backup folder updated from old\\folder to " + d_ + "/rel/backups\n",
        "=== BACKUP FOLDER UPDATE COMPLETE ===\n"};
    for (const std::string& line : lines) {
        EXPECT_TRUE(log_.has(line)) << line;
    }
}

TEST_F(FolderValidation, FailedSaveKeepsOldFolderAndShowsNoNotice) {
    JobStore store;
    store.setPaths(d_ + "/missing/jobs.cfg", "old");
    ASSERT_FALSE(store.loadJobs());
    std::istringstream in;
    std::ostringstream out;
    int notices = 0;
    ConsoleContext ctx{
        .store = store, .in = in, .out = out, .notifyServiceUpdate = [&](const std::string&) {
            ++notices;
        }};
    setBackupFolder(ctx, d_);
    EXPECT_EQ(
        out.str().rfind(
            "✓ Path validation successful: " + d_ + "\nFailed to save backup folder setting: ", 0),
        0u)
        << out.str();
    EXPECT_EQ(store.backupFolder(), "old");
    EXPECT_EQ(notices, 0);
}

TEST_F(FolderValidation, UnreadableJobsFileIsNotOverwritten) {
    std::ofstream(dir_ / "jobs.cfg") << "not json";
    JobStore store;
    store.setPaths(d_ + "/jobs.cfg", "old");
    ASSERT_FALSE(store.loadJobs());
    std::istringstream in;
    std::ostringstream out;
    ConsoleContext ctx{.store = store, .in = in, .out = out};
    setBackupFolder(ctx, d_ + "/new");
    EXPECT_EQ(out.str(), "Not saved: the jobs file " + d_ +
                             "/jobs.cfg cannot be read; fix or remove it first.\n");
    EXPECT_EQ(readBytes(dir_ / "jobs.cfg"), "not json");
    EXPECT_FALSE(fs::exists(dir_ / "new"));
    EXPECT_EQ(store.backupFolder(), "old");
}

TEST(FolderParent, DirectoryPartAndRoots) {
    struct Case {
        const char* path;
        const char* parent;
        bool own;
    };
    for (const Case& c : std::vector<Case>{
             {"/", "/", true},
             {"/srv", "/", false},
             {"/srv/backups", "/srv", false},
             {"/srv/backups/", "/srv", false},
             {"backups", ".", false},
             {".", ".", true},
             {"a/b", "a", false},
         }) {
        EXPECT_EQ(pathString(parentOf(u8path(c.path))), c.parent) << c.path;
        EXPECT_EQ(isOwnParent(u8path(c.path)), c.own) << c.path;
    }
}

}  // namespace
}  // namespace tolm
