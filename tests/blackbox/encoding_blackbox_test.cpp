// What a real host's PowerShell writes into the pipe: text in the console's
// code page (850 on a German host) and error records with German position
// lines; and the command line tolm starts it with.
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

class Encoding : public ::testing::Test {
  protected:
    void SetUp() override { backups = sb.dir() / "backups"; }

    // One job (JobID 1) for `vm`, and a German host writing code page 850.
    void setUp(const std::string& vm, const std::string& mode, json failures = json::array()) {
        json job = {{"job_id", "1"}, {"vm_name", vm}, {"schedule", "daily"},    {"time", "02:00"},
                    {"day", ""},     {"date", ""},    {"last_backup", "Never"}, {"enabled", true}};
        if (!mode.empty()) job["backup_mode"] = mode;
        writeFile(sb.jobsFile(),
                  json{{"config", {{"backupFolder", backups.string()}}}, {"jobs", {job}}}.dump(2));
        sb.host().write({{"console_code_page", 850},
                         {"ui_language", "de"},
                         {"vms",
                          {{{"name", vm}, {"state", "Running"}, {"export_mib", 1}},
                           {{"name", "Web01"}, {"state", "Off"}}}},
                         {"failures", failures}});
    }

    // The arguments of every simulator run, in order.
    std::vector<json> invocations() {
        std::vector<json> out;
        std::istringstream in(readFile(sb.host().stateDir() / "scripts.log"));
        for (std::string line; std::getline(in, line);) out.push_back(json::parse(line)["argv"]);
        return out;
    }

    Sandbox sb;
    fs::path backups;
};

}  // namespace

TEST_F(Encoding, NameInCodePage850IsListedAndBackedUp) {
    setUp(kBuero, "");
    RunResult list = sb.run({"-lvm"});
    ASSERT_EQ(list.status, 0) << list.out << list.err;
    EXPECT_EQ(unixLines(list.out), "Available VMs on host:\n" + kBuero + "\nWeb01\n\n");

    RunResult r = sb.run({"-start", "1"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out.rfind("Backup completed successfully for VM: " + kBuero + " (JobID: 1)\n", 0),
              0u)
        << r.out;
    EXPECT_EQ(sb.host().vmState(kBuero), "Running");
    std::vector<std::string> folders;
    for (const auto& e : fs::directory_iterator(backups)) {
        const std::u8string name = e.path().filename().u8string();
        folders.emplace_back(name.begin(), name.end());
    }
    ASSERT_EQ(folders.size(), 1u);
    EXPECT_EQ(folders[0].rfind(kBuero + "_", 0), 0u) << folders[0];
    EXPECT_NE(readFile(sb.logFile()).find("Original state of VM '" + kBuero + "': Running\n"),
              std::string::npos);
}

// The failure names PowerShell's message, without the German position line,
// whose words tolm does not know.
TEST_F(Encoding, GermanErrorRecordIsCutToItsMessage) {
    setUp(kBuero, "live", json::array({{{"command", "checkpoint"}, {"message", kGermanMessage}}}));
    RunResult r = sb.run({"-start", "1"});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    std::string message = kGermanMessage;
    std::replace(message.begin(), message.end(), '\n', ' ');
    const std::string failure = "the live export of VM '" + kBuero +
                                "' failed: Export-VM : " + message + " VM '" + kBuero +
                                "' was left running and untouched.";
    EXPECT_NE(r.out.find("Backup failed: " + failure), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Zeile"), std::string::npos) << r.out;
    const std::string log = readFile(sb.logFile());
    EXPECT_NE(log.find(": " + failure), std::string::npos) << log;
    EXPECT_EQ(sb.host().vmState(kBuero), "Running");
}

// PowerShell runs without profile and without prompts, the standard form
// for automation: a profile could print into the answers.
TEST_F(Encoding, EveryScriptIsSentWithoutProfile) {
    setUp("VM1", "");
    RunResult r = sb.run({"-start", "1"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const std::vector<json> runs = invocations();
    ASSERT_EQ(runs.size(), 6u);  // list, state, shutdown, wait, export, start
    for (const json& argv : runs) {
        ASSERT_EQ(argv.size(), 4u) << argv;
        EXPECT_EQ(argv[0], "-NoProfile");
        EXPECT_EQ(argv[1], "-NonInteractive");
        EXPECT_EQ(argv[2], "-Command");
    }
    EXPECT_EQ(runs[0][3], "Get-VM | Select-Object -ExpandProperty Name");
}
