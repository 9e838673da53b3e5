#include "backup/hyperv_check.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "backup_fakes.h"
#include "test_engine.h"

namespace tolm {
namespace {

using Kind = CheckOutcome::Kind;

// What Get-VM prints on a host whose management service does not run (yet),
// and on a host without the Hyper-V module.
const char kNotRunning[] =
    "Get-VM : Hyper-V encountered an error trying to access an object on computer 'HV01' "
    "because the object was not found.\r\nThe object might have been deleted. Verify that the "
    "Virtual Machine Management service on the computer is running.\r\nAt line:1 char:1\r\n"
    "+ Get-VM | Select-Object -ExpandProperty Name\r\n+ ~~~~~~\r\n"
    "    + CategoryInfo          : ObjectNotFound: (:) [Get-VM], VirtualizationException\r\n"
    "    + FullyQualifiedErrorId : ObjectNotFound,Microsoft.HyperV.PowerShell.Commands.GetVM\r\n"
    " \r\n";
const char kNoModule[] =
    "Get-VM : The term 'Get-VM' is not recognized as the name of a cmdlet, function, script "
    "file, or operable program.\r\nAt line:1 char:1\r\n+ Get-VM | Select-Object -ExpandProperty "
    "Name\r\n+ ~~~~~~\r\n    + CategoryInfo          : ObjectNotFound: (Get-VM:String) [], "
    "CommandNotFoundException\r\n    + FullyQualifiedErrorId : CommandNotFoundException\r\n \r\n";

TEST(HyperVCheckTest, ClassifiesTheProbesAnswer) {
    struct Case {
        const char* name;
        PowerShellRun run;
        Kind kind;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"answered", testing::okRun("Web01\r\n"), Kind::Passed, ""},
        {"management service not running", testing::failedRun(kNotRunning), Kind::NoAnswer,
         "powershell exited with status 1: Get-VM : Hyper-V encountered an error trying to "
         "access an object on computer 'HV01' because the object was not found. The object might "
         "have been deleted. Verify that the Virtual Machine Management service on the computer "
         "is running."},
        {"no Hyper-V module", testing::failedRun(kNoModule), Kind::Failed, ""},
        {"powershell missing",
         PowerShellRun{"", Error("cannot run powershell: not found in the absolute folders of "
                                 "the search path")},
         Kind::Failed, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const CheckOutcome o = classifyCheck(c.run);
        EXPECT_EQ(o.kind, c.kind);
        EXPECT_EQ(o.reason, c.reason);
    }
}

// The console's failure text is printed only for a check that failed for
// good; both are logged.
TEST(HyperVCheckTest, PrintsOnlyAFailureForGood) {
    JobStore store;
    ActiveJobs active;
    for (bool forGood : {false, true}) {
        SCOPED_TRACE(forGood);
        testing::FakePowerShell ps;
        ps.answers[testing::ScriptKind::List] =
            testing::failedRun(forGood ? kNoModule : kNotRunning);
        std::ostringstream out;
        testing::LogCapture log;
        BackupEngine engine =
            testing::testEngine({.powerShell = ps, .store = store, .active = active, .out = out});
        const CheckOutcome o = checkHyperV(engine);
        EXPECT_EQ(o.kind, forGood ? Kind::Failed : Kind::NoAnswer);
        EXPECT_EQ(out.str().empty(), !forGood) << out.str();
        EXPECT_TRUE(
            log.hasPrefix("PowerShell command failed during validation: Get-VM | "
                          "Select-Object -ExpandProperty Name\nError: powershell exited "
                          "with status 1\nOutput: Get-VM : "))
            << log.text();
    }
}

}  // namespace
}  // namespace tolm
