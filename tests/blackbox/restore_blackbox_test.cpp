// -verify and -restore of the real tolm against the simulated host.
#include <gtest/gtest.h>

#include "harness.h"
#include "restore_cases.h"

using namespace tolm::test;

namespace {

class Restore : public ::testing::Test {
  protected:
    Sandbox box;
    RestoreCases cases{box.dir(), box.host(),
                       [this](const std::vector<std::string>& args) { return box.run(args); },
                       [](const fs::path& p) { return p.string(); }};
};

}  // namespace

TEST_F(Restore, RoundTrip) {
    cases.setUp(box.jobsFile());
    cases.roundTrip();
}

TEST_F(Restore, DamageFailsTheVerificationNamingTheFile) {
    cases.setUp(box.jobsFile(), true);
    cases.damage();
}

TEST_F(Restore, MissingSwitchDisconnectsTheAdapter) {
    cases.setUp(box.jobsFile());
    cases.missingSwitch();
}

TEST_F(Restore, ExistingNameIsRefusedBeforeAnyImport) {
    cases.setUp(box.jobsFile());
    cases.existingName();
}
