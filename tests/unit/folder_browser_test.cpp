#include "folder/folder_browser.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "backup/scripts.h"
#include "base/text.h"
#include "store/jobs_file.h"
#include "test_util.h"
#include "util/log.h"

namespace tolm {
namespace {

namespace fs = std::filesystem;

// Drive queries answered per letter; a letter without an answer fails.
class DrivePowerShell : public PowerShell {
  public:
    std::map<char, std::string> outputs;
    std::vector<std::string> scripts;
    PowerShellRun run(const std::string& script) override {
        scripts.push_back(script);
        for (const auto& [letter, output] : outputs) {
            if (script == scripts::driveQuery(letter)) return PowerShellRun{output, std::nullopt};
        }
        return PowerShellRun{"", Error("exit status 1")};
    }
};

// Console output that ends the test program when a dialogue keeps printing:
// a dialogue that loops on a closed input never returns, and this turns that
// hang into a failure.
class BoundedOutput : public std::stringbuf {
  protected:
    int_type overflow(int_type c) override {
        if (pptr() - pbase() > (4 << 20)) {
            std::fputs("dialogue keeps asking after its input ended\n", stderr);
            std::abort();
        }
        return std::stringbuf::overflow(c);
    }
};

const std::string kFolderMenuTail =
    "  A. Use current directory\n  N. Create new folder here\n  B. Go back (parent directory)\n  "
    "C. Cancel\n\n"
    "Select option (number/A/N/B/C): ";

class FolderBrowser : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = fs::canonical(tmp_.path());
        for (const char* d : {"C/Zeta", "C/alpha", "C/beta", "D"}) fs::create_directories(dir_ / d);
        std::ofstream(dir_ / "C" / "file.txt") << "not a folder";
        c_ = pathString(dir_ / "C");
        JobsConfig cfg;
        cfg.config.BackupFolder = "old";
        cfg.Jobs = std::vector<Job>{{"1", "Web", "daily", "2:00", "", "", "Never", true}};
        std::ofstream(dir_ / "jobs.cfg", std::ios::binary) << encodeJobsFile(cfg);
        store_.setPaths(pathString(dir_ / "jobs.cfg"), "default");
        ASSERT_TRUE(store_.loadJobs());
        ps_.outputs['C'] =
            "\r\nSize FreeSpace VolumeName\r\n---- --------- ----------\r\n1000 500 System\r\n";
        drives_ = {{c_, 'C'}, {pathString(dir_ / "D"), 'D'}};
    }
    std::string browse(const std::string& input) {
        std::istringstream in(input);
        BoundedOutput buf;
        std::ostream out(&buf);
        ConsoleContext ctx{
            .store = store_,
            .in = in,
            .out = out,
            .notifyServiceUpdate = [this](const std::string& a) { notices_.push_back(a); },
            .powerShell = ps_,
            .driveRoots = [this] { return drives_; }};
        browseAndSetBackupFolder(ctx);
        return buf.str();
    }

    std::string savedFolder() {
        std::ifstream f(dir_ / "jobs.cfg", std::ios::binary);
        auto cfg = decodeJobsFull(std::string(std::istreambuf_iterator<char>(f), {}));
        return cfg ? cfg->config.BackupFolder : "<unreadable>";
    }

    std::string header() const {
        return "\n=== Interactive Backup Folder Browser ===\nCurrent backup folder: old\n\n📁 "
               "Available drives:\n"
               "  1. " +
               c_ + " (Drive C:)\n  2. " + pathString(dir_ / "D") +
               "\n  0. Enter custom UNC path\n\n";
    }
    std::string location(const std::string& path, const std::vector<std::string>& folders) const {
        std::string s = "\n📂 Current location: " + path + "\n\n📁 Available folders:\n";
        for (size_t i = 0; i < folders.size(); ++i)
            s += "  " + std::to_string(i + 1) + ". " + folders[i] + "\n";
        return s + kFolderMenuTail;
    }

