// `tolm -start` against VMs in the states a host reports (vm_state_cases.h):
// saved and paused VMs kept as they are, ...Critical states, a Stop-VM that
// turns the VM off while failing, and a state word Hyper-V does not print.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "harness.h"
#include "vm_state_cases.h"

using namespace tolm::test;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

class VMStates : public ::testing::TestWithParam<VMStateCase> {};

TEST_P(VMStates, StartOneBackup) {
    const VMStateCase& c = GetParam();
    Sandbox sb;
    const fs::path backups = sb.dir() / "backups";
    writeFile(sb.jobsFile(), vmStateJobs(c, backups.string()).dump(2));
    sb.host().write(vmStateHost(c));

    RunResult r = sb.run({"-start", "1"});
    const std::string lastBackup =
        json::parse(readFile(sb.jobsFile()))["jobs"][0]["last_backup"].get<std::string>();
    checkVMStateRun(c, r.status, r.out, sb.host().vmState("VM1"), sb.host().scripts(),
                    exportsWithDisk(backups), lastBackup);
    EXPECT_EQ(r.err, "");
}

std::string caseName(const ::testing::TestParamInfo<VMStateCase>& info) {
    return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(Cases, VMStates, ::testing::ValuesIn(vmStateCases()), caseName);

}  // namespace
