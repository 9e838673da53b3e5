#include "backup/vm_state.h"

#include <gtest/gtest.h>

#include <string>

namespace tolm {
namespace {

// Every word Hyper-V's VMState prints, as the README's state table lists it.
TEST(VMState, EveryWordHasItsDocumentedAction) {
    struct Group {
        VMStateAction action;
        std::vector<std::string> bases;
    };
    const Group groups[] = {
        {VMStateAction::Running, {"Running"}},
        {VMStateAction::Off, {"Off"}},
        {VMStateAction::AsItIs,
         {"Saved", "Paused", "Hibernated", "FastSaved", "Starting", "Stopping", "Saving", "Pausing",
          "Resuming", "FastSaving", "Reset", "ComponentServicing"}},
    };
    for (const auto& g : groups) {
        for (const auto& base : g.bases) {
            EXPECT_EQ(vmStateAction(base), g.action) << base;
            EXPECT_EQ(vmStateAction(base + "Critical"), g.action) << base << "Critical";
        }
    }
    for (const char* word : {"Other", "OtherCritical", "Critical", "running", "RUNNING", "",
                             " Running", "Runningcritical", "RunningCriticalCritical", "Frozen"})
        EXPECT_EQ(vmStateAction(word), VMStateAction::Refused) << word;
    EXPECT_TRUE(isRunningState("RunningCritical"));
    EXPECT_FALSE(isRunningState("Paused"));
}

}  // namespace
}  // namespace tolm
