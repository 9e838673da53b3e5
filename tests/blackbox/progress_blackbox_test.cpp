// The progress line of `tolm -start` on a terminal (a pseudo-terminal made by
// script(1)), and the unchanged output when standard output is a pipe.
//
// The export is slowed down past the first 10 s tick so that a tick falls
// inside it: each test takes about 25 s.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "harness.h"

using namespace tolm::test;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

class Progress : public ::testing::Test {
  protected:
    void SetUp() override {
        // 24 MiB at 2 MiB/s: the export lasts about 12 s.
        sb.host().write({{"vms",
                          {{{"name", "Web01"},
                            {"state", "Off"},
                            {"export_mib", 24},
                            {"export_mib_per_second", 2}}}}});
        json job = {{"job_id", "1"},          {"vm_name", "Web01"}, {"schedule", "daily"},
                    {"time", "02:00"},        {"day", ""},          {"date", ""},
                    {"last_backup", "Never"}, {"enabled", true}};
        writeFile(sb.jobsFile(),
                  json{{"config", {{"backupFolder", (sb.dir() / "backups").string()}}},
                       {"jobs", json::array({job})}}
                      .dump(2));
    }

    Sandbox sb;
};

const std::string kResult = R"(Backup completed successfully for VM: Web01 \(JobID: 1\)\r?\n)"
                            R"(Backup size: 24\.\d\d MB, Duration: \S+\r?\n)";

}  // namespace

TEST_F(Progress, OnATerminalOneLineIsRedrawnInPlaceAndClearedBeforeTheResult) {
    RunOptions o = sb.options();
    o.env["COLUMNS"] = std::nullopt;
    // script(1) runs the command on a pseudo-terminal and copies what it shows.
    std::string command = "'";
    command += sb.exe().string();
    command += "' -start 1";
    RunResult r = runCommand({"script", "-qec", command, "/dev/null"}, o);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const std::string& out = r.out;

    // Each step as soon as it begins, at 0 s elapsed.
    for (const char* step : {"shutting down", "waiting until off", "exporting"}) {
        EXPECT_NE(out.find(std::string("\rBackup of VM 'Web01': ") + step + ", 0s elapsed"),
                  std::string::npos)
            << step << "\n"
            << out;
    }
    // The tick at 10 s falls inside the export: part of the disk is written.
    std::smatch m;
    ASSERT_TRUE(std::regex_search(
        out, m,
        std::regex(R"(\rBackup of VM 'Web01': exporting, 1\ds elapsed, (\d+\.\d\d) MB written)")))
        << out;
    const double mb = std::stod(m[1].str());
    EXPECT_GT(mb, 0.0);
    EXPECT_LT(mb, 24.0);
    // No line end between the progress texts; the line is cleared (80
    // columns when the terminal's size is unknown: 79 spaces) and the result
    // starts at the beginning of the line.
    std::string clear(1, '\r');
    clear.append(79, ' ');
    clear += '\r';
    const size_t resultAt = out.find("Backup completed successfully");
    ASSERT_NE(resultAt, std::string::npos) << out;
    EXPECT_EQ(out.rfind(clear, resultAt), resultAt - clear.size()) << out;
    EXPECT_EQ(out.substr(0, resultAt).find('\n'), std::string::npos) << out;
    EXPECT_TRUE(std::regex_match(out.substr(resultAt), std::regex(kResult))) << out;
}

TEST_F(Progress, WrittenToAPipeTheOutputIsOnlyTheResult) {
    RunResult r = sb.run({"-start", "1"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(std::regex_match(r.out, std::regex(kResult))) << r.out;
    EXPECT_EQ(r.out.find('\r'), std::string::npos);
    EXPECT_EQ(r.err, "");
}
