// The backup engine of the unit tests: the fakes a test owns, wired by name,
// with short waits.
#pragma once

#include <chrono>
#include <ostream>

#include "backup/backup_engine.h"

namespace tolm::testing {

// The export folder listed every 10 ms and given 200 ms to get content, no
// pause after a VM's start. The wait-until-off bound is only written into
// the script (the fake PowerShell does not wait), so it stays the shipped
// two hours; the bound of a cancelled run's VM start stays the shipped one.
inline BackupTimings testTimings() {
    using namespace std::chrono_literals;
    return {.exportTick = 10ms, .exportDeadline = 200ms, .startPause = 0ms, .offWaitBound = 7200s};
}

struct TestEngineParts {
    PowerShell& powerShell;
    JobStore& store;
    ActiveJobs& active;
    std::ostream& out;
    Clock now = nullptr;
    BackupTimings timings = testTimings();
};

// An engine over `parts`; observer, cancel and events are left unset for the
// test to fill in.
inline BackupEngine testEngine(const TestEngineParts& parts) {
    return BackupEngine{.powerShell = parts.powerShell,
                        .store = parts.store,
                        .active = parts.active,
                        .out = parts.out,
                        .now = parts.now,
                        .timings = parts.timings};
}

}  // namespace tolm::testing