    testing::LogCapture quiet_;
    testing::TempDir tmp_{"tolm-browser"};
    fs::path dir_;
    std::string c_;
    JobStore store_;
    DrivePowerShell ps_;
    std::vector<platform::DriveRoot> drives_;
    std::vector<std::string> notices_;
};

TEST_F(FolderBrowser, WalkCreateConfirmValidateAndSave) {
    const std::string input = "x\n5\n1\n3\n7\nn\nnew:dir?\ny\nu\nY\n";
    std::string out = browse(input);
    out = std::regex_replace(out, std::regex("Last modified: [0-9: -]{19}\n"),
                             "Last modified: <stamp>\n");
    const std::string made = c_ + "/beta/newdir";
    EXPECT_EQ(out,
              header() + "Select drive (number): ❌ Invalid input. Please enter a number.\n" +
                  "Select drive (number): ❌ Invalid choice. Please select 0-2.\n" +
                  "Select drive (number): " + location(c_, {"Zeta", "alpha", "beta"}) +
                  location(c_ + "/beta", {}) + "❌ Invalid folder number. Please select 1-0.\n" +
                  location(c_ + "/beta", {}) +
                  "\n📝 Enter new folder name: ⚠️ Folder name cleaned to: newdir\n" +
                  "📁 Will create: " + made + "\n✅ Create this folder? [Y/N/T(ry again)]: " +
                  "✅ Folder created successfully: " + made + "\n" +
                  "📂 Use this folder or create another? [U(se)/C(reate another)]: " +
                  "\n📋 Final verification:\n  Selected folder: " + made +
                  "\n  Existing folder: old\n" + "\n✅ Use this backup folder? [Y/N/R(estart)]: " +
                  "\n🔍 Performing final validation of: " + made + "\n" +
                  "✅ Directory exists and is writable\n   Last modified: <stamp>\n" +
                  "✅ All validation checks passed!\n" + "✓ Path validation successful: " + made +
                  "\n" + "✓ Backup folder updated successfully\n  Old: old\n  New: " + made + "\n");
    EXPECT_EQ(savedFolder(), made);
    EXPECT_EQ(store_.backupFolder(), made);
    EXPECT_TRUE(fs::is_empty(u8path(made)));  // both test files removed
    EXPECT_EQ(notices_, std::vector<std::string>{"Backup folder configuration updated"});
    EXPECT_EQ(ps_.scripts,
              (std::vector<std::string>{scripts::driveQuery('C'), scripts::driveQuery('D')}));
}

