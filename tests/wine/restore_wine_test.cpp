// -verify and -restore of tolm.exe under Wine against the simulated host.
#include <gtest/gtest.h>

#include "harness.h"
#include "restore_cases.h"

using namespace tolm::test;

namespace {

class WineRestore : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!WineSandbox::available()) GTEST_SKIP() << "Windows build or Wine prefix missing";
    }
    WineSandbox win;
    RestoreCases cases{win.dir(), win.host(),
                       [this](const std::vector<std::string>& args) { return win.run(args); },
                       [this](const fs::path& p) { return win.winPath(p); }};
};

}  // namespace

TEST_F(WineRestore, RoundTrip) {
    cases.setUp(win.jobsFile());
    cases.roundTrip();
}

TEST_F(WineRestore, DamageFailsTheVerificationNamingTheFile) {
    cases.setUp(win.jobsFile(), true);
    cases.damage();
}

TEST_F(WineRestore, MissingSwitchDisconnectsTheAdapter) {
    cases.setUp(win.jobsFile());
    cases.missingSwitch();
}

TEST_F(WineRestore, ExistingNameIsRefusedBeforeAnyImport) {
    cases.setUp(win.jobsFile());
    cases.existingName();
}
