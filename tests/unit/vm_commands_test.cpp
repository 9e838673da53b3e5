#include "backup/vm_commands.h"

#include <gtest/gtest.h>

#include <sstream>

#include "backup/powershell.h"
#include "backup/scripts.h"
#include "backup_fakes.h"
#include "test_engine.h"

namespace tolm {
namespace {

using testing::FakePowerShell;
using testing::LogCapture;
using testing::ScriptKind;
using testing::testEngine;

SystemTime fixedNow() {
    return SystemTime{};
}

class VMCommandsTest : public ::testing::Test {
  protected:
    BackupEngine engine(BackupTimings t = {.exportTick = std::chrono::milliseconds(10),
                                           .exportDeadline = std::chrono::milliseconds(200),
                                           .startPause = std::chrono::milliseconds(0),
                                           .offWaitBound = std::chrono::seconds(60)}) {
        return testEngine({.powerShell = ps,
                           .store = store,
                           .active = active,
                           .out = out,
                           .now = &fixedNow,
                           .timings = t});
    }
    FakePowerShell ps;
    JobStore store;
    ActiveJobs active;
    std::ostringstream out;
    LogCapture log;
};

const char kList[] = "Get-VM | Select-Object -ExpandProperty Name";

TEST_F(VMCommandsTest, ProbeSucceeds) {
    ps.answers[ScriptKind::List] = testing::okRun("Web01\n");
    EXPECT_TRUE(validatePowerShellCommands(engine()));
    EXPECT_EQ(ps.scripts(), std::vector<std::string>{kList});
    EXPECT_EQ(out.str(), "");
    EXPECT_TRUE(log.has(std::string("PowerShell command validated successfully: ") + kList + "\n"));
}

TEST_F(VMCommandsTest, ProbeFailureReportsScriptErrorAndOutput) {
    struct Case {
        PowerShellRun run;
        std::string error, output;
    };
    const Case cases[] = {
        {testing::failedRun("Get-VM : not recognized\r\n"), "powershell exited with status 1",
         "Get-VM : not recognized\r\n"},
        {testing::failedRun("", "cannot start powershell: not found"),
         "cannot start powershell: not found", ""},
    };
    for (const auto& c : cases) {
        out.str("");
        ps.answers[ScriptKind::List] = c.run;
        EXPECT_FALSE(validatePowerShellCommands(engine()));
        EXPECT_EQ(out.str(),
                  std::string("PowerShell command validation failed: ") + kList +
                      "\nError: " + c.error + "\nOutput: " + c.output +
                      "\nPlease ensure PowerShell is installed and the required commands are "
                      "available.\n");
        EXPECT_TRUE(log.has(std::string("PowerShell command failed during validation: ") + kList +
                            "\nError: " + c.error + "\nOutput: " + c.output + "\n"));
    }
}

TEST_F(VMCommandsTest, ListPrintsOutputUntrimmed) {
    const std::pair<std::string, std::string> cases[] = {
        {"Web01\r\nDB 02\r\n", "Available VMs on host:\nWeb01\r\nDB 02\r\n\n"},
        {"", "Available VMs on host:\n\n"},
        {"  Web01  ", "Available VMs on host:\n  Web01  \n"},
    };
    for (const auto& [output, printed] : cases) {
        out.str("");
        ps.answers[ScriptKind::List] = testing::okRun(output);
        listVMs(engine());
        EXPECT_EQ(out.str(), printed);
    }
    EXPECT_EQ(ps.scripts().size(), 3u);
}

TEST_F(VMCommandsTest, ListFailure) {
    ps.answers[ScriptKind::List] = testing::failedRun("access denied\n");
    listVMs(engine());
    EXPECT_EQ(out.str(), "Error listing VMs. Check logs for details.\n");
    EXPECT_TRUE(
        log.has("Failed to list VMs: powershell exited with status 1\nOutput: access denied\n\n"));
}

TEST_F(VMCommandsTest, StartVMPausesAfterSuccess) {
    ps.answers[ScriptKind::Start] = testing::okRun("started\n");
    auto t = engine().timings;
    t.startPause = std::chrono::milliseconds(50);
    const auto begin = std::chrono::steady_clock::now();
    ASSERT_TRUE(startVM(engine(t), "Web01"));
    EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(50));
    EXPECT_EQ(ps.scripts(), std::vector<std::string>{scripts::startVM("Web01")});
    EXPECT_EQ(log.messages(),
              (std::vector<std::string>{"Starting VM: Web01\n",
                                        "VM started successfully: Web01\nOutput: started\n\n"}));
}

TEST_F(VMCommandsTest, StartVMFailureReturnsAtOnceWithoutCause) {
    ps.answers[ScriptKind::Start] = testing::failedRun("no such VM");
    auto t = engine().timings;
    t.startPause = std::chrono::hours(1);  // a pause here would hang the test
    auto r = startVM(engine(t), "Web01");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "error starting VM: Web01");
    EXPECT_EQ(r.error().cause, nullptr);
    EXPECT_TRUE(log.has(
        "Failed to start VM: Web01 - powershell exited with status 1\nOutput: no such VM\n"));
}

TEST(PowerShellExitText, NamesTheProgramAndStatus) {
    EXPECT_EQ(powerShellExitText(1), "powershell exited with status 1");
    EXPECT_EQ(powerShellExitText(static_cast<int>(0xC0000005u)),
              "powershell exited with status -1073741819 (0xC0000005)");
}

}  // namespace
}  // namespace tolm
