// tolm.exe under Wine against VMs in the states a host reports
// (vm_state_cases.h): the same cases as on Linux.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "harness.h"
#include "vm_state_cases.h"

using namespace tolm::test;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

class WineVMStates : public ::testing::TestWithParam<VMStateCase> {
  protected:
    void SetUp() override {
        if (!WineSandbox::available()) GTEST_SKIP() << "Windows build or Wine prefix missing";
    }
};

TEST_P(WineVMStates, StartOneBackup) {
    const VMStateCase& c = GetParam();
    WineSandbox win;
    const fs::path backups = win.dir() / "bk";
    writeFile(win.jobsFile(), vmStateJobs(c, win.winPath(backups)).dump(2));
    win.host().write(vmStateHost(c));

    RunResult w = win.run({"-start", "1"});
    const std::string lastBackup =
        json::parse(readFile(win.jobsFile()))["jobs"][0]["last_backup"].get<std::string>();
    checkVMStateRun(c, w.status, unixLines(w.out), win.host().vmState("VM1"), win.host().scripts(),
                    exportsWithDisk(backups), lastBackup);
}

std::string caseName(const ::testing::TestParamInfo<VMStateCase>& info) {
    return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(Cases, WineVMStates, ::testing::ValuesIn(vmStateCases()), caseName);

}  // namespace
