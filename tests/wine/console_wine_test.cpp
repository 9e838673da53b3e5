// The console dialogues of tolm.exe under Wine print what the Linux build
// prints: the job listing, an -add dialogue and a -bf walk on drive C:.
#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>
#include <string>

#include "harness.h"

using namespace tolm::test;

namespace {

std::string jobsFile(const std::string& backupFolder) {
    nlohmann::json j = {{"config", {{"backupFolder", backupFolder}}},
                        {"jobs",
                         {{{"job_id", "1"},
                           {"vm_name", "Сервер-Ü-Überlänge-Name"},
                           {"schedule", "weekly"},
                           {"time", "02:00"},
                           {"day", "Monday"},
                           {"date", ""},
                           {"last_backup", "2025-08-01 03:31:12"},
                           {"enabled", true}},
                          {{"job_id", "2"},
                           {"vm_name", "Web01"},
                           {"schedule", "monthly"},
                           {"time", "3:30"},
                           {"day", ""},
                           {"date", "15"},
                           {"last_backup", "Never"},
                           {"enabled", false}}}}};
    return j.dump(2);
}

nlohmann::json host() {
    return {{"vms", {{{"name", "Web01"}, {"state", "Running"}}}},
            {"drives",
             {{"C", {{"size", 127357939712LL}, {"free", 45035996273LL}, {"label", "System"}}}}}};
}

class WineConsole : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!WineSandbox::available()) GTEST_SKIP() << "Windows build or Wine prefix missing";
        linux.host().write(host());
        win.host().write(host());
    }
    Sandbox linux;
    WineSandbox win;
};

}  // namespace

TEST_F(WineConsole, ListingAndAddMatchTheLinuxBuild) {
    writeFile(linux.jobsFile(), jobsFile("B"));
    writeFile(win.jobsFile(), jobsFile("B"));
    RunResult l = linux.run({"-lb"});
    RunResult w = win.run({"-lb"});
    EXPECT_EQ(w.status, 0) << w.err;
    EXPECT_EQ(unixLines(w.out), l.out);
    EXPECT_NE(l.out.find("| Сервер-Ü-...         |"), std::string::npos) << l.out;

    const std::string answers = "y\n2\n7\n6:30\n";
    l = linux.run({"-add", "Web01"}, answers);
    w = win.run({"-add", "Web01"}, answers);
    EXPECT_EQ(w.status, 0) << w.err;
    EXPECT_EQ(unixLines(w.out), l.out);
    EXPECT_NE(l.out.find("VM added to backup list with JobID: 3\n"), std::string::npos) << l.out;
    // The same jobs, but for the time each run added its job at.
    auto jobsOf = [](const fs::path& file) {
        nlohmann::json jobs = nlohmann::json::parse(readFile(file))["jobs"];
        const std::string added = jobs.back().value("added", "");
        EXPECT_TRUE(std::regex_match(added, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")))
            << added;
        jobs.back().erase("added");
        return jobs;
    };
    EXPECT_EQ(jobsOf(win.jobsFile()), jobsOf(linux.jobsFile()));
}

TEST_F(WineConsole, FolderBrowserWalkOnDriveC) {
    writeFile(linux.jobsFile(), jobsFile("old"));
    writeFile(win.jobsFile(), jobsFile("old"));

    // The drive list of the prefix: find the number of drive C:, labelled by
    // its drive query.
    RunResult w = win.run({"-bf"}, "");
    std::smatch m;
    const std::string listing = unixLines(w.out);
    ASSERT_TRUE(std::regex_search(listing, m, std::regex(R"(\n  (\d+)\. C:\\ \(Drive C:\)\n)")))
        << listing;
    EXPECT_NE(listing.find("  0. Enter custom UNC path\n"), std::string::npos);
    EXPECT_TRUE(
        listing.ends_with("Select drive (number): ❌ Invalid input. Please enter a number.\n"
                          "Operation cancelled.\n"))
        << listing;

    const std::string name = "tolmbf" + std::to_string(getpid());
    const fs::path made = fs::path(TOLM_WINE_PREFIX) / "drive_c" / name;
    fs::remove_all(made);
    const std::string tail = "n\n" + name + "\ny\nu\nY\n";
    w = win.run({"-bf"}, m[1].str() + "\n" + tail);
    EXPECT_EQ(w.status, 0) << w.err;
    const std::string wout = unixLines(w.out);
    EXPECT_NE(wout.find("\n📂 Current location: C:\\\n"), std::string::npos) << wout;
    EXPECT_NE(wout.find("  B. Back to drive selection\n"), std::string::npos) << wout;
    EXPECT_TRUE(fs::is_directory(made));
    EXPECT_EQ(nlohmann::json::parse(readFile(win.jobsFile()))["config"]["backupFolder"],
              "C:\\" + name);

    // Linux walks from a folder of its own: from the folder creation on, both
    // print the same, paths aside.
    const fs::path base = linux.dir() / "base";
    fs::create_directories(base);
    RunResult l = linux.run({"-bf"}, "0\n" + base.string() + "\n" + tail);
    auto fromCreation = [](std::string s, const std::string& madePath) {
        s = s.substr(s.find("\n📝 Enter new folder name: "));
        s = replaceAll(s, madePath, "<made>");
        return std::regex_replace(s, std::regex("Last modified: [0-9: -]{19}\n"),
                                  "Last modified: <stamp>\n");
    };
    EXPECT_EQ(fromCreation(wout, "C:\\" + name), fromCreation(l.out, (base / name).string()));
    EXPECT_NE(l.out.find("Backup folder configuration updated. "), std::string::npos) << l.out;
    fs::remove_all(made);
}
