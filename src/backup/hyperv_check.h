// The service's start-up check of PowerShell and Hyper-V. At boot the
// service may start before Hyper-V's management service (vmms) answers: the
// check then fails with an answer of Hyper-V's, and passes a little later.
// This tells that case from a check that waiting cannot mend.
#pragma once

#include <string>

#include "backup/backup_engine.h"
#include "backup/powershell.h"

namespace tolm {

// What one run of the check found.
struct CheckOutcome {
    enum class Kind {
        Passed,
        // PowerShell cannot run (it is missing), or Hyper-V's cmdlets are not
        // there at all: trying again does not help.
        Failed,
        // PowerShell ran and Hyper-V answered with an error, as it does while
        // its management service is not (yet) running: worth another try.
        NoAnswer,
    };
    Kind kind = Kind::Passed;
    std::string reason;  // NoAnswer: why, on one line (failureReason)

    // true: passed; false: failed for good. (A check that knows of no
    // retrying is a plain predicate.)
    CheckOutcome(bool passed) : kind(passed ? Kind::Passed : Kind::Failed) {}  // NOLINT
    static CheckOutcome noAnswer(std::string why) {
        CheckOutcome o(false);
        o.kind = Kind::NoAnswer;
        o.reason = std::move(why);
        return o;
    }
    bool passed() const { return kind == Kind::Passed; }
};

// How a failed run of the probe script is taken: NoAnswer when PowerShell ran
// (its failure's kind is Unavailable) and its answer is not a
// CommandNotFoundException (the Hyper-V module is not installed); Failed
// otherwise. A run that succeeded is Passed.
CheckOutcome classifyCheck(const PowerShellRun& run);

// Runs the probe script (the VM list) once, logs its outcome as the console's
// check does (validatePowerShellCommands), and classifies it. Prints the
// console's failure text only when the check failed for good.
CheckOutcome checkHyperV(const BackupEngine& engine);

}  // namespace tolm
