// tolm.exe under Wine reading a German host's PowerShell: output in the
// console's code page 850 and error records with German position lines;
// and the command line it starts PowerShell with.
//
// tolm.exe decodes from GetOEMCP(), which Wine answers from the locale: 437
// under the tests' C.UTF-8, 850 under de_DE.UTF-8. The texts here use only
// characters both code pages place alike (ü is 0x81 in both).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "encoding_cases.h"
#include "harness.h"

using namespace tolm::test;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

class WineEncoding : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!WineSandbox::available()) GTEST_SKIP() << "Windows build or Wine prefix missing";
    }
    // Job "1" for `vm`, running on a German host that writes code page 850.
    void setUp(const std::string& vm, const std::string& mode, json failures = json::array()) {
        json job = {{"job_id", "1"}, {"vm_name", vm}, {"schedule", "daily"},    {"time", "02:00"},
                    {"day", ""},     {"date", ""},    {"last_backup", "Never"}, {"enabled", true}};
        if (!mode.empty()) job["backup_mode"] = mode;
        writeFile(win.jobsFile(), json{{"config", {{"backupFolder", win.winPath(backups())}}},
                                       {"jobs", json::array({job})}}
                                      .dump(2));
        win.host().write({{"console_code_page", 850},
                          {"ui_language", "de"},
                          {"vms",
                           {{{"name", vm}, {"state", "Running"}, {"export_mib", 1}},
                            {{"name", "Web01"}, {"state", "Off"}}}},
                          {"failures", failures}});
    }
    fs::path backups() const { return win.dir() / "bk"; }

    WineSandbox win;
};

}  // namespace

TEST_F(WineEncoding, NameInCodePage850IsListedAndBackedUp) {
    setUp(kBuero, "");
    RunResult list = win.run({"-lvm"});
    ASSERT_EQ(list.status, 0) << list.out << list.err;
    EXPECT_EQ(unixLines(list.out), "Available VMs on host:\n" + kBuero + "\nWeb01\n\n");

    RunResult r = win.run({"-start", "1"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(unixLines(r.out).rfind(
                  "Backup completed successfully for VM: " + kBuero + " (JobID: 1)\n", 0),
              0u)
        << r.out;
    EXPECT_EQ(win.host().vmState(kBuero), "Running");
    std::vector<std::string> folders;
    for (const auto& e : fs::directory_iterator(backups())) {
        const std::u8string name = e.path().filename().u8string();
        folders.emplace_back(name.begin(), name.end());
    }
    ASSERT_EQ(folders.size(), 1u);
    EXPECT_EQ(folders[0].rfind(kBuero + "_", 0), 0u) << folders[0];
}

TEST_F(WineEncoding, GermanErrorRecordIsCutToItsMessage) {
    setUp(kBuero, "live", json::array({{{"command", "checkpoint"}, {"message", kGermanMessage}}}));
    RunResult r = win.run({"-start", "1"});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    std::string message = kGermanMessage;
    std::replace(message.begin(), message.end(), '\n', ' ');
    const std::string failure = "the live export of VM '" + kBuero +
                                "' failed: Export-VM : " + message + " VM '" + kBuero +
                                "' was left running and untouched.";
    EXPECT_NE(unixLines(r.out).find("Backup failed: " + failure), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Zeile"), std::string::npos) << r.out;
    EXPECT_NE(readFile(win.logFile()).find(": " + failure), std::string::npos);
    EXPECT_EQ(win.host().vmState(kBuero), "Running");
}

TEST_F(WineEncoding, EveryScriptIsSentWithoutProfile) {
    setUp("VM1", "live");
    RunResult r = win.run({"-start", "1"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    std::istringstream in(readFile(win.host().stateDir() / "scripts.log"));
    int runs = 0;
    for (std::string line; std::getline(in, line); ++runs) {
        const json argv = json::parse(line)["argv"];
        ASSERT_EQ(argv.size(), 4u) << argv;
        EXPECT_EQ(argv[0], "-NoProfile");
        EXPECT_EQ(argv[1], "-NonInteractive");
        EXPECT_EQ(argv[2], "-Command");
    }
    EXPECT_EQ(runs, 3);  // list, state, live export
}