TEST_F(FolderBrowser, GoBackUseCurrentRestartAndCancel) {
    // Down into beta, back up, take the current folder, restart at the final
    // question, then refuse with a longer word.
    std::string out = browse("1\n3\nb\na\nr\n2\nA\nyes\n");
    EXPECT_NE(out.find(location(c_ + "/beta", {}) + location(c_, {"Zeta", "alpha", "beta"}) +
                       "\n📋 Final verification:\n  Selected folder: " + c_ + "\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("Select drive (number): " + location(pathString(dir_ / "D"), {}) +
                       "\n📋 Final verification:\n  Selected folder: " + pathString(dir_ / "D") +
                       "\n  Existing folder: old\n\n✅ Use this backup folder? [Y/N/R(estart)]: "
                       "Operation cancelled.\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(savedFolder(), "old");
    EXPECT_TRUE(notices_.empty());
}

TEST_F(FolderBrowser, BackAtRootReturnsToDrives) {
    drives_ = {{"/", 0}};
    std::string out = browse("1\nB\n");
    EXPECT_TRUE(ps_.scripts.empty());  // a root without a letter has no drive query
    EXPECT_NE(out.find("  1. /\n  0. Enter custom UNC path\n"), std::string::npos) << out;
    EXPECT_NE(out.find("\n📂 Current location: /\n"), std::string::npos) << out;
    EXPECT_NE(
        out.find(
            "  B. Back to drive selection\n  C. Cancel\n\nSelect option (number/A/N/B/C): "
            "\n🔙 Returning to drive selection...\n\n=== Interactive Backup Folder Browser ===\n"),
        std::string::npos)
        << out;
    EXPECT_TRUE(out.ends_with(
        "Select drive (number): ❌ Invalid input. Please enter a number.\nOperation cancelled.\n"))
        << out;
}

TEST_F(FolderBrowser, CustomPathEmptyAndUnreadable) {
    std::string out = browse("0\n\n0\n" + pathString(dir_ / "none") + "\nn\n");
    const std::string ask =
        "Select drive (number): \n📂 Enter custom path (e.g., \\\\Server\\Share):\nPath: ";
    EXPECT_EQ(out, header() + ask + "❌ No path entered. Starting over.\n" + header() + ask +
                       "\n📂 Current location: " + pathString(dir_ / "none") +
                       "\n❌ Error reading directory: open " + pathString(dir_ / "none") +
                       ": No such file or directory\n" +
                       "\n🔄 Start over? [Y/N]: Operation cancelled.\n");
}

TEST_F(FolderBrowser, CancelThenStartOverAndNoDrives) {
    std::string out =
        browse("1\nc\ny\n1\nC\nY\n");  // "Y" at the last start-over reaches the end of input
    EXPECT_EQ(std::count(out.begin(), out.end(), '='), 3 * 2 * 3);  // three headers
    EXPECT_TRUE(out.ends_with(
        "Select drive (number): ❌ Invalid input. Please enter a number.\nOperation cancelled.\n"))
        << out;

    drives_.clear();
    EXPECT_EQ(browse("1\n"),
              "\n=== Interactive Backup Folder Browser ===\nCurrent backup folder: old\n\n"
              "❌ No drives found. Operation cancelled.\n");
}

TEST_F(FolderBrowser, CreateFolderBranches) {
    std::ofstream(dir_ / "C" / "taken") << "a file";
    // Empty name, try again, a name that cannot be made, retry, only removed
    // characters (the current folder itself), create another, then use.
    std::string out = browse("1\nN\n\nx\nT\ntaken\nY\ny\n???\nY\nC\nkeep\nY\nU\nN\n");
    const std::string taken = c_ + "/taken";
    EXPECT_NE(
        out.find("\n📝 Enter new folder name: ❌ Folder name cannot be empty.\n"
                 "\n📝 Enter new folder name: 📁 Will create: " +
                 c_ + "/x\n✅ Create this folder? [Y/N/T(ry again)]: " +
                 "\n📝 Enter new folder name: 📁 Will create: " + taken +
                 "\n✅ Create this folder? [Y/N/T(ry again)]: ❌ Failed to create folder: mkdir " +
                 taken + ": "),
        std::string::npos)
        << out;
    EXPECT_NE(
        out.find(
            "🔄 Try again? [Y/N]: \n📝 Enter new folder name: ⚠️ Folder name cleaned to: "
            "\n📁 "
            "Will create: " +
            c_ + "\n✅ Create this folder? [Y/N/T(ry again)]: ✅ Folder created successfully: " + c_ +
            "\n"),
        std::string::npos)
        << out;
    EXPECT_NE(out.find("✅ Folder created successfully: " + c_ +
                       "/keep\n📂 Use this folder or create another? "
                       "[U(se)/C(reate another)]: \n📋 Final verification:\n  Selected folder: " +
                       c_ + "/keep\n"),
              std::string::npos)
        << out;
    EXPECT_FALSE(fs::exists(dir_ / "C" / "x"));
    EXPECT_TRUE(fs::is_directory(dir_ / "C" / "keep"));
    EXPECT_TRUE(out.ends_with("Operation cancelled.\n"));

    // "N" at the create question goes back to the same location.
    out = browse("1\nn\nname\nN\nc\nn\n");
    EXPECT_NE(out.find("✅ Create this folder? [Y/N/T(ry again)]: " +
                       location(c_, {"Zeta", "alpha", "beta", "keep"})),
              std::string::npos)
        << out;
    EXPECT_FALSE(fs::exists(dir_ / "C" / "name"));
}

TEST_F(FolderBrowser, ValidationErrorOffersStartOver) {
    // Folders named like every test file the check may use make it fail.
    fs::create_directories(dir_ / "C" / "alpha" / "tolm_write_test.tmp");
    for (int n = 1; n < 10; ++n)
        fs::create_directories(dir_ / "C" / "alpha" /
                               ("tolm_write_test-" + std::to_string(n) + ".tmp"));
    std::string out = browse("1\n2\nA\ny\nN\n");
    EXPECT_TRUE(
        out.ends_with("❌ Cannot write to directory: open " + c_ +
                      "/alpha/tolm_write_test.tmp: File exists\n"
                      "   This directory cannot be used for backups.\n"
                      "\n🔄 Start over after validation error? [Y/N]: Operation cancelled.\n"))
        << out;
    EXPECT_EQ(savedFolder(), "old");
    EXPECT_TRUE(notices_.empty());
}

TEST_F(FolderBrowser, EveryCutOfTheInputEnds) {
    const std::vector<std::string> scripts = {
        "x\n5\n1\n3\n7\nn\n\nT\nnew:dir?\ny\nC\nother\ny\nu\nR\n0\n\n0\n/"
        "nonexistent\ny\n1\nb\nc\ny\n1\nA\nY\n",
        "1\n2\nN\n???\nY\nU\nY\n",
    };
    for (const std::string& script : scripts) {
        for (size_t cut = 0; cut <= script.size(); ++cut) {
            SCOPED_TRACE(script.substr(0, cut));
            browse(script.substr(0, cut));  // returns: BoundedOutput aborts a dialogue that loops
        }
    }
}

TEST_F(FolderBrowser, UnreadableJobsFileStopsBeforeAsking) {
    std::ofstream(dir_ / "jobs.cfg", std::ios::binary) << "{broken";
    ASSERT_FALSE(store_.loadJobs());
    EXPECT_EQ(browse("1\nA\nY\n"), "Not saved: the jobs file " + pathString(dir_ / "jobs.cfg") +
                                       " cannot be read; fix or remove it first.\n");
}

TEST(FolderListing, SubfoldersInByteOrder) {
    testing::TempDir tmp("tolm-listfolders");
    const fs::path d = tmp.path();
    for (const char* n : {"b", "B", "a", "Ä", "_x", "10", "9"})
        fs::create_directories(d / u8path(n));
    std::ofstream(d / "file") << "x";
    auto names = listFoldersInDirectory(pathString(d));
    ASSERT_TRUE(names);
    EXPECT_EQ(*names, (std::vector<std::string>{"10", "9", "B", "_x", "a", "b", "Ä"}));
    EXPECT_FALSE(listFoldersInDirectory(pathString(d / "file")));
}

TEST(DriveEntries, QueryDecidesTheLabel) {
    DrivePowerShell ps;
    ps.outputs['C'] = "Size\n1\n";
    ps.outputs['E'] = " \r\n";  // blank output counts as none
    std::istringstream in;
    std::ostringstream out;
    JobStore store;
    ConsoleContext ctx{
        .store = store, .in = in, .out = out, .powerShell = ps, .driveRoots = [] {
            return std::vector<platform::DriveRoot>{{"C:\\", 'C'}, {"D:\\", 'D'}, {"E:\\", 'E'}};
        }};
    EXPECT_EQ(getAvailableDrives(ctx),
              (std::vector<std::string>{"C:\\ (Drive C:)", "D:\\", "E:\\"}));
}

}  // namespace
}  // namespace tolm
